#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/tcp.h"
#include "obfs4/stream.h"
#include "obfs4/test_server.h"
#include "support/memory_stream.h"

namespace {

using testsupport::MemoryStream;

obfs4::KeyMaterialBoth test_okm() {
    obfs4::KeyMaterialBoth k;
    for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 3 + 1);
    return k;
}

std::vector<uint8_t> bytes_of(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// A seed whose length table holds one value, so a write's padding target is
// known in advance.
obfs4::DrbgSeed single_value_seed(int& value) {
    for (int i = 0; i < 100000; i++) {
        obfs4::DrbgSeed s{};
        std::memcpy(s.data(), &i, sizeof i);
        obfs4::WeightedDist d(0, 1448, s);
        // Above a frame header and then some, so every padding case is reachable.
        if (d.values().size() == 1 && d.values()[0] > 40) {
            value = d.values()[0];
            return s;
        }
    }
    ADD_FAILURE() << "no single-valued seed found";
    return {};
}

// What the server would send: frames under the server-to-client key.
struct ServerFrames {
    ServerFrames() : enc(obfs4test::server_send_key(test_okm())) {}
    ServerFrames& payload(std::span<const uint8_t> data, size_t pad = 0) {
        obfs4test::append_frame(enc, wire, obfs4::kPacketTypePayload, data, pad);
        return *this;
    }
    ServerFrames& seed(const obfs4::DrbgSeed& s) {
        obfs4test::append_frame(enc, wire, obfs4::kPacketTypePrngSeed, s);
        return *this;
    }
    ServerFrames& packet(uint8_t type, std::span<const uint8_t> data) {
        obfs4test::append_frame(enc, wire, type, data);
        return *this;
    }
    obfs4::FrameEncoder enc;
    std::vector<uint8_t> wire;
};

std::vector<std::vector<uint8_t>> chunks_of(const std::vector<uint8_t>& wire, size_t n) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t off = 0; off < wire.size(); off += n)
        out.emplace_back(wire.begin() + static_cast<ptrdiff_t>(off),
                         wire.begin() + static_cast<ptrdiff_t>(std::min(wire.size(), off + n)));
    return out;
}

// Reads until an error; returns the bytes and the error that ended it.
std::pair<std::vector<uint8_t>, base::Error> read_all(obfs4::Obfs4Stream& s, size_t bufsize = 1000) {
    return base::block_on([&]() -> asio::awaitable<std::pair<std::vector<uint8_t>, base::Error>> {
        std::vector<uint8_t> got, buf(bufsize);
        for (;;) {
            auto r = co_await s.read(buf);
            if (!r.ok()) co_return std::make_pair(got, r.error());
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.value()));
        }
    }());
}

TEST(Obfs4Stream, ReadsPayloadAcrossLeftoverAndChunks) {
    ServerFrames f;
    obfs4::DrbgSeed seed;
    for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(0xc0 + i);
    f.seed(seed);
    auto a = bytes_of(1427), b = bytes_of(10, 50), c = bytes_of(700, 9);
    f.payload(a).payload({}, 200).payload(b).packet(9, bytes_of(5)).payload(c, 3);
    // The first 1000 bytes arrived with the handshake, the rest trickles in.
    std::vector<uint8_t> head(f.wire.begin(), f.wire.begin() + 1000), tail(f.wire.begin() + 1000, f.wire.end());
    auto mem = std::make_shared<MemoryStream>(chunks_of(tail, 333));
    obfs4::Obfs4Stream s(mem, test_okm(), head, obfs4::IatMode::kNone);
    auto [got, err] = read_all(s, 97);
    std::vector<uint8_t> want(a);
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(base::is(err, base::ErrEOF())) << err.text();
    // The server's seed now shapes our frame lengths.
    EXPECT_EQ(s.length_dist().values(), obfs4::WeightedDist(0, 1448, seed).values());
}

