// ValueArena: the block allocator behind the values a document reader
// creates. A document of thousands of values would otherwise cost thousands
// of heap allocations and as many frees; the reader instead carves its
// values (and their shared-pointer control blocks, through ArenaAllocator
// and std::allocate_shared) and the bytes of their texts out of a few large
// blocks. A String value made from the arena may refer to text in the same
// arena through a slice without owner: the arena outlives the value. Each value still lives
// and dies by its own reference count, exactly like one made by
// std::make_shared; the arena only gives its memory back when the last of
// its values is gone. So a single value kept after its document is released
// keeps the arena's blocks (as a text slice keeps the reader's input copy).
//
// Thread-safety: Allocate and Close belong to the creating thread (the
// reader); Release may be called from any thread, as values may be
// released anywhere. Under AddressSanitizer each released value's memory is
// poisoned, so a use after release is still caught.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace Quorvel::internal {

class ValueArena {
 public:
  // A new arena whose first block holds about first_block bytes. The
  // creator holds it until Close.
  static ValueArena* Create(size_t first_block);

  // size bytes aligned for any value (8 bytes), for one value (counted: the
  // arena lives until it is given back). Creator's thread only.
  void* Allocate(size_t size) {
    char* at = Take(values_, (size + 7) & ~static_cast<size_t>(7), 8);
    ++allocations_;
    return at;
  }
  // size bytes for the text of a value made from this arena (not counted:
  // the text lives as long as the arena, which outlives its values). Texts
  // have blocks of their own, so that the values stay close together.
  // Creator's thread only.
  char* AllocateText(size_t size) { return Take(texts_, size, 1); }
  // Gives back the last count bytes of the last AllocateText.
  void ShrinkText(size_t count) { texts_.cursor -= count; }
  // The creator lets go; the arena is freed now when every value made from
  // it is already gone, else with the last of them.
  void Close();
  // One value's memory (size bytes at at) given back.
  void Release(void* at, size_t size) noexcept;

 private:
  struct Block {
    Block* next;
  };
  // The creator's share, far above any count of values.
  static constexpr int64_t kCreatorShare = int64_t{1} << 62;

  // A run of blocks that one kind of allocation takes from.
  struct Region {
    char* cursor = nullptr;
    char* limit = nullptr;
    size_t next_block = 0;
  };

  ValueArena() = default;
  ~ValueArena();
  char* Take(Region& region, size_t size, size_t alignment) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(region.cursor);
    const size_t pad = static_cast<size_t>((alignment - at % alignment) % alignment);
    if (region.cursor == nullptr ||
        static_cast<size_t>(region.limit - region.cursor) < size + pad) {
      NewBlock(region, size);
      return Take(region, size, alignment);
    }
    char* result = region.cursor + pad;
    region.cursor = result + size;
    return result;
  }
  void NewBlock(Region& region, size_t need);

  std::atomic<int64_t> references_{kCreatorShare};
  int64_t allocations_ = 0;
  Block* blocks_ = nullptr;
  Region values_;
  Region texts_;
};

// The allocator that std::allocate_shared uses to place a value and its
// control block in an arena.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;

  explicit ArenaAllocator(ValueArena* arena) : arena_(arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena_(other.arena()) {}

  T* allocate(size_t count) { return static_cast<T*>(arena_->Allocate(count * sizeof(T))); }
  void deallocate(T* at, size_t count) noexcept { arena_->Release(at, count * sizeof(T)); }

  ValueArena* arena() const { return arena_; }
  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena_ == other.arena();
  }

 private:
  ValueArena* arena_;
};

}  // namespace Quorvel::internal
