// Arithmetic mod p = 2^255 - 19 done by OpenSSL's BIGNUM, an implementation that shares nothing
// with ours, on 32-byte little-endian values.
#pragma once

#include <openssl/bn.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace oracle {

using Bytes = std::array<uint8_t, 32>;

inline Bytes from_hex(const std::string& hex) {
    if (hex.size() != 64) throw std::invalid_argument("want 64 hex digits: " + hex);
    Bytes out{};
    for (size_t i = 0; i < 32; i++) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

struct Free {
    void operator()(BIGNUM* b) const { BN_free(b); }
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Num = std::unique_ptr<BIGNUM, Free>;

class ModP {
public:
    ModP() : ctx_(BN_CTX_new()), p_(BN_new()) {
        BN_one(p_.get());
        BN_lshift(p_.get(), p_.get(), 255);
        BN_sub_word(p_.get(), 19);
    }

    // The value of the 32 bytes, bit 255 dropped when asked, reduced mod p.
    Bytes reduce(const Bytes& raw, bool drop_bit255 = true) const {
        Bytes in = raw;
        if (drop_bit255) in[31] &= 0x7f;
        Num a(BN_lebin2bn(in.data(), 32, nullptr));
        BN_nnmod(a.get(), a.get(), p_.get(), ctx_.get());
        return out(a);
    }

    Bytes add(const Bytes& a, const Bytes& b) const { return binary(a, b, BN_mod_add); }
    Bytes sub(const Bytes& a, const Bytes& b) const { return binary(a, b, BN_mod_sub); }
    Bytes mul(const Bytes& a, const Bytes& b) const { return binary(a, b, BN_mod_mul); }
    Bytes neg(const Bytes& a) const { return sub(small(0), a); }
    Bytes small(uint64_t v) const {
        Num a(BN_new());
        BN_set_word(a.get(), v);
        return out(a);
    }
    // Inverse of a non-zero value; 0 for 0, matching a^(p-2).
    Bytes inv(const Bytes& a) const {
        Num x = in(a);
        if (BN_is_zero(x.get())) return small(0);
        Num r(BN_mod_inverse(nullptr, x.get(), p_.get(), ctx_.get()));
        return out(r);
    }
    Bytes div(const Bytes& a, const Bytes& b) const { return mul(a, inv(b)); }
    // Legendre symbol: 1, -1, or 0 for 0.
    int legendre(const Bytes& a) const {
        Num x = in(a);
        return BN_kronecker(x.get(), p_.get(), ctx_.get());
    }
    // a^((p-1)/4): 1 or -1 for a square (a fourth power or not), ±sqrt(-1) for a non-square.
    Bytes quartic(const Bytes& a) const {
        Num x = in(a), e(BN_dup(p_.get())), r(BN_new());
        BN_sub_word(e.get(), 1);
        BN_rshift(e.get(), e.get(), 2);
        BN_mod_exp(r.get(), x.get(), e.get(), p_.get(), ctx_.get());
        return out(r);
    }
    bool above_half(const Bytes& a) const {
        Num x = in(a), h(BN_dup(p_.get()));
        BN_rshift1(h.get(), h.get());
        return BN_cmp(x.get(), h.get()) > 0;
    }
    Bytes p() const { return out(p_); }
    Bytes p_plus(int64_t k) const {
        Num x(BN_dup(p_.get()));
        if (k >= 0) BN_add_word(x.get(), static_cast<BN_ULONG>(k));
        else BN_sub_word(x.get(), static_cast<BN_ULONG>(-k));
        return out(x);
    }

private:
    Num in(const Bytes& a) const { return Num(BN_lebin2bn(a.data(), 32, nullptr)); }
    static Bytes out(const Num& a) { return out(a.get()); }
    static Bytes out(const BIGNUM* a) {
        Bytes b{};
        BN_bn2lebinpad(a, b.data(), 32);
        return b;
    }
    template <typename Op>
    Bytes binary(const Bytes& a, const Bytes& b, Op op) const {
        Num x = in(a), y = in(b), r(BN_new());
        op(r.get(), x.get(), y.get(), p_.get(), ctx_.get());
        return out(r);
    }

    std::unique_ptr<BN_CTX, Free> ctx_;
    Num p_;
};

// Facts about Curve25519 (v^2 = u^3 + A u^2 + u), computed with the oracle.
class Curve {
public:
    explicit Curve(const ModP& f) : f_(f), a_(f.small(486662)) {}

    Bytes g(const Bytes& u) const {  // u^3 + A u^2 + u
        return f_.mul(u, f_.add(f_.mul(u, f_.add(u, a_)), f_.small(1)));
    }
    bool on_curve(const Bytes& u) const { return f_.legendre(g(u)) >= 0; }
    // w = -A / (1 + 2 r^2), the first candidate of Elligator 2 for r.
    Bytes w_of(const Bytes& r) const {
        Bytes rr = f_.mul(r, r);
        return f_.neg(f_.div(a_, f_.add(f_.add(rr, rr), f_.small(1))));
    }
    // The point at infinity in u-only form: all-0xff bytes, which no reduced field value equals.
    static Bytes infinity() {
        Bytes inf;
        inf.fill(0xff);
        return inf;
    }
    // u-coordinate of [2]P from u(P).
    Bytes dbl(const Bytes& u) const {
        if (u == infinity()) return u;
        Bytes uu = f_.mul(u, u);
        Bytes num = f_.mul(f_.sub(uu, f_.small(1)), f_.sub(uu, f_.small(1)));
        Bytes den = f_.mul(f_.small(4), g(u));
        if (den == f_.small(0)) return infinity();  // P has order 2
        return f_.div(num, den);
    }
    // Montgomery u of an Edwards point given by its encoding: u = (1 + y) / (1 - y); the
    // identity (y = 1) is the point at infinity.
    Bytes u_of_edwards(const Bytes& enc) const {
        Bytes y = f_.reduce(enc, true);
        if (y == f_.small(1)) return infinity();
        return f_.div(f_.add(f_.small(1), y), f_.sub(f_.small(1), y));
    }
    const Bytes& a() const { return a_; }

private:
    const ModP& f_;
    Bytes a_;
};

}  // namespace oracle
