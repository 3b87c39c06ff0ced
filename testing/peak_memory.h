// The test process's own peak resident memory, for tests that bound what a
// hostile peer can make the process hold.
#pragma once

#include <cstddef>

namespace testing_support {

// Under AddressSanitizer or ThreadSanitizer freed memory stays resident in
// quarantine and shadow memory comes on top, so the resident size says
// nothing about what the code under test holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsMeaningful = false;
#else
inline constexpr bool kResidentSizeIsMeaningful = true;
#endif

// Starts a new peak at the present resident size (Linux: /proc/self/clear_refs).
// False when the kernel does not allow it.
bool ResetPeakResident();

// The peak resident size in bytes since the process began or the last
// reset (VmHWM), or 0 when unknown.
std::size_t PeakResidentBytes();

}  // namespace testing_support
