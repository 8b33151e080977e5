// The codecs and texts: error messages, address forms, the field readers
// (through both the stream and the datagram driver), the UDP header and the
// pools.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "socks5/address.h"
#include "socks5/common.h"
#include "socks5/protocol.h"
#include "socks5/server.h"
#include "testing.h"

using namespace socks5;
using socks5test::hexBytes;
using socks5test::hexOf;

namespace {

// A stream over fixed bytes that hands out at most `chunk` octets per read,
// so the stream driver meets short reads.
class MemStream : public base::Stream {
public:
    MemStream(socks5test::Octets data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override {
        if (pos_ == data_.size()) co_return base::ErrEOF();
        size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        co_return n;
    }
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf) override {
        writes.emplace_back(buf.begin(), buf.end());
        co_return buf.size();
    }
    std::vector<socks5test::Octets> writes;
    base::Error close() override { return {}; }
    base::NetAddr local_addr() const override { return {}; }
    base::NetAddr remote_addr() const override { return {}; }
    void set_read_deadline(base::Deadline) override {}
    void set_write_deadline(base::Deadline) override {}
    asio::any_io_executor executor() const override { return base::executor(); }
    socks5test::Octets rest() const { return {data_.begin() + static_cast<ptrdiff_t>(pos_), data_.end()}; }

private:
    socks5test::Octets data_;
    size_t chunk_;
    size_t pos_ = 0;
};

Address addr(socks5test::Octets a, uint8_t type, uint16_t port) { return Address{std::move(a), type, port}; }

const socks5test::Octets mapped10123 = hexBytes("00000000 00000000 0000ffff 0a010203");
const socks5test::Octets v6loopback = hexBytes("00000000 00000000 00000000 00000001");

}  // namespace

// Every error text a user can meet is checked where it shows: in the server's
// log line for a real exchange (wire_test, badinput_test), in a reply the
// server refuses to write (SendReply), or in the encoders below. What is left
// here is that wrapping keeps the cause recognisable.
TEST(Codec, OpErrorKeepsItsCause) {
    auto op = OpError{4, "read", std::nullopt, "x", base::ErrUnexpectedEOF()}.err();
    EXPECT_TRUE(base::Is(op, base::ErrUnexpectedEOF()));
    EXPECT_FALSE(base::Is(op, base::ErrEOF()));
}

TEST(Codec, AddressWireForms) {
    std::string name255(255, 'a'), name256(256, 'a');
    struct Case {
        const char* what;
        Address a;
        uint8_t ver;
        std::string want;  // hex, or the error text
        bool fails;
    } cases[] = {
        {"ipv4", addr(hexBytes("0a010203"), IPV4_ADDRESS, 8080), 5, "01 0a 01 02 03 1f 90", false},
        {"mapped ipv4 shrinks to 4 octets", addr(mapped10123, IPV4_ADDRESS, 8080), 5, "01 0a 01 02 03 1f 90", false},
        {"ipv6", addr(v6loopback, IPV6_ADDRESS, 1080), 5, "04 " + hexOf(v6loopback) + " 04 38", false},
        {"ipv6 from 4 octets widens", addr(hexBytes("0a010203"), IPV6_ADDRESS, 1), 5,
         "04 " + hexOf(mapped10123) + " 00 01", false},
        {"name of 255", addr(socks5test::text(name255), DOMAINNAME, 80), 5,
         "03 ff " + hexOf(socks5test::text(name255)) + " 00 50", false},
        {"name of 256", addr(socks5test::text(name256), DOMAINNAME, 80), 5, "domain name out of max length", true},
        {"unknown type", addr({}, 9, 80), 5, "socks5 unsupported address type: 0x9", true},
        {"socks4 ipv4", addr(hexBytes("0a000001"), IPV4_ADDRESS, 80), 4, "00 50 0a 00 00 01 00", false},
        {"socks4 mapped", addr(mapped10123, IPV4_ADDRESS, 80), 4, "00 50 0a 01 02 03 00", false},
        {"socks4a name", addr(socks5test::text("ex.org"), DOMAINNAME, 80), 4,
         "00 50 00 00 00 01 00 " + hexOf(socks5test::text("ex.org")) + " 00", false},
        {"socks4 ipv6", addr(v6loopback, IPV6_ADDRESS, 80), 4, "socks4 unsupported address type: 0x4", true},
        {"other version", addr(hexBytes("0a000001"), IPV4_ADDRESS, 80), 7, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Octets got;
        auto err = c.a.appendBytes(got, c.ver);
        if (c.fails) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text(), c.want);
        } else {
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(hexOf(got), c.want);
        }
    }
}