// Payload of good frames before a bad one is delivered; the bad frame's
// bytes never are, and the stream stays broken (and its carrier closed).
TEST(Obfs4Stream, ForgedFrameEndsTheStream) {
    for (size_t flip_at : {size_t{0}, size_t{5}, size_t{40}}) {
        ServerFrames f;
        f.payload(bytes_of(30));
        size_t second = f.wire.size();
        f.payload(std::vector<uint8_t>(30, 0xee)).payload(bytes_of(30));
        f.wire[second + flip_at] ^= 0x80;
        auto mem = std::make_shared<MemoryStream>(chunks_of(f.wire, 7));
        obfs4::Obfs4Stream s(mem, test_okm(), {}, obfs4::IatMode::kNone);
        auto [got, err] = read_all(s);
        EXPECT_EQ(got, bytes_of(30)) << flip_at;
        EXPECT_TRUE(base::is(err, obfs4::ErrTagMismatch()) || base::is(err, obfs4::ErrFrameLength())) << err.text();
        EXPECT_TRUE(mem->closed);
        auto again = read_all(s);
        EXPECT_TRUE(again.first.empty());
        EXPECT_TRUE(again.second.same(err));
        auto w = base::block_on(s.write(bytes_of(3)));
        EXPECT_FALSE(w.ok());
    }
}

// Also when all that came of the frame is its length field: the decoder has
// taken it, so no byte of the frame is left in the buffer.
TEST(Obfs4Stream, EndInsideAFrameIsUnexpected) {
    ServerFrames f;
    f.payload(bytes_of(100));
    const size_t second = f.wire.size();
    f.payload(bytes_of(100));
    for (size_t cut : {size_t{1}, size_t{30}, f.wire.size() - second - obfs4::kLengthLength}) {
        std::vector<uint8_t> wire(f.wire.begin(), f.wire.end() - static_cast<ptrdiff_t>(cut));
        auto mem = std::make_shared<MemoryStream>(chunks_of(wire, 64));
        obfs4::Obfs4Stream s(mem, test_okm(), {}, obfs4::IatMode::kNone);
        auto [got, err] = read_all(s);
        EXPECT_EQ(got, bytes_of(100));
        EXPECT_TRUE(base::is(err, base::ErrUnexpectedEOF())) << err.text();
    }
}

TEST(Obfs4Stream, CarrierErrorsPassThroughAndKeepTheStream) {
    ServerFrames f;
    f.payload(bytes_of(20));
    auto mem = std::make_shared<MemoryStream>(chunks_of(f.wire, 10), base::ErrTimeout());
    obfs4::Obfs4Stream s(mem, test_okm(), {}, obfs4::IatMode::kNone);
    auto [got, err] = read_all(s);
    EXPECT_EQ(got, bytes_of(20));
    EXPECT_TRUE(base::is(err, base::ErrTimeout()));
    EXPECT_FALSE(mem->closed);
}

// Decodes what the client wrote with the server's receive key.
std::vector<std::vector<uint8_t>> server_reads(const std::vector<uint8_t>& wire, std::vector<uint8_t>& payload) {
    obfs4::FrameDecoder dec(obfs4test::server_recv_key(test_okm()));
    std::vector<std::vector<uint8_t>> frames;
    size_t off = 0;
    while (off < wire.size()) {
        auto st = dec.decode(std::span<const uint8_t>(wire).subspan(off));
        EXPECT_TRUE(st.ok()) << st.error().text();
        if (!st.ok() || st->consumed == 0) break;
        off += st->consumed;
        if (st->plaintext) {
            frames.emplace_back(st->plaintext->begin(), st->plaintext->end());
            auto pkt = obfs4::parse_packet(*st->plaintext);
            EXPECT_TRUE(pkt.ok());
            EXPECT_EQ(pkt->type, obfs4::kPacketTypePayload);
            payload.insert(payload.end(), pkt->payload.begin(), pkt->payload.end());
        }
    }
    EXPECT_EQ(off, wire.size()) << "bytes left that are no whole frame";
    return frames;
}

