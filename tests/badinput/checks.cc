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

Bytes frame_of(const std::string& s) { return hop::frame_datagram(text_bytes(s)); }

// Datagram frames travel as obfs4 payload, cut to packets.
void send_payload(Bridge& b, const Bytes& data) {
    // Packets are sealed and queued in order of offset, because each seal moves the frame counter
    // and the length mask on. Data one byte over the limit makes a full packet and a packet of one
    // byte; empty data sends nothing.
    for (size_t off = 0; off < data.size(); off += obfs4::kMaxPacketPayloadLength) {
        size_t n = std::min(data.size() - off, obfs4::kMaxPacketPayloadLength);
        b.send(b.packet(0, std::span<const uint8_t>(data).subspan(off, n)));
    }
}

// Each search starts again from the front, so `with` must not contain `what`, and `what` must not
// be empty, or the loop would not end.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (size_t at; (at = text.find(what)) != std::string::npos;) text.replace(at, what.size(), with);
    return text;
}

// The program run with `args` ends with status 1 and `want` as its fatal line.
void expect_fatal_exit(const std::vector<std::string>& args, const std::string& want) {
    std::vector<std::string> argv{testsupport::build_path("corvane-client")};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Process p(argv);
    auto status = p.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    std::string err = p.stderr_text();
    while (!err.empty() && err.back() == '\n') err.pop_back();
    // With a single line of output rfind gives npos, and npos + 1 wraps to 0, so the whole text is
    // taken as the last line.
    std::string last = err.substr(err.rfind('\n') + 1);
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)"))) << last;
    // The prefix is 20 characters: ten of date, a space, eight of time, a space. A line no longer
    // than that is compared whole, so a missing message still shows up as a mismatch.
    EXPECT_EQ(last.size() > 20 ? last.substr(20) : last, want);
}

// A relayed connection opened before the bad input, to show it survives.
struct Relayed {
    TcpClient c;
    // The handshake and one echo happen here, so relaying is proven before the row's input is
    // sent. These are EXPECT checks because gtest's ASSERT macros cannot be used in a constructor.
    explicit Relayed(uint16_t socks_port) : c(socks_port) {
        auto answer = socks_connect(c, tcp_echo_port());
        EXPECT_EQ(hex_of(answer.method), "05 00");
        // Two bytes print as five characters, so this compares the version and the status and
        // leaves out the bound address, which varies.
        EXPECT_EQ(hex_of(answer.reply).substr(0, 5), "05 00");
        echoes("accepted before");
    }
    void echoes(const std::string& text) {
        c.send(text_bytes(text));
        // read_n gives up at its time limit, so a dead relay shows as missing bytes and not as a
        // hang.
        EXPECT_EQ(c.read_n(text.size()), text_bytes(text));
    }
};

void expect_new_client_served(uint16_t socks_port) {
    TcpClient c(socks_port);
    auto answer = socks_connect(c, tcp_echo_port());
    ASSERT_EQ(hex_of(answer.method), "05 00");
    EXPECT_EQ(hex_of(answer.reply).substr(0, 5), "05 00");
    c.send(text_bytes("a new client"));
    EXPECT_EQ(c.read_n(12), text_bytes("a new client"));
}

void socks_stream(const Row& row) {
    SocksServer srv;
    Relayed before(srv.port());
    {
        TcpClient bad(srv.port());
        // The kernel picks the client's port, so the expected log line can only be completed at
        // run time, by filling in "{client}".
        const std::string client = bad.local_text();
        bad.send(row.bytes);
        // Only the sending side is closed: the server sees the end of a truncated request, while
        // its reply can still be read below.
        bad.shutdown_write();
        EXPECT_EQ(hex_of(bad.read_all()), hex_of(row.reply));
        auto line = srv.log().first();
        ASSERT_TRUE(line.has_value()) << "nothing logged";
        EXPECT_EQ(*line, replaced(row.want, "{client}", client));
    }
    before.echoes("still relayed after");
    expect_new_client_served(srv.port());
    // The healthy clients before and after must log nothing, so the bad one's line is still the
    // only one.
    EXPECT_EQ(srv.log().lines().size(), 1u);
}

