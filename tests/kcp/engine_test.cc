#include "kcp/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kcp/segment.h"
#include "wire.h"

using kcptest::Bytes;
using kcptest::Seg;

namespace {

constexpr uint32_t kConv = 0x11223344;

Seg push(uint32_t sn, std::string data, uint32_t ts = 0, uint8_t frg = 0, uint32_t una = 0) {
    Seg s;
    s.conv = kConv;
    s.cmd = kcp::kCmdPush;
    s.sn = sn;
    s.data = std::move(data);
    s.ts = ts;
    s.frg = frg;
    s.una = una;
    return s;
}

Seg ack(uint32_t sn, uint32_t ts, uint32_t una, uint16_t wnd = 32) {
    Seg s;
    s.conv = kConv;
    s.cmd = kcp::kCmdAck;
    s.sn = sn;
    s.ts = ts;
    s.una = una;
    s.wnd = wnd;
    return s;
}

Seg cmd(uint8_t c, uint16_t wnd, uint32_t una = 0) {
    Seg s;
    s.conv = kConv;
    s.cmd = c;
    s.wnd = wnd;
    s.una = una;
    return s;
}

// One engine with its datagrams captured, on a clock the test moves.
struct Rig {
    std::vector<Bytes> out;
    kcp::Engine e{kConv, [this](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); }};

    kcp::Engine::Input in(const std::vector<Seg>& segs, uint32_t now) {
        Bytes d = kcptest::datagram(segs);
        return e.input(d, now);
    }
    // Flushes and returns every segment that left, checking the datagrams.
    std::vector<Seg> flush(uint32_t now) {
        out.clear();
        e.flush(now);
        std::vector<Seg> segs;
        for (const Bytes& d : out) {
            EXPECT_LE(d.size(), kcp::kMtu);
            EXPECT_TRUE(kcptest::parse(d.data(), d.size(), segs));
        }
        return segs;
    }
    std::string recv() {
        int n = e.peek_size();
        if (n < 0) return "<none>";
        std::string s(static_cast<size_t>(n), '\0');
        EXPECT_EQ(e.recv(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size())), n);
        return s;
    }
    void send(const std::string& m) {
        ASSERT_TRUE(e.send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size())));
    }
};

std::vector<Seg> only(const std::vector<Seg>& segs, uint8_t c) {
    std::vector<Seg> out;
    for (const Seg& s : segs)
        if (s.cmd == c) out.push_back(s);
    return out;
}

}  // namespace

