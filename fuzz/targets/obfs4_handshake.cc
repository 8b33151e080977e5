// The obfs4 server's handshake reply, as the client's parser sees it arrive
// piece by piece. Random bytes alone would never get past the mark, so the
// input steers a server: it may place the right mark, the right MAC and an
// honest ntor answer, each on its own, around padding and trailing bytes of
// the fuzzer's choosing. An honest reply must give the server's keys; a
// reply without the server's MAC or AUTH must never be accepted.
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "drive.h"
#include "obfs4/handshake.h"
#include "obfs4/test_server.h"

namespace {

constexpr int64_t kEpochHour = 493000;

using obfs4test::hmac16;

struct Server {
    obfs4::Key32 b{}, pub_b{};
    obfs4::NodeId id{};
    std::array<uint8_t, 52> mac_key{};
    obfs4::SessionKey client;  // the client's session key, known ahead so an honest reply can be built
    Server() {
        if (sodium_init() < 0) std::abort();
        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(0x40 + i);
        crypto_scalarmult_base(pub_b.data(), b.data());
        for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(0x90 + i);
        std::memcpy(mac_key.data(), pub_b.data(), 32);
        std::memcpy(mac_key.data() + 32, id.data(), 20);
        const uint8_t client_seed[] = {'c', 'l', 'i', 'e', 'n', 't'};
        client = obfs4test::seeded_session_key(client_seed);
    }
};

const Server& server() {
    static const Server kS;
    return kS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Server& srv = server();
    fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    const bool place_mark = mode & 1, place_mac = mode & 2, honest = mode & 4;
    auto sizes = in.take(in.u8() % 8);
    const size_t pad_len = in.u16() % (obfs4::kMaxHandshakeLength + 64);

    std::vector<uint8_t> reply;
    std::array<uint8_t, 32> repr{};
    obfs4::KeyMaterialBoth server_okm{};
    bool ntor_ok = false;
    if (honest) {
        auto eph = obfs4test::seeded_session_key(in.take(32));
        auto pub_x = obfs4::representative_to_public(srv.client.representative);
        auto nt = obfs4::ntor_server(eph.private_key, eph.public_key, srv.b, srv.pub_b, srv.id, pub_x);
        ntor_ok = nt.ok;
        obfs4::ntor_kdf(nt.key_seed, server_okm);
        repr = eph.representative;
        reply.insert(reply.end(), repr.begin(), repr.end());
        reply.insert(reply.end(), nt.auth.begin(), nt.auth.end());
    } else {
        auto head = in.take(64);
        reply.insert(reply.end(), head.begin(), head.end());
        reply.resize(64);
        std::memcpy(repr.data(), reply.data(), 32);
    }
    auto pad = in.take(pad_len);
    reply.insert(reply.end(), pad.begin(), pad.end());
    if (place_mark) {
        auto m = hmac16(srv.mac_key, repr);
        reply.insert(reply.end(), m.begin(), m.end());
    } else {
        auto m = in.take(16);
        reply.insert(reply.end(), m.begin(), m.end());
    }
    if (place_mac) {
        std::string e = std::to_string(kEpochHour);
        auto m = hmac16(srv.mac_key, reply,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
        reply.insert(reply.end(), m.begin(), m.end());
    } else {
        auto m = in.take(16);
        reply.insert(reply.end(), m.begin(), m.end());
    }
    const size_t built = reply.size();
    auto trailing = in.rest();
    reply.insert(reply.end(), trailing.begin(), trailing.end());

    const uint8_t client_pad[obfs4::kClientMinPadLength] = {};
    obfs4::ClientHandshake hs(srv.id, srv.pub_b, srv.client, kEpochHour, client_pad);

    // Grow the received bytes the way reads would deliver them.
    base::Result<std::optional<obfs4::HandshakeResult>> parsed;
    size_t have = 0, step = 0;
    do {
        size_t n = sizes.empty() ? reply.size() : (size_t{sizes[step++ % sizes.size()]} + 1) * 32;
        have = std::min(reply.size(), have + n);
        parsed = hs.parse_response(std::span<const uint8_t>(reply.data(), have));
    } while (parsed.ok() && !parsed.value() && have < reply.size());

    // A padding that happens to hold the mark ends the reply early; the
    // fuzzer can learn the mark from the parser's comparisons, so allow it.
    auto mark = hmac16(srv.mac_key, repr);
    const bool mark_in_pad = std::search(pad.begin(), pad.end(), mark.begin(), mark.end()) != pad.end();
    const bool well_formed = place_mark && place_mac && honest && !mark_in_pad && pad_len == pad.size() &&
                             built <= obfs4::kMaxHandshakeLength && built == 64 + pad_len + 32;
    if (parsed.ok() && parsed.value()) {
        const auto& res = *parsed.value();
        FUZZ_CHECK(place_mac && honest && ntor_ok);
        FUZZ_CHECK(res.response_length >= obfs4::kServerHandshakeLength);
        FUZZ_CHECK(res.response_length <= std::min(have, obfs4::kMaxHandshakeLength));
        if (well_formed) {
            FUZZ_CHECK(res.response_length == built);
            FUZZ_CHECK(res.okm == server_okm);
        }
    } else if (well_formed && ntor_ok) {
        fuzz::fail("an honest, complete reply was refused or left waiting");
    }
    if (!parsed.ok()) FUZZ_CHECK(!parsed.error().text().empty());
    return 0;
}