void socks_datagram(const Row& row) {
    SocksServer srv;
    Relayed before(srv.port());
    {
        UdpSocket mine;
        TcpClient control(srv.port());
        uint16_t relay = socks_associate(control, mine.port());
        ASSERT_NE(relay, 0);
        // The datagram leaves from the socket whose port was named in the associate request, and
        // goes to the relay port the server answered with.
        mine.send_to(row.bytes, relay);
        auto line = srv.log().first();
        ASSERT_TRUE(line.has_value()) << "nothing logged";
        EXPECT_EQ(*line, row.want);
        // The association ends with its control connection.
        EXPECT_TRUE(control.closed_by_peer());
    }
    before.echoes("still relayed after");
    UdpSocket mine;
    TcpClient control(srv.port());
    uint16_t relay = socks_associate(control, mine.port());
    ASSERT_NE(relay, 0);
    // The SOCKS5 datagram header for IPv4 has two reserved bytes, fragment 0, address type 1, four
    // address bytes and the port, ten bytes in all. The echo comes back from that same address, so
    // the reply is expected to carry an identical header.
    Bytes header = cat({hex_bytes("00 00 00 01 7f 00 00 01"), be16(udp_echo_port())});
    mine.send_to(cat({header, text_bytes("a new association")}), relay);
    auto back = mine.receive();
    ASSERT_TRUE(back.has_value()) << "no datagram came back";
    EXPECT_EQ(hex_of(*back), hex_of(cat({header, text_bytes("a new association")})));
}

// Turns the engine's verdict into the words a row uses in `want`, so that a failed comparison
// prints names. A value outside the enum gives "?".
const char* verdict_name(kcp::Engine::Input v) {
    using I = kcp::Engine::Input;
    switch (v) {
        case I::kOk: return "ok";
        case I::kTooShort: return "too_short";
        case I::kBadConv: return "bad_conv";
        case I::kBadCmd: return "bad_cmd";
        case I::kBadLen: return "bad_len";
        case I::kBadFrg: return "bad_frg";
        case I::kTrailing: return "trailing";
    }
    return "?";
}

asio::awaitable<base::Result<Bytes>> read_message(std::shared_ptr<kcp::Session> s) {
    // The deadline is set anew for every message, so one that never arrives ends as an error after
    // 3 seconds and does not block the test for good.
    s->set_read_deadline(std::chrono::steady_clock::now() + 3s);
    Bytes buf(4096);
    auto r = co_await s->read(buf);
    if (!r.ok()) co_return r.error();
    buf.resize(r.value());
    co_return buf;
}

asio::awaitable<base::Error> write_message(std::shared_ptr<kcp::Session> s, Bytes b) {
    s->set_write_deadline(std::chrono::steady_clock::now() + 3s);
    auto w = co_await s->write(b);
    co_return w.error();
}

