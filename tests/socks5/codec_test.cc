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
using socks5test::hex_bytes;
using socks5test::hex_of;

namespace {

// A stream over fixed bytes that hands out at most `chunk` octets per read,
// so the stream driver meets short reads.
class MemStream : public base::Stream {
public:
    // The tests pass chunks of 1 to 5. A chunk of 0 would make read() report 0 octets while data
    // is still left, so it must be at least 1.
    MemStream(socks5test::Octets data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    // Reports the end as an error only once every octet has been handed out; a short last piece
    // still counts as a success. Three octets with a chunk of 2 come back as 2, then 1, then EOF.
    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override {
        if (pos_ == data_.size()) co_return base::ErrEOF();
        // The smallest of the three limits wins: with room for 4, a chunk of 1 and 5 octets left,
        // this read gives 1. The last limit also keeps pos_ from passing the end of data_.
        size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        co_return n;
    }
    // Takes the whole buffer at once and keeps each call as its own entry, so a test can tell one
    // write of ten octets from two writes of five.
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf) override {
        writes.emplace_back(buf.begin(), buf.end());
        co_return buf.size();
    }
    std::vector<socks5test::Octets> writes;
    // Closing changes nothing here: octets not yet read can still be read, and rest() still
    // reports them.
    base::Error close() override { return {}; }
    base::NetAddr local_addr() const override { return {}; }
    base::NetAddr remote_addr() const override { return {}; }
    // Reads and writes here complete without waiting, so a deadline would have nothing to cut
    // short.
    void set_read_deadline(base::Deadline) override {}
    void set_write_deadline(base::Deadline) override {}
    asio::any_io_executor executor() const override { return base::executor(); }
    // Copies what has not been read yet without moving the position, which shows exactly where a
    // stream reader stopped.
    socks5test::Octets rest() const { return {data_.begin() + static_cast<ptrdiff_t>(pos_), data_.end()}; }

private:
    socks5test::Octets data_;
    size_t chunk_;
    // Index of the next octet to hand out; equal to data_.size() once the stream is at its end.
    size_t pos_ = 0;
};

// Fills the struct directly instead of going through parse_address, so a row can hold combinations
// that no text would give, such as type 9 or a 16-octet mapped address labelled IPv4.
Address addr(socks5test::Octets a, uint8_t type, uint16_t port) { return Address{std::move(a), type, port}; }

const socks5test::Octets kMapped10123 = hex_bytes("00000000 00000000 0000ffff 0a010203");
const socks5test::Octets kV6Loopback = hex_bytes("00000000 00000000 00000000 00000001");

}  // namespace

// Every error text a user can meet is checked where it shows: in the server's
// log line for a real exchange (wire_test, badinput_test), in a reply the
// server refuses to write (SendReply), or in the encoders below. What is left
// here is that wrapping keeps the cause recognisable.
TEST(Codec, OpErrorKeepsItsCause) {
    // The wrapped cause must be found through the OpError, and the two kinds of end must stay
    // apart: a field cut part way is not the same as a stream that ended cleanly.
    auto op = OpError{4, "read", std::nullopt, "x", base::ErrUnexpectedEOF()}.err();
    EXPECT_TRUE(base::is(op, base::ErrUnexpectedEOF()));
    EXPECT_FALSE(base::is(op, base::ErrEOF()));
}

