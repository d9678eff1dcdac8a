#include "document/buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "core/logging/unit_trace.h"

namespace {

constexpr char kUnit[] = "Buffer";

// What a buffer without storage reads: empty contents and their 8 zeros.
alignas(8) const uint8_t kNoStorage[Buffer::kTerminatorBytes] = {};

// Overwrites memory with zeros in a way the compiler may not drop as a dead
// store before the block is freed.
void WipeBytes(void* data, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
  // Keeps the stores ordered before whatever follows (the free).
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

std::atomic<Buffer::FreeObserver> free_observer{nullptr};

uint8_t* AllocateBlock(size_t size) { return new (std::nothrow) uint8_t[size]; }

}  // namespace

void Buffer::TEST_SetFreeObserver(FreeObserver observer) {
  free_observer.store(observer, std::memory_order_release);
}

Buffer::Buffer() {
  if (Grow(kTerminatorBytes, kTerminatorBytes)) SetSize(0);
}

// Both allocate the exact block at once (Assign on a buffer without storage).
Buffer::Buffer(std::string_view text) { Assign(text.empty() ? "" : text.data(), text.size()); }

Buffer::Buffer(const Buffer& other) : wipeOnFree(other.wipeOnFree) {
  Assign(other.Data(), other.Size());
}

Buffer::Buffer(Buffer&& other) noexcept
    : wipeOnFree(other.wipeOnFree),
      begin_(other.begin_),
      used_(other.used_),
      capacity_(other.capacity_) {
  other.begin_ = nullptr;
  other.used_ = 0;
  other.capacity_ = 0;
}

Buffer& Buffer::operator=(const Buffer& other) {
  CopyAssign(other);
  return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  MoveAssign(other);
  return *this;
}

Buffer::~Buffer() { Release(); }

uint8_t* Buffer::Data() { return begin_ != nullptr ? begin_ : const_cast<uint8_t*>(kNoStorage); }

const uint8_t* Buffer::Data() const { return begin_ != nullptr ? begin_ : kNoStorage; }

void Buffer::FreeStorage() {
  if (begin_ == nullptr) return;
  if (wipeOnFree) WipeBytes(begin_, capacity_);
  if (FreeObserver observer = free_observer.load(std::memory_order_acquire)) {
    observer(begin_, capacity_);
  }
  delete[] begin_;
  begin_ = nullptr;
  used_ = 0;
  capacity_ = 0;
}

bool Buffer::Grow(size_t used, size_t new_capacity) {
  if (begin_ != nullptr && used <= capacity_) return true;
  new_capacity = std::max(new_capacity, used);
  uint8_t* block = AllocateBlock(new_capacity);
  if (block == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    return false;
  }
  if (begin_ != nullptr) {
    std::memcpy(block, begin_, used_);
  }
  // The old block is given up: FreeStorage wipes it when asked to.
  FreeStorage();
  begin_ = block;
  capacity_ = new_capacity;
  used_ = 0;
  return true;
}

void Buffer::SetSize(size_t size) {
  used_ = size + kTerminatorBytes;
  std::memset(begin_ + size, 0, kTerminatorBytes);
}

void Buffer::Assign(const void* data, size_t length) {
  if (length > SIZE_MAX - kTerminatorBytes) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    return;
  }
  if (data == nullptr) TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  const size_t needed = length + kTerminatorBytes;
  if (begin_ != nullptr && needed <= capacity_) {
    // memmove: data may be a part of this buffer's own contents.
    if (data == nullptr) {
      std::memset(begin_, 0, length);
    } else if (length > 0) {
      std::memmove(begin_, data, length);
    }
    SetSize(length);
    return;
  }
  // A block of exactly the new size. The old block is given up only after
  // the copy, so data may still point into it.
  uint8_t* block = AllocateBlock(needed);
  if (block == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    return;
  }
  if (data == nullptr) {
    std::memset(block, 0, length);
  } else if (length > 0) {
    std::memcpy(block, data, length);
  }
  FreeStorage();
  begin_ = block;
  capacity_ = needed;
  SetSize(length);
}

