// Whether this build runs under a sanitizer runtime. The runtimes need a few
// things that a confined process otherwise never does (see confinement.h).
#pragma once

namespace sidecar {

#if defined(__SANITIZE_ADDRESS__)
#define SIDECAR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIDECAR_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define SIDECAR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIDECAR_THREAD_SANITIZER 1
#endif
#endif

#ifdef SIDECAR_ADDRESS_SANITIZER
// AddressSanitizer brings LeakSanitizer, whose check at exit stops the
// process's threads by tracing them (ptrace) from a helper it clones.
inline constexpr bool kLeakSanitizer = true;
#else
inline constexpr bool kLeakSanitizer = false;
#endif

#ifdef SIDECAR_THREAD_SANITIZER
// ThreadSanitizer starts a thread of its own before main, which blocks
// every signal.
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#undef SIDECAR_ADDRESS_SANITIZER
#undef SIDECAR_THREAD_SANITIZER

}  // namespace sidecar
