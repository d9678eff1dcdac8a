// Fixed-size lookaside lists: every block of one list has the list's size
// and pool tag, so exhaustion and tag accounting work as for any pool
// block (`FailNextPoolAllocations` makes the next allocations of the tag
// fail). Thread-safe: the pool itself is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kernel/KernelEmu/kernel_services.h"

namespace kernelemu {

class LookasideList {
 public:
  void Initialize(size_t size, uint32_t tag) {
    size_ = size;
    tag_ = tag;
    ready_ = true;
  }
  void Delete() { ready_ = false; }
  bool ready() const { return ready_; }
  size_t size() const { return size_; }
  // A zeroed block, or null when the list is deleted or the pool is empty.
  void* Allocate() const { return ready_ ? ExAllocatePoolZero(size_, tag_) : nullptr; }
  void Free(void* block) const {
    if (block != nullptr) ExFreePoolWithTag(block, tag_);
  }

 private:
  size_t size_ = 0;
  uint32_t tag_ = 0;
  bool ready_ = false;
};

}  // namespace kernelemu