asio::awaitable<base::Result<std::shared_ptr<kcp::Session>>> open_session(uint16_t port) {
    co_return kcp::Session::open(base::executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
}

void kcp_datagram(const Row& row) {
    KcpPeer peer;
    auto opened = base::block_on(open_session(peer.port()));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto session = opened.value();
    // The order matters: the peer's port must exist before the session can open towards it, and
    // the peer's engine can only be made once the session has its conversation id and local port.
    // Sending a message before attach would use a null engine.
    peer.attach(session->conv(), session->local_addr().port);
    peer.send_message(text_bytes("accepted before"));
    auto first = base::block_on(read_message(session));
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first.value(), text_bytes("accepted before"));

    Bytes bad = row.kcp(session->conv());
    // A second engine with the same conversation id gives the verdict, since the session does not
    // report one here. Its output is discarded and it shares no state with the session, which
    // still has to face the same bytes itself.
    kcp::Engine judge(session->conv(), [](std::span<const uint8_t>) {});
    EXPECT_EQ(verdict_name(judge.input(bad, 0)), row.want);
    // The raw send goes around the peer's own engine, so that engine's sequence state is untouched
    // and the next message is an ordinary one.
    peer.send_raw(bad);

    peer.send_message(text_bytes("sent after"));
    auto next = base::block_on(read_message(session));
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next.value(), text_bytes("sent after"));
    // An Error tests true when it holds a failure, so false means the write went through.
    EXPECT_FALSE(base::block_on(write_message(session, text_bytes("answered"))));
    auto answer = peer.next_message();
    ASSERT_TRUE(answer.has_value()) << "the peer heard nothing";
    EXPECT_EQ(*answer, text_bytes("answered"));
    // The session is passed as a parameter, which is copied into the coroutine frame, and not
    // captured, since captures live only in the lambda object.
    base::block_on([](std::shared_ptr<kcp::Session> s) -> asio::awaitable<void> {
        s->close();
        co_return;
    }(session));
}

// The bridge a dial reaches: the script the current row gives it.
Bridge::Script& next_script() {
    // One slot shared by all dials: dial_bridge fills it and the carrier hook copies it into the
    // new Bridge. Dials must therefore run one after another.
    static Bridge::Script s;
    return s;
}

const Identity& bridge_identity() {
    // The dialer's cert and every Bridge must come from the same identity, or even an honest
    // handshake would fail its checks.
    static const Identity kWho = Identity::make(1);
    return kWho;
}

std::shared_ptr<bridge::Dialer> bridge_dialer() {
    // Built on the first call and kept for all rows, so a good dial after a bad one shows that
    // this very dialer still works.
    static std::shared_ptr<bridge::Dialer> d = [] {
        auto made = bridge::new_dialer_from_cert(bridge_identity().cert());
        if (!made.ok()) std::abort();
        auto dialer = made.value();
        // Takes the place of the network connection: both address arguments are ignored and the
        // dialer gets an in-memory Bridge running the current script.
        dialer->carrier_dial = [](std::string, std::string) -> asio::awaitable<base::Result<base::StreamPtr>> {
            co_return base::StreamPtr(std::make_shared<Bridge>(bridge_identity(), next_script()));
        };
        return dialer;
    }();
    return d;
}

base::Result<base::StreamPtr> dial_bridge(Bridge::Script script) {
    // The script has to be in place before the dial, because the carrier hook reads it while the
    // dial is running.
    next_script() = std::move(script);
    return base::block_on(bridge_dialer()->dial("tcp", "127.0.0.1:443"));
}

asio::awaitable<base::Result<Bytes>> read_some(base::StreamPtr s, size_t n) {
    // Returns what a single read yields, which may be fewer than n bytes.
    Bytes buf(n);
    auto r = co_await s->read(buf);
    if (!r.ok()) co_return r.error();
    buf.resize(r.value());
    co_return buf;
}

asio::awaitable<base::Error> write_all(base::StreamPtr s, Bytes b) {
    auto w = co_await s->write(b);
    co_return w.error();
}

// The dialer still opens streams that carry data both ways.
void expect_bridge_serves() {
    // The script runs once, when the client's request is written. Setting echo here affects the
    // later writes, whose payload the Bridge then sends back.
    auto s = dial_bridge([](Bridge& b) {
        b.echo = true;
        b.send(b.honest_reply());
    });
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_FALSE(base::block_on(write_all(s.value(), text_bytes("a new stream"))));
    auto back = base::block_on(read_some(s.value(), 64));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value(), text_bytes("a new stream"));
    s.value()->close();
}

