// The allocation points: the global operator new in every form, libcurl's
// and OpenSSL's allocators, and the JSON parser's stack. The executable is
// linked with --wrap=malloc,--wrap=realloc, which sends the direct malloc and
// realloc calls of its own objects (the parser's stack is the only one) to
// __wrap_malloc and __wrap_realloc below; code here reaches libc's through
// __real_malloc and __real_realloc.
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "testing/faults/fault_points.h"

extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __real_realloc(void* ptr, std::size_t size);

using fault_points::ShouldFail;
using fault_points::Site;

// The number is taken in ShouldFail whether or not the call then fails, and a chosen call returns
// null without reaching libc.
extern "C" void* __wrap_malloc(std::size_t size) {
  return ShouldFail(Site::kJson) ? nullptr : __real_malloc(size);
}
// A call chosen to fail leaves `ptr` untouched, so the old block stays valid and still belongs to
// the caller, as after a genuine realloc failure.
extern "C" void* __wrap_realloc(void* ptr, std::size_t size) {
  return ShouldFail(Site::kJson) ? nullptr : __real_realloc(ptr, size);
}

namespace {

// Goes to __real_malloc because a plain malloc here would be wrapped and count a second point,
// under kJson. A size of 0 becomes 1, since malloc(0) may return null and that would pass for a
// failure.
void* NewOrNull(std::size_t size) {
  if (ShouldFail(Site::kNew)) return nullptr;
  return __real_malloc(size == 0 ? 1 : size);
}
void* AlignedNewOrNull(std::size_t size, std::align_val_t align) {
  if (ShouldFail(Site::kNew)) return nullptr;
  void* p = nullptr;
  // posix_memalign refuses alignments below the size of a pointer: with 8-byte pointers, a request
  // for 4 is raised to 8. Its blocks can be released with free, which the aligned operator delete
  // forms rely on.
  const std::size_t alignment = std::max(static_cast<std::size_t>(align), sizeof(void*));
  return posix_memalign(&p, alignment, size == 0 ? 1 : size) == 0 ? p : nullptr;
}
// An injected failure and real exhaustion both arrive as null and leave as std::bad_alloc, so the
// caller sees no difference.
void* NewOrThrow(std::size_t size) {
  if (void* p = NewOrNull(size)) return p;
  throw std::bad_alloc();
}
void* AlignedNewOrThrow(std::size_t size, std::align_val_t align) {
  if (void* p = AlignedNewOrNull(size, align)) return p;
  throw std::bad_alloc();
}

void* CurlMalloc(std::size_t size) {
  return ShouldFail(Site::kCurl) ? nullptr : __real_malloc(size);
}
void* CurlRealloc(void* ptr, std::size_t size) {
  return ShouldFail(Site::kCurl) ? nullptr : __real_realloc(ptr, size);
}
char* CurlStrdup(const char* text) {
  if (ShouldFail(Site::kCurl)) return nullptr;
  // The terminator is copied too: "abc" takes 4 bytes.
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(__real_malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}
// Only malloc and realloc are wrapped at link time, so calling std::calloc directly counts no
// second point.
void* CurlCalloc(std::size_t n, std::size_t size) {
  return ShouldFail(Site::kCurl) ? nullptr : std::calloc(n, size);
}
void CurlFree(void* ptr) { std::free(ptr); }

void* SslMalloc(std::size_t size, const char*, int) {
  return ShouldFail(Site::kSsl) ? nullptr : __real_malloc(size == 0 ? 1 : size);
}
void* SslRealloc(void* ptr, std::size_t size, const char*, int) {
  // A size of 0 means free, and null is then the normal result. It is handled before ShouldFail so
  // that it takes no number and cannot be made to fail.
  if (size == 0) {
    std::free(ptr);
    return nullptr;
  }
  return ShouldFail(Site::kSsl) ? nullptr : __real_realloc(ptr, size);
}
void SslFree(void* ptr, const char*, int) { std::free(ptr); }

// OpenSSL takes its allocator only before its first allocation, and libcurl
// only in its first global initialisation (the service's own
// curl_global_init then finds it done): both before main.
struct LibraryAllocators {
  LibraryAllocators() {
    // OpenSSL comes first: CURL_GLOBAL_DEFAULT includes TLS setup, which may make OpenSSL
    // allocate, and from then on it would refuse the functions.
    if (CRYPTO_set_mem_functions(SslMalloc, SslRealloc, SslFree) == 0) {
      fault_points::Report("pelorin-faults: OpenSSL allocated before its allocator was set\n");
    }
    if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, CurlMalloc, CurlFree, CurlRealloc, CurlStrdup,
                             CurlCalloc) != CURLE_OK) {
      fault_points::Report("pelorin-faults: curl_global_init_mem failed\n");
    }
  }
};
// Priority 102 runs after the 101 of the object in fault_points.cc that reads PELORIN_FAULT, so
// allocations made during this setup can already be chosen to fail.
LibraryAllocators library_allocators [[gnu::init_priority(102)]];

}  // namespace

void* operator new(std::size_t size) { return NewOrThrow(size); }
void* operator new[](std::size_t size) { return NewOrThrow(size); }
// The nothrow forms hand the null back, as a noexcept function that threw would end the process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return AlignedNewOrThrow(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AlignedNewOrThrow(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AlignedNewOrNull(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AlignedNewOrNull(size, align);
}

// Every form of new above gets its block from malloc or posix_memalign, so free fits all the
// deletes and the size and alignment arguments can be ignored.
void operator delete(void* ptr) noexcept { std::free(ptr); }
void operator delete[](void* ptr) noexcept { std::free(ptr); }
void operator delete(void* ptr, std::size_t) noexcept { std::free(ptr); }
void operator delete[](void* ptr, std::size_t) noexcept { std::free(ptr); }
void operator delete(void* ptr, const std::nothrow_t&) noexcept { std::free(ptr); }
void operator delete[](void* ptr, const std::nothrow_t&) noexcept { std::free(ptr); }
void operator delete(void* ptr, std::align_val_t) noexcept { std::free(ptr); }
void operator delete[](void* ptr, std::align_val_t) noexcept { std::free(ptr); }
void operator delete(void* ptr, std::size_t, std::align_val_t) noexcept { std::free(ptr); }
void operator delete[](void* ptr, std::size_t, std::align_val_t) noexcept { std::free(ptr); }
void operator delete(void* ptr, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(ptr);
}
void operator delete[](void* ptr, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(ptr);
}