// Version 5 writes type, address, port; version 4 writes port, four address octets and the null of
// an empty user id, with a name and its own null after that. Port 8080 is 0x1f90, hence the 1f 90
// in the rows.
TEST(Codec, AddressWireForms) {
    // Version 5 puts the name's length in a single octet, so 255 (ff) is the longest that fits and
    // 256 must be refused rather than wrap to 0.
    std::string name255(255, 'a'), name256(256, 'a');
    struct Case {
        const char* what;
        Address a;
        uint8_t ver;
        std::string want;  // hex, or the error text
        // Kept apart from the text because an empty `want` is also a valid success: the row for
        // version 7 expects no error and no octets.
        bool fails;
    } cases[] = {
        {"ipv4", addr(hex_bytes("0a010203"), kIpv4Address, 8080), 5, "01 0a 01 02 03 1f 90", false},
        {"mapped ipv4 shrinks to 4 octets", addr(kMapped10123, kIpv4Address, 8080), 5, "01 0a 01 02 03 1f 90", false},
        {"ipv6", addr(kV6Loopback, kIpv6Address, 1080), 5, "04 " + hex_of(kV6Loopback) + " 04 38", false},
        {"ipv6 from 4 octets widens", addr(hex_bytes("0a010203"), kIpv6Address, 1), 5,
         "04 " + hex_of(kMapped10123) + " 00 01", false},
        {"name of 255", addr(socks5test::text(name255), kDomainname, 80), 5,
         "03 ff " + hex_of(socks5test::text(name255)) + " 00 50", false},
        {"name of 256", addr(socks5test::text(name256), kDomainname, 80), 5, "domain name out of max length", true},
        {"unknown type", addr({}, 9, 80), 5, "socks5 unsupported address type: 0x9", true},
        {"socks4 ipv4", addr(hex_bytes("0a000001"), kIpv4Address, 80), 4, "00 50 0a 00 00 01 00", false},
        {"socks4 mapped", addr(kMapped10123, kIpv4Address, 80), 4, "00 50 0a 01 02 03 00", false},
        {"socks4a name", addr(socks5test::text("ex.org"), kDomainname, 80), 4,
         "00 50 00 00 00 01 00 " + hex_of(socks5test::text("ex.org")) + " 00", false},
        {"socks4 ipv6", addr(kV6Loopback, kIpv6Address, 80), 4, "socks4 unsupported address type: 0x4", true},
        {"other version", addr(hex_bytes("0a000001"), kIpv4Address, 80), 7, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to start empty for each row, since append_bytes adds to what is already there.
        Octets got;
        auto err = c.a.append_bytes(got, c.ver);
        if (c.fails) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text(), c.want);
        } else {
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(hex_of(got), c.want);
        }
    }
}

