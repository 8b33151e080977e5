#include "obfs4/stream.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/error.h"

namespace obfs4 {
namespace {

// Frames one write builds before it sends them; the rest of the buffer is
// room for the padding frames that close a burst.
constexpr size_t kFramesPerFlush = 44;
constexpr size_t kWriteBuffer = (kFramesPerFlush + 3) * kMaximumSegmentLength;
// One carrier read takes up to this much: about a relay buffer's worth of
// payload, so a busy download costs one receive per write to the client.
constexpr size_t kReadBuffer = 64 * 1024;
// The handshake hands over at most this much behind the server's response.
static_assert(2 * kMaxHandshakeLength + kMaximumSegmentLength <= kReadBuffer);
constexpr int kMaxIATDelay = 100;  // in units of 100 microseconds

DrbgSeed random_seed() {
    DrbgSeed s;
    randombytes_buf(s.data(), s.size());
    return s;
}

// The inter-arrival distribution is seeded from the length seed's hash, so
// one seed packet sets both.
DrbgSeed iat_seed_of(const DrbgSeed& len_seed) {
    uint8_t h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, len_seed.data(), len_seed.size());
    DrbgSeed s;
    std::memcpy(s.data(), h, s.size());
    return s;
}

// A bridge sends the same seed on every connection, and building a table
// from it costs more than the rest of a stream's setup: keep the last few.
std::shared_ptr<const WeightedDist> dist_for(int min, int max, const DrbgSeed& seed) {
    struct Entry {
        int min, max;
        DrbgSeed seed;
        std::shared_ptr<const WeightedDist> dist;
    };
    static std::mutex mu;
    static std::array<Entry, 16> cache;
    static size_t next = 0;
    {
        std::lock_guard lk(mu);
        for (const auto& e : cache)
            if (e.dist && e.min == min && e.max == max && e.seed == seed) return e.dist;
    }
    auto dist = std::make_shared<const WeightedDist>(min, max, seed);
    std::lock_guard lk(mu);
    cache[next] = Entry{min, max, seed, dist};
    next = (next + 1) % cache.size();
    return dist;
}

Obfs4Stream::Buffers& read_buffers() {
    // Never destroyed: streams that outlive static destruction still give back safely.
    static auto* p = new Obfs4Stream::Buffers([] { return std::make_unique<std::vector<uint8_t>>(kReadBuffer); },
                                              [](std::vector<uint8_t>& b) { b.resize(kReadBuffer); }, 256);
    return *p;
}

Obfs4Stream::Buffers& write_buffers() {
    static auto* p = new Obfs4Stream::Buffers([] { return std::make_unique<std::vector<uint8_t>>(kWriteBuffer); },
                                              [](std::vector<uint8_t>&) {}, 256);
    return *p;
}

}  // namespace

Obfs4Stream::Obfs4Stream(base::StreamPtr conn, const KeyMaterialBoth& okm, std::span<const uint8_t> leftover,
                         IatMode iat_mode)
    : conn_(std::move(conn)),
      iat_mode_(iat_mode),
      encoder_(std::span<const uint8_t, kKeyMaterialLength>(okm.data(), kKeyMaterialLength)),
      decoder_(std::span<const uint8_t, kKeyMaterialLength>(okm.data() + kKeyMaterialLength, kKeyMaterialLength)),
      carrier_readable_(conn_->reports_readable()) {
    // Our own table until the server's seed arrives; it usually rides in
    // behind the response, so the length table is left until a write needs it.
    if (iat_mode_ != IatMode::kNone)
        iat_dist_ = std::make_shared<const WeightedDist>(0, kMaxIATDelay, iat_seed_of(random_seed()));
    take_leftover(leftover);
}

