#include "bridge/dialer.h"

#include <tuple>

#include "obfs4/base64.h"
#include "base/runtime.h"
#include "base/tcp.h"
#include "base/text.h"
#include "obfs4/client_factory.h"

namespace bridge {

const base::Error& ErrCannotDial() {
    static const base::Error& e = base::named_error(base::Error::New("cannot dial"));
    return e;
}

std::string packCert(const NodeIDBytes& nodeID, const PublicKeyBytes& publicKey) {
    std::array<uint8_t, certLength> raw;
    std::copy(nodeID.begin(), nodeID.end(), raw.begin());
    std::copy(publicKey.begin(), publicKey.end(), raw.begin() + nodeIDLength);
    return obfs4::base64_raw_encode(raw);
}

base::Result<obfs4Cert> unpackCert(std::string_view cert) {
    size_t decodedLen = obfs4::base64_raw_decoded_len(cert.size());
    if (decodedLen != certLength) return base::Errorf("cert length {} is invalid", decodedLen);
    auto decoded = obfs4::base64_raw_decode(cert);
    if (!decoded.ok()) return decoded.error();
    const auto& raw = decoded.value();
    // Line breaks count towards the length check but decode to nothing, so
    // the data can still come up short here.
    if (raw.size() < nodeIDLength)
        return base::Errorf("cert decodes to {} bytes, fewer than the {}-byte node id", raw.size(), nodeIDLength);
    size_t keyLen = raw.size() - nodeIDLength;
    if (keyLen != publicKeyLength) return base::Errorf("ntor: Invalid Curve25519 public key length: {}", keyLen);
    obfs4Cert out;
    std::copy(raw.begin(), raw.begin() + nodeIDLength, out.nodeID.begin());
    std::copy(raw.begin() + nodeIDLength, raw.end(), out.publicKey.begin());
    return out;
}

base::Result<std::shared_ptr<Dialer>> NewDialerFromCert(std::string_view cert) {
    auto parts = unpackCert(cert);
    if (!parts.ok()) return parts.error();
    auto d = std::make_shared<Dialer>();
    d->NodeID = parts->nodeID;
    d->PublicKey = parts->publicKey;
    return d;
}

const PTArgs& Dialer::Args() {
    std::call_once(ptArgsOnce_, [this] {
        ptArgs_["node-id"] = {base::hex(NodeID.data(), NodeID.size())};
        ptArgs_["public-key"] = {base::hex(PublicKey.data(), PublicKey.size())};
        ptArgs_["iat-mode"] = {std::to_string(static_cast<int>(IATMode))};
        ptArgs_["cert"] = {packCert(NodeID, PublicKey)};
    });
    return ptArgs_;
}

namespace {

// A connect with the dialer's settings under ctx.
asio::awaitable<base::Result<std::shared_ptr<base::TcpStream>>> connect(const TCPDialer& settings,
                                                                        base::ContextPtr ctx, std::string network,
                                                                        std::string address) {
    base::CancelFunc cancel;
    if (settings.Timeout) std::tie(ctx, cancel) = base::Context::WithTimeout(ctx, *settings.Timeout, base::executor());
    auto conn = co_await base::dial_tcp(ctx, network, address);
    if (cancel) cancel();
    co_return conn;
}

}  // namespace

asio::awaitable<base::Result<base::StreamPtr>> Dialer::dial(base::ContextPtr, std::string network,
                                                            std::string address, ::bridge::DialFunc defaultDial) {
    std::call_once(factoryOnce_, [this] {
        auto f = obfs4::ClientFactory::New();
        if (f.ok()) clientFactory_ = f.value();
        else factoryErr_ = f.error();
    });
    if (!clientFactory_) co_return factoryErr_;
    // Parsed on every dial: each dial gets a session key of its own, and a
    // bad argument is refused before any connection is opened.
    auto args = clientFactory_->parse_args(Args());
    if (!args.ok()) co_return args.error();
    const ::bridge::DialFunc& fn = DialFunc ? DialFunc : defaultDial;
    co_return co_await clientFactory_->dial(std::move(network), std::move(address), fn, std::move(args.value()));
}

asio::awaitable<base::Result<base::StreamPtr>> Dialer::Dial(std::string network, std::string address) {
    ::bridge::DialFunc tcp = [this](std::string net, std::string addr) -> asio::awaitable<base::Result<base::StreamPtr>> {
        auto conn = co_await connect(Dialer, base::Context::Background(), std::move(net), std::move(addr));
        // The cause is kept as text only: callers test for ErrCannotDial.
        if (!conn.ok()) co_return base::Wrapf(ErrCannotDial(), "{}: {}", ErrCannotDial(), conn.error());
        co_return base::StreamPtr(std::move(conn.value()));
    };
    co_return co_await dial(base::Context::Background(), std::move(network), std::move(address), std::move(tcp));
}

asio::awaitable<base::Result<base::StreamPtr>> Dialer::DialContext(base::ContextPtr ctx, std::string network,
                                                                   std::string address) {
    ::bridge::DialFunc tcp = [this, ctx](std::string net,
                                          std::string addr) -> asio::awaitable<base::Result<base::StreamPtr>> {
        auto conn = co_await connect(Dialer, ctx, std::move(net), std::move(addr));
        if (!conn.ok()) co_return conn.error();
        co_return base::StreamPtr(std::move(conn.value()));
    };
    co_return co_await dial(std::move(ctx), std::move(network), std::move(address), std::move(tcp));
}

}  // namespace bridge