TEST(SegmentCodec, HeaderBytesBothWays) {
    struct Case {
        kcp::SegmentHeader h;
        Bytes bytes;
    } cases[] = {
        // Every field distinct, so a swapped or mis-sized field shows.
        {{0x04030201, 0x05, 0x06, 0x0807, 0x0c0b0a09, 0x100f0e0d, 0x14131211, 0x18171615},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
        // An acknowledgement as it goes on the wire.
        {{0xdeadbeef, 82, 0, 32, 1000, 7, 8, 0},
         {0xef, 0xbe, 0xad, 0xde, 0x52, 0x00, 0x20, 0x00, 0xe8, 0x03, 0x00, 0x00,
          0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        Bytes enc(24);
        kcp::encode_header(c.h, enc.data());
        EXPECT_EQ(enc, c.bytes);
        EXPECT_EQ(kcp::decode_header(c.bytes.data()), c.h);
    }
}

TEST(EngineSend, MessagesAreCutIntoNumberedFragments) {
    struct Case {
        size_t size;
        bool accepted;
        std::vector<uint32_t> lens;
    } cases[] = {
        {0, false, {}},
        {1, true, {1}},
        {1376, true, {1376}},
        {1377, true, {1376, 1}},
        {3000, true, {1376, 1376, 248}},
        {31 * 1376, true, std::vector<uint32_t>(31, 1376)},
        // 32 fragments could never fit the peer's receive window of 32.
        {31 * 1376 + 1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Rig r;
        std::string m(c.size, 'm');
        EXPECT_EQ(r.e.send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size())), c.accepted);
        // Ack everything each round until nothing new leaves.
        std::vector<Seg> pushed;
        for (uint32_t t = 0; t < 100 * 100; t += 100) {
            auto segs = only(r.flush(t), kcp::kCmdPush);
            if (segs.empty()) break;
            for (const Seg& s : segs) {
                pushed.push_back(s);
                r.in({ack(s.sn, s.ts, s.sn + 1)}, t + 10);
            }
        }
        ASSERT_EQ(pushed.size(), c.lens.size());
        for (size_t i = 0; i < pushed.size(); i++) {
            EXPECT_EQ(pushed[i].sn, i);
            EXPECT_EQ(pushed[i].data.size(), c.lens[i]);
            EXPECT_EQ(pushed[i].frg, c.lens.size() - 1 - i);
            EXPECT_EQ(pushed[i].conv, kConv);
        }
    }
}

TEST(EngineRetransmit, SilentPeerSeesEachWaitGrowByTheRto) {
    Rig r;
    r.send("hello");
    std::vector<uint32_t> sent_at;
    uint32_t t = 1000;
    r.flush(t);
    sent_at.push_back(t);
    while (t < 1000 + 2500) {
        t = r.e.next_flush(t);
        for (const Seg& s : only(r.flush(t), kcp::kCmdPush)) {
            EXPECT_EQ(s.sn, 0u);
            EXPECT_EQ(s.ts, t);  // each copy carries its own send time
            EXPECT_EQ(s.data, "hello");
            sent_at.push_back(t);
        }
    }
    // No round trip measured: the RTO stays 200, and every timeout adds it.
    EXPECT_EQ(sent_at, (std::vector<uint32_t>{1000, 1200, 1600, 2200, 3000}));
    EXPECT_EQ(r.e.rto(), 200u);
    EXPECT_EQ(r.e.cwnd(), 1u);
}

TEST(EngineRetransmit, RtoFollowsMeasuredRoundTrips) {
    struct Case {
        std::vector<int> rtts;
        uint32_t rto;
    } cases[] = {
        {{50}, 150},               // srtt 50, var 25: 50 + max(100, 4*25)
        {{50, 50}, 150},           // var 18: the interval floor holds
        {{50, 50, 300}, 385},      // srtt 81, var 76: 81 + 304
        {{50, 50, 300, 20}, 361},  // srtt 73, var 72
        {{0}, 100},                // never below the minimum
        {{70000}, 60000},          // never above the maximum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.rtts));
        Rig r;
        uint32_t t = 5000;
        for (int rtt : c.rtts) {
            r.send("x");
            auto segs = only(r.flush(t), kcp::kCmdPush);
            ASSERT_EQ(segs.size(), 1u);
            t += static_cast<uint32_t>(rtt);
            r.in({ack(segs[0].sn, segs[0].ts, segs[0].sn + 1)}, t);
            t += 1;
        }
        EXPECT_EQ(r.e.rto(), c.rto);
        // The estimate is what the next segment waits before its resend.
        r.send("y");
        ASSERT_EQ(only(r.flush(t), kcp::kCmdPush).size(), 1u);
        EXPECT_TRUE(only(r.flush(t + c.rto - 1), kcp::kCmdPush).empty());
        EXPECT_EQ(only(r.flush(t + c.rto), kcp::kCmdPush).size(), 1u);
    }
}

TEST(EngineAcks, UnaAndSelectiveAcksRetireSegments) {
    Rig r;
    for (const char* m : {"m0", "m1", "m2", "m3"}) r.send(m);
    auto s = only(r.flush(0), kcp::kCmdPush);
    ASSERT_EQ(s.size(), 1u);  // slow start: one segment in flight
    r.in({ack(0, s[0].ts, 1)}, 10);
    s = only(r.flush(10), kcp::kCmdPush);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].sn, 1u);
    EXPECT_EQ(s[1].sn, 2u);
    EXPECT_EQ(r.e.wait_snd(), 3u);

    // sn 2 is acknowledged on its own; sn 1 is still missing.
    r.in({ack(2, s[1].ts, 1)}, 20);
    EXPECT_EQ(r.e.wait_snd(), 2u);
    // Acks outside what is in flight change nothing.
    r.in({ack(0, 0, 1), ack(99, 0, 1)}, 20);
    EXPECT_EQ(r.e.wait_snd(), 2u);

    // Long after: only sn 1 is sent again.
    s = only(r.flush(5000), kcp::kCmdPush);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].sn, 1u);
    EXPECT_EQ(s[0].data, "m1");

    // Any segment's una retires what is below it; the window moves on to m3.
    r.in({cmd(kcp::kCmdWins, 32, 2)}, 5010);
    EXPECT_EQ(r.e.wait_snd(), 1u);
    s = only(r.flush(5020), kcp::kCmdPush);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].sn, 3u);
    EXPECT_EQ(s[0].data, "m3");
}

