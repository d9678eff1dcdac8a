// The value arena's blocks and reference count.
#include "document/internal/value_arena.h"

#include <algorithm>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TK_ARENA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TK_ARENA_ASAN 1
#endif
#if defined(TK_ARENA_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace Quorvel::internal {
namespace {

constexpr size_t kLargestBlock = 1024 * 1024;

size_t RoundUp(size_t size, size_t unit) { return (size + unit - 1) / unit * unit; }

}  // namespace

constinit thread_local ValueArena* ValueArena::current_ = nullptr;
constinit thread_local ValueArena* ValueArena::building_ = nullptr;
constinit thread_local uint32_t ValueArena::batch_depth_ = 0;
constinit thread_local ValueArena* ValueArena::held_arena_ = nullptr;
constinit thread_local int64_t ValueArena::held_count_ = 0;

ValueArena* ValueArena::Create(size_t input_bytes) {
  ValueArena* arena = new ValueArena();
  // A parsed document holds about 3.3 bytes of values and 2.4 bytes of
  // texts and entry arrays per byte of JSON text; the first blocks are
  // sized for that, the later ones double.
  const size_t values = input_bytes / 10 * 33 + input_bytes % 10 * 4;
  const size_t plain = input_bytes / 10 * 24 + input_bytes % 10 * 3 + 256;
  arena->values_.next_block = std::clamp(RoundUp(values, kPage), kPage, kLargestBlock);
  arena->plain_.next_block = std::clamp(plain, size_t{1024}, kLargestBlock);
  return arena;
}

ValueArena::~ValueArena() {
  while (value_blocks_ != nullptr) {
    char* next = *reinterpret_cast<char**>(value_blocks_ + sizeof(ValueArena*));
    ::operator delete (static_cast<void*>(value_blocks_), std::align_val_t{kPage});
    value_blocks_ = next;
  }
  while (plain_blocks_ != nullptr) {
    Block* next = plain_blocks_->next;
    ::operator delete(static_cast<void*>(plain_blocks_));
    plain_blocks_ = next;
  }
}

char* ValueArena::NextValueRoom(size_t size) {
  if (size > kPage - sizeof(ValueArena*)) throw std::bad_alloc();
  if (values_.cursor != nullptr) {
    char* next = PageOf(values_.cursor - 1) + kPage + sizeof(ValueArena*);
    if (next + size <= values_.limit) return next;
  }
  const size_t block_size = values_.next_block;
  char* block = static_cast<char*>(::operator new (block_size, std::align_val_t{kPage}));
  for (size_t page = 0; page < block_size; page += kPage) {
    *reinterpret_cast<ValueArena**>(block + page) = this;
  }
  *reinterpret_cast<char**>(block + sizeof(ValueArena*)) = value_blocks_;
  value_blocks_ = block;
  values_.limit = block + block_size;
  values_.next_block = std::min(2 * values_.next_block, kLargestBlock);
  values_.cursor = block + sizeof(ValueArena*) + sizeof(char*);
  return values_.cursor;
}

void ValueArena::NewPlainBlock(size_t need) {
  const size_t size = std::max(plain_.next_block, need + sizeof(Block));
  char* bytes = static_cast<char*>(::operator new(size));
  Block* block = reinterpret_cast<Block*>(bytes);
  block->next = plain_blocks_;
  plain_blocks_ = block;
  plain_.cursor = bytes + sizeof(Block);
  plain_.limit = bytes + size;
  plain_.next_block = std::min(2 * plain_.next_block, kLargestBlock);
}

void ValueArena::Close() {
  if (current_ == this) current_ = nullptr;
  // The creator's share is traded for one reference per value made.
  Drop(this, kCreatorShare - allocations_);
}

void ValueArena::Release(void* at, size_t size) noexcept {
  ValueArena* arena = *reinterpret_cast<ValueArena**>(PageOf(static_cast<char*>(at)));
#if defined(TK_ARENA_ASAN)
  ASAN_POISON_MEMORY_REGION(at, size);
#else
  (void)size;
#endif
  if (batch_depth_ == 0) {
    Drop(arena, 1);
    return;
  }
  if (held_arena_ != arena) {
    FlushHeldReleases();
    held_arena_ = arena;
  }
  ++held_count_;
}

void ValueArena::FlushHeldReleases() noexcept {
  if (held_arena_ == nullptr) return;
  ValueArena* arena = held_arena_;
  const int64_t count = held_count_;
  held_arena_ = nullptr;
  held_count_ = 0;
  Drop(arena, count);
}

void ValueArena::Drop(ValueArena* arena, int64_t count) noexcept {
  if (arena->references_.fetch_sub(count, std::memory_order_acq_rel) == count) delete arena;
}

}  // namespace Quorvel::internal
