// One UDP association: its relay socket tied to the client's control
// connection. Closing it closes both, once, whoever asks first.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "base/deadline.h"
#include "base/stream.h"
#include "socks5/common.h"

namespace socks5 {

using UDPSocketPtr = std::shared_ptr<asio::ip::udp::socket>;

// A Stream, so that the server tracks it with its TCP connections. read and
// write act on the UDP socket as it is (unconnected: write has no target).
class UDPConn : public base::Stream {
public:
    UDPConn(UDPSocketPtr udp, base::StreamPtr tcp);
    ~UDPConn() override;

    // One datagram and its sender; a datagram longer than buf is cut to it.
    asio::awaitable<base::Result<std::pair<size_t, asio::ip::udp::endpoint>>> read_from_udp(std::span<uint8_t> buf);
    asio::awaitable<base::Result<size_t>> write_to_udp(std::span<const uint8_t> datagram,
                                                       const asio::ip::udp::endpoint& to);
    std::shared_ptr<DoneSignal> close_ch();

    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override;
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf) override;
    // UDP socket, then control connection, then the close signal. Closing
    // again does nothing and is no error.
    base::Error close() override;
    base::NetAddr local_addr() const override { return local_; }
    // An association's socket is never connected: no remote address (port 0).
    base::NetAddr remote_addr() const override { return base::NetAddr{"udp", {}, 0}; }
    void set_read_deadline(base::Deadline d) override { rd_.set(d); }
    void set_write_deadline(base::Deadline d) override { wr_.set(d); }
    asio::any_io_executor executor() const override { return udp_->get_executor(); }

    const base::StreamPtr& tcp() const { return tcp_; }

private:
    std::shared_ptr<DoneSignal> get_close_chan_locked();
    base::Error closed_error(const char* op) const;

    std::mutex mu_;
    UDPSocketPtr udp_;
    base::StreamPtr tcp_;
    std::shared_ptr<DoneSignal> closeChan_;
    base::OpDeadline rd_, wr_;
    base::NetAddr local_;
};

// Absent when either socket is. Starts the watcher: it drains the control
// connection and closes the association when that connection ends.
std::shared_ptr<UDPConn> new_udp_conn(UDPSocketPtr udp, base::StreamPtr tcp);

}  // namespace socks5
