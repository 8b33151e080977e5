#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "bridge/dialer.h"

namespace {

// Node id 00..13, public key 14..33: every byte tells where it came from.
const std::string kGood = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMw";

obfs4::NodeId counting_node_id() {
    obfs4::NodeId b;
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i);
    return b;
}
obfs4::Key32 counting_key() {
    obfs4::Key32 b;
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(20 + i);
    return b;
}

TEST(Cert, PackAndUnpackAgree) {
    EXPECT_EQ(bridge::pack_cert(counting_node_id(), counting_key()), kGood);
    auto got = bridge::unpack_cert(kGood);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->node_id, counting_node_id());
    EXPECT_EQ(got->public_key, counting_key());
}

// The texts of the failures are what users see in the log; the base64 offsets
// were checked against Go's base64.RawStdEncoding on the same inputs.
struct BadCert {
    const char* name;
    std::string cert;
    std::string error;
};

class CertRefused : public ::testing::TestWithParam<BadCert> {};

TEST_P(CertRefused, WithItsMessage) {
    const auto& c = GetParam();
    auto got = bridge::unpack_cert(c.cert);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
    // new_dialer_from_cert hands the same error on unchanged.
    auto d = bridge::new_dialer_from_cert(c.cert);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CertRefused,
    ::testing::Values(
        BadCert{"empty", "", "cert length 0 is invalid"},
        BadCert{"one_short", kGood.substr(0, 69), "cert length 51 is invalid"},
        BadCert{"one_long", kGood + "A", "cert length 53 is invalid"},
        BadCert{"padded", kGood + "==", "cert length 54 is invalid"},
        BadCert{"star", kGood.substr(0, 5) + "*" + kGood.substr(6), "illegal base64 data at input byte 5"},
        BadCert{"inner_padding", kGood.substr(0, 30) + "=" + kGood.substr(31), "illegal base64 data at input byte 30"},
        BadCert{"lone_last_char", kGood.substr(0, 69) + "\n", "illegal base64 data at input byte 69"},
        // The newline shifts the lone character; the offset is still the
        // one Go names (end minus characters in the quantum).
        BadCert{"lone_char_after_break", kGood.substr(0, 4) + "\n" + kGood.substr(4, 65),
                "illegal base64 data at input byte 69"},
        BadCert{"key_short", kGood.substr(0, 68) + "\r\n", "ntor: Invalid Curve25519 public key length: 31"},
        BadCert{"node_id_short", kGood.substr(0, 26) + std::string(44, '\n'),
                "cert decodes to 19 bytes, fewer than the 20-byte node id"},
        BadCert{"node_id_empty", std::string(70, '\r'), "cert decodes to 0 bytes, fewer than the 20-byte node id"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Cert, SpareBitsIgnoredAndClearedAgain) {
    // 'w' is 110000: its low four bits are the spare ones; 'x' sets one of them.
    std::string dirty = kGood.substr(0, 69) + "x";
    auto d = bridge::new_dialer_from_cert(dirty);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d.value()->public_key, counting_key());
    EXPECT_EQ(d.value()->pt_args().at("cert"), std::vector<std::string>{kGood});
}

// A dialer fresh from a certificate shows what it took from it in its
// arguments (and dials plain TCP: Dial.DefaultConnectFailures).
TEST(Dialer, ArgsMadeOnceWithOneValuePerKey) {
    auto d = bridge::new_dialer_from_cert(kGood).value();
    const auto& first = d->pt_args();
    d->iat_mode = obfs4::IatMode::kParanoid;  // too late: the map is made already
    const auto& second = d->pt_args();
    EXPECT_EQ(&first, &second);
    obfs4::PtArgs want = {
        {"node-id", {"000102030405060708090a0b0c0d0e0f10111213"}},
        {"public-key", {"1415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233"}},
        {"iat-mode", {"0"}},
        {"cert", {kGood}},
    };
    EXPECT_EQ(second, want);
}

// A bridge line's arguments: the certificate as -c takes it, the IAT mode
// as the transport takes it; the first value of a repeated key counts.
TEST(Dialer, FromBridgeArguments) {
    struct Row {
        const char* what;
        obfs4::PtArgs args;
        obfs4::IatMode mode;  // when error is empty
        std::string error;
    } rows[] = {
        {"mode 0", {{"cert", {kGood}}, {"iat-mode", {"0"}}}, obfs4::IatMode::kNone, ""},
        {"mode 1, other keys left alone",
         {{"cert", {kGood}}, {"iat-mode", {"1"}}, {"fingerprint", {"x"}}},
         obfs4::IatMode::kEnabled,
         ""},
        {"mode 2 written with a sign, then a second value",
         {{"cert", {kGood}}, {"iat-mode", {"+2", "0"}}},
         obfs4::IatMode::kParanoid,
         ""},
        {"no certificate", {{"iat-mode", {"0"}}}, {}, "missing argument 'cert'"},
        {"no IAT mode", {{"cert", {kGood}}}, {}, "missing argument 'iat-mode'"},
        {"a key without values", {{"cert", {kGood}}, {"iat-mode", {}}}, {}, "missing argument 'iat-mode'"},
        {"mode 3", {{"cert", {kGood}}, {"iat-mode", {"3"}}}, {}, "invalid iat-mode '3'"},
        {"mode not a number", {{"cert", {kGood}}, {"iat-mode", {"1x"}}}, {}, "invalid iat-mode '1x'"},
        {"a certificate cut short",
         {{"cert", {kGood.substr(0, 69)}}, {"iat-mode", {"0"}}},
         {},
         "cert length 51 is invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto d = bridge::new_dialer_from_args(row.args);
        if (!row.error.empty()) {
            ASSERT_FALSE(d.ok());
            EXPECT_EQ(d.error().text(), row.error);
            continue;
        }
        ASSERT_TRUE(d.ok()) << d.error().text();
        EXPECT_EQ(d.value()->iat_mode, row.mode);
        EXPECT_EQ(d.value()->node_id, counting_node_id());
        EXPECT_EQ(d.value()->public_key, counting_key());
    }
}

TEST(Dialer, ArgsFollowIATModeSetBeforeFirstCall) {
    auto d = bridge::new_dialer_from_cert(kGood).value();
    d->iat_mode = static_cast<obfs4::IatMode>(3);
    EXPECT_EQ(d->pt_args().at("iat-mode"), std::vector<std::string>{"3"});
}

}  // namespace
