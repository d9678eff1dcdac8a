// The value arena's blocks and reference count.
#include "document/internal/value_arena.h"

#include <algorithm>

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

constexpr size_t kSmallestBlock = 1024;
constexpr size_t kLargestBlock = 256 * 1024;

}  // namespace

ValueArena* ValueArena::Create(size_t first_block) {
  ValueArena* arena = new ValueArena();
  arena->values_.next_block = std::clamp(first_block, kSmallestBlock, kLargestBlock);
  // Texts take at most the input's bytes: a quarter of the values' guess.
  arena->texts_.next_block = std::clamp(first_block / 4 + 64, kSmallestBlock, kLargestBlock);
  return arena;
}

ValueArena::~ValueArena() {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    ::operator delete(static_cast<void*>(blocks_));
    blocks_ = next;
  }
}

void ValueArena::NewBlock(Region& region, size_t need) {
  // Room for the block header, the request and its alignment.
  const size_t size = std::max(region.next_block, need + sizeof(Block) + 8);
  char* bytes = static_cast<char*>(::operator new(size));
  Block* block = reinterpret_cast<Block*>(bytes);
  block->next = blocks_;
  blocks_ = block;
  region.cursor = bytes + sizeof(Block);
  region.limit = bytes + size;
  region.next_block = std::min(2 * region.next_block, kLargestBlock);
}

void ValueArena::Close() {
  // The creator's share is traded for one reference per value made.
  const int64_t change = allocations_ - kCreatorShare;
  if (references_.fetch_add(change, std::memory_order_acq_rel) + change == 0) delete this;
}

void ValueArena::Release(void* at, size_t size) noexcept {
#if defined(TK_ARENA_ASAN)
  ASAN_POISON_MEMORY_REGION(at, size);
#else
  (void)at;
  (void)size;
#endif
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace Quorvel::internal
