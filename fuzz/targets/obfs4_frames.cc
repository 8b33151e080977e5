// Frames from an obfs4 server, after the handshake: the input scripts what
// the server sends (payload, PRNG-seed and unknown packets sealed with the
// server's key, and raw bytes that no key sealed), how the carrier cuts it
// and how the reader asks for it. Every payload sealed before the first raw
// bytes must come out intact and in order, then the stream ends with an
// error; a clean script ends with EOF. A write after the reads must reach
// the server as exactly the bytes written.
#include <memory>

#include "drive.h"
#include "obfs4/client_factory.h"
#include "obfs4/stream.h"
#include "support/memory_stream.h"

namespace {

obfs4::KeyMaterialBoth keys() {
    obfs4::KeyMaterialBoth k;
    for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 7 + 3);
    return k;
}

obfs4::KeyMaterial half(const obfs4::KeyMaterialBoth& k, bool server_to_client) {
    return obfs4::KeyMaterial(k.data() + (server_to_client ? obfs4::kKeyMaterialLength : 0), obfs4::kKeyMaterialLength);
}

// What the client's frames carry, decoded as the server would.
std::vector<uint8_t> server_reads(const obfs4::KeyMaterialBoth& k, std::span<const uint8_t> wire) {
    obfs4::FrameDecoder dec(half(k, false));
    std::vector<uint8_t> got;
    while (!wire.empty()) {
        auto st = dec.decode(wire);
        FUZZ_CHECK(st.ok());
        FUZZ_CHECK(st->consumed > 0);
        wire = wire.subspan(st->consumed);
        if (!st->plaintext) continue;
        auto pkt = obfs4::parse_packet(*st->plaintext);
        FUZZ_CHECK(pkt.ok());
        if (pkt->type == obfs4::kPacketTypePayload) got.insert(got.end(), pkt->payload.begin(), pkt->payload.end());
    }
    return got;
}

struct Outcome {
    std::vector<uint8_t> read;
    base::Error end;
    std::vector<uint8_t> written;
};

asio::awaitable<Outcome> drive(std::shared_ptr<obfs4::Obfs4Stream> s,
                               std::shared_ptr<testsupport::MemoryStream> carrier, size_t read_size,
                               std::vector<uint8_t> to_write) {
    Outcome o;
    std::vector<uint8_t> buf(read_size);
    // Bounded: every read either returns bytes from the script or ends it.
    for (int i = 0; i < 1 << 20; i++) {
        auto r = co_await s->read(buf);
        if (!r.ok()) {
            o.end = r.error();
            break;
        }
        FUZZ_CHECK(r.value() >= 1 && r.value() <= buf.size());
        o.read.insert(o.read.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.value()));
    }
    if (!to_write.empty()) {
        auto w = co_await s->write(to_write);
        if (w.ok()) {
            FUZZ_CHECK(w.value() == to_write.size());
            o.written = carrier->written;
        } else {
            // Only a stream already broken by a bad frame refuses writes.
            FUZZ_CHECK(!base::is(o.end, base::ErrEOF()));
        }
    }
    co_return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const obfs4::KeyMaterialBoth kK = keys();
    fuzz::Input in(data, size);
    auto sizes = in.take(in.u8() % 8);
    const size_t read_size = size_t{in.u16()} % 4096 + 1;
    const size_t leftover_ops = in.u8() % 4;
    std::vector<uint8_t> to_write(size_t{in.u16()} % 5000);
    for (size_t i = 0; i < to_write.size(); i++) to_write[i] = static_cast<uint8_t>(i * 31);

    obfs4::FrameEncoder enc(half(kK, true));
    std::vector<uint8_t> wire, expected;
    size_t leftover_len = 0;
    bool tainted = false;
    std::array<uint8_t, obfs4::kMaximumSegmentLength> frame;
    for (size_t op = 0; !in.empty() && op < 256; op++) {
        uint8_t kind = in.u8();
        if (kind % 4 == 3) {
            auto raw = in.take(in.u8());
            wire.insert(wire.end(), raw.begin(), raw.end());
            tainted = tainted || !raw.empty();
        } else {
            uint8_t type = kind % 4 == 0   ? obfs4::kPacketTypePayload
                           : kind % 4 == 1 ? obfs4::kPacketTypePrngSeed
                                           : static_cast<uint8_t>(2 + (kind >> 2));
            auto payload = in.take(in.u16() % (obfs4::kMaxPacketPayloadLength + 1));
            size_t pad = in.u16() % (obfs4::kMaxPacketPayloadLength - payload.size() + 1);
            auto n = enc.encode_packet(type, payload, pad, frame);
            FUZZ_CHECK(n.ok());
            wire.insert(wire.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n.value()));
            if (type == obfs4::kPacketTypePayload && !tainted)
                expected.insert(expected.end(), payload.begin(), payload.end());
        }
        // The first few frames may arrive with the handshake reply.
        if (op + 1 == leftover_ops) leftover_len = wire.size();
    }

    std::span<const uint8_t> all(wire);
    auto carrier = std::make_shared<testsupport::MemoryStream>(fuzz::chunked(all.subspan(leftover_len), sizes));
    auto s = std::make_shared<obfs4::Obfs4Stream>(carrier, kK, all.first(leftover_len), obfs4::IatMode::kNone);
    auto o = fuzz::run(drive(s, carrier, read_size, to_write));

    FUZZ_CHECK(o.read == expected);
    FUZZ_CHECK(bool(o.end));
    // Bytes that are no frame of this key never end the stream as if it had
    // ended cleanly: a MAC fails, a length is out of range, or the end comes
    // inside a frame.
    if (tainted) FUZZ_CHECK(!o.end.same(base::ErrEOF()));
    else FUZZ_CHECK(o.end.same(base::ErrEOF()));
    if (!o.written.empty()) FUZZ_CHECK(server_reads(kK, o.written) == to_write);
    return 0;
}
