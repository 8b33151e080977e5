// A count of every heap allocation the test binary makes, so that a test can
// show a path that allocates nothing. Linking corvane_allocation_count
// replaces the global operator new; the ThreadSanitizer runtime owns that
// operator, so in that build the library does not exist and a test that needs
// the count says so with counts_allocations().
#pragma once

#include <cstdint>

namespace testsupport {

#ifdef CORVANE_COUNTS_ALLOCATIONS
inline constexpr bool counts_allocations() { return true; }
uint64_t allocations();
#else
inline constexpr bool counts_allocations() { return false; }
inline uint64_t allocations() { return 0; }
#endif

}  // namespace testsupport
