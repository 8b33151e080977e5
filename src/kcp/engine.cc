/*
 * A reliable message protocol without socket or clock: the caller passes in datagrams and the
 * time, and finished packets leave through output_. send() cuts a message into segments on
 * snd_queue_, and flush() numbers them, moves them to snd_buf_ as the window allows and resends
 * them until input() sees them acknowledged. In the other direction input() sorts data into
 * rcv_buf_, and the unbroken run at its front moves to rcv_queue_ for recv(). input() and recv()
 * only note the acks and window news they owe; the next flush() sends them.
 */
#include "kcp/engine.h"

#include <algorithm>
#include <cstring>

namespace kcp {

namespace {

// A peer that floods us between two flushes must not grow the ack list
// without bound; acks beyond this are dropped and the data is resent.
constexpr size_t kMaxPendingAcks = 1024;

}  // namespace

Engine::Engine(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) { acks_.reserve(64); }

bool Engine::send(std::span<const uint8_t> message) {
    if (message.empty()) return false;
    size_t count = (message.size() + kMss - 1) / kMss;
    // The receiving side hands a message over only when all its fragments sit in a queue of at
    // most kRcvWnd segments, so a longer one could never be delivered.
    if (count >= kRcvWnd) return false;
    for (size_t i = 0; i < count; i++) {
        OutSeg seg;
        seg.len = static_cast<uint32_t>(std::min<size_t>(kMss, message.size()));
        seg.data = BufferPool::global().get();
        std::memcpy(seg.data.data(), message.data(), seg.len);
        // Counts down to 0 at the last fragment: a message of 2 * kMss + 1 bytes becomes three
        // segments with frg 2, 1 and 0, the last holding one byte.
        seg.frg = static_cast<uint8_t>(count - i - 1);
        message = message.subspan(seg.len);
        snd_queue_.push_back(std::move(seg));
    }
    return true;
}

Engine::Input Engine::input(std::span<const uint8_t> datagram, uint32_t now) {
    if (datagram.size() < kOverhead) return Input::kTooShort;
    // Kept to see whether the whole datagram acknowledged anything new; the congestion window then
    // grows once, however many acks it carried.
    uint32_t una_before = snd_una_;
    Input status = Input::kOk;
    const uint8_t* p = datagram.data();
    size_t left = datagram.size();
    while (left > 0) {
        if (left < kOverhead) {
            status = Input::kTrailing;
            break;
        }
        SegmentHeader h = decode_header(p);
        if (h.conv != conv_) {
            status = Input::kBadConv;
            break;
        }
        // left is at least kOverhead here, so the subtraction cannot wrap. A bad segment ends the
        // loop, but what the segments before it did stands.
        if (h.len > left - kOverhead || h.len > Buffer::kSize) {
            status = Input::kBadLen;
            break;
        }
        if (h.cmd < kCmdPush || h.cmd > kCmdWins) {
            status = Input::kBadCmd;
            break;
        }
        if (h.cmd == kCmdPush && h.frg >= kRcvWnd) {
            status = Input::kBadFrg;
            break;
        }
        rmt_wnd_ = h.wnd;
        // Only what shows that the peer hears us is a sign of life: a peer
        // whose own resends still reach us while ours are lost is as good as
        // gone to us.
        if (h.cmd == kCmdAck || h.cmd == kCmdWins || diff32(h.una, snd_una_) > 0) heard_at_ = now;
        drop_acked_below(h.una);
        update_una();
        switch (h.cmd) {
            case kCmdAck:
                // An ack carries back the ts of the segment it answers, so the difference is a
                // round trip; a ts later than now is no usable sample.
                if (diff32(now, h.ts) >= 0) update_rtt(diff32(now, h.ts));
                drop_acked(h.sn);
                update_una();
                break;
            case kCmdPush:
                // Data below rcv_nxt_ is acknowledged again, since the first ack may have been
                // lost and the peer would go on resending, but it is not stored again. Data beyond
                // the window gets neither, so the peer has to send it later.
                if (diff32(h.sn, rcv_nxt_ + kRcvWnd) < 0) {
                    if (acks_.size() < kMaxPendingAcks) acks_.push_back(Ack{h.sn, h.ts});
                    if (diff32(h.sn, rcv_nxt_) >= 0) take_push(h, p + kOverhead);
                }
                break;
            case kCmdWask: probe_ |= kAskTell; break;
            default:  // a window tell carries nothing beyond wnd, taken above
                break;
        }
        p += kOverhead + h.len;
        left -= kOverhead + h.len;
    }
    if (diff32(snd_una_, una_before) > 0) grow_cwnd();
    return status;
}

void Engine::grow_cwnd() {
    if (cwnd_ >= rmt_wnd_) return;
    // Below ssthresh_ the window gains a segment per call. Above it, incr_ counts the window in
    // bytes and grows by a fraction: at cwnd_ 4 and incr_ 4 * kMss a call adds about kMss / 4 +
    // kMss / 16, and cwnd_ stays put until incr_ reaches 5 * kMss.
    if (cwnd_ < ssthresh_) {
        cwnd_++;
        incr_ += kMss;
    } else {
        // Raised first because incr_ is the divisor in the next step.
        if (incr_ < kMss) incr_ = kMss;
        incr_ += kMss * kMss / incr_ + kMss / 16;
        if ((cwnd_ + 1) * kMss <= incr_) cwnd_ = (incr_ + kMss - 1) / kMss;
    }
    if (cwnd_ > rmt_wnd_) {
        cwnd_ = rmt_wnd_;
        incr_ = rmt_wnd_ * kMss;
    }
}

// RFC 6298 smoothing as KCP does it; the wide types keep a wild timestamp
// from a peer from overflowing the arithmetic.
void Engine::update_rtt(int32_t rtt) {
    // Zero means no sample yet. A first sample of 100 sets srtt_ 100 and rttvar_ 50; a second of
    // 180 has delta 80 and gives rttvar_ 57 and srtt_ 110.
    if (srtt_ == 0) {
        srtt_ = rtt;
        rttvar_ = rtt / 2;
    } else {
        int64_t delta = rtt - srtt_;
        if (delta < 0) delta = -delta;
        rttvar_ = (3 * rttvar_ + delta) / 4;
        srtt_ = (7 * srtt_ + rtt) / 8;
        // Smoothing down to 0 would make the next sample count as the first.
        if (srtt_ < 1) srtt_ = 1;
    }
    int64_t rto = srtt_ + std::max<int64_t>(kInterval, 4 * rttvar_);
    rx_rto_ = static_cast<uint32_t>(std::clamp<int64_t>(rto, kRtoMin, kRtoMax));
}

void Engine::update_una() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

// una is the first number the peer still lacks, so una 7 drops 5 and 6 and keeps 7.
void Engine::drop_acked_below(uint32_t una) {
    while (!snd_buf_.empty() && diff32(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

void Engine::drop_acked(uint32_t sn) {
    // An ack for a segment already settled, or for a number not sent yet, changes nothing.
    if (diff32(sn, snd_una_) < 0 || diff32(sn, snd_nxt_) >= 0) return;
    for (size_t i = 0; i < snd_buf_.size(); i++) {
        int32_t d = diff32(sn, snd_buf_[i].sn);
        if (d == 0) {
            snd_buf_.erase(i);
            return;
        }
        // snd_buf_ is in sn order, so a larger number means that this one is already gone.
        if (d < 0) return;
    }
}

void Engine::take_push(const SegmentHeader& h, const uint8_t* data) {
    // rcv_buf_ is sorted by sn; new data usually lands at the back.
    size_t at = rcv_buf_.size();
    while (at > 0) {
        int32_t d = diff32(h.sn, rcv_buf_[at - 1].sn);
        if (d == 0) return;  // a duplicate
        if (d > 0) break;
        at--;
    }
    InSeg seg;
    seg.sn = h.sn;
    seg.frg = h.frg;
    seg.len = h.len;
    seg.data = BufferPool::global().get();
    if (h.len > 0) std::memcpy(seg.data.data(), data, h.len);
    rcv_buf_.insert(at, std::move(seg));
    move_ready();
}

void Engine::move_ready() {
    // With rcv_nxt_ 5 and 5, 6 and 8 buffered, 5 and 6 move, rcv_nxt_ becomes 7, and 8 waits for
    // the gap to fill. A full queue stops the move too, so a slow reader holds rcv_nxt_ back.
    while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < kRcvWnd) {
        rcv_queue_.push_back(std::move(rcv_buf_.front()));
        rcv_buf_.pop_front();
        rcv_nxt_++;
    }
}

int Engine::peek_size() const {
    if (rcv_queue_.empty()) return -1;
    const InSeg& first = rcv_queue_.front();
    if (first.frg == 0) return static_cast<int>(first.len);
    // A first fragment with frg 2 needs three segments in the queue before the message is whole.
    if (rcv_queue_.size() < size_t(first.frg) + 1) return -1;
    int total = 0;
    for (size_t i = 0; i < rcv_queue_.size(); i++) {
        total += static_cast<int>(rcv_queue_[i].len);
        if (rcv_queue_[i].frg == 0) break;
    }
    return total;
}

int Engine::recv(std::span<uint8_t> into) {
    int size = peek_size();
    if (size < 0) return -1;
    // Refused before anything is popped, so the message is still there for a call with a larger
    // buffer.
    if (static_cast<size_t>(size) > into.size()) return -2;
    // Taken before the pops; move_ready() may fill the queue again from rcv_buf_, and then there
    // is no room to announce.
    bool was_full = rcv_queue_.size() >= kRcvWnd;
    size_t at = 0;
    while (!rcv_queue_.empty()) {
        InSeg& seg = rcv_queue_.front();
        if (seg.len > 0) std::memcpy(into.data() + at, seg.data.data(), seg.len);
        at += seg.len;
        bool last = seg.frg == 0;
        rcv_queue_.pop_front();
        if (last) break;
    }
    move_ready();
    // The peer stopped at our zero window; tell it at once that there is
    // room again instead of leaving it to its next probe.
    if (was_full && rcv_queue_.size() < kRcvWnd) probe_ |= kAskTell;
    return size;
}

uint16_t Engine::wnd_unused() const {
    return rcv_queue_.size() < kRcvWnd ? static_cast<uint16_t>(kRcvWnd - rcv_queue_.size()) : 0;
}

void Engine::put(const SegmentHeader& h, const uint8_t* data) {
    // A segment is not split over packets: one that does not fit behind the others sends them off
    // first.
    if (out_len_ + kOverhead + h.len > kMtu) emit();
    encode_header(h, out_.data() + out_len_);
    if (h.len > 0) std::memcpy(out_.data() + out_len_ + kOverhead, data, h.len);
    out_len_ += kOverhead + h.len;
}

void Engine::emit() {
    if (out_len_ == 0) return;
    size_t n = out_len_;
    out_len_ = 0;
    // The span points into out_, which the next put() overwrites.
    output_(std::span<const uint8_t>(out_.data(), n));
}

void Engine::flush(uint32_t now) {
    SegmentHeader h;
    h.conv = conv_;
    h.wnd = wnd_unused();
    h.una = rcv_nxt_;

    h.cmd = kCmdAck;
    for (const Ack& a : acks_) {
        h.sn = a.sn;
        h.ts = a.ts;
        put(h, nullptr);
    }
    acks_.clear();
    // Clears what the last ack left in the header, so the probes below do not carry its number and
    // time.
    h.sn = 0;
    h.ts = now;

    // Runs before the probe flags are read, so that a question it raises leaves in this same
    // flush.
    watch_peer(now);
    // The first flush at a zero window only sets the timer. When it runs out, a probe goes out and
    // the wait grows by half, up to kProbeLimit: w, then 1.5 w, then 2.25 w.
    if (rmt_wnd_ == 0) {
        if (probe_wait_ == 0) {
            probe_wait_ = kProbeInit;
            probe_at_ = now + probe_wait_;
        } else if (diff32(now, probe_at_) >= 0) {
            probe_wait_ = std::max(probe_wait_, kProbeInit);
            probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
            probe_at_ = now + probe_wait_;
            probe_ |= kAskSend;
        }
    } else {
        probe_at_ = 0;
        probe_wait_ = 0;
    }
    if (probe_ & kAskSend) {
        h.cmd = kCmdWask;
        put(h, nullptr);
    }
    if (probe_ & kAskTell) {
        h.cmd = kCmdWins;
        put(h, nullptr);
    }
    probe_ = 0;

    uint32_t window = std::min({kSndWnd, rmt_wnd_, cwnd_});
    // The window counts from the oldest unacknowledged segment: with snd_una_ 10 and a window of
    // 4, numbers 10 to 13 may be out, and one lost segment at the front holds back new ones.
    while (!snd_queue_.empty() && diff32(snd_nxt_, snd_una_ + window) < 0) {
        OutSeg seg = std::move(snd_queue_.front());
        snd_queue_.pop_front();
        seg.sn = snd_nxt_++;
        seg.xmit = 0;
        snd_buf_.push_back(std::move(seg));
    }
    update_una();
    if (!waiting_ && !snd_buf_.empty()) {
        waiting_ = true;
        waiting_since_ = now;
    }

    bool lost = false;
    h.cmd = kCmdPush;
    for (size_t i = 0; i < snd_buf_.size(); i++) {
        OutSeg& seg = snd_buf_[i];
        if (seg.xmit == 0) {
            // With rx_rto_ steady at 200, a segment waits 200, then 400, then 600: the wait grows
            // by addition, not by doubling.
            seg.rto = rx_rto_;
        } else if (diff32(now, seg.resend_at) >= 0) {
            // No-delay mode is off: every timeout adds a whole RTO.
            seg.rto += rx_rto_;
            lost = true;
        } else {
            continue;
        }
        seg.resend_at = now + seg.rto;
        // No count of transmissions ends the session: it keeps trying and
        // its owner decides when to give up.
        seg.xmit++;
        // Stamped anew on each transmission, so that an ack measures the copy it answers.
        seg.ts = now;
        h.frg = seg.frg;
        h.ts = seg.ts;
        h.sn = seg.sn;
        h.len = seg.len;
        put(h, seg.data.data());
    }
    emit();

    // Done once after the loop, however many segments timed out: the threshold drops to half the
    // window just used, and growth starts again from one segment.
    if (lost) {
        ssthresh_ = std::max(window / 2, kSsthreshMin);
        cwnd_ = 1;
        incr_ = kMss;
    }
}

void Engine::watch_peer(uint32_t now) {
    if (snd_buf_.empty()) {
        waiting_ = false;
        silence_ = 0;
        return;
    }
    // Silence counts from the later of the two: an idle peer had nothing to
    // answer before our data went out.
    uint32_t from = diff32(heard_at_, waiting_since_) > 0 ? heard_at_ : waiting_since_;
    int32_t silent = diff32(now, from);
    silence_ = silent > 0 ? static_cast<uint32_t>(silent) : 0;
    // In between the two limits a flush asks for the peer's window; the answer is a window tell,
    // which input() takes as a sign of life and which ends the silence.
    if (silent >= static_cast<int32_t>(kPeerGoneAfter)) peer_gone_ = true;
    else if (silent >= static_cast<int32_t>(kSilenceAsk)) probe_ |= kAskSend;
}

uint32_t Engine::next_flush(uint32_t now) const {
    // kInterval is the ceiling even with nothing in flight, because owed acks and probes also wait
    // for a flush. An overdue segment makes the answer now.
    uint32_t wait = kInterval;
    for (size_t i = 0; i < snd_buf_.size(); i++) {
        int32_t d = diff32(snd_buf_[i].resend_at, now);
        if (d <= 0) return now;
        wait = std::min(wait, static_cast<uint32_t>(d));
    }
    return now + wait;
}

// Discards unsent, unacknowledged and unread data alike; the sequence numbers and window state
// stay as they are.
void Engine::release() {
    snd_queue_.clear();
    snd_buf_.clear();
    rcv_buf_.clear();
    rcv_queue_.clear();
    acks_.clear();
}

}  // namespace kcp
