// A bridge certificate string from the command line. What decodes must
// encode to the canonical 70 characters and decode to the same halves.
#include <string_view>

#include "bridge/dialer.h"
#include "drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto got = bridge::unpackCert(text);
    if (!got.ok()) {
        FUZZ_CHECK(!got.error().text().empty());
        return 0;
    }
    auto packed = bridge::packCert(got->nodeID, got->publicKey);
    FUZZ_CHECK(packed.size() == 70);
    auto again = bridge::unpackCert(packed);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->nodeID == got->nodeID && again->publicKey == got->publicKey);
    // The dialer is made from the same decoding.
    auto dialer = bridge::NewDialerFromCert(text);
    FUZZ_CHECK(dialer.ok());
    FUZZ_CHECK(dialer.value()->NodeID == got->nodeID && dialer.value()->PublicKey == got->publicKey);
    return 0;
}