TEST(EngineAcks, ArrivalsAreAcknowledgedOnTheNextFlushWithEchoedTs) {
    Rig r;
    r.in({push(1, "b", 777), push(0, "a", 555)}, 10);
    EXPECT_TRUE(r.out.empty());  // nothing leaves on arrival
    auto acks = only(r.flush(20), kcp::kCmdAck);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].sn, 1u);
    EXPECT_EQ(acks[0].ts, 777u);
    EXPECT_EQ(acks[1].sn, 0u);
    EXPECT_EQ(acks[1].ts, 555u);
    for (const Seg& a : acks) {
        EXPECT_EQ(a.una, 2u);
        EXPECT_EQ(a.wnd, 30u);  // two messages wait to be read
        EXPECT_EQ(a.frg, 0u);
        EXPECT_TRUE(a.data.empty());
    }
    EXPECT_TRUE(r.flush(30).empty());  // acks go once
}

TEST(EngineReceive, ReassemblesInSequenceOrder) {
    Rig r;
    r.in({push(2, "c")}, 0);
    EXPECT_EQ(r.e.peek_size(), -1);
    r.in({push(0, "a"), push(2, "c")}, 0);  // with a duplicate
    EXPECT_EQ(r.recv(), "a");
    EXPECT_EQ(r.recv(), "<none>");  // sn 1 is still missing
    r.in({push(1, "b")}, 0);
    EXPECT_EQ(r.recv(), "b");
    EXPECT_EQ(r.recv(), "c");
    r.in({push(0, "a")}, 0);  // old: acknowledged again, not delivered again
    EXPECT_EQ(r.recv(), "<none>");

    // A message of three fragments appears whole or not at all.
    r.in({push(5, "zz", 0, 0)}, 0);
    r.in({push(3, "xx", 0, 2)}, 0);
    EXPECT_EQ(r.e.peek_size(), -1);
    r.in({push(4, "yy", 0, 1)}, 0);
    EXPECT_EQ(r.e.peek_size(), 6);
    uint8_t small[5];
    EXPECT_EQ(r.e.recv(small), -2);
    EXPECT_EQ(r.recv(), "xxyyzz");

    // The receive window: 32 beyond rcv_nxt is out, 31 is in.
    r.flush(1);
    r.in({push(6 + 32, "far"), push(6 + 31, "near")}, 2);
    auto acks = only(r.flush(3), kcp::kCmdAck);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].sn, 6u + 31);
}

