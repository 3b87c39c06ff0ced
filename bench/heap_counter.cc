/*
 * Replaces global operator new and delete so that, between Begin and End, an allocation adds its
 * block size to a process-wide total and a release takes it off. The highest total is kept beside
 * it. The state is atomic, because threads may allocate at the same time.
 */
#include "bench/heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench::heap {
namespace {

std::atomic<bool> counting{false};
std::atomic<long long> held{0};
std::atomic<long long> peak{0};

void Note(void* p) {
  if (!counting.load(std::memory_order_relaxed)) return;
  // The usable size is taken here and in Forget, as a plain delete does not say how much was asked
  // for.
  const long long now = held.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long seen = peak.load();
  // A failed exchange reloads seen, so the loop ends once this peak is stored or another thread's
  // is at least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void Forget(void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
  held.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

void* Allocate(std::size_t n) {
  // malloc(0) may return null, but operator new must return a pointer.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Note(p);
  return p;
}

void* AllocateNoThrow(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) Note(p);
  return p;
}

void Release(void* p) noexcept {
  // Must come before free: the block's size cannot be read afterwards.
  Forget(p);
  std::free(p);
}

}  // namespace

void Begin() {
  held = 0;
  peak = 0;
  counting = true;
}

std::size_t End() {
  counting = false;
  return static_cast<std::size_t>(peak.load());
}

}  // namespace bench::heap

void* operator new(std::size_t n) { return bench::heap::Allocate(n); }
void* operator new[](std::size_t n) { return bench::heap::Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return bench::heap::AllocateNoThrow(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return bench::heap::AllocateNoThrow(n);
}
void operator delete(void* p) noexcept { bench::heap::Release(p); }
void operator delete[](void* p) noexcept { bench::heap::Release(p); }
void operator delete(void* p, std::size_t) noexcept { bench::heap::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { bench::heap::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { bench::heap::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { bench::heap::Release(p); }