// Every write is cut into frames of at most 1448 bytes and padded so that
// its length modulo 1448 is a draw from the distribution; with a one-value
// table that draw is known. Sizes chosen so the gap before the target is
// large, zero, and smaller than a frame header.
TEST(Obfs4Stream, WritesAreFramedAndPaddedToTheDistribution) {
    int target = 0;
    auto seed = single_value_seed(target);
    ASSERT_GT(target, 40);
    ServerFrames f;
    f.seed(seed);
    std::vector<size_t> sizes = {1, 1427, 1428, 100000, 3 * 1024 * 1024};
    // tail = frame bytes mod 1448; one frame of k bytes has tail k + 21.
    sizes.push_back(static_cast<size_t>(target) - 21);       // exactly on target: no padding
    sizes.push_back(static_cast<size_t>(target) - 21 - 10);  // 10 short: too small for a frame
    for (size_t size : sizes) {
        auto mem = std::make_shared<MemoryStream>(std::vector<std::vector<uint8_t>>{});
        obfs4::Obfs4Stream s(mem, test_okm(), f.wire, obfs4::IatMode::kNone);
        // Reading the seed packet first (the stream then ends: no more data).
        (void)read_all(s);
        auto data = bytes_of(size, static_cast<uint8_t>(size));
        auto w = base::block_on(s.write(data));
        ASSERT_TRUE(w.ok()) << w.error().text();
        EXPECT_EQ(w.value(), size);
        EXPECT_EQ(mem->written.size() % 1448, static_cast<size_t>(target) % 1448) << "write of " << size;
        std::vector<uint8_t> payload;
        auto frames = server_reads(mem->written, payload);
        EXPECT_EQ(payload, data);
        for (const auto& fr : frames) EXPECT_LE(fr.size() + obfs4::kFrameOverhead, 1448u);
    }
}

TEST(Obfs4Stream, WriteFailureIsSticky) {
    struct FailingWrites : MemoryStream {
        FailingWrites() : MemoryStream({}) {}
        asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t>) override {
            co_return base::Result<size_t>(0, base::Error::make("broken pipe"));
        }
    };
    auto mem = std::make_shared<FailingWrites>();
    obfs4::Obfs4Stream s(mem, test_okm(), {}, obfs4::IatMode::kNone);
    auto w1 = base::block_on(s.write(bytes_of(10)));
    ASSERT_FALSE(w1.ok());
    EXPECT_EQ(w1.error().text(), "broken pipe");
    auto w2 = base::block_on(s.write(bytes_of(10)));
    ASSERT_FALSE(w2.ok());
    EXPECT_TRUE(w2.error().same(w1.error()));
}

// With inter-arrival timing on, the same bytes go out, in pieces.
TEST(Obfs4Stream, IatModesCarryTheSameBytes) {
    for (auto mode : {obfs4::IatMode::kEnabled, obfs4::IatMode::kParanoid}) {
        struct CountingWrites : MemoryStream {
            CountingWrites() : MemoryStream({}) {}
            asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> b) override {
                sizes.push_back(b.size());
                co_return co_await MemoryStream::write(b);
            }
            std::vector<size_t> sizes;
        };
        auto mem = std::make_shared<CountingWrites>();
        obfs4::Obfs4Stream s(mem, test_okm(), {}, mode);
        auto data = bytes_of(60000, 1);
        auto w = base::block_on(s.write(data));
        ASSERT_TRUE(w.ok()) << w.error().text();
        std::vector<uint8_t> payload;
        server_reads(mem->written, payload);
        EXPECT_EQ(payload, data) << "mode " << static_cast<int>(mode);
        for (size_t n : mem->sizes) EXPECT_LE(n, 1448u) << "mode " << static_cast<int>(mode);
        EXPECT_GT(mem->sizes.size(), 30u);
    }
}

