// The KCP protocol engine: reliable, ordered messages over datagrams that may
// be lost, duplicated or reordered. It has no socket and reads no clock:
// datagrams come in through input(), go out through the output callback, and
// the time in milliseconds (32 bits, wrapping) is passed in by the caller, so
// every timing rule can be driven by a virtual clock.
//
// The behaviour is the classic KCP engine's with the parameters in segment.h:
// timeout retransmission only (no fast resend), each retransmission adding a
// full RTO to the segment's next wait, slow start and congestion avoidance on
// a congestion window, window probing when the peer's window is zero, and
// acknowledgements held until the next flush.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kcp/pool.h"
#include "kcp/ring.h"
#include "kcp/segment.h"

namespace kcp {

class Engine {
public:
    using Output = std::function<void(std::span<const uint8_t> datagram)>;

    // What input() made of a datagram. Anything but `ok` names the first
    // segment that could not be taken; the segments before it were.
    enum class Input {
        kOk,
        kTooShort,  // less than one header
        kBadConv,   // another conversation
        kBadCmd,    // not one of the four commands
        kBadLen,    // data runs past the end of the datagram
        kBadFrg,    // more fragments than a receive window can ever hold
        kTrailing,  // bytes after the last segment that are not a header
    };

    Engine(uint32_t conv, Output output);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    uint32_t conv() const { return conv_; }

    // Queues one message, cut into fragments of at most kMss bytes. False
    // for an empty message, or one of more fragments than the peer's
    // receive window could ever reassemble.
    bool send(std::span<const uint8_t> message);

    // Takes the segments of one datagram in order; a malformed segment ends
    // the datagram. `now` timestamps the round trips that acks close.
    Input input(std::span<const uint8_t> datagram, uint32_t now);

    // Sends, in datagrams of at most kMtu bytes: the pending acks, a window
    // ask or tell, the new segments the windows allow, the retransmissions
    // that are due.
    void flush(uint32_t now);

    // When flush() should run next: at most kInterval after `now`, earlier
    // when a retransmission falls due sooner.
    uint32_t next_flush(uint32_t now) const;

    // Bytes of the next whole message, or -1 when none has arrived in full.
    int peek_size() const;
    // Moves the next message into `into`. Returns its size, -1 when there is
    // none, -2 when `into` is smaller than peek_size().
    int recv(std::span<uint8_t> into);

    // Segments not yet acknowledged: in flight or still queued.
    size_t wait_snd() const { return snd_buf_.size() + snd_queue_.size(); }
    // Whether a writer may queue more: both windows have room.
    bool writable() const { return wait_snd() < kSndWnd && wait_snd() < rmt_wnd_; }

    // Sent data waited kPeerGoneAfter for its ack with no sign from the peer
    // meanwhile that it hears us (an ack, a window tell, una moving on).
    // Stays true.
    bool peer_gone() const { return peer_gone_; }
    // How long sent data has waited in that silence, as of the last flush;
    // 0 while nothing waits.
    uint32_t silence() const { return silence_; }

    uint32_t rto() const { return rx_rto_; }
    uint32_t cwnd() const { return cwnd_; }

    // Gives every queued and buffered segment's buffer back to the pool.
    void release();

private:
    struct OutSeg {
        Buffer data;
        uint32_t len = 0;
        uint8_t frg = 0;
        uint32_t sn = 0;
        uint32_t ts = 0;
        uint32_t resend_at = 0;
        uint32_t rto = 0;
        uint32_t xmit = 0;
    };
    struct InSeg {
        Buffer data;
        uint32_t len = 0;
        uint8_t frg = 0;
        uint32_t sn = 0;
    };
    struct Ack {
        uint32_t sn = 0;
        uint32_t ts = 0;
    };

    uint16_t wnd_unused() const;
    void update_rtt(int32_t rtt);
    void update_una();
    void drop_acked_below(uint32_t una);
    void drop_acked(uint32_t sn);
    void take_push(const SegmentHeader& h, const uint8_t* data);
    void move_ready();
    void grow_cwnd();
    void watch_peer(uint32_t now);

    // Packing of outgoing segments into datagrams.
    void put(const SegmentHeader& h, const uint8_t* data);
    void emit();

    uint32_t conv_;
    Output output_;

    uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
    uint32_t rmt_wnd_ = kRcvWnd;
    uint32_t cwnd_ = 1;
    uint32_t incr_ = kMss;
    uint32_t ssthresh_ = kSsthreshInit;

    int64_t srtt_ = 0, rttvar_ = 0;
    uint32_t rx_rto_ = kRtoDefault;

    static constexpr uint32_t kAskSend = 1, kAskTell = 2;
    uint32_t probe_ = 0;
    uint32_t probe_at_ = 0, probe_wait_ = 0;

    uint32_t heard_at_ = 0;       // the last ack, window tell or una advance from the peer
    uint32_t waiting_since_ = 0;  // when snd_buf_ last became non-empty
    bool waiting_ = false;
    bool peer_gone_ = false;
    uint32_t silence_ = 0;

    Ring<OutSeg> snd_queue_;  // messages waiting for the window
    Ring<OutSeg> snd_buf_;    // sent and not yet acknowledged, by sn
    Ring<InSeg> rcv_buf_;     // arrived out of order, by sn
    Ring<InSeg> rcv_queue_;   // in order, waiting to be read
    std::vector<Ack> acks_;

    std::array<uint8_t, kMtu> out_{};
    size_t out_len_ = 0;
};

}  // namespace kcp
