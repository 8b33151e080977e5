// How each kind of row is fed, and what serving on means for its component.
#include <gtest/gtest.h>

#include <regex>

#include "badinput/row.h"
#include "base/runtime.h"
#include "bridge/dialer.h"
#include "hop/datagram_frames.h"
#include "kcp/session.h"
#include "support/process.h"

namespace badinput {

Bytes frameOf(const std::string& s) { return hop::frame_datagram(textBytes(s)); }

// Datagram frames travel as obfs4 payload, cut to packets.
void sendPayload(Bridge& b, const Bytes& data) {
    for (size_t off = 0; off < data.size(); off += obfs4::maxPacketPayloadLength) {
        size_t n = std::min(data.size() - off, obfs4::maxPacketPayloadLength);
        b.send(b.packet(0, std::span<const uint8_t>(data).subspan(off, n)));
    }
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (size_t at; (at = text.find(what)) != std::string::npos;) text.replace(at, what.size(), with);
    return text;
}

// The program run with `args` ends with status 1 and `want` as its fatal line.
void expectFatalExit(const std::vector<std::string>& args, const std::string& want) {
    std::vector<std::string> argv{testsupport::build_path("corvane-client")};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Process p(argv);
    auto status = p.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    std::string err = p.stderr_text();
    while (!err.empty() && err.back() == '\n') err.pop_back();
    std::string last = err.substr(err.rfind('\n') + 1);
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)"))) << last;
    EXPECT_EQ(last.size() > 20 ? last.substr(20) : last, want);
}

// A relayed connection opened before the bad input, to show it survives.
struct Relayed {
    TcpClient c;
    explicit Relayed(uint16_t socksPort) : c(socksPort) {
        auto answer = socksConnect(c, tcpEchoPort());
        EXPECT_EQ(hexOf(answer.method), "05 00");
        EXPECT_EQ(hexOf(answer.reply).substr(0, 5), "05 00");
        echoes("accepted before");
    }
    void echoes(const std::string& text) {
        c.send(textBytes(text));
        EXPECT_EQ(c.readN(text.size()), textBytes(text));
    }
};

void expectNewClientServed(uint16_t socksPort) {
    TcpClient c(socksPort);
    auto answer = socksConnect(c, tcpEchoPort());
    ASSERT_EQ(hexOf(answer.method), "05 00");
    EXPECT_EQ(hexOf(answer.reply).substr(0, 5), "05 00");
    c.send(textBytes("a new client"));
    EXPECT_EQ(c.readN(12), textBytes("a new client"));
}

void socksStream(const Row& row) {
    SocksServer srv;
    Relayed before(srv.port());
    {
        TcpClient bad(srv.port());
        const std::string client = bad.localText();
        bad.send(row.bytes);
        bad.shutdownWrite();
        EXPECT_EQ(hexOf(bad.readAll()), hexOf(row.reply));
        auto line = srv.log().first();
        ASSERT_TRUE(line.has_value()) << "nothing logged";
        EXPECT_EQ(*line, replaced(row.want, "{client}", client));
    }
    before.echoes("still relayed after");
    expectNewClientServed(srv.port());
    EXPECT_EQ(srv.log().lines().size(), 1u);
}

void socksDatagram(const Row& row) {
    SocksServer srv;
    Relayed before(srv.port());
    {
        UdpSocket mine;
        TcpClient control(srv.port());
        uint16_t relay = socksAssociate(control, mine.port());
        ASSERT_NE(relay, 0);
        mine.sendTo(row.bytes, relay);
        auto line = srv.log().first();
        ASSERT_TRUE(line.has_value()) << "nothing logged";
        EXPECT_EQ(*line, row.want);
        // The association ends with its control connection.
        EXPECT_TRUE(control.closedByPeer());
    }
    before.echoes("still relayed after");
    UdpSocket mine;
    TcpClient control(srv.port());
    uint16_t relay = socksAssociate(control, mine.port());
    ASSERT_NE(relay, 0);
    Bytes header = cat({hexBytes("00 00 00 01 7f 00 00 01"), be16(udpEchoPort())});
    mine.sendTo(cat({header, textBytes("a new association")}), relay);
    auto back = mine.receive();
    ASSERT_TRUE(back.has_value()) << "no datagram came back";
    EXPECT_EQ(hexOf(*back), hexOf(cat({header, textBytes("a new association")})));
}

const char* verdictName(kcp::Engine::Input v) {
    using I = kcp::Engine::Input;
    switch (v) {
        case I::ok: return "ok";
        case I::too_short: return "too_short";
        case I::bad_conv: return "bad_conv";
        case I::bad_cmd: return "bad_cmd";
        case I::bad_len: return "bad_len";
        case I::bad_frg: return "bad_frg";
        case I::trailing: return "trailing";
    }
    return "?";
}

asio::awaitable<base::Result<Bytes>> readMessage(std::shared_ptr<kcp::Session> s) {
    s->set_read_deadline(std::chrono::steady_clock::now() + 3s);
    Bytes buf(4096);
    auto r = co_await s->read(buf);
    if (!r.ok()) co_return r.error();
    buf.resize(r.value());
    co_return buf;
}

asio::awaitable<base::Error> writeMessage(std::shared_ptr<kcp::Session> s, Bytes b) {
    s->set_write_deadline(std::chrono::steady_clock::now() + 3s);
    auto w = co_await s->write(b);
    co_return w.error();
}