Obfs4Stream::Obfs4Stream(base::StreamPtr conn, FrameEncoder encoder, FrameDecoder decoder, const DrbgSeed& length_seed,
                         std::span<const uint8_t> leftover, IatMode iat_mode)
    : conn_(std::move(conn)),
      iat_mode_(iat_mode),
      encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      carrier_readable_(conn_->reports_readable()),
      takes_seed_(false),
      // Every stream of a bridge pads alike: the table comes from the cache.
      len_dist_(dist_for(0, static_cast<int>(kMaximumSegmentLength), length_seed)) {
    if (iat_mode_ != IatMode::kNone) iat_dist_ = dist_for(0, kMaxIATDelay, iat_seed_of(length_seed));
    take_leftover(leftover);
}

void Obfs4Stream::take_leftover(std::span<const uint8_t> leftover) {
    if (!leftover.empty()) {
        rbuf_.emplace(read_buffers().get());
        auto& b = **rbuf_;
        if (b.size() < leftover.size() + kMaximumSegmentLength) b.resize(leftover.size() + kMaximumSegmentLength);
        std::memcpy(b.data(), leftover.data(), leftover.size());
        rend_ = leftover.size();
    }
}

Obfs4Stream::~Obfs4Stream() = default;

const WeightedDist& Obfs4Stream::length_dist() const {
    if (!len_dist_)
        len_dist_ = std::make_shared<const WeightedDist>(0, static_cast<int>(kMaximumSegmentLength), random_seed());
    return *len_dist_;
}

base::Result<bool> Obfs4Stream::decode_buffered() {
    if (!rbuf_) return false;
    auto st = decoder_.decode(std::span<const uint8_t>((*rbuf_)->data() + rstart_, rend_ - rstart_));
    if (!st.ok()) return st.error();
    rstart_ += st->consumed;
    if (!st->plaintext) return st->consumed > 0;
    auto pkt = parse_packet(*st->plaintext);
    if (!pkt.ok()) return pkt.error();
    switch (pkt->type) {
        case kPacketTypePayload: pending_ = pkt->payload; break;
        case kPacketTypePrngSeed:
            // Only a well-formed seed counts; anything else is ignored like
            // unknown packet types are.
            if (takes_seed_ && pkt->payload.size() == kDrbgSeedLength) {
                DrbgSeed seed;
                std::memcpy(seed.data(), pkt->payload.data(), seed.size());
                len_dist_ = dist_for(0, static_cast<int>(kMaximumSegmentLength), seed);
                if (iat_dist_) iat_dist_ = dist_for(0, kMaxIATDelay, iat_seed_of(seed));
            }
            break;
        default: break;
    }
    return true;
}

void Obfs4Stream::release_idle_read_buffer() {
    if (rbuf_ && rstart_ == rend_) {
        rbuf_.reset();
        rstart_ = rend_ = 0;
    }
}

base::Result<size_t> Obfs4Stream::drain(std::span<uint8_t> buf) {
    size_t n = 0;
    for (;;) {
        if (!pending_.empty()) {
            size_t k = std::min(pending_.size(), buf.size() - n);
            std::memcpy(buf.data() + n, pending_.data(), k);
            pending_ = pending_.subspan(k);
            n += k;
            if (n == buf.size()) break;
        }
        if (rerr_) break;
        auto progress = decode_buffered();
        if (!progress.ok()) {
            // A frame that fails to open (or lies about its length) ends
            // the stream both ways: nothing behind it can be trusted.
            rerr_ = progress.error();
            if (!werr_) werr_ = rerr_;
            conn_->close();
            break;
        }
        if (!progress.value()) break;
    }
    release_idle_read_buffer();
    // Hand over what we have before reporting an end.
    if (n > 0) return n;
    if (rerr_) return rerr_;
    return size_t{0};
}

std::span<uint8_t> Obfs4Stream::read_room() {
    if (!rbuf_) rbuf_.emplace(read_buffers().get());
    auto& b = **rbuf_;
    if (rstart_ == rend_) {
        rstart_ = rend_ = 0;
    } else if (b.size() - rend_ < kMaximumSegmentLength) {
        std::memmove(b.data(), b.data() + rstart_, rend_ - rstart_);
        rend_ -= rstart_;
        rstart_ = 0;
    }
    return std::span<uint8_t>(b.data() + rend_, b.size() - rend_);
}

