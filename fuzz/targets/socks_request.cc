// A SOCKS client's bytes, as the server's connection task reads them: the
// version, the methods, the request and its address in every form, SOCKS4
// and 4a included, then the CONNECT reply. The address reader is also run on
// the same bytes through its datagram driver; both drivers must agree.
#include <memory>
#include <string>

#include "drive.h"
#include "socks5/server.h"
#include "support/memory_stream.h"

namespace {

using testsupport::MemoryStream;

// Both drivers of the address state machine see the same bytes the same way.
void checkAddressDrivers(std::span<const uint8_t> bytes, std::span<const uint8_t> sizes, uint8_t ver) {
    MemoryStream s(fuzz::chunked(bytes, sizes));
    auto fromStream = fuzz::run(socks5::readAddress(s, ver));
    socks5::ByteReader r(bytes);
    auto fromBytes = socks5::readAddress(r, ver);
    FUZZ_CHECK(fromStream.rep == fromBytes.rep);
    FUZZ_CHECK(bool(fromStream.err) == bool(fromBytes.err));
    FUZZ_CHECK(fromStream.err.text() == fromBytes.err.text());
    FUZZ_CHECK(bool(fromStream.addr) == bool(fromBytes.addr));
    if (fromStream.addr) {
        FUZZ_CHECK(fromStream.addr->ATYPE == fromBytes.addr->ATYPE);
        FUZZ_CHECK(fromStream.addr->Addr == fromBytes.addr->Addr);
        FUZZ_CHECK(fromStream.addr->Port == fromBytes.addr->Port);
    }
}

// An address the reader accepted encodes again, and reads back as itself.
void checkRoundTrip(const socks5::Address& a, uint8_t ver) {
    socks5::Octets wire;
    FUZZ_CHECK(!a.appendBytes(wire, ver));
    socks5::ByteReader r(wire);
    auto back = socks5::readAddress(r, ver);
    FUZZ_CHECK(!back.err);
    FUZZ_CHECK(back.addr->ATYPE == a.ATYPE);
    FUZZ_CHECK(back.addr->Addr == a.Addr);
    FUZZ_CHECK(back.addr->Port == a.Port);
    FUZZ_CHECK(r.rest().empty());
}

asio::awaitable<base::Result<socks5::Established>> negotiate(std::shared_ptr<socks5::Server> srv,
                                                             std::shared_ptr<MemoryStream> client) {
    auto neg = co_await srv->handShake(client);
    if (!neg.ok()) co_return neg.error();
    const auto& req = neg->request;
    FUZZ_CHECK(neg->version == socks5::Version4 || neg->version == socks5::Version5);
    FUZZ_CHECK(req.Address != nullptr);
    checkRoundTrip(*req.Address, neg->version == socks5::Version4 ? socks5::Version4 : req.VER);
    // BIND and UDP ASSOCIATE open sockets; the commands worth feeding here
    // are CONNECT (through a dial that never touches the network) and the
    // unknown ones.
    if (req.CMD == socks5::BIND || req.CMD == socks5::UDP_ASSOCIATE) co_return base::Error::New("not fed");
    co_return co_await srv->establish(client, neg.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    uint8_t flags = in.u8();
    auto sizes = in.take(in.u8() % 8);
    auto bytes = in.rest();

    auto srv = std::make_shared<socks5::Server>();
    srv->ErrorLog = [](const std::string&) {};
    srv->DisableSocks4 = flags & 1;
    // Captureless: a coroutine lambda's captures die with the lambda.
    if (flags & 2) {
        srv->Dial = [](std::string, std::string) -> asio::awaitable<base::Result<base::StreamPtr>> {
            co_return base::Error::New("refused");
        };
    } else {
        srv->Dial = [](std::string, std::string) -> asio::awaitable<base::Result<base::StreamPtr>> {
            co_return base::StreamPtr(std::make_shared<MemoryStream>(std::vector<std::vector<uint8_t>>{}));
        };
    }

    auto client = std::make_shared<MemoryStream>(fuzz::chunked(bytes, sizes));
    auto est = fuzz::run(negotiate(srv, client));
    if (est.ok() && est->conn) est->conn->close();
    // Whatever came back, the first thing a SOCKS5 client hears is its method.
    if (!bytes.empty() && bytes[0] == socks5::Version5 && client->written.size() >= 2) {
        FUZZ_CHECK(client->written[0] == socks5::Version5);
    }

    if (bytes.size() > 1 && (flags & 4)) checkAddressDrivers(bytes.subspan(1), sizes, bytes[0] & 1 ? 4 : 5);
    return 0;
}
