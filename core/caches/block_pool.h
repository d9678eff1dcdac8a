// BlockPool: recycled blocks of the large sizes that one thread allocates and
// another frees on the event road (event records, process-cache entries,
// kernel-message payloads).
//
// The C library serves a block above its small per-thread cache from the
// allocating thread's arena, and a free from another thread takes that
// arena's lock, so producers and consumers on different CPUs wait on each
// other's arena for every record. The pool keeps freed blocks of each size
// class in a small per-thread magazine and moves them between threads in
// batches through a shared depot, so a block usually changes hands without
// a lock and the allocator is reached only while the pool fills.
//
// Sizes from kMinPooled to kMaxPooled bytes (rounded up to kClassBytes) are
// pooled; other sizes go to operator new and delete unchanged. Each class
// keeps at most kDepotBytesPerClass bytes in its depot and kMagazineBlocks
// blocks per thread; a block beyond that goes back to the allocator, so what
// the pool holds is bounded by those figures. Under AddressSanitizer every
// size goes to the allocator, so the sanitizer keeps seeing every block.
//
// Thread-safe: any thread may allocate, and free what any thread allocated.
// A thread's magazine returns to the depot when the thread ends.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TK_BLOCK_POOL_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TK_BLOCK_POOL_OFF 1
#endif

namespace BlockPool {

#ifdef TK_BLOCK_POOL_OFF
inline constexpr bool kPooling = false;
#else
inline constexpr bool kPooling = true;
#endif

inline constexpr size_t kMinPooled = 1025;  // smaller blocks stay in the allocator's own cache
inline constexpr size_t kMaxPooled = 8192;
inline constexpr size_t kClassBytes = 512;
inline constexpr size_t kMagazineBlocks = 32;
inline constexpr size_t kDepotBytesPerClass = size_t{4} << 20;

// A block of at least `bytes` bytes, aligned as operator new aligns.
// Throws std::bad_alloc as operator new does.
void* Allocate(size_t bytes);

// Gives back a block that Allocate returned for the same `bytes`.
void Free(void* block, size_t bytes) noexcept;

// Gives the allocator back the depot blocks that no thread took over the
// whole time since the previous trim (each depot's low-water mark), the
// coldest first; blocks the road used in that time stay. Called
// periodically (the service's heap job, once a minute), it returns what a
// burst left behind within two periods. The bytes given back.
size_t Trim();

// Blocks the depots hold now, over all classes, and in the class of blocks
// of `bytes` bytes (0 for a size that is not pooled).
size_t DepotBlocksForTesting();
size_t DepotBlocksForTesting(size_t bytes);

// An allocator over the pool, for containers and std::allocate_shared.
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: converting, as allocators are
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "over-aligned types are not pooled");
    return static_cast<T*>(Allocate(n * sizeof(T)));
  }
  void deallocate(T* block, size_t n) noexcept { Free(block, n * sizeof(T)); }
  template <typename U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

// std::make_shared with the object and its count in one pooled block.
template <typename T, typename... Args>
std::shared_ptr<T> MakeShared(Args&&... args) {
  return std::allocate_shared<T>(Allocator<T>(), std::forward<Args>(args)...);
}

}  // namespace BlockPool