base::Error Obfs4Stream::took(const base::Result<size_t>& r) {
    if (r.ok()) {
        rend_ += r.value();
        release_idle_read_buffer();
        return {};
    }
    if (base::is(r.error(), base::ErrEOF())) {
        // The carrier ended: cleanly only between frames. A length field
        // the decoder has taken is no longer in the buffer.
        rerr_ = rend_ > rstart_ || decoder_.inside_frame() ? base::ErrUnexpectedEOF() : base::ErrEOF();
        release_idle_read_buffer();
        return rerr_;
    }
    release_idle_read_buffer();
    return r.error();  // a deadline, say: the stream stays usable
}

asio::awaitable<base::Result<size_t>> Obfs4Stream::read(std::span<uint8_t> buf) {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
        auto d = drain(buf);
        if (!d.ok() || d.value() > 0) co_return d;
        if (carrier_readable_ && !rbuf_) {
            // Nothing is buffered: look without waiting, and wait without
            // holding a buffer.
            auto r = conn_->try_read(read_room());
            if (auto err = took(r)) co_return err;
            if (r.value() > 0) continue;
            if (auto err = co_await conn_->wait_readable()) co_return err;
            continue;
        }
        auto r = co_await conn_->read(read_room());
        if (auto err = took(r)) co_return err;
    }
}

base::Result<size_t> Obfs4Stream::try_read(std::span<uint8_t> buf) {
    if (buf.empty()) return size_t{0};
    for (;;) {
        auto d = drain(buf);
        if (!d.ok() || d.value() > 0 || !carrier_readable_) return d;
        auto r = conn_->try_read(read_room());
        if (auto err = took(r)) return err;
        if (r.value() == 0) return size_t{0};
    }
}

asio::awaitable<base::Error> Obfs4Stream::wait_readable() {
    for (;;) {
        if (!pending_.empty() || rerr_) co_return base::Error();
        auto progress = decode_buffered();
        // A broken frame is something to read: read reports it.
        if (!progress.ok() || progress.value()) {
            if (!progress.ok()) {
                rerr_ = progress.error();
                if (!werr_) werr_ = rerr_;
                conn_->close();
            }
            continue;
        }
        if (!carrier_readable_) co_return base::Error();
        release_idle_read_buffer();
        if (auto err = co_await conn_->wait_readable()) co_return err;
        // What arrived may be part of a frame only: take it in and look again.
        auto r = conn_->try_read(read_room());
        if (auto err = took(r)) {
            if (rerr_) co_return base::Error();  // the end is there to read
            co_return err;
        }
    }
}

base::Error Obfs4Stream::add_frame(uint8_t type, std::span<const uint8_t> data, size_t pad) {
    auto n = encoder_.encode_packet(type, data, pad,
                                    std::span<uint8_t>((*wbuf_)->data() + wlen_, kWriteBuffer - wlen_));
    if (!n.ok()) return n.error();
    wlen_ += n.value();
    burst_len_ += n.value();
    return {};
}

base::Error Obfs4Stream::pad_burst(size_t burst_len, size_t target) {
    size_t tail = burst_len % kMaximumSegmentLength;
    size_t pad = target >= tail ? target - tail : kMaximumSegmentLength - tail + target;
    if (pad == 0) return {};
    if (pad >= kHeaderLength) return add_frame(kPacketTypePayload, {}, pad - kHeaderLength);
    // Too little room for a frame header: reach the same length one segment
    // further on, with two frames that share it.
    size_t total = pad + kMaximumSegmentLength;
    size_t first = total / 2;
    if (auto err = add_frame(kPacketTypePayload, {}, first - kHeaderLength)) return err;
    return add_frame(kPacketTypePayload, {}, total - first - kHeaderLength);
}

base::Error Obfs4Stream::pad_exactly(size_t total) {
    while (total > 0) {
        size_t len = std::min(total, kMaximumSegmentLength);
        // Leave the last frame room for its header.
        if (total > len && total - len < kHeaderLength) len = total / 2;
        if (auto err = add_frame(kPacketTypePayload, {}, len - kHeaderLength)) return err;
        total -= len;
    }
    return {};
}