TEST(EngineReceive, MalformedSegmentEndsItsDatagram) {
    Seg other_conv = push(1, "b");
    other_conv.conv = kConv + 1;
    Seg cmd80 = push(1, "b");
    cmd80.cmd = 80;
    Seg cmd85 = push(1, "b");
    cmd85.cmd = 85;
    Seg long_len = push(1, "b");
    long_len.len_override = 1000;
    Seg many_frags = push(1, "b", 0, 32);
    using In = kcp::Engine::Input;
    struct Case {
        const char* name;
        Seg bad;
        In status;
    } cases[] = {
        {"other conv", other_conv, In::kBadConv},
        {"cmd 80", cmd80, In::kBadCmd},
        {"cmd 85", cmd85, In::kBadCmd},
        {"len past the end", long_len, In::kBadLen},
        {"32 fragments", many_frags, In::kBadFrg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        EXPECT_EQ(r.in({push(0, "a"), c.bad, push(2, "c")}, 0), c.status);
        EXPECT_EQ(r.recv(), "a");
        EXPECT_EQ(r.recv(), "<none>");
        auto acks = only(r.flush(10), kcp::kCmdAck);
        ASSERT_EQ(acks.size(), 1u);  // sn 2, after the bad one, was not taken
        EXPECT_EQ(acks[0].sn, 0u);
    }

    Rig r;
    Bytes d = kcptest::datagram({push(0, "a")});
    Bytes trailing = d;
    trailing.insert(trailing.end(), 10, 0);
    EXPECT_EQ(r.e.input(trailing, 0), In::kTrailing);
    EXPECT_EQ(r.recv(), "a");
    Bytes short_one(d.begin(), d.begin() + 23);
    EXPECT_EQ(r.e.input(short_one, 0), In::kTooShort);
    EXPECT_EQ(r.flush(10).size(), 1u);  // the ack of sn 0 alone
}

TEST(EngineWindow, FullReceiveWindowIsAdvertisedAndReopeningTold) {
    Rig r;
    std::vector<Seg> segs;
    for (uint32_t sn = 0; sn < 32; sn++) segs.push_back(push(sn, "d"));
    r.in(segs, 0);
    auto acks = only(r.flush(10), kcp::kCmdAck);
    ASSERT_EQ(acks.size(), 32u);
    EXPECT_EQ(acks.back().wnd, 0u);
    EXPECT_EQ(acks.back().una, 32u);
    EXPECT_TRUE(r.flush(20).empty());

    EXPECT_EQ(r.recv(), "d");
    auto tell = r.flush(30);
    ASSERT_EQ(tell.size(), 1u);
    EXPECT_EQ(tell[0].cmd, kcp::kCmdWins);
    EXPECT_EQ(tell[0].wnd, 1u);

    // A window ask is answered with a tell on the next flush.
    r.in({cmd(kcp::kCmdWask, 32)}, 40);
    tell = r.flush(50);
    ASSERT_EQ(tell.size(), 1u);
    EXPECT_EQ(tell[0].cmd, kcp::kCmdWins);
    EXPECT_EQ(tell[0].wnd, 1u);
}

TEST(EngineWindow, ZeroPeerWindowIsProbedWithGrowingWaits) {
    Rig r;
    r.send("blocked");
    r.in({cmd(kcp::kCmdWins, 0)}, 0);
    EXPECT_FALSE(r.e.writable());
    std::vector<uint32_t> asks;
    for (uint32_t t = 0; t <= 500000; t++) {
        for (const Seg& s : r.flush(t)) {
            EXPECT_NE(s.cmd, kcp::kCmdPush);  // nothing may be sent into a closed window
            if (s.cmd == kcp::kCmdWask) asks.push_back(t);
        }
    }
    std::vector<uint32_t> gaps;
    uint32_t prev = 0;
    for (uint32_t a : asks) {
        gaps.push_back(a - prev);
        prev = a;
    }
    // 7 s, then each wait 1.5 times the last (integer halves), capped at 120 s.
    EXPECT_EQ(gaps, (std::vector<uint32_t>{7000, 10500, 15750, 23625, 35437, 53155, 79732, 119598, 120000}));

    // An open window ends probing and lets the data out; a new zero window
    // starts again from 7 s.
    r.in({cmd(kcp::kCmdWins, 32)}, 500001);
    EXPECT_EQ(only(r.flush(500002), kcp::kCmdPush).size(), 1u);
    r.in({cmd(kcp::kCmdWins, 0, 1)}, 500003);
    asks.clear();
    for (uint32_t t = 500004; t <= 520000; t++)
        for (const Seg& s : r.flush(t))
            if (s.cmd == kcp::kCmdWask) asks.push_back(t - 500004);
    EXPECT_EQ(asks, (std::vector<uint32_t>{7000, 17500}));
}

TEST(EngineCongestion, WindowGrowsFromOneAndIsCappedByThePeer) {
    struct Case {
        uint16_t peer_wnd;
        std::vector<size_t> per_round;
    } cases[] = {
        // Slow start to the threshold of 2, then KCP's congestion avoidance.
        {32, {1, 2, 2, 4, 4}},
        {3, {1, 2, 2, 3, 3}},
        {1, {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer_wnd);
        Rig r;
        for (int i = 0; i < 40; i++) r.send("x");
        std::vector<size_t> per_round;
        uint32_t t = 0;
        for (size_t round = 0; round < c.per_round.size(); round++) {
            auto segs = only(r.flush(t), kcp::kCmdPush);
            per_round.push_back(segs.size());
            // One datagram acknowledges the whole round.
            std::vector<Seg> acks;
            for (const Seg& s : segs) acks.push_back(ack(s.sn, s.ts, segs.back().sn + 1, c.peer_wnd));
            t += 20;
            r.in(acks, t);
            t += 20;
        }
        EXPECT_EQ(per_round, c.per_round);
    }

    // A timeout falls back to a window of one.
    Rig r;
    for (int i = 0; i < 10; i++) r.send("x");
    uint32_t t = 0;
    for (int round = 0; round < 4; round++) {
        auto segs = only(r.flush(t), kcp::kCmdPush);
        r.in({ack(segs.back().sn, segs.back().ts, segs.back().sn + 1)}, t + 10);
        t += 20;
    }
    r.flush(t);  // 4 in flight
    EXPECT_EQ(r.e.cwnd(), 4u);
    r.flush(t + 1000);
    EXPECT_EQ(r.e.cwnd(), 1u);
}

// Two engines over a link that drops, duplicates and reorders, on a virtual
// clock: every message arrives once, whole and in order, and neither end
// takes the other for gone.
TEST(EngineLink, LossyLinkDeliversEveryMessageInOrder) {
    // 30% each way is what the fault tests put a whole client through.
    for (int loss : {20, 30}) {
        SCOPED_TRACE(loss);
        struct InFlight {
            uint32_t at;
            int to;
            Bytes d;
        };
        std::mt19937 rng(12345);
        std::vector<InFlight> link;
        uint32_t now = 0;
        auto carry = [&](int to) {
            return [&, to](std::span<const uint8_t> d) {
                int roll = static_cast<int>(rng() % 100);
                if (roll < loss) return;                // lost
                int copies = roll < loss + 10 ? 2 : 1;  // duplicated
                for (int i = 0; i < copies; i++)
                    link.push_back({now + 5 + static_cast<uint32_t>(rng() % 60), to, Bytes(d.begin(), d.end())});
            };
        };
        kcp::Engine a(kConv, carry(1)), b(kConv, carry(0));
        kcp::Engine* ends[2] = {&a, &b};

        std::vector<std::string> sent, got;
        for (int i = 0; i < 300; i++) {
            std::string m(1 + (i * 7919) % 3000, static_cast<char>('a' + i % 26));
            m[0] = static_cast<char>(i);
            sent.push_back(m);
        }
        size_t next = 0;
        uint32_t next_flush[2] = {0, 0};
        for (; now < 600000 && got.size() < sent.size(); now += 5) {
            while (next < sent.size() && a.writable()) {
                ASSERT_TRUE(a.send(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sent[next].data()), sent[next].size())));
                next++;
            }
            std::stable_sort(link.begin(), link.end(),
                             [](const InFlight& x, const InFlight& y) { return x.at < y.at; });
            while (!link.empty() && link.front().at <= now) {
                InFlight f = std::move(link.front());
                link.erase(link.begin());
                EXPECT_EQ(ends[f.to]->input(f.d, now), kcp::Engine::Input::kOk);
            }
            for (int i = 0; i < 2; i++) {
                if (kcp::diff32(now, next_flush[i]) >= 0) {
                    ends[i]->flush(now);
                    next_flush[i] = ends[i]->next_flush(now);
                }
            }
            for (int n; (n = b.peek_size()) >= 0;) {
                std::string m(static_cast<size_t>(n), '\0');
                b.recv(std::span<uint8_t>(reinterpret_cast<uint8_t*>(m.data()), m.size()));
                got.push_back(m);
            }
        }
        ASSERT_EQ(got.size(), sent.size()) << "stalled at virtual " << now << " ms";
        for (size_t i = 0; i < sent.size(); i++) ASSERT_EQ(got[i], sent[i]) << "message " << i;
        // Half the exchanges fail at 30%, and still no live peer counts as gone.
        EXPECT_FALSE(a.peer_gone());
        EXPECT_FALSE(b.peer_gone());
    }
}