// A seed whose table holds two to four values, none below `floor`: the
// length table made from the seed itself, or the inter-arrival table made
// from its SHA-256, as a server's PRNG-seed packet sets both.
struct FewValues {
    obfs4::DrbgSeed seed;
    std::vector<int> values;
    std::vector<double> weights;
};
FewValues few_valued_seed(bool inter_arrival, int floor) {
    for (int i = 0; i < 200000; i++) {
        obfs4::DrbgSeed s{};
        std::memcpy(s.data(), &i, sizeof i);
        s[10] = inter_arrival ? 0x1a : 0x1e;
        obfs4::DrbgSeed table_seed = s;
        if (inter_arrival) {
            uint8_t h[crypto_hash_sha256_BYTES];
            crypto_hash_sha256(h, s.data(), s.size());
            std::memcpy(table_seed.data(), h, table_seed.size());
        }
        obfs4::WeightedDist d(0, inter_arrival ? 100 : 1448, table_seed);
        if (d.values().size() < 2 || d.values().size() > 4) continue;
        if (*std::min_element(d.values().begin(), d.values().end()) < floor) continue;
        return {s, d.values(), d.weights()};
    }
    ADD_FAILURE() << "no seed with a small table found";
    return {};
}

// Pearson's statistic of the counts against the weights; with at most three
// degrees of freedom, 35 is beyond a one-in-a-million chance.
double chi_square(const std::map<int, size_t>& counts, const FewValues& t) {
    double sum_w = std::accumulate(t.weights.begin(), t.weights.end(), 0.0);
    size_t n = 0;
    for (const auto& [v, c] : counts) n += c;
    double chi = 0;
    for (size_t i = 0; i < t.values.size(); i++) {
        double expect = static_cast<double>(n) * t.weights[i] / sum_w;
        double got = counts.count(t.values[i]) ? static_cast<double>(counts.at(t.values[i])) : 0.0;
        chi += (got - expect) * (got - expect) / expect;
    }
    return chi;
}

// With inter-arrival timing on, the carrier's writes and the pauses between
// them follow the server's tables once its seed has arrived. Mode 1 writes
// whole segments, the last one of a burst carrying its padded length draw,
// and pauses for an inter-arrival draw after each. Mode 2 draws every
// write's length from the length table.
TEST(Obfs4Stream, IatWritesAndPausesFollowTheServersTables) {
    const FewValues iat = few_valued_seed(true, 0), len = few_valued_seed(false, 100);
    ASSERT_FALSE(HasFailure());
    struct Row {
        obfs4::IatMode mode;
        obfs4::DrbgSeed seed;
    } rows[] = {{obfs4::IatMode::kEnabled, iat.seed}, {obfs4::IatMode::kParanoid, len.seed}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        struct Recording : MemoryStream {
            Recording() : MemoryStream({}) {}
            asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> b) override {
                sizes.push_back(b.size());
                co_return co_await MemoryStream::write(b);
            }
            std::vector<size_t> sizes;
        };
        auto mem = std::make_shared<Recording>();
        ServerFrames f;
        f.seed(row.seed);
        obfs4::Obfs4Stream s(mem, test_okm(), f.wire, row.mode);
        (void)read_all(s);  // takes the seed packet in
        std::vector<std::chrono::microseconds> pauses;
        s.set_pause([&pauses](std::chrono::microseconds d) -> asio::awaitable<void> {
            pauses.push_back(d);
            co_return;
        });
        std::vector<uint8_t> data;
        for (int i = 0; i < 48; i++) {
            auto chunk = bytes_of(64 * 1024, static_cast<uint8_t>(i));
            auto w = base::block_on(s.write(chunk));
            ASSERT_TRUE(w.ok()) << w.error().text();
            data.insert(data.end(), chunk.begin(), chunk.end());
        }
        std::vector<uint8_t> payload;
        server_reads(mem->written, payload);
        EXPECT_TRUE(payload == data) << "the payload came out changed";

        ASSERT_EQ(pauses.size(), mem->sizes.size()) << "one pause after every write";
        std::map<int, size_t> delay_counts;
        for (auto d : pauses) {
            ASSERT_EQ(d.count() % 100, 0);
            delay_counts[static_cast<int>(d.count() / 100)]++;
        }
        if (row.mode == obfs4::IatMode::kEnabled) {
            for (const auto& [v, c] : delay_counts)
                EXPECT_NE(std::find(iat.values.begin(), iat.values.end(), v), iat.values.end())
                    << "a pause of " << v * 100 << " us is not in the server's table";
            EXPECT_LT(chi_square(delay_counts, iat), 35.0);
            obfs4::WeightedDist lengths(0, 1448, row.seed);
            size_t full = 0;
            for (size_t n : mem->sizes) {
                if (n == 1448) {
                    full++;
                    continue;
                }
                EXPECT_NE(std::find(lengths.values().begin(), lengths.values().end(), static_cast<int>(n)),
                          lengths.values().end())
                    << "a short write of " << n << " is no length draw";
            }
            EXPECT_GE(full, mem->written.size() / 1448 - 48) << "at most one short write per burst";
        } else {
            std::map<int, size_t> size_counts;
            for (size_t n : mem->sizes) size_counts[static_cast<int>(n)]++;
            for (const auto& [v, c] : size_counts)
                EXPECT_NE(std::find(len.values.begin(), len.values.end(), v), len.values.end())
                    << "a write of " << v << " is not in the server's length table";
            EXPECT_LT(chi_square(size_counts, len), 35.0);
        }
    }
}

