// TCP connections as Streams, and the platform's default connect: system
// resolver, each resolved address in turn, no-delay on, keep-alive probes
// every 15 seconds.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/deadline.h"
#include "base/stream.h"

namespace base {

// Three timeouts in a row of the retransmission timer: at Linux's 200 ms
// minimum that is 1.4 s of silence, more on a longer round trip; well before
// a TCP_USER_TIMEOUT of 5 s, and rare on a live lossy path, where an ack
// gets through before three resends in a row are lost.
inline constexpr int kUnansweredRetransmits = 3;

class TcpStream : public Stream {
public:
    explicit TcpStream(asio::ip::tcp::socket sock);
    // With the ends already known (the address connected to, the address
    // accept reported), which saves asking the socket for them.
    TcpStream(asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint* local, const asio::ip::tcp::endpoint* remote);
    ~TcpStream() override;

    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override;
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> buf) override;
    Error close() override;
    NetAddr local_addr() const override { return local_; }
    NetAddr remote_addr() const override { return remote_; }
    void set_read_deadline(Deadline d) override { rd_.set(d); }
    void set_write_deadline(Deadline d) override { wr_.set(d); }
    asio::any_io_executor executor() const override { return ex_; }

    bool reports_readable() const override { return true; }
    asio::awaitable<Error> wait_readable() override;
    Result<size_t> try_read(std::span<uint8_t> buf) override;
    Error close_write() override;
    // Keep-alive probes (every 15 s) are what find a peer gone silently.
    asio::awaitable<Error> wait_peer_gone() override;
    asio::awaitable<void> wait_hangup() override;

    // How long sent data may stay unacknowledged before the kernel fails the
    // connection (TCP_USER_TIMEOUT); keep-alive probes count too.
    Error set_user_timeout(std::chrono::milliseconds limit);
    // The kernel's retransmission timer ran out kUnansweredRetransmits times
    // in a row for data still unacknowledged.
    bool unanswered() const override;

    // Bytes taken from the socket by a small read and not yet handed out.
    size_t buffered() const { return ahead_ ? ahead_end_ - ahead_pos_ : 0; }

private:
    // A read of fewer bytes than this (a protocol field, say) takes whatever
    // the socket holds, up to this much, and serves the reads that follow
    // from it: a SOCKS negotiation then costs a system call per message
    // instead of one per field.
    static constexpr size_t kReadAhead = 512;

    size_t take_ahead(std::span<uint8_t> buf);

    asio::ip::tcp::socket sock_;
    asio::any_io_executor ex_;
    OpDeadline rd_, wr_;
    NetAddr local_, remote_;
    std::unique_ptr<uint8_t[]> ahead_;  // only while it holds bytes
    size_t ahead_pos_ = 0, ahead_end_ = 0;
    bool closed_ = false;
};

// Turns TCP tuning on as the platform default does.
void tune_tcp(asio::ip::tcp::socket& s);

// Connects to host:port; "tcp", "tcp4" and "tcp6" are the networks known.
// A context that ends first makes the connect fail with an error wrapping the
// context's error.
asio::awaitable<Result<std::shared_ptr<TcpStream>>> dial_tcp(ContextPtr ctx, std::string_view network,
                                                             std::string_view address);

}  // namespace base