void Buffer::Append(const void* data, size_t length) {
  if (length == 0) return;
  if (data == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return;
  }
  const size_t size = Size();
  if (length > SIZE_MAX - kTerminatorBytes - size) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    return;
  }
  const size_t needed = size + length + kTerminatorBytes;
  if (begin_ != nullptr && needed <= capacity_) {
    // memmove: the source may be this buffer's own contents or zeros.
    std::memmove(begin_ + size, data, length);
    SetSize(size + length);
    return;
  }
  // A new block; the source stays readable in the old block until the copy
  // is done, so bytes of this buffer's own contents need no copy aside.
  size_t new_capacity = needed;
  if (capacity_ > 0 && capacity_ <= (SIZE_MAX - kTerminatorBytes) / 2) {
    new_capacity = std::max(needed, capacity_ * 2);
  }
  uint8_t* block = AllocateBlock(new_capacity);
  if (block == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    return;
  }
  if (size > 0) std::memcpy(block, begin_, size);
  std::memcpy(block + size, data, length);
  FreeStorage();
  begin_ = block;
  capacity_ = new_capacity;
  SetSize(size + length);
}

void Buffer::CopyAssign(const Buffer& other) {
  if (&other == this) return;
  // The old block (if one is given up) goes under this buffer's own flag.
  Assign(other.Data(), other.Size());
  wipeOnFree = other.wipeOnFree;
}

void Buffer::MoveAssign(Buffer& other) {
  if (&other == this) return;
  FreeStorage();
  begin_ = other.begin_;
  used_ = other.used_;
  capacity_ = other.capacity_;
  wipeOnFree = other.wipeOnFree;
  other.begin_ = nullptr;
  other.used_ = 0;
  other.capacity_ = 0;
}

void Buffer::Release() { FreeStorage(); }

void Buffer::Reserve(size_t capacity) {
  if (capacity > SIZE_MAX - kTerminatorBytes) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    return;
  }
  const size_t size = Size();
  const size_t needed = capacity + kTerminatorBytes;
  if (begin_ != nullptr && needed <= capacity_) return;
  if (Grow(needed, needed)) SetSize(size);
}

void Buffer::Resize(size_t size) {
  const size_t old_size = Size();
  if (size > SIZE_MAX - kTerminatorBytes) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    return;
  }
  const size_t needed = size + kTerminatorBytes;
  if (begin_ == nullptr || needed > capacity_) {
    size_t new_capacity = needed;
    if (capacity_ > 0 && capacity_ <= (SIZE_MAX - kTerminatorBytes) / 2) {
      new_capacity = std::max(needed, capacity_ * 2);
    }
    if (!Grow(needed, new_capacity)) return;
  }
  if (size > old_size) std::memset(begin_ + old_size, 0, size - old_size);
  SetSize(size);
}

NimboStatus Buffer::GetMatchWindow(const std::shared_ptr<const Buffer>& buffer,
                                   uint64_t match_length, uint64_t match_offset,
                                   const uint8_t** start, uint64_t* window_length) {
  if (!buffer || !buffer->HasStorage() || buffer->Empty() || match_length == 0 ||
      start == nullptr || window_length == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const uint64_t size = buffer->Size();
  // The match must lie within the contents (checked without overflow).
  if (match_length > size || match_offset > size - match_length) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const uint8_t* contents = buffer->Data();
  uint64_t first = 0;  // offset of the window in the contents
  uint64_t length = 0;
  if (match_length >= kMatchWindowBytes) {
    first = match_offset;
    length = kMatchWindowBytes;
  } else {
    const uint64_t spare = kMatchWindowBytes - match_length;
    const uint64_t before = spare / 2;
    const uint64_t after = spare - before;
    const uint64_t tail = size - match_length - match_offset;
    if (match_offset < before) {
      first = 0;
      length = std::min(size, kMatchWindowBytes);
    } else if (tail >= after) {
      first = match_offset - before;
      length = kMatchWindowBytes;
    } else if (size > kMatchWindowBytes) {
      first = size - kMatchWindowBytes;
      length = kMatchWindowBytes;
    } else {
      first = 0;
      length = size;
    }
  }
  if (first > size || length > size - first) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfRange);
    return kStatusOutOfRange;
  }
  *start = contents + first;
  *window_length = length;
  return kStatusSuccess;
}
