// A frozen copy of another process's thread: its 64-bit Arm register
// context and the top 64 KiB of its stack, taken while the thread is
// suspended. Thread and shellcode monitoring take one when they see a
// suspicious thread event; the call-stack capture later walks the copy
// instead of the live thread, which may have moved on or ended. While a
// snapshot exists, CachedThreadStack::ReadMemory answers the walker's reads
// of that process's stack from the copy and refuses reads of the live stack
// outside it, so a walk never mixes the frozen stack with the current one.
//
// Thread-safety: any thread may capture, read or drop snapshots. The
// registry lock guards only the map from process handle to snapshot and is
// never held while memory is read or copied. A snapshot's fields are
// written only during its capture, before it is published.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "winemu/base/handles.h"
#include "winemu/processes/emulated_threads.h"

// The stack bounds of a thread, from its thread information block.
struct ThreadStackBounds {
  uint64_t stackBase = 0;   // the highest address (exclusive)
  uint64_t stackLimit = 0;  // the lowest committed address
};

// The first 56 bytes of a thread environment block.
struct ThreadInformationBlock {
  uint64_t exceptionList = 0;
  uint64_t stackBase = 0;
  uint64_t stackLimit = 0;
  uint64_t subSystemTib = 0;
  uint64_t fiberData = 0;
  uint64_t arbitraryUserPointer = 0;
  uint64_t self = 0;
};
static_assert(sizeof(ThreadInformationBlock) == 56);

class CachedThreadStackRegistry;

class CachedThreadStack {
 public:
  // The largest stack copy.
  static constexpr uint64_t kMaxCopy = 65536;

  ~CachedThreadStack();
  CachedThreadStack(const CachedThreadStack&) = delete;
  CachedThreadStack& operator=(const CachedThreadStack&) = delete;

  // Takes a snapshot of the thread; null when any step fails (traced). The
  // thread is suspended only while its context and stack are read (not at
  // all when it is the calling thread), and resumed on every path.
  static std::shared_ptr<CachedThreadStack> Capture(uint32_t process_id, uint32_t thread_id);

  // The read routine handed to the stack walker: from a registered
  // snapshot's copy when the range lies inside it; FALSE for a range of the
  // snapshot's live stack outside the copy; otherwise ReadProcessMemory.
  static bool ReadMemory(winemu::HANDLE process, uint64_t address, void* buffer, uint32_t size,
                         uint32_t* bytes_read);

  uint32_t processId() const { return processId_; }
  uint32_t threadId() const { return threadId_; }
  winemu::HANDLE process() const { return process_; }
  winemu::HANDLE thread() const { return thread_; }
  bool isWow64X86() const { return isWow64X86_; }
  const winemu::ARM64_NT_CONTEXT& context() const { return context_; }
  ThreadStackBounds bounds() const { return {stackBase_, stackLimit_}; }
  uint64_t copyBase() const { return copyBase_; }
  const std::string& copy() const { return copy_; }

 private:
  CachedThreadStack();

  uint32_t processId_ = 0;
  uint32_t threadId_ = 0;
  winemu::HANDLE process_ = nullptr;
  winemu::HANDLE thread_ = nullptr;
  bool isWow64X86_ = false;
  winemu::ARM64_NT_CONTEXT context_;
  uint64_t stackBase_ = 0;
  uint64_t stackLimit_ = 0;
  uint64_t copyBase_ = 0;
  std::string copy_;
  std::shared_ptr<CachedThreadStackRegistry> registry_;
};
