/*
 * Builds the kernel services on the C library, OpenSSL and the installed clock. Pool counts,
 * forced failures and missing routine names sit in mutex-guarded tables shared by the process,
 * while the caller's process and thread ids sit in thread-local variables that the scoped classes
 * set and put back. An id query gives such an override first, then a kept id of this process or
 * thread, which a fork handler makes stale in the child.
 */
#include "Kernel/KernelEmu/kernel_services.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "winemu/base/clock.h"

namespace kernelemu {
namespace {

struct PoolState {
  std::mutex lock;
  std::unordered_map<uint32_t, size_t> in_use;
  std::unordered_map<uint32_t, int> fail_next;
};
// Allocated once and never deleted, so a block freed during static destruction still finds its
// counters.
PoolState& Pool() {
  static PoolState* state = new PoolState;
  return *state;
}

struct RoutineState {
  std::mutex lock;
  std::set<std::string, std::less<>> missing;
};
RoutineState& Routines() {
  static RoutineState* state = new RoutineState;
  return *state;
}

// 0 means no override, so 0 cannot itself stand for a caller.
thread_local uint64_t caller_pid = 0;

}  // namespace

void* ExAllocatePoolZero(size_t size, uint32_t tag) {
  PoolState& pool = Pool();
  {
    std::lock_guard guard(pool.lock);
    auto it = pool.fail_next.find(tag);
    if (it != pool.fail_next.end() && it->second > 0) {
      // One call uses up one forced failure: after a count of 2, two calls give nullptr and the
      // third allocates. It returns before the block is counted.
      --it->second;
      return nullptr;
    }
    // Counted before the allocation so that the lock is not held across calloc; a failed calloc
    // takes the count back below.
    ++pool.in_use[tag];
  }
  // calloc may give nullptr for zero bytes, which a caller would take for an exhausted pool, so an
  // empty request gets one byte.
  void* block = std::calloc(1, size == 0 ? 1 : size);
  if (block == nullptr) {
    std::lock_guard guard(pool.lock);
    --pool.in_use[tag];
  }
  return block;
}

void ExFreePoolWithTag(void* block, uint32_t tag) {
  if (block == nullptr) return;
  std::free(block);
  PoolState& pool = Pool();
  std::lock_guard guard(pool.lock);
  --pool.in_use[tag];
}

size_t PoolBlocksInUse(uint32_t tag) {
  PoolState& pool = Pool();
  std::lock_guard guard(pool.lock);
  auto it = pool.in_use.find(tag);
  return it == pool.in_use.end() ? 0 : it->second;
}

void FailNextPoolAllocations(uint32_t tag, int count) {
  PoolState& pool = Pool();
  std::lock_guard guard(pool.lock);
  pool.fail_next[tag] = count;
}

uint64_t KeQuerySystemTimePrecise() { return winemu::GetSystemTimeAsFileTime(); }
uint64_t KeTickCountMs() { return winemu::GetTickCount64(); }
int64_t KeQueryPerformanceCounter() { return winemu::QueryPerformanceCounter(); }
int64_t KeQueryPerformanceFrequency() { return winemu::QueryPerformanceFrequency(); }

bool KernelRandomBytes(void* out, size_t length) {
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(length)) == 1;
}

// All parts feed one context, so only their joined bytes matter: "ab", "c" and "a", "bc" give the
// same digest.
bool Sha256(const void* const* parts, const size_t* lengths, size_t count, uint8_t out[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (size_t i = 0; ok && i < count; ++i) {
    ok = EVP_DigestUpdate(ctx, parts[i], lengths[i]) == 1;
  }
  unsigned int written = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &written) == 1 && written == 32;
  EVP_MD_CTX_free(ctx);
  return ok;
}

namespace {
thread_local uint64_t caller_tid = 0;

// The process's own ids, asked by nearly every callback, are kept rather
// than asked of the system each time: a forked child (another pid, its
// one thread another id) asks again, its fork's count having moved on.
std::atomic<uint64_t> forks{1};
// 0 means not asked yet. Relaxed order is enough, as threads that race to fill it store the same
// pid.
std::atomic<uint64_t> own_pid{0};
thread_local uint64_t own_tid = 0;
// Starts at 0 while `forks` starts at 1, so a thread's first query asks the system.
thread_local uint64_t own_tid_fork = 0;

// Runs in the child only; the parent's kept ids stay valid.
void AfterFork() {
  own_pid.store(0, std::memory_order_relaxed);
  forks.fetch_add(1, std::memory_order_relaxed);
}

// The static's initialisation registers the handler once. Callers do this before they keep an id,
// or a child could inherit it unnoticed.
void WatchForks() {
  static const bool watched = pthread_atfork(nullptr, nullptr, AfterFork) == 0;
  (void)watched;
}

}  // namespace

uint64_t PsGetCurrentProcessId() { return caller_pid != 0 ? caller_pid : OwnProcessId(); }

uint64_t OwnProcessId() {
  WatchForks();
  uint64_t pid = own_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<uint64_t>(getpid());
    own_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint64_t PsGetCurrentThreadId() {
  if (caller_tid != 0) return caller_tid;
  WatchForks();
  const uint64_t fork = forks.load(std::memory_order_relaxed);
  if (own_tid_fork != fork) {
    own_tid = static_cast<uint64_t>(syscall(SYS_gettid));
    own_tid_fork = fork;
  }
  return own_tid;
}

// Scopes nest by saving the value they replace, so they must end in reverse order on the thread
// that made them.
ScopedCallerThread::ScopedCallerThread(uint64_t tid) : previous_(caller_tid) { caller_tid = tid; }
ScopedCallerThread::~ScopedCallerThread() { caller_tid = previous_; }

ScopedCallerProcess::ScopedCallerProcess(uint64_t pid) : previous_(caller_pid) { caller_pid = pid; }
ScopedCallerProcess::~ScopedCallerProcess() { caller_pid = previous_; }

void KeBugCheck(uint32_t code) {
  std::fprintf(stderr, "kernel stop 0x%x\n", code);
  std::abort();
}

bool MmGetSystemRoutineAddress(std::string_view name) {
  RoutineState& state = Routines();
  std::lock_guard guard(state.lock);
  return state.missing.find(name) == state.missing.end();
}

void SetRoutineMissing(std::string_view name, bool missing) {
  RoutineState& state = Routines();
  std::lock_guard guard(state.lock);
  if (missing) {
    state.missing.emplace(name);
  } else {
    auto it = state.missing.find(name);
    if (it != state.missing.end()) state.missing.erase(it);
  }
}

void ResetMissingRoutines() {
  RoutineState& state = Routines();
  std::lock_guard guard(state.lock);
  state.missing.clear();
}

}  // namespace kernelemu

#include "winemu/processes/process_control.h"

namespace kernelemu {

NTSTATUS PsQueryProtection(uint64_t process_id, uint8_t* protection) {
  // On this return `*protection` is left unwritten.
  if (winemu::ProcessProtectionClassMissing()) return winemu::STATUS_INVALID_INFO_CLASS;
  uint8_t value = 0;
  if (!winemu::TestProcessProtection(static_cast<winemu::DWORD>(process_id), &value)) value = 0;
  *protection = value;
  return STATUS_SUCCESS;
}

}  // namespace kernelemu
