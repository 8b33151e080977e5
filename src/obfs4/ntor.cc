/*
 * Computes the ntor handshake for either side and expands its seed into key material. Client and
 * server each place two Curve25519 shared secrets in a 64-byte buffer, in the same order, and pass
 * it to one common routine, so both arrive at the same seed and AUTH value. The caller checks the
 * outcome and compares AUTH before it hands the seed to ntor_kdf.
 */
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

// Both sides end here with the two shared secrets in hand.
NtorOutcome finish(bool ok, const uint8_t (&exps)[64], const Key32& pub_b, const Key32& pub_x, const Key32& pub_y,
                   const NodeId& id) {
    // All three HMACs end their input with these fields, the last one adding only "Server". The
    // order is part of the protocol; swapping two fields changes every output.
    auto suffix = [&](HmacSha256& h) {
        h.update(pub_b).update(pub_b).update(pub_x).update(pub_y).update(kProtoID).update(id);
    };
    NtorOutcome out;
    HmacSha256 seed(kTKey);
    seed.update(exps);
    suffix(seed);
    out.key_seed = seed.final();

    HmacSha256 verify(kTVerify);
    verify.update(exps);
    suffix(verify);
    Key32 v = verify.final();

    HmacSha256 auth(kTMac);
    auth.update(v);
    suffix(auth);
    auth.update("Server");
    out.auth = auth.final();
    // The seed and AUTH are filled in whether or not the exchange succeeded, so callers must test
    // `ok` before using either.
    out.ok = ok;
    sodium_memzero(v.data(), v.size());
    return out;
}

}  // namespace

NtorOutcome ntor_client(const Key32& x, const Key32& pub_x, const Key32& pub_y, const Key32& pub_b, const NodeId& id,
                        const Key32* exp_bx) {
    uint8_t exps[64];
    // crypto_scalarmult refuses (-1) when the result is all zero: a
    // low-order point was offered in place of a key.
    bool ok = crypto_scalarmult(exps, x.data(), pub_y.data()) == 0;
    if (exp_bx) {
        std::memcpy(exps + 32, exp_bx->data(), 32);
        // A secret worked out ahead skips crypto_scalarmult here, and with it the refusal of an
        // all-zero result, so that test is made by hand.
        ok &= !sodium_is_zero(exps + 32, 32);
    } else {
        ok &= crypto_scalarmult(exps + 32, x.data(), pub_b.data()) == 0;
    }
    auto out = finish(ok, exps, pub_b, pub_x, pub_y, id);
    sodium_memzero(exps, sizeof exps);
    return out;
}

NtorOutcome ntor_server(const Key32& y, const Key32& pub_y, const Key32& b, const Key32& pub_b, const NodeId& id,
                        const Key32& pub_x) {
    uint8_t exps[64];
    bool ok = crypto_scalarmult(exps, y.data(), pub_x.data()) == 0;
    // &= does not short-circuit, so the second multiplication runs even when the first has failed.
    // The buffer matches the client's because EXP(X,y) equals EXP(Y,x) and EXP(X,b) equals
    // EXP(B,x).
    ok &= crypto_scalarmult(exps + 32, b.data(), pub_x.data()) == 0;
    auto out = finish(ok, exps, pub_b, pub_x, pub_y, id);
    sodium_memzero(exps, sizeof exps);
    return out;
}

void ntor_kdf(const Key32& key_seed, std::span<uint8_t> out) {
    Key32 prk = HmacSha256(kTKey).update(key_seed).final();
    Key32 t{};
    // Zero for the first round, as HKDF's first block has no predecessor to hash; from then on the
    // previous 32 bytes go in.
    size_t tlen = 0;
    uint8_t counter = 1;
    for (size_t off = 0; off < out.size(); counter++) {
        HmacSha256 h(prk);
        h.update(std::span<const uint8_t>(t.data(), tlen))
            .update(kMExpand)
            .update(std::span<const uint8_t>(&counter, 1));
        t = h.final();
        tlen = t.size();
        // The last block may be cut short: 144 bytes take four full blocks (128) and 16 bytes of a
        // fifth. The one-byte counter is what limits the output to 255 blocks.
        size_t n = std::min(t.size(), out.size() - off);
        std::memcpy(out.data() + off, t.data(), n);
        off += n;
    }
    sodium_memzero(prk.data(), prk.size());
    sodium_memzero(t.data(), t.size());
}

bool auth_equal(const Key32& a, const Key32& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace obfs4
