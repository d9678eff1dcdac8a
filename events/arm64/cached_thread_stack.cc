/*
 * Freezes a thread of another process and later answers stack reads from the frozen bytes. Capture
 * opens both handles, suspends the thread, reads its registers and stack, then enters the snapshot
 * in a process-wide registry under its own process handle. ReadMemory looks up the handle it is
 * given, so a reader must pass the snapshot's handle; one without an entry reads live memory.
 */
#include "events/arm64/cached_thread_stack.h"

#include <cstring>
#include <map>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"

// The snapshots alive in this process, by process handle.
class CachedThreadStackRegistry {
 public:
  Mutex::CriticalSectionLock lock;
  // Weak, so a reader that found a snapshot holds it alive while it copies.
  std::map<uintptr_t, std::weak_ptr<const CachedThreadStack>> snapshots TK_GUARDED_BY(lock);
};

namespace {

// Never freed, so it still exists for a snapshot destroyed during process shutdown.
std::shared_ptr<CachedThreadStackRegistry> Registry() {
  static auto* registry =
      new std::shared_ptr<CachedThreadStackRegistry>(std::make_shared<CachedThreadStackRegistry>());
  return *registry;
}

uintptr_t Key(winemu::HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

// Resumes the thread when it was suspended, whatever way the capture ends.
class SuspendHold {
 public:
  explicit SuspendHold(winemu::HANDLE thread) : thread_(thread) {}
  ~SuspendHold() {
    if (suspended_) (void)winemu::ResumeThread(thread_);
  }
  // SuspendThread reports failure as 0xFFFFFFFF. Only a successful call arms the destructor, so a
  // thread that was already suspended keeps its earlier suspend count.
  bool Suspend() {
    suspended_ = winemu::SuspendThread(thread_) != 0xFFFFFFFF;
    return suspended_;
  }
  SuspendHold(const SuspendHold&) = delete;
  SuspendHold& operator=(const SuspendHold&) = delete;

 private:
  winemu::HANDLE thread_;
  bool suspended_ = false;
};

}  // namespace

CachedThreadStack::CachedThreadStack() : registry_(Registry()) {}

// Also runs for a half-built snapshot when Capture fails, so either handle may be null. The entry
// goes first: once the handle is closed, its value can be reused by a new snapshot, whose entry
// this loop would then erase.
CachedThreadStack::~CachedThreadStack() {
  if (process_ != nullptr && registry_) {
    Mutex::LockGuard hold(registry_->lock);
    for (auto it = registry_->snapshots.begin(); it != registry_->snapshots.end();) {
      it = it->first == Key(process_) ? registry_->snapshots.erase(it) : std::next(it);
    }
  }
  if (process_ != nullptr) (void)winemu::CloseHandle(process_);
  if (thread_ != nullptr) (void)winemu::CloseHandle(thread_);
}

std::shared_ptr<CachedThreadStack> CachedThreadStack::Capture(uint32_t process_id,
                                                              uint32_t thread_id) {
  std::shared_ptr<CachedThreadStack> snapshot(new CachedThreadStack());
  snapshot->processId_ = process_id;
  snapshot->threadId_ = thread_id;
  auto fail = [](NimboStatus status) {
    TK_TRACE_CLEANUP(status);
    return std::shared_ptr<CachedThreadStack>();
  };
  snapshot->thread_ = winemu::OpenThread(0x4A, false, thread_id);
  if (snapshot->thread_ == nullptr) return fail(kStatusExternalFailure);
  snapshot->process_ = winemu::OpenProcess(0x410, false, process_id);
  if (snapshot->process_ == nullptr) return fail(kStatusExternalFailure);
  uint16_t machine = 0;
  uint16_t native = 0;
  if (!winemu::IsWow64Process2(snapshot->process_, &machine, &native)) {
    return fail(kStatusExternalFailure);
  }
  // The reported machine is 0 for a process that is not under WOW64. A 32-bit x86 guest is
  // recorded; other WOW64 guests are refused.
  if (machine == winemu::IMAGE_FILE_MACHINE_I386) {
    snapshot->isWow64X86_ = true;
  } else if (machine != 0) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::ERROR_NOT_SUPPORTED);
    return fail(kStatusExternalFailure);
  }
  // Declared after the snapshot, so on every return the thread is resumed before the snapshot can
  // close its handle. The calling thread is not suspended, because it could not go on to resume
  // itself.
  SuspendHold hold(snapshot->thread_);
  if (thread_id != winemu::GetCurrentThreadId() && !hold.Suspend()) {
    return fail(kStatusExternalFailure);
  }
  snapshot->context_.ContextFlags = 0x40000B;
  if (!winemu::GetThreadContext(snapshot->thread_, &snapshot->context_)) {
    return fail(kStatusExternalFailure);
  }
  winemu::THREAD_BASIC_INFORMATION basics;
  winemu::DWORD returned = 0;
  if (winemu::NtQueryInformationThread(snapshot->thread_, winemu::ThreadBasicInformation, &basics,
                                       sizeof(basics), &returned) != 0 ||
      returned != sizeof(basics)) {
    return fail(kStatusExternalFailure);
  }
  ThreadInformationBlock tib;
  size_t got = 0;
  if (!winemu::ReadProcessMemory(snapshot->process_, basics.TebBaseAddress, &tib, sizeof(tib),
                                 &got) ||
      got != sizeof(tib)) {
    return fail(kStatusExternalFailure);
  }
  const uint64_t sp = snapshot->context_.Sp;
  // The block must point to itself, which shows that a thread block was read. A stack pointer
  // equal to the base is an empty stack, accepted and copied as zero bytes.
  if (tib.self != basics.TebBaseAddress || !(tib.stackLimit < sp && sp <= tib.stackBase)) {
    return fail(kStatusInvalidValue);
  }
  snapshot->stackBase_ = tib.stackBase;
  snapshot->stackLimit_ = tib.stackLimit;
  // The copy runs upward from the stack pointer. With 0x400 bytes up to the base it holds 1024
  // bytes; with 0x20000 it stops at 65536.
  const uint64_t size = std::min<uint64_t>(tib.stackBase - sp, kMaxCopy);
  snapshot->copy_.resize(static_cast<size_t>(size));
  got = 0;
  if (size != 0 && (!winemu::ReadProcessMemory(snapshot->process_, sp, snapshot->copy_.data(),
                                               snapshot->copy_.size(), &got) ||
                    got != size)) {
    return fail(kStatusExternalFailure);
  }
  snapshot->copyBase_ = sp;
  {
    Mutex::LockGuard guard(snapshot->registry_->lock);
    snapshot->registry_->snapshots[Key(snapshot->process_)] = snapshot;
  }
  return snapshot;
}