asio::awaitable<void> Obfs4Stream::iat_pause() {
    const std::chrono::microseconds delay(100 * iat_dist_->sample());
    if (pause_) {
        co_await pause_(delay);
        co_return;
    }
    asio::steady_timer t(conn_->executor());
    t.expires_after(delay);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<base::Error> Obfs4Stream::flush(bool end_of_burst) {
    if (iat_mode_ == IatMode::kNone) {
        auto w = co_await conn_->write(std::span<const uint8_t>((*wbuf_)->data(), wlen_));
        wlen_ = 0;
        co_return w.error();
    }
    size_t off = 0;
    while (off < wlen_) {
        size_t piece;
        size_t remaining = wlen_ - off;
        if (iat_mode_ == IatMode::kEnabled) {
            piece = std::min(remaining, kMaximumSegmentLength);
        } else {
            // Paranoid: every write has a length of its own from the
            // distribution, padded up when the data runs short.
            size_t target = static_cast<size_t>(length_dist().sample());
            // A zero draw would write nothing and draw again forever if the
            // table holds only zero; send up to a segment instead.
            if (target == 0) target = std::min(remaining, kMaximumSegmentLength);
            if (remaining < target) {
                if (!end_of_burst) break;  // the next round brings more data
                std::memmove((*wbuf_)->data(), (*wbuf_)->data() + off, remaining);
                wlen_ = remaining;
                off = 0;
                // A gap too small for a frame header is padded to the next
                // multiple of the draw instead: every piece keeps the drawn
                // length, and a table of one value cannot leave the tail
                // short of it for ever.
                size_t want = target;
                while (want - remaining < kHeaderLength) want += target;
                if (auto err = pad_exactly(want - remaining)) co_return err;
                remaining = wlen_;
            }
            piece = target;
        }
        auto w = co_await conn_->write(std::span<const uint8_t>((*wbuf_)->data() + off, piece));
        if (!w.ok()) co_return w.error();
        off += piece;
        co_await iat_pause();
    }
    std::memmove((*wbuf_)->data(), (*wbuf_)->data() + off, wlen_ - off);
    wlen_ -= off;
    co_return base::Error();
}

base::Error Obfs4Stream::close_write() {
    if (werr_) return werr_;
    if (auto err = conn_->close_write()) return err;
    werr_ = base::Error::make("obfs4: write after the end of the stream was sent");
    return {};
}

asio::awaitable<base::Result<size_t>> Obfs4Stream::write(std::span<const uint8_t> buf) {
    if (werr_) co_return base::Result<size_t>(0, werr_);
    // Nothing to say is no reason to send padding.
    if (buf.empty()) co_return size_t{0};
    size_t done = 0, sent = 0;
    burst_len_ = 0;
    if (!wbuf_) wbuf_.emplace(write_buffers().get());
    auto fail = [&](base::Error err) {
        // A frame may have gone out in part: nothing written after it would
        // decode, so the send side stays broken.
        werr_ = err;
        wlen_ = 0;
        wbuf_.reset();
        return base::Result<size_t>(sent, err);
    };
    while (done < buf.size()) {
        if (wlen_ + kMaximumSegmentLength > kFramesPerFlush * kMaximumSegmentLength) {
            size_t before = done;
            if (auto err = co_await flush(false)) co_return fail(err);
            // Data that paranoid mode keeps back is only a few frames; count
            // it as sent once the burst ends.
            if (wlen_ == 0) sent = before;
        }
        size_t n = std::min(kMaxPacketPayloadLength, buf.size() - done);
        if (auto err = add_frame(kPacketTypePayload, buf.subspan(done, n), 0)) co_return fail(err);
        done += n;
    }
    if (iat_mode_ != IatMode::kParanoid) {
        if (auto err = pad_burst(burst_len_, static_cast<size_t>(length_dist().sample()))) co_return fail(err);
    }
    if (auto err = co_await flush(true)) co_return fail(err);
    // Paranoid mode may keep a few frames back for the next write.
    if (wlen_ == 0) wbuf_.reset();
    co_return done;
}

}  // namespace obfs4
