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

// Session keys drawn from a seed, so a finding replays.
obfs4::SessionKey keyFrom(std::span<const uint8_t> seedBytes) {
    std::array<uint8_t, randombytes_SEEDBYTES> seed{};
    std::memcpy(seed.data(), seedBytes.data(), std::min(seed.size(), seedBytes.size()));
    uint64_t n = 0;
    return obfs4::generate_session_key([&](std::span<uint8_t> out) {
        auto s = seed;
        for (int i = 0; i < 8; i++) s[i] ^= static_cast<uint8_t>(n >> (8 * i));
        n++;
        randombytes_buf_deterministic(out.data(), out.size(), s.data());
    });
}

struct Server {
    obfs4::Key32 b{}, B{};
    obfs4::NodeId id{};
    std::array<uint8_t, 52> macKey{};
    obfs4::SessionKey client;  // the client's session key, known ahead so an honest reply can be built
    Server() {
        if (sodium_init() < 0) std::abort();
        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(0x40 + i);
        crypto_scalarmult_base(B.data(), b.data());
        for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(0x90 + i);
        std::memcpy(macKey.data(), B.data(), 32);
        std::memcpy(macKey.data() + 32, id.data(), 20);
        const uint8_t clientSeed[] = {'c', 'l', 'i', 'e', 'n', 't'};
        client = keyFrom(clientSeed);
    }
};

const Server& server() {
    static const Server s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Server& srv = server();
    fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    const bool placeMark = mode & 1, placeMac = mode & 2, honest = mode & 4;
    auto sizes = in.take(in.u8() % 8);
    const size_t padLen = in.u16() % (obfs4::maxHandshakeLength + 64);

    std::vector<uint8_t> reply;
    std::array<uint8_t, 32> repr{};
    obfs4::KeyMaterialBoth serverOkm{};
    bool ntorOk = false;
    if (honest) {
        auto eph = keyFrom(in.take(32));
        auto X = obfs4::representative_to_public(srv.client.representative);
        auto nt = obfs4::ntor_server(eph.private_key, eph.public_key, srv.b, srv.B, srv.id, X);
        ntorOk = nt.ok;
        obfs4::ntor_kdf(nt.key_seed, serverOkm);
        repr = eph.representative;
        reply.insert(reply.end(), repr.begin(), repr.end());
        reply.insert(reply.end(), nt.auth.begin(), nt.auth.end());
    } else {
        auto head = in.take(64);
        reply.insert(reply.end(), head.begin(), head.end());
        reply.resize(64);
        std::memcpy(repr.data(), reply.data(), 32);
    }
    auto pad = in.take(padLen);
    reply.insert(reply.end(), pad.begin(), pad.end());
    if (placeMark) {
        auto m = hmac16(srv.macKey, repr);
        reply.insert(reply.end(), m.begin(), m.end());
    } else {
        auto m = in.take(16);
        reply.insert(reply.end(), m.begin(), m.end());
    }
    if (placeMac) {
        std::string e = std::to_string(kEpochHour);
        auto m = hmac16(srv.macKey, reply, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
        reply.insert(reply.end(), m.begin(), m.end());
    } else {
        auto m = in.take(16);
        reply.insert(reply.end(), m.begin(), m.end());
    }
    const size_t built = reply.size();
    auto trailing = in.rest();
    reply.insert(reply.end(), trailing.begin(), trailing.end());

    const uint8_t clientPad[obfs4::clientMinPadLength] = {};
    obfs4::ClientHandshake hs(srv.id, srv.B, srv.client, kEpochHour, clientPad);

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
    auto mark = hmac16(srv.macKey, repr);
    const bool markInPad = std::search(pad.begin(), pad.end(), mark.begin(), mark.end()) != pad.end();
    const bool wellFormed = placeMark && placeMac && honest && !markInPad && padLen == pad.size() &&
                            built <= obfs4::maxHandshakeLength && built == 64 + padLen + 32;
    if (parsed.ok() && parsed.value()) {
        const auto& res = *parsed.value();
        FUZZ_CHECK(placeMac && honest && ntorOk);
        FUZZ_CHECK(res.response_length >= obfs4::serverHandshakeLength);
        FUZZ_CHECK(res.response_length <= std::min(have, obfs4::maxHandshakeLength));
        if (wellFormed) {
            FUZZ_CHECK(res.response_length == built);
            FUZZ_CHECK(res.okm == serverOkm);
        }
    } else if (wellFormed && ntorOk) {
        fuzz::fail("an honest, complete reply was refused or left waiting");
    }
    if (!parsed.ok()) FUZZ_CHECK(!parsed.error().text().empty());
    return 0;
}
