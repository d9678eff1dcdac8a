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
// released anywhere. The reference count is the one shared word. Under AddressSanitizer each
// released value's memory is poisoned, so a use after release is still caught.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace Quorvel::internal {

class ValueArena {
 public:
  // A new arena sized for a document read from about input_bytes of JSON
  // text (MessagePack callers pass 1.2 times their byte count: it packs the
  // same values tighter). The creator holds it until Close.
  static ValueArena* Create(size_t input_bytes);

  // size bytes aligned for any value (8 bytes), for one value (counted: the
  // arena lives until it is given back). Creator's thread only.
  void* Allocate(size_t size) {
    size = (size + 7) & ~static_cast<size_t>(7);
    char* at = values_.cursor;
    // A value never covers the arena pointer at the start of a page.
    const size_t offset = reinterpret_cast<uintptr_t>(at) & (kPage - 1);
    if (at == nullptr || offset < sizeof(ValueArena*) || offset + size > kPage ||
        static_cast<size_t>(values_.limit - at) < size) {
      at = NextValueRoom(size);
    }
    values_.cursor = at + size;
    ++allocations_;
    return at;
  }
  // size bytes for the text of a value made from this arena (not counted:
  // the text lives as long as the arena, which outlives its values). Texts
  // and rooms have blocks of their own, so that the values stay close
  // together. Creator's thread only.
  char* AllocateText(size_t size) { return TakePlain(size, 1); }
  // Room for count objects of type T (not counted): the element arrays of
  // the containers made from this arena, which are values of the arena
  // themselves and so outlive nothing it holds. Creator's thread only.
  template <typename T>
  T* AllocateRoom(size_t count) {
    return reinterpret_cast<T*>(TakePlain(count * sizeof(T), alignof(T)));
  }
  // Gives back the last count bytes of the last AllocateText.
  void ShrinkText(size_t count) { plain_.cursor -= count; }
  // The creator lets go; the arena is freed now when every value made from
  // it is already gone, else with the last of them.
  void Close();
  // One value's memory (size bytes at at, made by Allocate of any arena)
  // given back to its arena; any thread.
  static void Release(void* at, size_t size) noexcept;

  // Open while a container is destroyed (or emptied) on this thread: the
  // releases made meanwhile are counted per thread and handed to their
  // arena in one step, when the arena changes or the outermost batch ends.
  // A document's values go in a burst on one thread, so the shared count
  // is touched once per run of values of one arena instead of once per
  // value. Holding releases back only delays an arena's end (whatever
  // runs inside a batch still holds a value of its arena), never hastens it.
  class ReleaseBatch {
   public:
    ReleaseBatch() noexcept { ++batch_depth_; }
    ~ReleaseBatch() {
      if (--batch_depth_ == 0) FlushHeldReleases();
    }
    ReleaseBatch(const ReleaseBatch&) = delete;
    ReleaseBatch& operator=(const ReleaseBatch&) = delete;
  };

  // The arena the next ArenaAllocator allocation on this thread comes from.
  static ValueArena*& Current() { return current_; }

  // The arena of the document being built on this thread (see
  // Quorvel::BuildScope), or null: values are then made on the heap.
  static ValueArena*& Building() { return building_; }

 private:
  // Value blocks are whole pages, each page starting with the arena's
  // address, so that a value's arena is found from the value's own address
  // (and the allocator, which the shared pointer keeps beside every value,
  // needs no state).
  static constexpr size_t kPage = 4096;
  // The creator's share, far above any count of values.
  static constexpr int64_t kCreatorShare = int64_t{1} << 62;

  struct Block {
    Block* next;
  };
  // A run of blocks that one kind of allocation takes from.
  struct Region {
    char* cursor = nullptr;
    char* limit = nullptr;
    size_t next_block = 0;
  };

  static char* PageOf(char* at) {
    return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(at) & ~(kPage - 1));
  }

  ValueArena() = default;
  ~ValueArena();
  char* NextValueRoom(size_t size);
  char* TakePlain(size_t size, size_t alignment) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(plain_.cursor);
    const size_t pad = static_cast<size_t>((alignment - at % alignment) % alignment);
    if (plain_.cursor == nullptr ||
        static_cast<size_t>(plain_.limit - plain_.cursor) < size + pad) {
      NewPlainBlock(size + alignment);
      return TakePlain(size, alignment);
    }
    char* result = plain_.cursor + pad;
    plain_.cursor = result + size;
    return result;
  }
  void NewPlainBlock(size_t need);

  static void FlushHeldReleases() noexcept;
  // count references of the arena given up; frees it with the last.
  static void Drop(ValueArena* arena, int64_t count) noexcept;

  static constinit thread_local ValueArena* current_;
  static constinit thread_local ValueArena* building_;
  // The open ReleaseBatch scopes of this thread and the releases they hold.
  static constinit thread_local uint32_t batch_depth_;
  static constinit thread_local ValueArena* held_arena_;
  static constinit thread_local int64_t held_count_;

  std::atomic<int64_t> references_{kCreatorShare};
  int64_t allocations_ = 0;
  // Value blocks (page-aligned; the list link sits after the first page's
  // arena address) and plain blocks.
  char* value_blocks_ = nullptr;
  Block* plain_blocks_ = nullptr;
  Region values_;
  Region plain_;
};

// The allocator that std::allocate_shared uses to place a value and its
// control block in an arena. It keeps no state: constructing it names the
// arena of the allocation that follows at once on this thread, and a
// value's memory goes back to the arena its address belongs to.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;

  explicit ArenaAllocator(ValueArena* arena) { ValueArena::Current() = arena; }
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>&) {}

  T* allocate(size_t count) {
    return static_cast<T*>(ValueArena::Current()->Allocate(count * sizeof(T)));
  }
  void deallocate(T* at, size_t count) noexcept { ValueArena::Release(at, count * sizeof(T)); }

  template <typename U>
  bool operator==(const ArenaAllocator<U>&) const {
    return true;
  }
};

// A new value of type T, made in the arena of the document being built on
// this thread (Quorvel::BuildScope) or, outside a build, on the heap. Every
// value the document library makes for a document comes from here.
template <typename T, typename... Args>
std::shared_ptr<T> NewValue(Args&&... args) {
  ValueArena* const arena = ValueArena::Building();
  if (arena == nullptr) return std::make_shared<T>(std::forward<Args>(args)...);
  return std::allocate_shared<T>(ArenaAllocator<T>(arena), std::forward<Args>(args)...);
}

}  // namespace Quorvel::internal