// A peer that vanishes is asked after a second of silence, in doubt after
// one and a half and given up after five. An answer to the ask counts as a sign of life, the peer's own resends
// do not (it may not hear us at all), and silence before our data went out
// does not count against it.
TEST(EnginePeer, SilenceAfterDataIsAskedAboutThenCountsAsGone) {
    struct Case {
        const char* name;
        bool answer_asks;  // the peer tells its window when asked, and acks nothing
        bool resends;      // the peer resends its own data, acking none of ours
        uint32_t idle_before;
        bool gone;
    };
    const Case cases[] = {
        {"silent peer", false, false, 0, true},
        {"silent after a long idle time", false, false, 60000, true},
        {"peer that answers the asks only", true, false, 0, false},
        {"peer that only resends, deaf to us", false, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        uint32_t t = 1000;
        ASSERT_EQ(r.in({cmd(kcp::kCmdWins, 32)}, t), kcp::Engine::Input::kOk);
        t += c.idle_before;
        r.flush(t);
        ASSERT_FALSE(r.e.peer_gone()) << "idle time counted as silence";
        r.send("hello");
        uint32_t sent = t;
        r.flush(t);
        uint32_t first_ask = 0, gone_at = 0, doubt_at = 0;
        while (t < sent + 20000 && gone_at == 0) {
            t = r.e.next_flush(t);
            auto asks = only(r.flush(t), kcp::kCmdWask);
            if (!asks.empty() && first_ask == 0) first_ask = t;
            if (!asks.empty() && c.answer_asks) r.in({cmd(kcp::kCmdWins, 32)}, t + 1);
            if (c.resends) r.in({push(0, "again", t)}, t + 1);
            if (r.e.silence() >= kcp::kUnansweredAfter && doubt_at == 0) doubt_at = t;
            if (r.e.peer_gone()) gone_at = t;
        }
        // The doubt comes first, early enough to dial a successor before the end.
        if (c.gone) {
            EXPECT_GE(doubt_at, sent + kcp::kUnansweredAfter);
            EXPECT_LE(doubt_at, sent + kcp::kUnansweredAfter + kcp::kInterval);
        } else {
            EXPECT_EQ(doubt_at, 0u) << "a peer that answers put in doubt";
        }
        EXPECT_GE(first_ask, sent + kcp::kSilenceAsk);
        EXPECT_LE(first_ask, sent + kcp::kSilenceAsk + kcp::kInterval);
        if (c.gone) {
            EXPECT_GE(gone_at, sent + kcp::kPeerGoneAfter);
            EXPECT_LE(gone_at, sent + kcp::kPeerGoneAfter + kcp::kInterval);
        } else {
            EXPECT_EQ(gone_at, 0u);
        }
    }
}