// Paranoid mode pads a burst's tail up to a length draw. When the gap is too
// small for a frame header, it cannot pad to the draw itself; with a
// one-value table every later draw is the same, so the padding must still
// come out at a multiple of it, or the stream would pad for ever. A seed whose
// one value V leaves such a gap after a whole segment (1448 mod V just below
// V) shows it on almost any write.
TEST(Obfs4Stream, ParanoidWritesEndWhateverTheServersTable) {
    obfs4::DrbgSeed seed{};
    int value = 0;
    for (int i = 0; i < 100000 && value == 0; i++) {
        std::memcpy(seed.data(), &i, sizeof i);
        obfs4::WeightedDist d(0, 1448, seed);
        if (d.values().size() != 1 || d.values()[0] < 2) continue;
        int v = d.values()[0], gap = v - 1448 % v;
        if (gap > 0 && gap < static_cast<int>(obfs4::kHeaderLength) && 1448 % v != 0) value = v;
    }
    ASSERT_GT(value, 0) << "no seed with such a table found";
    // Gives up after far more writes than any of these bursts needs, so a
    // stream that pads for ever fails here instead of hanging the test.
    struct Bounded : MemoryStream {
        Bounded() : MemoryStream({}) {}
        asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> b) override {
            sizes.push_back(b.size());
            if (sizes.size() > 20000) co_return base::Result<size_t>(0, base::Error::make("padding without end"));
            co_return co_await MemoryStream::write(b);
        }
        std::vector<size_t> sizes;
    };
    ServerFrames f;
    f.seed(seed);
    for (size_t size : {size_t{1}, size_t{20}, size_t{100}, size_t{1000}, size_t{1427}, size_t{5000}, size_t{70000}}) {
        SCOPED_TRACE(size);
        auto mem = std::make_shared<Bounded>();
        obfs4::Obfs4Stream s(mem, test_okm(), f.wire, obfs4::IatMode::kParanoid);
        (void)read_all(s);
        s.set_pause([](std::chrono::microseconds) -> asio::awaitable<void> { co_return; });
        auto data = bytes_of(size, 3);
        auto w = base::block_on(s.write(data));
        ASSERT_TRUE(w.ok()) << w.error().text() << " (one-value table of " << value << ")";
        for (size_t n : mem->sizes) EXPECT_EQ(n, static_cast<size_t>(value));
        std::vector<uint8_t> payload;
        server_reads(mem->written, payload);
        EXPECT_TRUE(payload == data);
    }
}

}  // namespace

