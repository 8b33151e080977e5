// The KCP wire format. A datagram is one or more whole segments back to back,
// with no cipher, checksum or FEC header in front:
//
//   offset width field
//        0     4 conv   conversation id
//        4     1 cmd    81 push (data), 82 ack, 83 window ask, 84 window tell
//        5     1 frg    fragments of the message that still follow this one
//        6     2 wnd    sender's free receive window, in segments
//        8     4 ts     sender's clock in ms (an ack echoes the pushed ts)
//       12     4 sn     sequence number (the acknowledged one for an ack)
//       16     4 una    everything below this sn has arrived at the sender
//       20     4 len    bytes of data that follow
//       24   len data
//
// Every multi-byte field is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kcp {

// Session parameters. The server side runs a stock KCP listener with its
// defaults, and these are those defaults: changing one changes what the
// peer sees.
inline constexpr uint32_t kMtu = 1400;
inline constexpr uint32_t kOverhead = 24;
inline constexpr uint32_t kMss = kMtu - kOverhead;  // 1376 data bytes a segment
inline constexpr uint32_t kSndWnd = 32;
inline constexpr uint32_t kRcvWnd = 32;
inline constexpr uint32_t kInterval = 100;  // ms between flushes
inline constexpr uint32_t kRtoDefault = 200;
inline constexpr uint32_t kRtoMin = 100;
inline constexpr uint32_t kRtoMax = 60000;
inline constexpr uint32_t kSsthreshInit = 2;
inline constexpr uint32_t kSsthreshMin = 2;
inline constexpr uint32_t kProbeInit = 7000;     // first window ask after a zero window
inline constexpr uint32_t kProbeLimit = 120000;  // longest wait between asks

// Not the stock listener's: how this client finds a peer that has gone. Data
// that waits for its ack while the peer shows no sign of hearing us (no ack,
// window tell or una moving on; its own resends do not count) for kSilenceAsk
// gets a window ask at every flush, which any live peer answers; after
// kPeerGoneAfter of such silence the peer counts as gone. Asking at every flush gives a
// live peer some forty chances to be heard before the limit, so even 30% loss
// each way (half the exchanges failing) never trips it, and a vanished bridge
// is found within 5 s, as TCP_USER_TIMEOUT finds it on TCP carriers.
inline constexpr uint32_t kSilenceAsk = 1000;
inline constexpr uint32_t kPeerGoneAfter = 5000;
// Such silence for this long puts the path in doubt (Stream::unanswered):
// half way from the first ask to the limit, so a live peer has had some
// twenty chances to answer.
inline constexpr uint32_t kUnansweredAfter = 1500;

enum Cmd : uint8_t {
    kCmdPush = 81,
    kCmdAck = 82,
    kCmdWask = 83,
    kCmdWins = 84,
};

struct SegmentHeader {
    uint32_t conv = 0;
    uint8_t cmd = 0;
    uint8_t frg = 0;
    uint16_t wnd = 0;
    uint32_t ts = 0;
    uint32_t sn = 0;
    uint32_t una = 0;
    uint32_t len = 0;

    bool operator==(const SegmentHeader&) const = default;
};

// Writes the 24 header bytes at `out`.
void encode_header(const SegmentHeader& h, uint8_t* out);
// Reads 24 header bytes; the caller checks there are that many.
SegmentHeader decode_header(const uint8_t* in);

inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Signed distance between two wrapping 32-bit clocks or sequence numbers.
inline int32_t diff32(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

}  // namespace kcp
