// Counts the heap allocations of a benchmark program: this header replaces
// the program's global operator new and delete, so that a benchmark can
// report the allocations of the code it measures (AllocationCount before and
// after). Include it from exactly one file of a program (each *_bench.cc is
// a program of its own). Thread-safety: the counter is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// gcc cannot tell that the replaced operator delete frees with the allocator
// the replaced operator new took from.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tkbench {
inline std::atomic<uint64_t> g_allocations{0};
inline uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace tkbench

void* operator new(std::size_t size) {
  tkbench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  tkbench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