void obfs4_reply(const Row& row) {
    auto s = dial_bridge(row.script);
    // The row spoils the handshake itself, so the error must come out of the dial and no stream
    // may be returned.
    ASSERT_FALSE(s.ok()) << "the dial succeeded";
    EXPECT_EQ(s.error().text(), row.want);
    expect_bridge_serves();
}

void obfs4_frame(const Row& row) {
    auto s = dial_bridge(row.script);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The row's script completes the handshake and sends "before" ahead of the bad frame. Reading
    // it first shows that the keys agree, so the next error is due to the frame alone.
    auto before = base::block_on(read_some(s.value(), 64));
    ASSERT_TRUE(before.ok()) << before.error().text();
    EXPECT_EQ(before.value(), text_bytes("before"));
    auto bad = base::block_on(read_some(s.value(), 64));
    ASSERT_FALSE(bad.ok()) << "read " << hex_of(bad.value());
    EXPECT_EQ(bad.error().text(), row.want);
    // Nothing behind a bad frame can be trusted: the stream stays ended.
    auto again = base::block_on(read_some(s.value(), 64));
    EXPECT_EQ(again.error().text(), row.want);
    expect_bridge_serves();
}

// The next datagram of a stream, read the way the hop relay reads them.
asio::awaitable<base::Result<Bytes>> read_frame(base::StreamPtr s, hop::FrameReader& frames) {
    for (;;) {
        // Buffered frames are handed out before the stream is read again, since one read can bring
        // several. The bytes are copied because the reader's buffer is filled again by later
        // reads.
        if (auto d = frames.next()) co_return Bytes(d->begin(), d->end());
        // took() receives the result of the read, failed or not, and an error from it ends the
        // loop. Otherwise the loop asks for a frame again, as one frame may need several reads.
        if (base::Error err = frames.took(co_await s->read(frames.room()), *s)) co_return err;
    }
}

base::StreamPtr dial_frames(const Bytes& frames, bool hang_up) {
    // The frames are captured by value because the script is stored and run later, inside the
    // dial.
    auto s = dial_bridge([frames, hang_up](Bridge& b) {
        b.send(b.honest_reply());
        send_payload(b, frames);
        if (hang_up) b.hang_up();
    });
    // gtest's ASSERT macros need a void function, so a failed dial is recorded here and returned
    // as null for the caller to assert on.
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? s.value() : nullptr;
}

void datagram_frame(const Row& row) {
    const bool skipped = row.want == kOversized;
    // Hanging up behind the frames makes a truncated one end in an EOF; without it the read would
    // wait for the Bridge's time limit.
    auto s = dial_frames(row.bytes, true);
    ASSERT_TRUE(s);
    // The same reader serves both reads, as it may already hold bytes that came in behind the
    // first frame.
    hop::FrameReader frames;
    auto first = base::block_on(read_frame(s, frames));
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first.value(), text_bytes("first"));
    base::Result<Bytes> after;
    // Only the read that meets the bad frame is captured, so the printed text can be compared
    // exactly.
    std::string printed = capture_stdout([&] { after = base::block_on(read_frame(s, frames)); });
    EXPECT_EQ(printed, row.out);
    if (skipped) {
        // Read past and dropped, with no error: the stream is still in step
        // for the frame behind it.
        ASSERT_TRUE(after.ok()) << after.error().text();
        EXPECT_EQ(after.value(), text_bytes("good"));
    } else {
        ASSERT_FALSE(after.ok());
        EXPECT_EQ(after.error().text(), row.want);
        EXPECT_TRUE(base::is(after.error(), base::ErrUnexpectedEOF()));
    }
    s->close();
    auto fresh = dial_frames(frame_of("on a new stream"), false);
    ASSERT_TRUE(fresh);
    hop::FrameReader fresh_frames;
    auto got = base::block_on(read_frame(fresh, fresh_frames));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), text_bytes("on a new stream"));
    fresh->close();
}

}  // namespace badinput
