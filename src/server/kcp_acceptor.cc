#include "kcp/listener.h"
#include "server/acceptor.h"

namespace server {
namespace {

// The KCP listener places each session on an I/O thread itself, and the
// session holds that claim for its life, so nothing comes with it here.
class KcpAcceptor : public Acceptor {
public:
    explicit KcpAcceptor(std::shared_ptr<kcp::Listener> l) : l_(std::move(l)) {}

    asio::awaitable<Incoming> accept() override {
        auto r = co_await l_->accept();
        Incoming in;
        if (r.ok()) in.conn = std::move(r).value();
        else in.err = r.error();
        co_return in;
    }
    base::Error close() override { return l_->close(); }
    base::NetAddr addr() const override { return l_->addr(); }

private:
    std::shared_ptr<kcp::Listener> l_;
};

}  // namespace

asio::awaitable<base::Result<AcceptorPtr>> listen_kcp(std::string address) {
    auto l = co_await kcp::Listener::listen(std::move(address));
    if (!l.ok()) co_return l.error();
    co_return AcceptorPtr(std::make_shared<KcpAcceptor>(std::move(l).value()));
}

}  // namespace server