bool CachedThreadStack::ReadMemory(winemu::HANDLE process, uint64_t address, void* buffer,
                                   uint32_t size, uint32_t* bytes_read) {
  if (size == 0 || address + size < address) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
  } else {
    // The fields of a published snapshot never change; the copy is taken
    // outside the lock, with a reference that keeps the snapshot alive.
    std::shared_ptr<CachedThreadStackRegistry> registry = Registry();
    // Declared outside the locked block: if this becomes the last reference, the destructor takes
    // the registry lock only after it has been released here.
    std::shared_ptr<const CachedThreadStack> snapshot;
    {
      Mutex::LockGuard hold(registry->lock);
      auto it = registry->snapshots.find(Key(process));
      if (it != registry->snapshots.end()) snapshot = it->second.lock();
    }
    if (snapshot == nullptr) {
      TK_TRACE_CLEANUP(kStatusNotFound);
    } else {
      const uint64_t copy_end = snapshot->copyBase_ + snapshot->copy_.size();
      if (snapshot->copyBase_ <= address && address + size <= copy_end) {
        std::memcpy(buffer, snapshot->copy_.data() + (address - snapshot->copyBase_), size);
        if (bytes_read != nullptr) *bytes_read = size;
        return true;
      }
      // With a copy of 0x1000 to 0x11000 and a stack base of 0x14000, 8 bytes at 0x12000 give
      // 0x12000 < 0x12007 and are refused. So are 8 bytes at 0x10FFC, half of them in the copy.
      // Code and heap reads go on to the live process.
      if (std::max(address, snapshot->stackLimit_) <
          std::min(snapshot->stackBase_, address + size - 1)) {
        TK_TRACE_CLEANUP(kStatusNotSupported);
        return false;
      }
    }
  }
  size_t got = 0;
  const bool ok = winemu::ReadProcessMemory(process, address, buffer, size, &got);
  if (ok && bytes_read != nullptr) *bytes_read = static_cast<uint32_t>(got);
  return ok;
}
