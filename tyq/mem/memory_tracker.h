// The memory accounting of compiled queries: MemoryTracker counts the bytes
// and blocks of everything charged to it and to the trackers below it, and
// keeps a table of the retained events charged to it so that each distinct
// event is counted once per tracker. TrackedAllocator is the allocator of
// every container a compiled query owns; it reports each block to its
// tracker. SizeCounter tallies the heap footprint of document values.
// Thread-safety: none. All work on one tree of trackers is serialised by
// the tree's owner (the rule environment, or the thread compiling a list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace TyqLib {

struct RuleEvent;

namespace Mem {

// A tally of memory footprint: bytes shared with owners outside the
// measured object and bytes owned by it alone.
struct SizeCounter {
  struct SharedEntry {
    uint64_t references = 0;
    uint64_t size = 0;
  };
  uint64_t sharedBytes = 0;
  uint64_t ownedBytes = 0;
  std::unordered_map<const RuleEvent*, SharedEntry> sharedDocuments;
  std::unordered_map<const RuleEvent*, uint64_t> expectedReferences;
};

class MemoryTracker {
 public:
  struct DocumentCharge {
    uint64_t references = 0;
    uint64_t size = 0;
  };

  MemoryTracker() = default;
  explicit MemoryTracker(MemoryTracker* parent) : parent(parent) {}
  MemoryTracker(const MemoryTracker&) = delete;
  MemoryTracker& operator=(const MemoryTracker&) = delete;

  // Adds `count` bytes and one block here and, with `propagate`, at every
  // ancestor.
  void Add(uint64_t count, bool propagate);
  // Removes `count` bytes and one block the same way.
  void Subtract(uint64_t count, bool propagate);

  // Charges a retained event here and at every ancestor (from the root
  // down); an event already charged at a tracker only gains a reference
  // there. The root measures the event once (caching the size in the event)
  // and every level is charged that size. Returns the size, 0 for an empty
  // pointer.
  uint64_t ChargeDocument(const std::shared_ptr<RuleEvent>& event);
  // Undoes one charge made through ChargeDocument on this tracker. A
  // tracker that holds no charge of the event is left unchanged, and so are
  // its ancestors: their charges belong to other holders.
  void ReleaseDocument(const std::shared_ptr<RuleEvent>& event);

  uint64_t bytes = 0;
  uint64_t allocations = 0;
  std::unordered_map<const RuleEvent*, DocumentCharge> documents;
  MemoryTracker* parent = nullptr;
};

// A standard allocator whose only state is the tracker it reports to (none:
// no accounting). Containers keep the allocator they were built with.
template <typename T>
class TrackedAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;

  TrackedAllocator() noexcept = default;
  explicit TrackedAllocator(MemoryTracker* tracker) noexcept : tracker_(tracker) {}
  template <typename U>
  TrackedAllocator(const TrackedAllocator<U>& other) noexcept : tracker_(other.tracker()) {}

  T* allocate(size_t n) {
    T* block = std::allocator<T>().allocate(n);
    if (tracker_ != nullptr) tracker_->Add(n * sizeof(T), true);
    return block;
  }
  void deallocate(T* block, size_t n) noexcept {
    std::allocator<T>().deallocate(block, n);
    if (tracker_ != nullptr) tracker_->Subtract(n * sizeof(T), true);
  }
  // A copy-constructed container keeps the source's tracker.
  TrackedAllocator select_on_container_copy_construction() const { return *this; }

  MemoryTracker* tracker() const noexcept { return tracker_; }

  template <typename U>
  bool operator==(const TrackedAllocator<U>& other) const noexcept {
    return tracker_ == other.tracker();
  }

 private:
  MemoryTracker* tracker_ = nullptr;
};

template <typename T>
using TrackedVector = std::vector<T, TrackedAllocator<T>>;
using TrackedString = std::basic_string<char, std::char_traits<char>, TrackedAllocator<char>>;

}  // namespace Mem
}  // namespace TyqLib
