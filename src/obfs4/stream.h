// An established obfs4 connection as a Stream: reads give the payload of
// authenticated frames, writes go out as frames padded to the length
// distribution, everything else is the carrier's.
#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/buffer_pool.h"
#include "base/stream.h"
#include "obfs4/frames.h"
#include "obfs4/handshake.h"
#include "obfs4/probdist.h"

namespace obfs4 {

// How frames are spread over the carrier's writes: all at once, one segment
// per write with random pauses between, or random write lengths as well.
enum class IatMode : int { kNone = 0, kEnabled = 1, kParanoid = 2 };

class Obfs4Stream : public base::Stream {
public:
    // `okm` is the handshake's key material; `leftover` what arrived behind
    // the server's response (frames already).
    Obfs4Stream(base::StreamPtr conn, const KeyMaterialBoth& okm, std::span<const uint8_t> leftover, IatMode iat_mode);
    // The server's end: it carries on with the frame directions its
    // handshake set up (the seed frame already sealed), reads `leftover` (the
    // client's bytes behind its hello) first, and pads to the distribution of
    // `length_seed`, the seed that frame announced.
    Obfs4Stream(base::StreamPtr conn, FrameEncoder encoder, FrameDecoder decoder, const DrbgSeed& length_seed,
                std::span<const uint8_t> leftover, IatMode iat_mode);
    ~Obfs4Stream() override;

    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override;
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf) override;
    base::Error close() override { return conn_->close(); }
    base::NetAddr local_addr() const override { return conn_->local_addr(); }
    base::NetAddr remote_addr() const override { return conn_->remote_addr(); }
    void set_deadline(base::Deadline d) override { conn_->set_deadline(d); }
    void set_read_deadline(base::Deadline d) override { conn_->set_read_deadline(d); }
    void set_write_deadline(base::Deadline d) override { conn_->set_write_deadline(d); }
    asio::any_io_executor executor() const override { return conn_->executor(); }

    // Ready once a whole frame's payload (or the end, or a broken frame) is
    // there; over a carrier that cannot say so, at once.
    bool reports_readable() const override { return true; }
    asio::awaitable<base::Error> wait_readable() override;
    base::Result<size_t> try_read(std::span<uint8_t> buf) override;

    bool unanswered() const override { return conn_->unanswered(); }

    // The end of what we send: every frame has gone out by the time a write
    // returns, so this is the carrier's own half-close, which the peer reads
    // as a clean end between two frames. Writes fail afterwards.
    base::Error close_write() override;
    // The carrier's: an obfs4 stream has no keep-alive of its own.
    asio::awaitable<base::Error> wait_peer_gone() override { return conn_->wait_peer_gone(); }

    const base::StreamPtr& carrier() const { return conn_; }

    // How the stream waits between the writes of an IAT mode: a timer on the
    // carrier's executor unless replaced. The delay is the inter-arrival
    // distribution's draw, in steps of 100 microseconds.
    using Pause = std::function<asio::awaitable<void>(std::chrono::microseconds delay)>;
    void set_pause(Pause pause) { pause_ = std::move(pause); }
    // The frame-length distribution in force (the server's seed, once its
    // PRNG-seed packet has arrived).
    const WeightedDist& length_dist() const;

    // Whether the stream holds receive or send buffers now; idle, it holds none.
    bool holds_buffers() const { return rbuf_.has_value() || wbuf_.has_value(); }

    using Buffers = base::BufferPool<std::vector<uint8_t>>;

private:
    void take_leftover(std::span<const uint8_t> leftover);
    // Decodes frames already received; true when it made progress.
    base::Result<bool> decode_buffered();
    // Payload already received into buf, decoding what is buffered: 0 when
    // more carrier bytes are needed.
    base::Result<size_t> drain(std::span<uint8_t> buf);
    // Room behind the buffered bytes for at least one more frame.
    std::span<uint8_t> read_room();
    // Takes a carrier read's result in; an error to hand out, or none.
    base::Error took(const base::Result<size_t>& r);
    void release_idle_read_buffer();
    base::Error add_frame(uint8_t type, std::span<const uint8_t> data, size_t pad);
    base::Error pad_burst(size_t burst_len, size_t target);
    // Padding frames of `total` bytes together; at least a frame header.
    base::Error pad_exactly(size_t total);
    asio::awaitable<base::Error> flush(bool end_of_burst);
    asio::awaitable<void> iat_pause();

    base::StreamPtr conn_;
    IatMode iat_mode_;
    FrameEncoder encoder_;
    FrameDecoder decoder_;
    bool carrier_readable_;  // conn_ reports when it is readable
    // Only a server sends its seed: the server's end ignores one that
    // comes from a client, which would otherwise choose our padding.
    bool takes_seed_ = true;
    // Shared with every stream to the same bridge; built on first use.
    mutable std::shared_ptr<const WeightedDist> len_dist_;
    std::shared_ptr<const WeightedDist> iat_dist_;
    Pause pause_;

    // Receive side: raw bytes not yet decoded (a pooled buffer, held only
    // while bytes wait in it), and payload not yet read.
    std::optional<Buffers::Lease> rbuf_;
    size_t rstart_ = 0, rend_ = 0;
    std::span<const uint8_t> pending_;  // into the decoder's plaintext buffer
    base::Error rerr_;                  // sticky: the frame stream is broken or ended

    // Send side: frames built, not yet written.
    std::optional<Buffers::Lease> wbuf_;  // held only while frames wait in it
    size_t wlen_ = 0;
    size_t burst_len_ = 0;  // bytes of the current write's frames, for padding
    base::Error werr_;      // sticky: a frame may have gone out in part
};

}  // namespace obfs4
