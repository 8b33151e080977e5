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
void check_address_drivers(std::span<const uint8_t> bytes, std::span<const uint8_t> sizes, uint8_t ver) {
    MemoryStream s(fuzz::chunked(bytes, sizes));
    auto from_stream = fuzz::run(socks5::read_address(s, ver));
    socks5::ByteReader r(bytes);
    auto from_bytes = socks5::read_address(r, ver);
    FUZZ_CHECK(from_stream.rep == from_bytes.rep);
    FUZZ_CHECK(bool(from_stream.err) == bool(from_bytes.err));
    FUZZ_CHECK(from_stream.err.text() == from_bytes.err.text());
    FUZZ_CHECK(bool(from_stream.addr) == bool(from_bytes.addr));
    if (from_stream.addr) {
        FUZZ_CHECK(from_stream.addr->atype == from_bytes.addr->atype);
        FUZZ_CHECK(from_stream.addr->address == from_bytes.addr->address);
        FUZZ_CHECK(from_stream.addr->port == from_bytes.addr->port);
    }
}

// An address the reader accepted encodes again, and reads back as itself.
void check_round_trip(const socks5::Address& a, uint8_t ver) {
    socks5::Octets wire;
    FUZZ_CHECK(!a.append_bytes(wire, ver));
    socks5::ByteReader r(wire);
    auto back = socks5::read_address(r, ver);
    FUZZ_CHECK(!back.err);
    FUZZ_CHECK(back.addr->atype == a.atype);
    FUZZ_CHECK(back.addr->address == a.address);
    FUZZ_CHECK(back.addr->port == a.port);
    FUZZ_CHECK(r.rest().empty());
}

asio::awaitable<base::Result<socks5::Established>> negotiate(std::shared_ptr<socks5::Server> srv,
                                                             std::shared_ptr<MemoryStream> client) {
    auto neg = co_await srv->hand_shake(client);
    if (!neg.ok()) co_return neg.error();
    const auto& req = neg->request;
    FUZZ_CHECK(neg->version == socks5::kVersion4 || neg->version == socks5::kVersion5);
    FUZZ_CHECK(req.address != nullptr);
    check_round_trip(*req.address, neg->version == socks5::kVersion4 ? socks5::kVersion4 : req.ver);
    // BIND and UDP ASSOCIATE open sockets; the commands worth feeding here
    // are CONNECT (through a dial that never touches the network) and the
    // unknown ones.
    if (req.cmd == socks5::kBind || req.cmd == socks5::kUdpAssociate) co_return base::Error::make("not fed");
    co_return co_await srv->establish(client, neg.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    uint8_t flags = in.u8();
    auto sizes = in.take(in.u8() % 8);
    auto bytes = in.rest();

    auto srv = std::make_shared<socks5::Server>();
    srv->error_log = [](const std::string&) {};
    srv->disable_socks4 = flags & 1;
    // Captureless: a coroutine lambda's captures die with the lambda.
    if (flags & 2) {
        srv->dial = [](std::string, std::string) -> asio::awaitable<base::Result<base::StreamPtr>> {
            co_return base::Error::make("refused");
        };
    } else {
        srv->dial = [](std::string, std::string) -> asio::awaitable<base::Result<base::StreamPtr>> {
            co_return base::StreamPtr(std::make_shared<MemoryStream>(std::vector<std::vector<uint8_t>>{}));
        };
    }

    auto client = std::make_shared<MemoryStream>(fuzz::chunked(bytes, sizes));
    auto est = fuzz::run(negotiate(srv, client));
    if (est.ok() && est->conn) est->conn->close();
    // Whatever came back, the first thing a SOCKS5 client hears is its method.
    if (!bytes.empty() && bytes[0] == socks5::kVersion5 && client->written.size() >= 2) {
        FUZZ_CHECK(client->written[0] == socks5::kVersion5);
    }

    if (bytes.size() > 1 && (flags & 4)) check_address_drivers(bytes.subspan(1), sizes, bytes[0] & 1 ? 4 : 5);
    return 0;
}
