// Records one obfs4 session with Debian's obfs4proxy for transcript_test.cc:
//   obfs4_record_transcript > tests/obfs4/transcript_data.h
// The bridge identity is fixed (a state file written here), the client's
// session key, padding and epoch hour are printed with what went over the
// wire, so the test can replay the client's side byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "obfs4/frames.h"
#include "obfs4/handshake.h"
#include "peers/obfs4_server.h"

namespace {

constexpr const char* kPayload = "corvane transcript: these bytes went through obfs4proxy and came back";

std::string hex(const uint8_t* p, size_t n) {
    std::vector<char> out(2 * n + 1);
    sodium_bin2hex(out.data(), out.size(), p, n);
    return out.data();
}

void print_bytes(const char* name, const uint8_t* p, size_t n) {
    std::printf("inline const std::string %s =\n", name);
    for (size_t off = 0; off < n; off += 48)
        std::printf("    \"%s\"\n", hex(p + off, std::min<size_t>(48, n - off)).c_str());
    if (n == 0) std::printf("    \"\"\n");
    std::printf(";\n");
}

int die(const char* what) {
    std::fprintf(stderr, "record_transcript: %s\n", what);
    return 1;
}

// One-connection echo on a loopback port, as the bridge's ORPort.
int echo_listener(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

int main() {
    if (sodium_init() < 0) return die("sodium_init");
    uint8_t node_id[20], priv[32], pub[32], drbg_seed[24];
    for (int i = 0; i < 20; i++) node_id[i] = static_cast<uint8_t>(0xa0 + i);
    for (int i = 0; i < 32; i++) priv[i] = static_cast<uint8_t>(0x11 * (i % 15 + 1));
    for (int i = 0; i < 24; i++) drbg_seed[i] = static_cast<uint8_t>(0x50 + i);
    crypto_scalarmult_base(pub, priv);
    std::string state = "{\"node-id\":\"" + hex(node_id, 20) + "\",\"private-key\":\"" + hex(priv, 32) +
                        "\",\"public-key\":\"" + hex(pub, 32) + "\",\"drbg-seed\":\"" + hex(drbg_seed, 24) +
                        "\",\"iat-mode\":0}";

    int echo_port = 0;
    int lfd = echo_listener(echo_port);
    if (lfd < 0) return die("echo listener");
    std::thread echo([lfd] {
        int c = accept(lfd, nullptr, nullptr);
        char buf[4096];
        for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;)
            if (write(c, buf, static_cast<size_t>(n)) != n) break;
        close(c);
    });

    testpeers::Obfs4ServerOptions opts;
    opts.orport = "127.0.0.1:" + std::to_string(echo_port);
    opts.state_json = state;
    testpeers::Obfs4Server server(opts);
    if (!server.ok()) return die(server.error().c_str());

    obfs4::NodeId id;
    obfs4::Key32 pub_b;
    std::memcpy(id.data(), node_id, 20);
    std::memcpy(pub_b.data(), pub, 32);
    auto session = obfs4::generate_session_key();
    std::vector<uint8_t> pad(obfs4::kClientMinPadLength + 15);
    randombytes_buf(pad.data(), pad.size());
    int64_t epoch = obfs4::epoch_hour_now();
    obfs4::ClientHandshake hs(id, pub_b, session, epoch, pad);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return die("connect");
    auto req = hs.request();
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return die("write request");

    std::vector<uint8_t> got;
    std::optional<obfs4::HandshakeResult> res;
    uint8_t buf[4096];
    while (!res) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return die("read response");
        got.insert(got.end(), buf, buf + n);
        auto p = hs.parse_response(got);
        if (!p.ok()) return die(p.error().text().c_str());
        res = p.value();
    }

    obfs4::FrameEncoder enc(obfs4::KeyMaterial(res->okm.data(), obfs4::kKeyMaterialLength));
    std::vector<uint8_t> frame(obfs4::kMaximumSegmentLength);
    auto flen = enc.encode_packet(
        obfs4::kPacketTypePayload,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kPayload), std::strlen(kPayload)), 0, frame);
    if (!flen.ok()) return die("encode");
    frame.resize(flen.value());
    if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return die("write frame");

    // Read until the echo is whole.
    obfs4::FrameDecoder dec(obfs4::KeyMaterial(res->okm.data() + obfs4::kKeyMaterialLength, obfs4::kKeyMaterialLength));
    size_t off = res->response_length;
    std::string echoed;
    while (echoed.size() < std::strlen(kPayload)) {
        auto st = dec.decode(std::span<const uint8_t>(got).subspan(off));
        if (!st.ok()) return die(st.error().text().c_str());
        off += st->consumed;
        if (st->plaintext) {
            auto pkt = obfs4::parse_packet(*st->plaintext);
            if (pkt.ok() && pkt->type == obfs4::kPacketTypePayload)
                echoed.append(pkt->payload.begin(), pkt->payload.end());
            continue;
        }
        if (st->consumed) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return die("read echo");
        got.insert(got.end(), buf, buf + n);
    }
    got.resize(off);  // whole frames only
    close(fd);
    echo.join();
    close(lfd);

    std::printf("// Recorded by obfs4_record_transcript against obfs4proxy; do not edit.\n#pragma once\n\n");
    std::printf("#include <cstdint>\n#include <string>\n\nnamespace transcript {\n\n");
    std::printf("inline constexpr int64_t kEpochHour = %lld;\n", static_cast<long long>(epoch));
    std::printf("inline constexpr const char* kPayload = \"%s\";\n", kPayload);
    std::printf("inline constexpr size_t kResponseLength = %zu;\n", res->response_length);
    print_bytes("kNodeID", node_id, 20);
    print_bytes("kServerPublicKey", pub, 32);
    print_bytes("kServerDrbgSeed", drbg_seed, 24);
    print_bytes("kSessionPrivate", session.private_key.data(), 32);
    print_bytes("kSessionPublic", session.public_key.data(), 32);
    print_bytes("kSessionRepresentative", session.representative.data(), 32);
    print_bytes("kPadding", pad.data(), pad.size());
    print_bytes("kRequest", req.data(), req.size());
    print_bytes("kClientFrame", frame.data(), frame.size());
    print_bytes("kServerBytes", got.data(), got.size());
    std::printf("\n}  // namespace transcript\n");
    return 0;
}
