// The server's half of the obfs4 handshake, fed a client's hello piece by
// piece as reads deliver it. Random bytes alone would never hold the mark, so
// the input steers a client: an honest hello of our own client's, or one
// built from parts (a representative, padding, the right mark or not, the
// MAC of an hour the server accepts or not), with trailing bytes. A hello is
// accepted only with the right mark and the MAC of an accepted hour; an
// honest, complete one is always accepted once and refused as a replay the
// second time; an accepted reply gives our client the server's keys.
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "drive.h"
#include "obfs4/handshake.h"
#include "obfs4/server_handshake.h"
#include "obfs4/test_server.h"

namespace {

constexpr int64_t kEpochHour = 493000;
constexpr int64_t kNow = kEpochHour * 3600 + 1800;

using obfs4test::hmac16;

struct Bridge {
    obfs4::ServerIdentity id;
    std::array<uint8_t, 52> mac_key{};
    Bridge() {
        if (sodium_init() < 0) std::abort();
        obfs4::NodeId node{};
        obfs4::Key32 priv{};
        obfs4::DrbgSeed seed{};
        for (size_t i = 0; i < node.size(); i++) node[i] = static_cast<uint8_t>(0x90 + i);
        for (size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<uint8_t>(0x40 + i);
        for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(0x20 + i);
        id = obfs4::ServerIdentity::from_parts(node, priv, seed);
        std::memcpy(mac_key.data(), id.public_key.data(), 32);
        std::memcpy(mac_key.data() + 32, id.node_id.data(), 20);
    }
};

const Bridge& bridge() {
    static const Bridge kB;
    return kB;
}

// Feeds `hello` in growing prefixes; the last result.
base::Result<std::optional<obfs4::ServerSession>> feed(obfs4::ServerHandshake& hs, std::span<const uint8_t> hello,
                                                       std::span<const uint8_t> sizes, size_t& have) {
    base::Result<std::optional<obfs4::ServerSession>> parsed;
    size_t step = 0;
    have = 0;
    do {
        size_t n = sizes.empty() ? hello.size() : (size_t{sizes[step++ % sizes.size()]} + 1) * 32;
        have = std::min(hello.size(), have + n);
        parsed = hs.parse_request(hello.first(have));
    } while (parsed.ok() && !parsed.value() && have < hello.size());
    return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bridge& b = bridge();
    fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    const bool honest = mode & 1, place_mark = mode & 2, place_mac = mode & 4;
    const int64_t hour_off = static_cast<int64_t>((mode >> 3) % 4) - 1;  // -1, 0, 1 accepted; 2 not
    auto sizes = in.take(in.u8() % 8);
    const size_t pad_len = in.u16() % (obfs4::kMaxHandshakeLength + 64);
    const auto client_key = obfs4test::seeded_session_key(in.take(32));

    std::vector<uint8_t> hello;
    std::unique_ptr<obfs4::ClientHandshake> client;
    std::vector<uint8_t> pad;
    bool well_formed = false;
    if (honest) {
        // Our own client's hello, for a padding length it allows.
        auto p = in.take(pad_len);
        pad.assign(p.begin(), p.end());
        pad.resize(std::clamp(pad.size(), obfs4::kClientMinPadLength, obfs4::kClientMaxPadLength));
        client = std::make_unique<obfs4::ClientHandshake>(b.id.node_id, b.id.public_key, client_key,
                                                          kEpochHour + hour_off, pad);
        hello.assign(client->request().begin(), client->request().end());
        well_formed = hour_off <= 1;
        // Padding that happens to hold the mark ends the hello early.
        auto mark = hmac16(b.mac_key, std::span<const uint8_t>(hello.data(), 32));
        if (std::search(pad.begin(), pad.end(), mark.begin(), mark.end()) != pad.end()) {
            well_formed = false;
            client.reset();
        }
    } else {
        auto repr = in.take(32);
        hello.assign(repr.begin(), repr.end());
        hello.resize(32);
        auto p = in.take(pad_len);
        pad.assign(p.begin(), p.end());
        hello.insert(hello.end(), pad.begin(), pad.end());
        if (place_mark) {
            auto m = hmac16(b.mac_key, std::span<const uint8_t>(hello.data(), 32));
            hello.insert(hello.end(), m.begin(), m.end());
        } else {
            auto m = in.take(16);
            hello.insert(hello.end(), m.begin(), m.end());
        }
        if (place_mac) {
            std::string e = std::to_string(kEpochHour + hour_off);
            auto m = hmac16(b.mac_key, hello,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
            hello.insert(hello.end(), m.begin(), m.end());
        } else {
            auto m = in.take(16);
            hello.insert(hello.end(), m.begin(), m.end());
        }
        auto mark = hmac16(b.mac_key, std::span<const uint8_t>(hello.data(), 32));
        const bool mark_in_pad = std::search(pad.begin(), pad.end(), mark.begin(), mark.end()) != pad.end();
        well_formed = place_mark && place_mac && hour_off <= 1 && !mark_in_pad && pad.size() == pad_len &&
                      hello.size() <= obfs4::kMaxHandshakeLength;
    }
    const size_t built = hello.size();
    auto trailing = in.rest();
    hello.insert(hello.end(), trailing.begin(), trailing.end());

    obfs4::ReplayFilter replay([] { return kNow; });
    obfs4::ServerHandshake hs(b.id, replay, [] { return kNow; });
    size_t have = 0;
    auto parsed = feed(hs, hello, sizes, have);
    if (parsed.ok() && parsed.value()) {
        const auto& s = *parsed.value();
        FUZZ_CHECK(hour_off <= 1 && (honest || (place_mark && place_mac)));
        FUZZ_CHECK(s.request_length >= obfs4::kClientHandshakeLength);
        FUZZ_CHECK(s.request_length <= std::min(have, obfs4::kMaxHandshakeLength));
        FUZZ_CHECK(s.reply.size() >= obfs4::kServerHandshakeLength + obfs4::kInlineSeedFrameLength);
        FUZZ_CHECK(s.reply.size() <= obfs4::kMaxHandshakeLength + obfs4::kInlineSeedFrameLength);
        if (client) {
            FUZZ_CHECK(s.request_length == built);
            auto back = client->parse_response(s.reply);
            FUZZ_CHECK(back.ok() && back.value());
            FUZZ_CHECK(back.value()->okm == s.okm);
            FUZZ_CHECK(back.value()->response_length == s.reply.size() - obfs4::kInlineSeedFrameLength);
        }
        // The same hello again is a replay.
        obfs4::ServerHandshake again(b.id, replay, [] { return kNow; });
        size_t have2 = 0;
        auto second = feed(again, hello, sizes, have2);
        FUZZ_CHECK(!second.ok() && base::is(second.error(), obfs4::ErrReplayedHandshake()));
    } else if (well_formed) {
        // A random representative may map to a key with no shared secret.
        const bool ntor_refused = !parsed.ok() && base::is(parsed.error(), obfs4::ErrServerNtorFailed());
        if (honest || !ntor_refused) fuzz::fail("a whole, honest hello was refused or left waiting");
    }
    if (!parsed.ok()) FUZZ_CHECK(!parsed.error().text().empty());
    return 0;
}