// A mapped address prints as dotted IPv4 even when its type says IPv6. Any host with a colon in it
// gets brackets, a name such as a:b included, so that the last colon is the one before the port.
TEST(Codec, AddressText) {
    struct Case {
        Address a;
        std::string want;
    } cases[] = {
        {addr(kMapped10123, kIpv4Address, 8080), "10.1.2.3:8080"},
        {addr(kMapped10123, kIpv6Address, 8080), "10.1.2.3:8080"},
        {addr(kV6Loopback, kIpv6Address, 1080), "[::1]:1080"},
        {addr(hex_bytes("20010db8 00000000 00000000 00000001"), kIpv6Address, 80), "[2001:db8::1]:80"},
        {addr(socks5test::text("localhost"), kDomainname, 443), "localhost:443"},
        {addr(socks5test::text("a:b"), kDomainname, 1), "[a:b]:1"},
        {addr({}, kDomainname, 80), ":80"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a.text(), c.want);
}

// Ports that parse as integers are cut to 16 bits, not refused: 70000 becomes 70000 - 65536 = 4464
// and -1 becomes 65535. Only a number too large to parse at all, like the one of twenty nines, is
// out of range. A mapped IPv6 literal comes back as a 4-octet IPv4 address.
TEST(Codec, ParseAddress) {
    struct Case {
        std::string in;
        // In rows that expect an error the type, octets and port are placeholders: the loop moves
        // on before it compares them.
        uint8_t atype;
        std::string addr_hex;
        uint16_t port;
        std::string err;
    } cases[] = {
        {"[::ffff:10.0.0.1]:80", kIpv4Address, "0a 00 00 01", 80, ""},
        {"127.0.0.1:70000", kIpv4Address, "7f 00 00 01", 4464, ""},
        {"127.0.0.1:-1", kIpv4Address, "7f 00 00 01", 65535, ""},
        {"[::1]:1080", kIpv6Address, hex_of(kV6Loopback), 1080, ""},
        {"localhost:443", kDomainname, hex_of(socks5test::text("localhost")), 443, ""},
        {":80", kDomainname, "", 80, ""},
        {"127.0.0.1", 0, "", 0, "address 127.0.0.1: missing port in address"},
        {"::1", 0, "", 0, "address ::1: too many colons in address"},
        {"[::1", 0, "", 0, "address [::1: missing ']' in address"},
        {"host:http", 0, "", 0, "parsing port \"http\": invalid syntax"},
        {"host:", 0, "", 0, "parsing port \"\": invalid syntax"},
        {"host:99999999999999999999", 0, "", 0, "parsing port \"99999999999999999999\": value out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = parse_address(c.in);
        if (!c.err.empty()) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().text(), c.err);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(got.value()->atype, c.atype);
        EXPECT_EQ(hex_of(got.value()->address), c.addr_hex);
        EXPECT_EQ(got.value()->port, c.port);
    }
}

// Every row runs through the datagram driver and, in one-octet reads, the
// stream driver: both must read the same fields and stop at the same place.
TEST(Codec, ReadAddress) {
    // The two sides of the limit on a null-terminated version 4 field: 255 octets and their null
    // are accepted, 256 are refused.
    std::string u255(255, 'u'), u256(256, 'u');
    struct Case {
        const char* what;
        uint8_t ver;
        socks5test::Octets in;
        // The reply code that goes with the outcome. Version 4 rows use 90 for success and 91 for
        // failure; version 5 rows use 0 for success, 8 for an unknown address type and 1 for a
        // failed read; an unknown version gives 9.
        uint8_t rep;
        std::string err;       // empty: success
        std::string text;      // the address's text on success
        uint8_t atype;         // on success
        // Compared only on success and for codes 8 and 9; in the rows with code 1 or 91 it is left
        // empty and means nothing.
        std::string rest_hex;  // what is left unread
    } cases[] = {
        {"v5 ipv4", 5, hex_bytes("01 7f 00 00 01 00 50 aa"), 0, "", "127.0.0.1:80", kIpv4Address, "aa"},
        {"v5 empty name", 5, hex_bytes("03 00 00 50"), 0, "", ":80", kDomainname, ""},
        {"v5 atyp 2", 5, hex_bytes("02 00 50"), 8, "socks5   \"dest address\":unknown address type:0x2", "", 0,
         "00 50"},
        {"v5 nothing", 5, {}, 1, "socks5 read  dest address type:EOF", "", 0, ""},
        {"v5 no name length", 5, hex_bytes("03"), 1, "socks5 read  \"dest domain name length\":EOF", "", 0, ""},
        {"v5 cut address", 5, hex_bytes("01 7f 00"), 1, "unexpected EOF", "", 0, ""},
        {"v5 cut port", 5, hex_bytes("01 7f 00 00 01 00"), 1, "socks5 read  client dest port:unexpected EOF", "", 0,
         ""},
        {"v4 ipv4", 4, hex_bytes("00 50 7f 00 00 01 61 62 00 ee"), 90, "", "127.0.0.1:80", kIpv4Address, "ee"},
        {"v4 0.0.0.0 reads no host", 4, hex_bytes("00 50 00 00 00 00 00 78 00"), 90, "", "0.0.0.0:80", kIpv4Address,
         "78 00"},
        {"v4a host", 4, socks5test::cat({hex_bytes("00 50 00 00 00 07 00"), socks5test::text("host"), hex_bytes("00")}),
         90, "", "host:80", kDomainname, ""},
        {"v4a host cut off", 4, hex_bytes("00 50 00 00 00 07 00 68 6f"), 90, "", ":80", kDomainname, ""},
        {"v4 one port octet", 4, hex_bytes("00"), 91, "socks4 read  client dest port:unexpected EOF", "", 0, ""},
        {"v4 cut ip", 4, hex_bytes("00 50 7f 00"), 91, "socks4 read  \"process request dest ip\":unexpected EOF", "", 0,
         ""},
        {"v4 user id of 255", 4,
         socks5test::cat({hex_bytes("00 50 7f 00 00 01"), socks5test::text(u255), hex_bytes("00")}), 90, "",
         "127.0.0.1:80", kIpv4Address, ""},
        {"v4 user id of 256", 4,
         socks5test::cat({hex_bytes("00 50 7f 00 00 01"), socks5test::text(u256), hex_bytes("00")}), 91,
         "socks4 read  \"process request useless header \":socks4 field longer than 255 octets without its terminating "
         "NULL",
         "", 0, ""},
        {"v4a host of 256", 4,
         socks5test::cat({hex_bytes("00 50 00 00 00 01 00"), socks5test::text(u256), hex_bytes("00")}), 91,
         "socks4 read  \"process socks4a extension request\":socks4 field longer than 255 octets without its "
         "terminating NULL",
         "", 0, ""},
        {"v6", 6, hex_bytes("01 02"), 9, "error socks protocol version: 6", "", 0, "01 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteReader br(c.in);
        AddressResult sync = read_address(br, c.ver);
        // One octet per read means that every longer field arrives in pieces, so a driver that
        // took a short read for the whole field would fail here.
        auto mem = std::make_shared<MemStream>(c.in, 1);
        AddressResult async = base::block_on(read_address(*mem, c.ver));
        // Holding both results to the same row also holds them to each other.
        for (auto* got : {&sync, &async}) {
            EXPECT_EQ(got->rep, c.rep);
            EXPECT_EQ(got->err.text(), c.err);
            if (c.err.empty()) {
                // Fatal on purpose, because the next lines dereference the address.
                ASSERT_TRUE(got->addr);
                EXPECT_EQ(got->addr->text(), c.text);
                EXPECT_EQ(got->addr->atype, c.atype);
            } else {
                EXPECT_FALSE(got->addr);
            }
        }
        // Where a field failed part way the two drivers may stop at different
        // octets; on success and on refusals they agree.
        if (c.err.empty() || c.rep == 8 || c.rep == 9) {
            // Reading too far would swallow octets that belong to whatever follows the address: in
            // the first row the aa after the port must still be there.
            EXPECT_EQ(hex_of(socks5test::Octets(br.rest().begin(), br.rest().end())), c.rest_hex);
            EXPECT_EQ(hex_of(mem->rest()), c.rest_hex);
        }
    }
}

// An end before the first octet is EOF, an end after some of them is unexpected EOF. The
// null-terminated reader differs: input that ends before the null gives an empty field and no
// error, and what was read of it is dropped.
TEST(Codec, FieldReaders) {
    struct Case {
        const char* what;
        // Chooses the reader under test; when it is true, `n` is not used.
        bool until_null;
        // Signed, so that a row can ask for a negative count, which must be refused before
        // anything is read.
        int64_t n;
        socks5test::Octets in;
        std::string want;  // hex of the field
        std::string err;
        std::string rest_hex;
    } cases[] = {
        {"minus", false, -1, hex_bytes("01"), "", "arg number should not be minus", "01"},
        {"zero reads nothing", false, 0, hex_bytes("01"), "", "", "01"},
        {"exact", false, 2, hex_bytes("01 02 03"), "01 02", "", "03"},
        {"short", false, 3, hex_bytes("01 02"), "", "unexpected EOF", ""},
        {"none", false, 1, {}, "", "EOF", ""},
        {"null ends the field", true, 0, hex_bytes("61 62 00 63"), "61 62", "", "63"},
        {"empty field", true, 0, hex_bytes("00 63"), "", "", "63"},
        {"end before null drops the field", true, 0, hex_bytes("61 62 63"), "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteReader br(c.in);
        auto sync = c.until_null ? read_until_null(br) : read_n_bytes(br, c.n);
        auto mem = std::make_shared<MemStream>(c.in, 1);
        auto async = base::block_on(c.until_null ? read_until_null(*mem) : read_n_bytes(*mem, c.n));
        // Checked on success too, where the error's text has to be empty.
        EXPECT_EQ(sync.error().text(), c.err);
        EXPECT_EQ(async.error().text(), c.err);
        if (c.err.empty()) {
            EXPECT_EQ(hex_of(socks5test::Octets(sync.value().begin(), sync.value().end())), c.want);
            EXPECT_EQ(hex_of(async.value()), c.want);
            EXPECT_EQ(hex_of(socks5test::Octets(br.rest().begin(), br.rest().end())), c.rest_hex);
            EXPECT_EQ(hex_of(mem->rest()), c.rest_hex);
        }
    }
}

// Three octets of header come before a version 5 address. The third is the fragment number, and
// the first row sets it to 5 to show that it changes nothing. A datagram of exactly three octets
// passes the length check and then fails for want of an address type.
TEST(Codec, UnpackUDPData) {
    struct Case {
        const char* what;
        socks5test::Octets in;
        std::string addr;
        std::string payload_hex;
        std::string err;
    } cases[] = {
        {"frag ignored, empty payload", hex_bytes("00 00 05 01 7f 00 00 01 00 35"), "127.0.0.1:53", "", ""},
        {"payload", hex_bytes("00 00 00 01 7f 00 00 01 00 35 68 69"), "127.0.0.1:53", "68 69", ""},
        {"name", socks5test::cat({hex_bytes("00 00 00 03 09"), socks5test::text("localhost"), hex_bytes("00 35 01")}),
         "localhost:53", "01", ""},
        {"two octets", hex_bytes("00 00"), "", "",
         "socks5 udp datagram of 2 octets is shorter than its 3-octet header"},
        {"header only", hex_bytes("00 00 00"), "", "", "socks5 read  dest address type:EOF"},
        {"atyp 2", hex_bytes("00 00 00 02 01"), "", "", "socks5   \"dest address\":unknown address type:0x2"},
        {"cut address", hex_bytes("00 00 00 01 7f"), "", "", "unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = unpack_udp_data(c.in);
        if (!c.err.empty()) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().text(), c.err);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(got->addr->text(), c.addr);
        EXPECT_EQ(hex_of(socks5test::Octets(got->payload.begin(), got->payload.end())), c.payload_hex);
        // The payload is a view into the datagram, not a copy.
        if (!got->payload.empty()) {
            // The payload is the tail of the datagram, so both must end at the same place in
            // memory; this also shows that no trailing octet was left out. `c.in` has to outlive
            // `got` for the same reason.
            EXPECT_EQ(got->payload.data() + got->payload.size(), c.in.data() + c.in.size());
        }
    }
}

TEST(Codec, PackUDPDataInto) {
    // The table below holds raw pointers, so this owner and `long_name` must live until the loop
    // is over.
    auto ip = parse_address("127.0.0.1:53").value();
    Address long_name = addr(socks5test::Octets(256, 'a'), kDomainname, 1);
    const socks5test::Octets payload = hex_bytes("68 69");
    struct Case {
        const char* what;
        // Does not own the address; null stands for a missing one. The first row has neither
        // payload nor address and expects the payload's error, which fixes the order of the two
        // checks.
        const Address* a;
        socks5test::Octets payload;
        std::string want;
        std::string err;
    } cases[] = {
        {"empty payload comes first", nullptr, {}, "", "empty payload"},
        {"no address", nullptr, payload, "", "addr is nil"},
        {"long name", &long_name, payload, "", "domain name out of max length"},
        {"ipv4", ip.get(), payload, "00 00 00 01 7f 00 00 01 00 35 68 69", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Left over from the datagram before: it must not show in the next.
        Octets got = hex_bytes("ee ee");
        auto err = pack_udp_data_into(got, c.a, c.payload);
        EXPECT_EQ(err.text(), c.err);
        if (c.err.empty()) {
            EXPECT_EQ(hex_of(got), c.want);
            // Reads the packed datagram back as a round trip. The result's payload points into
            // `got`, so `got` must not change while `back` is in use.
            auto back = unpack_udp_data(got);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(back->addr->text(), "127.0.0.1:53");
        }
    }
}

TEST(Codec, PoolsReuseTheirBuffers) {
    // Kept only to compare addresses; it must not be dereferenced once the buffer is back in the
    // pool.
    uint8_t* first;
    uint64_t made;
    {
        // The handle gives its buffer back when the block ends, so the braces are part of the
        // test: without them the second get() would find the first buffer still in use.
        auto b = transport_pool().get();
        EXPECT_EQ(b->size(), kMaxLenOfDatagram);
        first = b->data();
        // Taken while the first buffer is out, so that buffer is already counted and any later
        // rise means that another one was made.
        made = transport_pool().made();
    }
    {
        auto b = transport_pool().get();
        EXPECT_EQ(b->data(), first);
        // Unlike the scratch buffers further down, these come back at their full length.
        EXPECT_EQ(b->size(), kMaxLenOfDatagram);
    }
    EXPECT_EQ(transport_pool().made(), made);
    {
        auto b = buf_pool().get();
        // Leaves 100 octets behind on purpose; with an untouched buffer the check after the block
        // would prove nothing.
        b->assign(100, 7);
    }
    // Scratch comes back empty, whatever its last user left in it.
    EXPECT_TRUE(buf_pool().get()->empty());
}

// Arbitrary bytes: both drivers give the same code, error and address, and
// never an address together with an error.
TEST(Codec, ReadAddressDriversAgreeOnArbitraryBytes) {
    // A fixed seed gives the same 3000 inputs in every run, so a failure can be repeated.
    std::mt19937 rng(20261220);
    // The known address types 1, 3 and 4 with some unknown ones. A first octet drawn evenly from
    // all 256 values would nearly always be an unknown type and stop version 5 at once.
    const uint8_t firsts[] = {0, 1, 2, 3, 4, 5, 0xff};
    for (int i = 0; i < 3000; i++) {
        // Lengths run from 0 to 47, so many inputs end in the middle of a field.
        socks5test::Octets in(rng() % 48);
        // About a quarter of the octets are forced to zero, so that null-terminated fields do end
        // and version 4 addresses of the form 0.0.0.x turn up.
        for (auto& b : in) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        if (!in.empty()) in[0] = firsts[rng() % std::size(firsts)];
        // One input in eight carries the unsupported version 6; the others are split evenly
        // between 4 and 5.
        uint8_t ver = rng() % 8 == 0 ? 6 : (rng() % 2 ? 4 : 5);
        ByteReader br(in);
        auto sync = read_address(br, ver);
        // Reads of 1 to 5 octets make the breaks fall at different places within the fields.
        auto mem = std::make_shared<MemStream>(in, 1 + rng() % 5);
        auto async = base::block_on(read_address(*mem, ver));
        ASSERT_EQ(sync.rep, async.rep) << hex_of(in) << " ver " << int(ver);
        ASSERT_EQ(sync.err.text(), async.err.text()) << hex_of(in);
        // There is an address exactly when there is no error: neither both nor none.
        ASSERT_EQ(static_cast<bool>(sync.addr), !sync.err);
        if (sync.addr) {
            ASSERT_EQ(sync.addr->text(), async.addr->text());
        }
    }
}

// Both reply forms go out in one write; a reply that cannot be encoded
// writes nothing.
TEST(Codec, SendReply) {
    auto v4 = parse_address("10.0.0.1:80").value();
    auto v6 = parse_address("[::1]:80").value();
    // Version 5 sends version, code, a zero, type, address and port; version 4 sends a zero, the
    // code, the port and four address octets, which is why it has no room for an IPv6 address.
    struct Case {
        const char* what;
        Reply r;
        std::string wrote;  // hex of the one write
        std::string err;
    } cases[] = {
        {"socks5", Reply{5, kSuccessed, 0, v4}, "05 00 00 01 0a 00 00 01 00 50", ""},
        {"socks5 ipv6", Reply{5, kHostUnreachable, 0, v6}, "05 04 00 04 " + hex_of(kV6Loopback) + " 00 50", ""},
        {"socks4", Reply{4, kGranted, 0, v4}, "00 5a 00 50 0a 00 00 01", ""},
        {"socks4 needs ipv4", Reply{4, kGranted, 0, v6}, "", "socks4 server bind address type should be ipv4"},
        {"other version", Reply{7, 0, 0, v4}, "", "error socks protocol version: 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing to read, and the chunk of 1 limits reads only, so it cannot be what splits a
        // reply.
        auto out = std::make_shared<MemStream>(socks5test::Octets{}, 1);
        auto err = base::block_on(send_reply(*out, c.r));
        EXPECT_EQ(err.text(), c.err);
        if (c.wrote.empty()) {
            // The refusal has to come before the first octet goes out, or the client would be left
            // with part of a reply.
            EXPECT_TRUE(out->writes.empty());
        } else {
            // Fatal, since the next line indexes the first write; a reply sent in two pieces fails
            // here even if its octets are right.
            ASSERT_EQ(out->writes.size(), 1u);
            EXPECT_EQ(hex_of(out->writes[0]), c.wrote);
        }
    }
}