asio::awaitable<base::Result<std::shared_ptr<kcp::Session>>> openSession(uint16_t port) {
    co_return kcp::Session::Open(base::executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
}

void kcpDatagram(const Row& row) {
    KcpPeer peer;
    auto opened = base::block_on(openSession(peer.port()));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto session = opened.value();
    peer.attach(session->conv(), session->local_addr().port);
    peer.sendMessage(textBytes("accepted before"));
    auto first = base::block_on(readMessage(session));
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first.value(), textBytes("accepted before"));

    Bytes bad = row.kcp(session->conv());
    kcp::Engine judge(session->conv(), [](std::span<const uint8_t>) {});
    EXPECT_EQ(verdictName(judge.input(bad, 0)), row.want);
    peer.sendRaw(bad);

    peer.sendMessage(textBytes("sent after"));
    auto next = base::block_on(readMessage(session));
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next.value(), textBytes("sent after"));
    EXPECT_FALSE(base::block_on(writeMessage(session, textBytes("answered"))));
    auto answer = peer.nextMessage();
    ASSERT_TRUE(answer.has_value()) << "the peer heard nothing";
    EXPECT_EQ(*answer, textBytes("answered"));
    base::block_on([](std::shared_ptr<kcp::Session> s) -> asio::awaitable<void> {
        s->close();
        co_return;
    }(session));
}

// The bridge a dial reaches: the script the current row gives it.
Bridge::Script& nextScript() {
    static Bridge::Script s;
    return s;
}

const Identity& bridgeIdentity() {
    static const Identity who = Identity::Make(1);
    return who;
}

std::shared_ptr<bridge::Dialer> bridgeDialer() {
    static std::shared_ptr<bridge::Dialer> d = [] {
        auto made = bridge::NewDialerFromCert(bridgeIdentity().cert());
        if (!made.ok()) std::abort();
        auto dialer = made.value();
        dialer->carrier_dial = [](std::string, std::string) -> asio::awaitable<base::Result<base::StreamPtr>> {
            co_return base::StreamPtr(std::make_shared<Bridge>(bridgeIdentity(), nextScript()));
        };
        return dialer;
    }();
    return d;
}

base::Result<base::StreamPtr> dialBridge(Bridge::Script script) {
    nextScript() = std::move(script);
    return base::block_on(bridgeDialer()->Dial("tcp", "127.0.0.1:443"));
}

asio::awaitable<base::Result<Bytes>> readSome(base::StreamPtr s, size_t n) {
    Bytes buf(n);
    auto r = co_await s->read(buf);
    if (!r.ok()) co_return r.error();
    buf.resize(r.value());
    co_return buf;
}

asio::awaitable<base::Error> writeAll(base::StreamPtr s, Bytes b) {
    auto w = co_await s->write(b);
    co_return w.error();
}

// The dialer still opens streams that carry data both ways.
void expectBridgeServes() {
    auto s = dialBridge([](Bridge& b) {
        b.echo = true;
        b.send(b.honestReply());
    });
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_FALSE(base::block_on(writeAll(s.value(), textBytes("a new stream"))));
    auto back = base::block_on(readSome(s.value(), 64));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value(), textBytes("a new stream"));
    s.value()->close();
}

void obfs4Reply(const Row& row) {
    auto s = dialBridge(row.script);
    ASSERT_FALSE(s.ok()) << "the dial succeeded";
    EXPECT_EQ(s.error().text(), row.want);
    expectBridgeServes();
}

void obfs4Frame(const Row& row) {
    auto s = dialBridge(row.script);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto before = base::block_on(readSome(s.value(), 64));
    ASSERT_TRUE(before.ok()) << before.error().text();
    EXPECT_EQ(before.value(), textBytes("before"));
    auto bad = base::block_on(readSome(s.value(), 64));
    ASSERT_FALSE(bad.ok()) << "read " << hexOf(bad.value());
    EXPECT_EQ(bad.error().text(), row.want);
    // Nothing behind a bad frame can be trusted: the stream stays ended.
    auto again = base::block_on(readSome(s.value(), 64));
    EXPECT_EQ(again.error().text(), row.want);
    expectBridgeServes();
}

// The next datagram of a stream, read the way the hop relay reads them.
asio::awaitable<base::Result<Bytes>> readFrame(base::StreamPtr s, hop::FrameReader& frames) {
    for (;;) {
        if (auto d = frames.next()) co_return Bytes(d->begin(), d->end());
        if (base::Error err = frames.took(co_await s->read(frames.room()), *s)) co_return err;
    }
}

base::StreamPtr dialFrames(const Bytes& frames, bool hangUp) {
    auto s = dialBridge([frames, hangUp](Bridge& b) {
        b.send(b.honestReply());
        sendPayload(b, frames);
        if (hangUp) b.hangUp();
    });
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? s.value() : nullptr;
}

void datagramFrame(const Row& row) {
    const bool skipped = row.want == kOversized;
    auto s = dialFrames(row.bytes, true);
    ASSERT_TRUE(s);
    hop::FrameReader frames;
    auto first = base::block_on(readFrame(s, frames));
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first.value(), textBytes("first"));
    base::Result<Bytes> after;
    std::string printed = captureStdout([&] { after = base::block_on(readFrame(s, frames)); });
    EXPECT_EQ(printed, row.out);
    if (skipped) {
        // Read past and dropped, with no error: the stream is still in step
        // for the frame behind it.
        ASSERT_TRUE(after.ok()) << after.error().text();
        EXPECT_EQ(after.value(), textBytes("good"));
    } else {
        ASSERT_FALSE(after.ok());
        EXPECT_EQ(after.error().text(), row.want);
        EXPECT_TRUE(base::Is(after.error(), base::ErrUnexpectedEOF()));
    }
    s->close();
    auto fresh = dialFrames(frameOf("on a new stream"), false);
    ASSERT_TRUE(fresh);
    hop::FrameReader fresh_frames;
    auto got = base::block_on(readFrame(fresh, fresh_frames));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), textBytes("on a new stream"));
    fresh->close();
}

}  // namespace badinput
