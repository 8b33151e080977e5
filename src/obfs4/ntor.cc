#include "obfs4/ntor.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "obfs4/sha256.h"

namespace obfs4 {
namespace {

constexpr std::string_view kProtoID = "ntor-curve25519-sha256-1";
constexpr std::string_view kTMac = "ntor-curve25519-sha256-1:mac";
constexpr std::string_view kTKey = "ntor-curve25519-sha256-1:key_extract";
constexpr std::string_view kTVerify = "ntor-curve25519-sha256-1:key_verify";
constexpr std::string_view kMExpand = "ntor-curve25519-sha256-1:key_expand";

class Hmac {
public:
    explicit Hmac(std::span<const uint8_t> key) : h_(key) {}
    explicit Hmac(std::string_view key) : h_(key) {}
    Hmac& add(std::span<const uint8_t> b) {
        h_.update(b);
        return *this;
    }
    Hmac& add(std::string_view s) {
        h_.update(s);
        return *this;
    }
    Key32 sum() { return h_.final(); }

private:
    HmacSha256 h_;
};

// Both sides end here with the two shared secrets in hand.
NtorOutcome finish(bool ok, const uint8_t (&exps)[64], const Key32& B, const Key32& X, const Key32& Y,
                   const NodeID& id) {
    auto suffix = [&](Hmac& h) {
        h.add(B).add(B).add(X).add(Y).add(kProtoID).add(id);
    };
    NtorOutcome out;
    Hmac seed(kTKey);
    seed.add(exps);
    suffix(seed);
    out.key_seed = seed.sum();

    Hmac verify(kTVerify);
    verify.add(exps);
    suffix(verify);
    Key32 v = verify.sum();

    Hmac auth(kTMac);
    auth.add(v);
    suffix(auth);
    auth.add("Server");
    out.auth = auth.sum();
    out.ok = ok;
    sodium_memzero(v.data(), v.size());
    return out;
}

}  // namespace

NtorOutcome ntor_client(const Key32& x, const Key32& X, const Key32& Y, const Key32& B, const NodeID& id,
                        const Key32* exp_bx) {
    uint8_t exps[64];
    // crypto_scalarmult refuses (-1) when the result is all zero: a
    // low-order point was offered in place of a key.
    bool ok = crypto_scalarmult(exps, x.data(), Y.data()) == 0;
    if (exp_bx) {
        std::memcpy(exps + 32, exp_bx->data(), 32);
        ok &= !sodium_is_zero(exps + 32, 32);
    } else {
        ok &= crypto_scalarmult(exps + 32, x.data(), B.data()) == 0;
    }
    auto out = finish(ok, exps, B, X, Y, id);
    sodium_memzero(exps, sizeof exps);
    return out;
}

NtorOutcome ntor_server(const Key32& y, const Key32& Y, const Key32& b, const Key32& B, const NodeID& id,
                        const Key32& X) {
    uint8_t exps[64];
    bool ok = crypto_scalarmult(exps, y.data(), X.data()) == 0;
    ok &= crypto_scalarmult(exps + 32, b.data(), X.data()) == 0;
    auto out = finish(ok, exps, B, X, Y, id);
    sodium_memzero(exps, sizeof exps);
    return out;
}

void ntor_kdf(const Key32& key_seed, std::span<uint8_t> out) {
    Key32 prk = Hmac(kTKey).add(key_seed).sum();
    Key32 t{};
    size_t tlen = 0;
    uint8_t counter = 1;
    for (size_t off = 0; off < out.size(); counter++) {
        Hmac h(prk);
        h.add(std::span<const uint8_t>(t.data(), tlen)).add(kMExpand).add(std::span<const uint8_t>(&counter, 1));
        t = h.sum();
        tlen = t.size();
        size_t n = std::min(t.size(), out.size() - off);
        std::memcpy(out.data() + off, t.data(), n);
        off += n;
    }
    sodium_memzero(prk.data(), prk.size());
    sodium_memzero(t.data(), t.size());
}

bool auth_equal(const Key32& a, const Key32& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace obfs4
