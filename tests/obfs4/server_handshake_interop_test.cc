// Debian's obfs4proxy, in managed client mode, against our server core: a
// small acceptor feeds the core whatever the client sends, writes the reply
// and then passes one payload each way through the frames the core set up.
// obfs4proxy is an implementation of its own, so this is the proof that the
// core speaks obfs4 and not merely what our client expects.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "obfs4/base64.h"
#include "obfs4/frames.h"
#include "obfs4/server_handshake.h"
#include "peers/obfs4_client.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

bool send_all(int fd, std::span<const uint8_t> b) {
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// Appends what one read gives within `deadline`; false on EOF, error or time up.
bool read_more(int fd, std::vector<uint8_t>& into, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !readable(fd, static_cast<int>(left))) return false;
    uint8_t buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.insert(into.end(), buf, buf + n);
    return true;
}

bool recv_exactly(int fd, std::vector<uint8_t>& into, size_t n, Clock::time_point deadline) {
    while (into.size() < n)
        if (!read_more(fd, into, deadline)) return false;
    return true;
}

// What the acceptor saw, for the test thread to judge once it is done.
struct ServerSide {
    std::string failure;
    std::vector<uint8_t> upstream;  // payload bytes received from the client
};

// Serves one connection: handshake through the core, then collects `want`
// payload bytes and answers with `answer` in one frame.
void serve_one(int listener, const obfs4::ServerIdentity& id, obfs4::ReplayFilter& replay, size_t want,
               const std::vector<uint8_t>& answer, ServerSide& out) {
    auto deadline = Clock::now() + 20s;
    if (!readable(listener, 20000)) {
        out.failure = "no connection came";
        return;
    }
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        out.failure = "accept failed";
        return;
    }
    obfs4::ServerHandshake hs(id, replay);
    std::vector<uint8_t> in;
    std::optional<obfs4::ServerSession> session;
    while (!session) {
        if (!read_more(c, in, deadline)) {
            out.failure = "the hello never completed (" + std::to_string(in.size()) + " bytes)";
            ::close(c);
            return;
        }
        auto got = hs.parse_request(in);
        if (!got.ok()) {
            out.failure = "hello refused: " + got.error().text();
            ::close(c);
            return;
        }
        if (got.value()) session = std::move(*got.value());
    }
    if (!send_all(c, session->reply)) {
        out.failure = "reply not written";
        ::close(c);
        return;
    }
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(session->request_length));
    while (out.upstream.size() < want) {
        auto st = session->decoder->decode(in);
        if (!st.ok()) {
            out.failure = "frame refused: " + st.error().text();
            break;
        }
        if (st.value().consumed == 0) {
            if (!read_more(c, in, deadline)) {
                out.failure = "the client's frames stopped at " + std::to_string(out.upstream.size()) + " bytes";
                break;
            }
            continue;
        }
        if (st.value().plaintext) {
            auto pkt = obfs4::parse_packet(*st.value().plaintext);
            if (!pkt.ok()) {
                out.failure = "bad packet: " + pkt.error().text();
                break;
            }
            if (pkt.value().type == obfs4::kPacketTypePayload)
                out.upstream.insert(out.upstream.end(), pkt.value().payload.begin(), pkt.value().payload.end());
        }
        in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(st.value().consumed));
    }
    if (out.failure.empty()) {
        std::vector<uint8_t> frame(obfs4::kMaximumSegmentLength);
        auto n = session->encoder->encode_packet(obfs4::kPacketTypePayload, answer, 0, frame);
        if (!n.ok() || !send_all(c, std::span<const uint8_t>(frame).first(n.value()))) out.failure = "answer not sent";
    }
    // Held open until the client has read the answer and hung up.
    std::vector<uint8_t> rest;
    while (read_more(c, rest, deadline)) rest.clear();
    ::close(c);
}

TEST(ServerHandshakeInterop, Obfs4proxyClientGetsThroughOneFrameEachWay) {
    auto id = obfs4::ServerIdentity::generate();
    obfs4::ReplayFilter replay;
    std::vector<uint8_t> cert_bytes(id.node_id.begin(), id.node_id.end());
    cert_bytes.insert(cert_bytes.end(), id.public_key.begin(), id.public_key.end());
    const std::string args = "cert=" + obfs4::base64_raw_encode(cert_bytes) + ";iat-mode=0";

    std::vector<uint8_t> up(1000), down(obfs4::kMaxPacketPayloadLength);
    randombytes_buf(up.data(), up.size());
    randombytes_buf(down.data(), down.size());

    uint16_t port = 0;
    int listener = testsupport::listen_loopback(port, 4);
    ASSERT_GE(listener, 0);
    ServerSide seen;
    std::thread server([&] { serve_one(listener, id, replay, up.size(), down, seen); });
    struct Cleanup {
        int fd;
        std::thread& t;
        ~Cleanup() {
            if (t.joinable()) t.join();
            ::close(fd);
        }
    } cleanup{listener, server};

    testpeers::Obfs4Client theirs;
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    const uint16_t socks_port = theirs.socks_port();

    // SOCKS5 with the bridge arguments as the username, as tor hands them over.
    auto deadline = Clock::now() + 20s;
    int fd = testsupport::connect_loopback(socks_port);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> auth = {1, static_cast<uint8_t>(args.size())};
    auth.insert(auth.end(), args.begin(), args.end());
    auth.insert(auth.end(), {1, 0});
    std::vector<uint8_t> connect = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    std::vector<uint8_t> r1, r2, r3;
    const std::vector<uint8_t> greeting = {5, 1, 2};
    // The acceptor's findings are read only after it has ended, so every
    // step here just records how far it got.
    std::string step = "greeting";
    std::vector<uint8_t> got;
    bool ok = send_all(fd, greeting) && recv_exactly(fd, r1, 2, deadline);
    if (ok) {
        step = "bridge arguments";
        ok = send_all(fd, auth) && recv_exactly(fd, r2, 2, deadline) && r2[1] == 0;
    }
    if (ok) {
        // Its success reply comes only after the obfs4 handshake succeeded.
        step = "connect";
        ok = send_all(fd, connect) && recv_exactly(fd, r3, 10, deadline) && r3[1] == 0;
    }
    if (ok) {
        step = "payload";
        ok = send_all(fd, up) && recv_exactly(fd, got, down.size(), deadline);
    }
    ::close(fd);
    server.join();
    EXPECT_EQ(seen.failure, "");
    ASSERT_TRUE(ok) << "SOCKS through obfs4proxy stopped at: " << step << " (" << got.size() << " of " << down.size()
                    << " bytes back)";
    EXPECT_EQ(seen.upstream, up);
    EXPECT_EQ(got, down);
}

}  // namespace
