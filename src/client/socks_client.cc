#include "client/socks_client.h"

#include <asio/ip/address.hpp>

#include <condition_variable>

#include "base/runtime.h"
#include "base/text.h"
#include "bridge/carrier.h"
#include "bridge/dialer.h"
#include "socks5/server.h"

namespace client {

// Carries at most one listening error to a waiting Start. Once Start has
// stopped waiting, a late error is dropped instead of blocking the listener.
struct Client::ErrorQueue {
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = true;
    bool ended = false;  // the context ended
    base::Error err;     // the listening failure, once one came

    void put(base::Error e) {
        std::lock_guard lk(mu);
        if (!waiting) return;
        err = std::move(e);
        cv.notify_all();
    }
};

bool open_to_others(const std::string& listen_addr) {
    std::string host, port;
    // What cannot be split or has brackets left over fails to listen anyway.
    if (!base::split_host_port(listen_addr, host, port)) return false;
    if (host.find_first_of("[]") != std::string::npos) return false;
    if (host.empty()) return true;  // every address of the host
    if (host == "localhost") return false;
    std::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    // Another name may stand for any address.
    if (ec) return true;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return !ip.is_loopback();
}

Client::Client(base::ContextPtr ctx, bridge::Carrier carrier, std::string listen_addr, std::string cert)
    : socks_addr(std::move(listen_addr)), ctx_(std::move(ctx)), carrier_(carrier), obfs4_cert_(std::move(cert)) {}

std::shared_ptr<Client> new_client(base::ContextPtr ctx, bridge::Carrier carrier, std::string socks_addr,
                                   std::string obfs4_cert) {
    return std::make_shared<Client>(std::move(ctx), carrier, std::move(socks_addr), std::move(obfs4_cert));
}

std::pair<bool, base::Error> Client::start() {
    std::unique_lock lock(mux_);
    auto finish = [&](bool ok, base::Error err) {
        lock.unlock();
        log(ClientState::kStopped, "");
        return std::make_pair(ok, std::move(err));
    };
    if (is_started()) {
        error("Cannot start proxy server, already running");
        return finish(false, ErrAlreadyRunning());
    }
    server_ = std::make_shared<socks5::Server>();
    server_->address = socks_addr;
    server_->bind_ip = "127.0.0.1";
    server_->read_timeout = kNegotiationLimit;

    auto dialer = bridge::new_dialer_from_cert(obfs4_cert_);
    if (!dialer.ok()) {
        error("Error getting dialer: {}\n", dialer.error());
        server_.reset();
        return finish(false, dialer.error());
    }
    auto d = dialer.value();
    // The announcement runs on connection tasks, which may outlive this
    // client (the server serves on after Start returns).
    std::weak_ptr<Client> weak = weak_from_this();
    d->carrier_dial = bridge::carrier_dial(carrier_, [weak](const std::string& address) {
        if (auto self = weak.lock()) self->log(ClientState::kRunning, "Dialing kcp://{}\n", address);
    });
    d->tcp.timeout = kCarrierConnectLimit;
    server_->dial_context = [d](base::ContextPtr ctx, std::string network, std::string address) {
        return d->dial_abandonable(std::move(ctx), std::move(network), std::move(address));
    };

    log(ClientState::kRunning, "[+] Starting socks5 proxy at {}\n", socks_addr);
    if (open_to_others(socks_addr))
        error(
            "WARNING: the SOCKS proxy at {} is not on a loopback address: anyone who can reach it can use it, "
            "without authentication\n",
            socks_addr);

    auto queue = std::make_shared<ErrorQueue>();
    start_socks_server(queue);
    uint64_t reg = ctx_->on_done([queue] {
        std::lock_guard lk(queue->mu);
        queue->ended = true;
        queue->cv.notify_all();
    });
    std::unique_lock qlk(queue->mu);
    queue->cv.wait(qlk, [&] { return queue->ended || static_cast<bool>(queue->err); });
    queue->waiting = false;
    base::Error err = queue->err;
    qlk.unlock();
    ctx_->remove(reg);
    if (err) {
        // The listener failed: back to not started, so Start may run again.
        server_.reset();
        return finish(false, err);
    }
    // The context ended; the server keeps serving in its task.
    return finish(true, base::Error());
}

namespace {

// A coroutine keeps its parameters, not a lambda's captures: the closure of a
// spawned lambda is gone once the first suspension returns.
asio::awaitable<void> listen_task(std::shared_ptr<socks5::Server> srv, std::function<void(base::Error)> failed) {
    base::Error err = co_await srv->listen_and_serve();
    if (err) failed(err);
}

}  // namespace

void Client::start_socks_server(std::shared_ptr<ErrorQueue> queue) {
    base::spawn(listen_task(server_, [this, queue](base::Error err) {
        error("error while listening: {}\n", err);
        queue->put(err);
    }));
}

}  // namespace client
