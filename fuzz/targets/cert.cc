// A bridge certificate string from the command line. What decodes must
// encode to the canonical 70 characters and decode to the same halves.
#include <string_view>

#include "bridge/dialer.h"
#include "drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto got = bridge::unpack_cert(text);
    if (!got.ok()) {
        FUZZ_CHECK(!got.error().text().empty());
        return 0;
    }
    auto packed = bridge::pack_cert(got->node_id, got->public_key);
    FUZZ_CHECK(packed.size() == 70);
    auto again = bridge::unpack_cert(packed);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->node_id == got->node_id && again->public_key == got->public_key);
    // The dialer is made from the same decoding.
    auto dialer = bridge::new_dialer_from_cert(text);
    FUZZ_CHECK(dialer.ok());
    FUZZ_CHECK(dialer.value()->node_id == got->node_id && dialer.value()->public_key == got->public_key);
    return 0;
}