TEST(Codec, AddressText) {
    struct Case {
        Address a;
        std::string want;
    } cases[] = {
        {addr(mapped10123, IPV4_ADDRESS, 8080), "10.1.2.3:8080"},
        {addr(mapped10123, IPV6_ADDRESS, 8080), "10.1.2.3:8080"},
        {addr(v6loopback, IPV6_ADDRESS, 1080), "[::1]:1080"},
        {addr(hexBytes("20010db8 00000000 00000000 00000001"), IPV6_ADDRESS, 80), "[2001:db8::1]:80"},
        {addr(socks5test::text("localhost"), DOMAINNAME, 443), "localhost:443"},
        {addr(socks5test::text("a:b"), DOMAINNAME, 1), "[a:b]:1"},
        {addr({}, DOMAINNAME, 80), ":80"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a.String(), c.want);
}

TEST(Codec, ParseAddress) {
    struct Case {
        std::string in;
        uint8_t atype;
        std::string addrHex;
        uint16_t port;
        std::string err;
    } cases[] = {
        {"[::ffff:10.0.0.1]:80", IPV4_ADDRESS, "0a 00 00 01", 80, ""},
        {"127.0.0.1:70000", IPV4_ADDRESS, "7f 00 00 01", 4464, ""},
        {"127.0.0.1:-1", IPV4_ADDRESS, "7f 00 00 01", 65535, ""},
        {"[::1]:1080", IPV6_ADDRESS, hexOf(v6loopback), 1080, ""},
        {"localhost:443", DOMAINNAME, hexOf(socks5test::text("localhost")), 443, ""},
        {":80", DOMAINNAME, "", 80, ""},
        {"127.0.0.1", 0, "", 0, "address 127.0.0.1: missing port in address"},
        {"::1", 0, "", 0, "address ::1: too many colons in address"},
        {"[::1", 0, "", 0, "address [::1: missing ']' in address"},
        {"host:http", 0, "", 0, "parsing port \"http\": invalid syntax"},
        {"host:", 0, "", 0, "parsing port \"\": invalid syntax"},
        {"host:99999999999999999999", 0, "", 0, "parsing port \"99999999999999999999\": value out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = ParseAddress(c.in);
        if (!c.err.empty()) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().text(), c.err);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(got.value()->ATYPE, c.atype);
        EXPECT_EQ(hexOf(got.value()->Addr), c.addrHex);
        EXPECT_EQ(got.value()->Port, c.port);
    }
}

// Every row runs through the datagram driver and, in one-octet reads, the
// stream driver: both must read the same fields and stop at the same place.
TEST(Codec, ReadAddress) {
    std::string u255(255, 'u'), u256(256, 'u');
    struct Case {
        const char* what;
        uint8_t ver;
        socks5test::Octets in;
        uint8_t rep;
        std::string err;       // empty: success
        std::string text;      // the address's text on success
        uint8_t atype;         // on success
        std::string restHex;   // what is left unread
    } cases[] = {
        {"v5 ipv4", 5, hexBytes("01 7f 00 00 01 00 50 aa"), 0, "", "127.0.0.1:80", IPV4_ADDRESS, "aa"},
        {"v5 empty name", 5, hexBytes("03 00 00 50"), 0, "", ":80", DOMAINNAME, ""},
        {"v5 atyp 2", 5, hexBytes("02 00 50"), 8, "socks5   \"dest address\":unknown address type:0x2", "", 0, "00 50"},
        {"v5 nothing", 5, {}, 1, "socks5 read  dest address type:EOF", "", 0, ""},
        {"v5 no name length", 5, hexBytes("03"), 1, "socks5 read  \"dest domain name length\":EOF", "", 0, ""},
        {"v5 cut address", 5, hexBytes("01 7f 00"), 1, "unexpected EOF", "", 0, ""},
        {"v5 cut port", 5, hexBytes("01 7f 00 00 01 00"), 1, "socks5 read  client dest port:unexpected EOF", "", 0, ""},
        {"v4 ipv4", 4, hexBytes("00 50 7f 00 00 01 61 62 00 ee"), 90, "", "127.0.0.1:80", IPV4_ADDRESS, "ee"},
        {"v4 0.0.0.0 reads no host", 4, hexBytes("00 50 00 00 00 00 00 78 00"), 90, "", "0.0.0.0:80", IPV4_ADDRESS,
         "78 00"},
        {"v4a host", 4, socks5test::cat({hexBytes("00 50 00 00 00 07 00"), socks5test::text("host"), hexBytes("00")}),
         90, "", "host:80", DOMAINNAME, ""},
        {"v4a host cut off", 4, hexBytes("00 50 00 00 00 07 00 68 6f"), 90, "", ":80", DOMAINNAME, ""},
        {"v4 one port octet", 4, hexBytes("00"), 91, "socks4 read  client dest port:unexpected EOF", "", 0, ""},
        {"v4 cut ip", 4, hexBytes("00 50 7f 00"), 91, "socks4 read  \"process request dest ip\":unexpected EOF", "", 0,
         ""},
        {"v4 user id of 255", 4, socks5test::cat({hexBytes("00 50 7f 00 00 01"), socks5test::text(u255), hexBytes("00")}),
         90, "", "127.0.0.1:80", IPV4_ADDRESS, ""},
        {"v4 user id of 256", 4, socks5test::cat({hexBytes("00 50 7f 00 00 01"), socks5test::text(u256), hexBytes("00")}),
         91,
         "socks4 read  \"process request useless header \":socks4 field longer than 255 octets without its terminating "
         "NULL",
         "", 0, ""},
        {"v4a host of 256", 4,
         socks5test::cat({hexBytes("00 50 00 00 00 01 00"), socks5test::text(u256), hexBytes("00")}), 91,
         "socks4 read  \"process socks4a extension request\":socks4 field longer than 255 octets without its "
         "terminating NULL",
         "", 0, ""},
        {"v6", 6, hexBytes("01 02"), 9, "error socks protocol version: 6", "", 0, "01 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteReader br(c.in);
        AddressResult sync = readAddress(br, c.ver);
        auto mem = std::make_shared<MemStream>(c.in, 1);
        AddressResult async = base::block_on(readAddress(*mem, c.ver));
        for (auto* got : {&sync, &async}) {
            EXPECT_EQ(got->rep, c.rep);
            EXPECT_EQ(got->err.text(), c.err);
            if (c.err.empty()) {
                ASSERT_TRUE(got->addr);
                EXPECT_EQ(got->addr->String(), c.text);
                EXPECT_EQ(got->addr->ATYPE, c.atype);
            } else {
                EXPECT_FALSE(got->addr);
            }
        }
        // Where a field failed part way the two drivers may stop at different
        // octets; on success and on refusals they agree.
        if (c.err.empty() || c.rep == 8 || c.rep == 9) {
            EXPECT_EQ(hexOf(socks5test::Octets(br.rest().begin(), br.rest().end())), c.restHex);
            EXPECT_EQ(hexOf(mem->rest()), c.restHex);
        }
    }
}

TEST(Codec, FieldReaders) {
    struct Case {
        const char* what;
        bool untilNull;
        int64_t n;
        socks5test::Octets in;
        std::string want;  // hex of the field
        std::string err;
        std::string restHex;
    } cases[] = {
        {"minus", false, -1, hexBytes("01"), "", "arg number should not be minus", "01"},
        {"zero reads nothing", false, 0, hexBytes("01"), "", "", "01"},
        {"exact", false, 2, hexBytes("01 02 03"), "01 02", "", "03"},
        {"short", false, 3, hexBytes("01 02"), "", "unexpected EOF", ""},
        {"none", false, 1, {}, "", "EOF", ""},
        {"null ends the field", true, 0, hexBytes("61 62 00 63"), "61 62", "", "63"},
        {"empty field", true, 0, hexBytes("00 63"), "", "", "63"},
        {"end before null drops the field", true, 0, hexBytes("61 62 63"), "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteReader br(c.in);
        auto sync = c.untilNull ? ReadUntilNULL(br) : ReadNBytes(br, c.n);
        auto mem = std::make_shared<MemStream>(c.in, 1);
        auto async = base::block_on(c.untilNull ? ReadUntilNULL(*mem) : ReadNBytes(*mem, c.n));
        EXPECT_EQ(sync.error().text(), c.err);
        EXPECT_EQ(async.error().text(), c.err);
        if (c.err.empty()) {
            EXPECT_EQ(hexOf(socks5test::Octets(sync.value().begin(), sync.value().end())), c.want);
            EXPECT_EQ(hexOf(async.value()), c.want);
            EXPECT_EQ(hexOf(socks5test::Octets(br.rest().begin(), br.rest().end())), c.restHex);
            EXPECT_EQ(hexOf(mem->rest()), c.restHex);
        }
    }
}

TEST(Codec, UnpackUDPData) {
    struct Case {
        const char* what;
        socks5test::Octets in;
        std::string addr;
        std::string payloadHex;
        std::string err;
    } cases[] = {
        {"frag ignored, empty payload", hexBytes("00 00 05 01 7f 00 00 01 00 35"), "127.0.0.1:53", "", ""},
        {"payload", hexBytes("00 00 00 01 7f 00 00 01 00 35 68 69"), "127.0.0.1:53", "68 69", ""},
        {"name", socks5test::cat({hexBytes("00 00 00 03 09"), socks5test::text("localhost"), hexBytes("00 35 01")}),
         "localhost:53", "01", ""},
        {"two octets", hexBytes("00 00"), "", "", "socks5 udp datagram of 2 octets is shorter than its 3-octet header"},
        {"header only", hexBytes("00 00 00"), "", "", "socks5 read  dest address type:EOF"},
        {"atyp 2", hexBytes("00 00 00 02 01"), "", "", "socks5   \"dest address\":unknown address type:0x2"},
        {"cut address", hexBytes("00 00 00 01 7f"), "", "", "unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = UnpackUDPData(c.in);
        if (!c.err.empty()) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().text(), c.err);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(got->addr->String(), c.addr);
        EXPECT_EQ(hexOf(socks5test::Octets(got->payload.begin(), got->payload.end())), c.payloadHex);
        // The payload is a view into the datagram, not a copy.
        if (!got->payload.empty()) {
            EXPECT_EQ(got->payload.data() + got->payload.size(), c.in.data() + c.in.size());
        }
    }
}

TEST(Codec, PackUDPDataInto) {
    auto ip = ParseAddress("127.0.0.1:53").value();
    Address longName = addr(socks5test::Octets(256, 'a'), DOMAINNAME, 1);
    const socks5test::Octets payload = hexBytes("68 69");
    struct Case {
        const char* what;
        const Address* a;
        socks5test::Octets payload;
        std::string want;
        std::string err;
    } cases[] = {
        {"empty payload comes first", nullptr, {}, "", "empty payload"},
        {"no address", nullptr, payload, "", "addr is nil"},
        {"long name", &longName, payload, "", "domain name out of max length"},
        {"ipv4", ip.get(), payload, "00 00 00 01 7f 00 00 01 00 35 68 69", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Left over from the datagram before: it must not show in the next.
        Octets got = hexBytes("ee ee");
        auto err = packUDPDataInto(got, c.a, c.payload);
        EXPECT_EQ(err.text(), c.err);
        if (c.err.empty()) {
            EXPECT_EQ(hexOf(got), c.want);
            auto back = UnpackUDPData(got);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(back->addr->String(), "127.0.0.1:53");
        }
    }
}

TEST(Codec, PoolsReuseTheirBuffers) {
    uint8_t* first;
    uint64_t made;
    {
        auto b = transportPool().get();
        EXPECT_EQ(b->size(), maxLenOfDatagram);
        first = b->data();
        made = transportPool().made();
    }
    {
        auto b = transportPool().get();
        EXPECT_EQ(b->data(), first);
        EXPECT_EQ(b->size(), maxLenOfDatagram);
    }
    EXPECT_EQ(transportPool().made(), made);
    {
        auto b = bufPool().get();
        b->assign(100, 7);
    }
    // Scratch comes back empty, whatever its last user left in it.
    EXPECT_TRUE(bufPool().get()->empty());
}

// Arbitrary bytes: both drivers give the same code, error and address, and
// never an address together with an error.
TEST(Codec, ReadAddressDriversAgreeOnArbitraryBytes) {
    std::mt19937 rng(20261220);
    const uint8_t firsts[] = {0, 1, 2, 3, 4, 5, 0xff};
    for (int i = 0; i < 3000; i++) {
        socks5test::Octets in(rng() % 48);
        for (auto& b : in) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        if (!in.empty()) in[0] = firsts[rng() % std::size(firsts)];
        uint8_t ver = rng() % 8 == 0 ? 6 : (rng() % 2 ? 4 : 5);
        ByteReader br(in);
        auto sync = readAddress(br, ver);
        auto mem = std::make_shared<MemStream>(in, 1 + rng() % 5);
        auto async = base::block_on(readAddress(*mem, ver));
        ASSERT_EQ(sync.rep, async.rep) << hexOf(in) << " ver " << int(ver);
        ASSERT_EQ(sync.err.text(), async.err.text()) << hexOf(in);
        ASSERT_EQ(static_cast<bool>(sync.addr), !sync.err);
        if (sync.addr) {
            ASSERT_EQ(sync.addr->String(), async.addr->String());
        }
    }
}

// Both reply forms go out in one write; a reply that cannot be encoded
// writes nothing.
TEST(Codec, SendReply) {
    auto v4 = ParseAddress("10.0.0.1:80").value();
    auto v6 = ParseAddress("[::1]:80").value();
    struct Case {
        const char* what;
        Reply r;
        std::string wrote;  // hex of the one write
        std::string err;
    } cases[] = {
        {"socks5", Reply{5, SUCCESSED, 0, v4}, "05 00 00 01 0a 00 00 01 00 50", ""},
        {"socks5 ipv6", Reply{5, HOST_UNREACHABLE, 0, v6}, "05 04 00 04 " + hexOf(v6loopback) + " 00 50", ""},
        {"socks4", Reply{4, Granted, 0, v4}, "00 5a 00 50 0a 00 00 01", ""},
        {"socks4 needs ipv4", Reply{4, Granted, 0, v6}, "", "socks4 server bind address type should be ipv4"},
        {"other version", Reply{7, 0, 0, v4}, "", "error socks protocol version: 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = std::make_shared<MemStream>(socks5test::Octets{}, 1);
        auto err = base::block_on(sendReply(*out, c.r));
        EXPECT_EQ(err.text(), c.err);
        if (c.wrote.empty()) {
            EXPECT_TRUE(out->writes.empty());
        } else {
            ASSERT_EQ(out->writes.size(), 1u);
            EXPECT_EQ(hexOf(out->writes[0]), c.wrote);
        }
    }
}