namespace {

// A connected loopback pair: our end as a TcpStream, the far end raw.
struct TcpPair {
    asio::ip::tcp::acceptor acc{base::io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    asio::ip::tcp::socket far{base::io()};
    std::shared_ptr<base::TcpStream> near;
    TcpPair() {
        asio::ip::tcp::socket s(base::io());
        s.connect(acc.local_endpoint());
        far = acc.accept();
        near = std::make_shared<base::TcpStream>(std::move(s));
    }
    void send(std::span<const uint8_t> b) { asio::write(far, asio::buffer(b.data(), b.size())); }
};

asio::awaitable<void> wait_and_flag(std::shared_ptr<obfs4::Obfs4Stream> s, std::shared_ptr<std::atomic<int>> flag) {
    auto err = co_await s->wait_readable();
    *flag = err ? 2 : 1;
}

bool flagged_within(const std::atomic<int>& flag, std::chrono::milliseconds d) {
    for (auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
        if (flag) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return flag != 0;
}

}  // namespace

// Over a socket the stream says "readable" only once a whole frame's payload
// is there, holds its receive buffer only while part of a frame waits in it,
// and delivers every byte in order whichever way it is read.
TEST(Obfs4Stream, ReadinessWaitsForWholeFramesAndIdleHoldsNoBuffer) {
    auto a = bytes_of(500, 1), b = bytes_of(1300, 7), c = bytes_of(40, 9);
    ServerFrames f;
    f.payload(a).payload(b, 60).payload(c);
    TcpPair p;
    auto s = std::make_shared<obfs4::Obfs4Stream>(p.near, test_okm(), std::span<const uint8_t>(),
                                                  obfs4::IatMode::kNone);
    EXPECT_FALSE(s->holds_buffers());

    const size_t first_frame = obfs4::FrameEncoder::packet_frame_size(a.size(), 0);
    p.send(std::span<const uint8_t>(f.wire).first(first_frame - 1));
    auto flag = std::make_shared<std::atomic<int>>(0);
    base::spawn(wait_and_flag(s, flag));
    EXPECT_FALSE(flagged_within(*flag, std::chrono::milliseconds(100))) << "readable before the frame was whole";
    EXPECT_TRUE(base::block_on([&]() -> asio::awaitable<bool> { co_return s->holds_buffers(); }()))
        << "the part of a frame waits in the receive buffer";

    p.send(std::span<const uint8_t>(f.wire).subspan(first_frame - 1));
    ASSERT_TRUE(flagged_within(*flag, std::chrono::seconds(2)));
    EXPECT_EQ(*flag, 1);

    std::vector<uint8_t> want(a);
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    auto got = base::block_on([&]() -> asio::awaitable<std::vector<uint8_t>> {
        std::vector<uint8_t> out, buf(700);
        // Without waiting first, then by waiting and reading.
        for (int i = 0; i < 100 && out.size() < want.size(); i++) {
            auto r = s->try_read(buf);
            if (!r.ok()) break;
            if (r.value() == 0) {
                if (co_await s->wait_readable()) break;
                r = co_await s->read(buf);
                if (!r.ok()) break;
            }
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.value()));
        }
        co_return out;
    }());
    EXPECT_EQ(got, want);
    EXPECT_FALSE(base::block_on([&]() -> asio::awaitable<bool> { co_return s->holds_buffers(); }()))
        << "an idle stream keeps its buffers";

    // An end inside a frame is readable, and reads as unexpected.
    const size_t sent = f.wire.size();
    f.payload(bytes_of(30));
    p.send(std::span<const uint8_t>(f.wire).subspan(sent, 10));
    p.far.close();
    auto end = base::block_on([&]() -> asio::awaitable<base::Error> {
        if (auto err = co_await s->wait_readable()) co_return err;
        std::vector<uint8_t> buf(100);
        auto r = co_await s->read(buf);
        co_return r.ok() ? base::Error::make("read data") : r.error();
    }());
    EXPECT_TRUE(base::is(end, base::ErrUnexpectedEOF())) << end.text();
}
