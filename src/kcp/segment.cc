/*
 * Converts segment headers to and from their 24 wire bytes with shifts at fixed offsets, so
 * neither host byte order nor struct padding or alignment affects the result.
 */
#include "kcp/segment.h"

namespace kcp {

namespace {

void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Low byte first: 0x12345678 is stored as 78 56 34 12, which load32 reverses.
void store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void encode_header(const SegmentHeader& h, uint8_t* out) {
    store32(out, h.conv);
    out[4] = h.cmd;
    out[5] = h.frg;
    store16(out + 6, h.wnd);
    store32(out + 8, h.ts);
    store32(out + 12, h.sn);
    store32(out + 16, h.una);
    store32(out + 20, h.len);
}

SegmentHeader decode_header(const uint8_t* in) {
    SegmentHeader h;
    h.conv = load32(in);
    h.cmd = in[4];
    h.frg = in[5];
    // Both bytes promote to int before the shift, so the high one survives: 0x00, 0x01 gives 256.
    h.wnd = static_cast<uint16_t>(in[6] | in[7] << 8);
    h.ts = load32(in + 8);
    h.sn = load32(in + 12);
    h.una = load32(in + 16);
    h.len = load32(in + 20);
    return h;
}

}  // namespace kcp
