#include "server/acceptor.h"

#include <cerrno>

#include "socks5/listener.h"

namespace server {
namespace {

bool temporary_accept(const std::error_code& ec) {
    // By number: Asio's own system category does not map onto std::errc.
    const auto& cat = ec.category();
    if (cat != asio::system_category() && cat != std::system_category() && cat != std::generic_category()) return false;
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM ||
           ec.value() == ETIMEDOUT || ec.value() == ECONNABORTED;
}

// The SOCKS side's TCP listener already places each connection on its
// thread and moves the descriptor there before anything waits on it.
class TcpAcceptor : public Acceptor {
public:
    explicit TcpAcceptor(std::shared_ptr<socks5::TcpListener> l) : l_(std::move(l)) { l_->spread_across_threads(); }

    asio::awaitable<Incoming> accept() override {
        auto a = co_await l_->accept();
        Incoming in;
        in.conn = std::move(a.conn);
        in.placement = std::move(a.placement);
        in.err = std::move(a.err);
        in.temporary = !in.conn && temporary_accept(a.sys);
        co_return in;
    }
    base::Error close() override { return l_->close(); }
    base::NetAddr addr() const override { return l_->addr(); }

private:
    std::shared_ptr<socks5::TcpListener> l_;
};

}  // namespace

asio::awaitable<base::Result<AcceptorPtr>> listen_tcp(std::string address) {
    auto l = co_await socks5::TcpListener::listen(std::move(address));
    if (!l.ok()) co_return l.error();
    co_return AcceptorPtr(std::make_shared<TcpAcceptor>(std::move(l).value()));
}

}  // namespace server
