#include "core/caches/block_pool.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "core/sync/mutex.h"

namespace BlockPool {
namespace {

constexpr size_t kClassCount = kMaxPooled / kClassBytes + 1;  // indexed by size / 512, rounded up
constexpr size_t kBatch = kMagazineBlocks / 2;

constexpr size_t ClassOf(size_t bytes) { return (bytes + kClassBytes - 1) / kClassBytes; }
constexpr size_t ClassSize(size_t index) { return index * kClassBytes; }
constexpr bool Pooled(size_t bytes) { return bytes >= kMinPooled && bytes <= kMaxPooled; }

// The blocks of one class that no thread's magazine holds.
struct Depot {
  Mutex::CriticalSectionLock lock;
  std::vector<void*> blocks TK_GUARDED_BY(lock);  // the newest last
  // The fewest blocks held since the last trim: that many sat unused.
  size_t lowWater TK_GUARDED_BY(lock) = 0;
  size_t capacity = 0;
};

std::array<Depot, kClassCount>& Depots() {
  // Never destroyed: threads may still give blocks back while the program
  // exits.
  static std::array<Depot, kClassCount>* const depots = [] {
    auto* made = new std::array<Depot, kClassCount>();
    for (size_t i = 0; i < kClassCount; ++i) {
      Depot& depot = (*made)[i];
      depot.capacity = i == 0 ? 0 : kDepotBytesPerClass / ClassSize(i);
      Mutex::LockGuard hold(depot.lock);
      depot.blocks.reserve(depot.capacity);
    }
    return made;
  }();
  return *depots;
}

// Hands `count` blocks to the depot of a class; what it has no room for
// goes back to the allocator.
void GiveToDepot(size_t index, void* const* blocks, size_t count) {
  Depot& depot = Depots()[index];
  size_t kept = 0;
  {
    Mutex::LockGuard hold(depot.lock);
    while (kept < count && depot.blocks.size() < depot.capacity) {
      depot.blocks.push_back(blocks[kept++]);
    }
  }
  for (size_t i = kept; i < count; ++i) ::operator delete(blocks[i]);
}

// Takes up to `want` blocks of a class from the depot into `out`; the
// number taken.
size_t TakeFromDepot(size_t index, void** out, size_t want) {
  Depot& depot = Depots()[index];
  Mutex::LockGuard hold(depot.lock);
  // The newest blocks, in the depot's order, so the last freed is handed
  // out first.
  const size_t taken = std::min(want, depot.blocks.size());
  std::copy(depot.blocks.end() - static_cast<std::ptrdiff_t>(taken), depot.blocks.end(), out);
  depot.blocks.resize(depot.blocks.size() - taken);
  depot.lowWater = std::min(depot.lowWater, depot.blocks.size());
  return taken;
}

// One thread's blocks of each class.
struct Magazine {
  std::array<std::array<void*, kMagazineBlocks>, kClassCount> blocks{};
  std::array<size_t, kClassCount> count{};
  ~Magazine();
};

thread_local bool t_magazine_gone = false;
thread_local Magazine t_magazine;

Magazine::~Magazine() {
  t_magazine_gone = true;
  for (size_t i = 0; i < kClassCount; ++i) {
    if (count[i] != 0) GiveToDepot(i, blocks[i].data(), count[i]);
    count[i] = 0;
  }
}

}  // namespace

void* Allocate(size_t bytes) {
  if (kPooling && Pooled(bytes)) {
    const size_t index = ClassOf(bytes);
    if (!t_magazine_gone) {
      Magazine& magazine = t_magazine;
      size_t& count = magazine.count[index];
      if (count == 0) count = TakeFromDepot(index, magazine.blocks[index].data(), kBatch);
      if (count != 0) return magazine.blocks[index][--count];
    }
    return ::operator new(ClassSize(index));
  }
  return ::operator new(bytes);
}

void Free(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (kPooling && Pooled(bytes)) {
    const size_t index = ClassOf(bytes);
    if (t_magazine_gone) {
      GiveToDepot(index, &block, 1);
      return;
    }
    Magazine& magazine = t_magazine;
    size_t& count = magazine.count[index];
    if (count == kMagazineBlocks) {
      // Half of a full magazine moves on in one hold of the depot's lock.
      count -= kBatch;
      GiveToDepot(index, magazine.blocks[index].data() + count, kBatch);
    }
    magazine.blocks[index][count++] = block;
    return;
  }
  ::operator delete(block);
}

size_t Trim() {
  size_t released = 0;
  std::vector<void*> cold;
  for (size_t i = 1; i < kClassCount; ++i) {
    Depot& depot = Depots()[i];
    {
      Mutex::LockGuard hold(depot.lock);
      const auto end = depot.blocks.begin() + static_cast<std::ptrdiff_t>(depot.lowWater);
      cold.assign(depot.blocks.begin(), end);
      depot.blocks.erase(depot.blocks.begin(), end);
      depot.lowWater = depot.blocks.size();
    }
    // Outside the lock: the allocator's frees take their own.
    for (void* block : cold) ::operator delete(block);
    released += cold.size() * ClassSize(i);
  }
  return released;
}

size_t DepotBlocksForTesting() {
  size_t total = 0;
  for (Depot& depot : Depots()) {
    Mutex::LockGuard hold(depot.lock);
    total += depot.blocks.size();
  }
  return total;
}

size_t DepotBlocksForTesting(size_t bytes) {
  if (!Pooled(bytes)) return 0;
  Depot& depot = Depots()[ClassOf(bytes)];
  Mutex::LockGuard hold(depot.lock);
  return depot.blocks.size();
}

}  // namespace BlockPool
