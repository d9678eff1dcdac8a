// MemoryReader and MemoryIterator: the walk over another process's address
// space that the memory scan reads. The reader goes up from address 0 one
// allocation at a time and hands out only the allocations that may hold
// injected or altered code: committed private or mapped memory that is
// executable, executable image memory with a page that is no longer the
// image file's own (the working-set test), and read-write mapped memory that
// starts with "MZ" and has no file behind it. The iterator cuts each such
// allocation into windows of at most the window limit, neighbours
// overlapping so that a match across a border is seen whole, and reads each
// into a new buffer with the facts of its allocation.
//
// Callers: the memory scan (one reader and one iterator per scanned
// process). Thread-safety: a reader and its iterator are used by one thread;
// Stop only sets flags the walk reads between regions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/system/info/system_info.h"

namespace MemoryProtection {

// The facts of one window.
struct MemoryRegionInfo {
  uint64_t address = 0;
  uint64_t allocationBase = 0;
  uint64_t allocationSize = 0;
  // "PRIVATE", "MAPPED", "IMAGE", or empty for another type.
  std::string typeText;
  // The allocation protection of the allocation's first region, three letters.
  std::string protectionText;
};

// A byte allocator that leaves new bytes uninitialised: a window is
// written by the read before anything looks at it, and clearing 32 MiB for
// every window costs a good part of reading it.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* pointer) noexcept {
    ::new (static_cast<void*>(pointer)) U;
  }
  template <typename U, typename... Args>
  void construct(U* pointer, Args&&... args) {
    ::new (static_cast<void*>(pointer)) U(std::forward<Args>(args)...);
  }
};

using ByteWindow = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

class MemoryReaderBase {
 public:
  virtual ~MemoryReaderBase() = default;
  // Reads up to `length` bytes of the current allocation from `address` into
  // the holder's buffer (which must be at least that long; it is shrunk to
  // what was read). Unreadable, guarded, uncommitted or vanished memory ends
  // the read early without an error. kStatusInvalidState without a handle,
  // kStatusInvalidParameter for an empty holder, kStatusAProvidedBufferIsTooSmall,
  // kStatusExternalFailure for an address outside the queried region.
  virtual NimboStatus Read(std::shared_ptr<ByteWindow>& holder, uint64_t address, uint64_t length,
                           MemoryRegionInfo& out) = 0;
  // The next allocation worth reading: 0 with its base and size (size 0
  // after Stop), kStatusCompleted when none is left, kStatusInvalidHandle when
  // the process cannot be opened.
  virtual NimboStatus Next(uint64_t& base, uint64_t& size) = 0;
  virtual void Stop() {
    end_ = true;
    stopRequested_ = true;
  }

 protected:
  bool end_ = false;
  bool stopRequested_ = false;
};

class MemoryReader final : public MemoryReaderBase {
 public:
  // Pages per working-set query.
  static constexpr uint64_t kPagesPerQuery = 1000;
  // From this build on only SharedOriginal says a page is the image's own.
  static constexpr uint32_t kSharedOriginalBuild = 16299;

  explicit MemoryReader(uint64_t pid) : pid_(pid) {}
  ~MemoryReader() override;
  MemoryReader(const MemoryReader&) = delete;
  MemoryReader& operator=(const MemoryReader&) = delete;

  NimboStatus Read(std::shared_ptr<ByteWindow>& holder, uint64_t address, uint64_t length,
                   MemoryRegionInfo& out) override;
  NimboStatus Next(uint64_t& base, uint64_t& size) override;

  // One allocation from the next address, with its facts.
  struct Facts {
    uint64_t size = 0;
    bool committed = false;
    bool imageModified = false;
    bool mappedExecutable = false;
    bool privateExecutable = false;
    bool unnamedMappedImage = false;
  };
  NimboStatus ClassifyAllocation(Facts& facts);
  // False when a page of [address, address + size) is no longer the image's
  // own; every failure of the test (more than kPagesPerQuery pages, a failed
  // query, a build that cannot be read) answers true.
  static bool ImagePagesUnmodified(winemu::HANDLE process, uint64_t address, uint64_t size);
  // The page test of one working-set attribute word for a build.
  static bool PageIsOriginal(uint64_t attributes, uint32_t build);

 private:
  const uint64_t pid_;
  winemu::HANDLE process_ = winemu::INVALID_HANDLE_VALUE;
  bool opened_ = false;
  uint64_t nextAddress_ = 0;
  winemu::MEMORY_BASIC_INFORMATION firstRegion_{};
  uint64_t allocationSize_ = 0;
};

// The window walk over one reader.
struct MemoryIterator {
  bool exhausted = false;
  uint64_t current = 0;
  uint64_t bytesLeft = 0;
  uint64_t windowLimit = 0;
  uint64_t overlap = 0;
  std::shared_ptr<MemoryReaderBase> reader;

  // Reads the next window into a new buffer put into `holder` (which must be
  // empty) and moves on, also after a failed read: the next window starts
  // `overlap` bytes before this one's end while more than the limit was left.
  // kStatusInvalidState without a reader, kStatusInvalidParameter for a
  // holder that holds a buffer; else the read's status.
  NimboStatus NextWindow(std::shared_ptr<ByteWindow>& holder, MemoryRegionInfo& out);
};

}  // namespace MemoryProtection
