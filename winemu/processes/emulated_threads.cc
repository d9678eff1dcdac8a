#include "winemu/processes/emulated_threads.h"

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "winemu/base/api_faults.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

constexpr uint64_t kPage = 4096;
// Emulated thread ids start above every Linux thread id (pid_max is at most
// 2^22).
constexpr DWORD kFirstEmulatedTid = 0x40000000;
constexpr DWORD kSuspendFailed = 0xFFFFFFFF;

struct ThreadEntry {
  EmulatedThread thread;
  EmulatedThreadCounts counts;
  std::chrono::steady_clock::time_point suspendedAt;
};

struct Region {
  uint64_t base = 0;
  std::vector<uint8_t> bytes;  // whole pages
  DWORD protect = 0;
  DWORD type = 0;
  DWORD state = 0;
  WString mappedName;
  uint64_t end() const { return base + bytes.size(); }
};

// A real Linux thread this process holds stopped with ptrace: its suspend
// count and the thread of ours that traces it (only the tracer may read its
// registers or let it go).
struct HeldThread {
  DWORD count = 0;
  pid_t tracer = 0;
};

struct EmulationState {
  std::mutex lock;
  std::map<DWORD, HeldThread> held;
  DWORD nextTid = kFirstEmulatedTid;
  std::map<DWORD, ThreadEntry> threads;
  std::map<DWORD, std::map<uint64_t, Region>> memory;  // pid -> base -> region
};

EmulationState& State() {
  static EmulationState* state = new EmulationState();
  return *state;
}

bool TakeFault(const char* call, DWORD tid, DWORD* code) {
  if (!AnyApiFaults()) return false;
  int64_t value = 0;
  if (!TakeApiFault(call, std::to_string(tid), &value)) return false;
  *code = static_cast<DWORD>(value);
  return true;
}

// The emulated thread behind a handle with the rights asked, or null with
// the last error set.
std::shared_ptr<internal::ThreadObject> Resolve(HANDLE thread, ACCESS_MASK all_of,
                                                ACCESS_MASK any_of) {
  DWORD error = 0;
  auto object = internal::ResolveThread(thread, all_of, any_of, &error);
  if (!object) {
    SetLastError(error);
    return nullptr;
  }
  DWORD pid = 0;
  if (!internal::EmulatedThreadProcess(object->tid(), &pid)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return object;
}

// The region holding address, or the end of the map.
std::map<uint64_t, Region>::iterator Find(std::map<uint64_t, Region>& regions, uint64_t address) {
  auto it = regions.upper_bound(address);
  if (it == regions.begin()) return regions.end();
  --it;
  return address < it->second.end() ? it : regions.end();
}

pid_t CurrentLinuxThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

thread_local int t_holdRealThreads = 0;

// Holds a real thread of another process: PTRACE_SEIZE, PTRACE_INTERRUPT and
// the wait for its stop on the first suspension, a count after.
DWORD SuspendRealThread(const internal::ThreadObject& object) {
  if (object.pid() == static_cast<DWORD>(::getpid())) {
    SetLastError(ERROR_NOT_SUPPORTED);  // ptrace cannot stop a thread of its own process
    return kSuspendFailed;
  }
  const pid_t tid = static_cast<pid_t>(object.tid());
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto found = state.held.find(object.tid());
  if (found != state.held.end()) return found->second.count++;
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED);
    return kSuspendFailed;
  }
  int status = 0;
  pid_t waited = -1;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) {
    do {
      waited = ::waitpid(tid, &status, __WALL);
    } while (waited < 0 && errno == EINTR);
  }
  if (waited != tid || !WIFSTOPPED(status)) {
    (void)::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    SetLastError(ERROR_NOT_SUPPORTED);
    return kSuspendFailed;
  }
  state.held[object.tid()] = HeldThread{1, CurrentLinuxThread()};
  return 0;
}

DWORD Suspend(HANDLE thread, bool wow64) {
  DWORD error = 0;
  auto real = internal::ResolveThread(thread, THREAD_SUSPEND_RESUME, 0, &error);
  if (!real) {
    SetLastError(error);
    return kSuspendFailed;
  }
  if (!wow64 && t_holdRealThreads > 0 && !internal::EmulatedThreadProcess(real->tid(), nullptr))
    return SuspendRealThread(*real);
  auto object = Resolve(thread, THREAD_SUSPEND_RESUME, 0);
  if (!object) return kSuspendFailed;
  DWORD code = 0;
  if (TakeFault("SuspendThread", object->tid(), &code)) {
    SetLastError(code);
    return kSuspendFailed;
  }
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.threads.find(object->tid());
  if (it == state.threads.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kSuspendFailed;
  }
  if (wow64 && !it->second.thread.wow64X86) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kSuspendFailed;
  }
  EmulatedThreadCounts& counts = it->second.counts;
  ++counts.suspends;
  if (counts.suspendCount == 0) it->second.suspendedAt = std::chrono::steady_clock::now();
  return counts.suspendCount++;
}

}  // namespace

ScopedRealThreadHolding::ScopedRealThreadHolding() { ++t_holdRealThreads; }
ScopedRealThreadHolding::~ScopedRealThreadHolding() { --t_holdRealThreads; }

DWORD SuspendThread(HANDLE thread) { return Suspend(thread, false); }
DWORD Wow64SuspendThread(HANDLE thread) { return Suspend(thread, true); }

DWORD internal::ResumeEmulatedThread(HANDLE thread) {
  auto object = Resolve(thread, THREAD_SUSPEND_RESUME, 0);
  if (!object) return kSuspendFailed;
  DWORD code = 0;
  if (TakeFault("ResumeThread", object->tid(), &code)) {
    SetLastError(code);
    return kSuspendFailed;
  }
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.threads.find(object->tid());
  if (it == state.threads.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kSuspendFailed;
  }
  EmulatedThreadCounts& counts = it->second.counts;
  const DWORD previous = counts.suspendCount;
  if (previous != 0) {
    --counts.suspendCount;
    ++counts.resumes;
    if (counts.suspendCount == 0) {
      counts.lastSuspendedNanoseconds =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - it->second.suspendedAt)
                                    .count());
    }
  }
  return previous;
}

bool TerminateThread(HANDLE thread, DWORD exit_code) {
  auto object = Resolve(thread, THREAD_TERMINATE, 0);
  if (!object) return false;
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.threads.find(object->tid());
  if (it == state.threads.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (it->second.counts.terminated) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  it->second.counts.terminated = true;
  it->second.counts.exitCode = exit_code;
  return true;
}

bool GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  auto object = Resolve(thread, 0, THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION);
  if (!object) return false;
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.threads.find(object->tid());
  if (it == state.threads.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *exit_code = it->second.counts.terminated ? it->second.counts.exitCode : STILL_ACTIVE_THREAD;
  return true;
}

bool GetThreadContext(HANDLE thread, ARM64_NT_CONTEXT* context) {
  if (context == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return false;
  }
  {
    DWORD error = 0;
    auto real = internal::ResolveThread(thread, THREAD_GET_CONTEXT, 0, &error);
    if (real && internal::IsHeldRealThread(real->tid()))
      return internal::HeldThreadContext(real->tid(), context);
  }
  auto object = Resolve(thread, THREAD_GET_CONTEXT, 0);
  if (!object) return false;
  DWORD code = 0;
  if (TakeFault("GetThreadContext", object->tid(), &code)) {
    SetLastError(code);
    return false;
  }
  const DWORD flags = context->ContextFlags;
  if ((flags & CONTEXT_ARM64) == 0 || (flags & ~(CONTEXT_ARM64 | 0xF)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.threads.find(object->tid());
  if (it == state.threads.end() || it->second.thread.wow64X86) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const ARM64_NT_CONTEXT& from = it->second.thread.context;
  if ((flags & 0x1) != 0) {
    context->Cpsr = from.Cpsr;
    context->Fp = from.Fp;
    context->Lr = from.Lr;
    context->Sp = from.Sp;
    context->Pc = from.Pc;
  }
  if ((flags & 0x2) != 0) std::memcpy(context->X, from.X, sizeof(from.X));
  if ((flags & 0x4) != 0) {
    std::memcpy(context->V, from.V, sizeof(from.V));
    context->Fpcr = from.Fpcr;
    context->Fpsr = from.Fpsr;
  }
  if ((flags & 0x8) != 0) {
    std::memcpy(context->Bcr, from.Bcr, sizeof(from.Bcr));
    std::memcpy(context->Bvr, from.Bvr, sizeof(from.Bvr));
    std::memcpy(context->Wcr, from.Wcr, sizeof(from.Wcr));
    std::memcpy(context->Wvr, from.Wvr, sizeof(from.Wvr));
  }
  return true;
}

bool Wow64GetThreadContext(HANDLE thread, WOW64_CONTEXT* context) {
  if (context == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return false;
  }
  auto object = Resolve(thread, THREAD_GET_CONTEXT, 0);
  if (!object) return false;
  DWORD code = 0;
  if (TakeFault("GetThreadContext", object->tid(), &code)) {
    SetLastError(code);
    return false;
  }
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.threads.find(object->tid());
  if (it == state.threads.end() || !it->second.thread.wow64X86) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const DWORD flags = context->ContextFlags;
  *context = it->second.thread.wow64Context;
  context->ContextFlags = flags;
  return true;
}

bool QueryThreadCycleTime(HANDLE thread, uint64_t* cycles) {
  if (cycles == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return false;
  }
  auto object = Resolve(thread, 0, THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION);
  if (!object) return false;
  DWORD code = 0;
  if (TakeFault("QueryThreadCycleTime", object->tid(), &code)) {
    SetLastError(code);
    return false;
  }
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.threads.find(object->tid());
  if (it == state.threads.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *cycles = it->second.thread.cycleTime;
  return true;
}

DWORD AddEmulatedThreadForTesting(const EmulatedThread& thread) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  const DWORD tid = state.nextTid++;
  state.threads[tid] = ThreadEntry{thread, {}, {}};
  return tid;
}

void RemoveEmulatedThreadForTesting(DWORD tid) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.threads.erase(tid);
}

void SetEmulatedThreadContextForTesting(DWORD tid, const ARM64_NT_CONTEXT& context) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.threads.find(tid);
  if (it != state.threads.end()) it->second.thread.context = context;
}

EmulatedThreadCounts EmulatedThreadCountsForTesting(DWORD tid) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.threads.find(tid);
  return it == state.threads.end() ? EmulatedThreadCounts{} : it->second.counts;
}

void AddEmulatedRegionForTesting(DWORD pid, EmulatedRegion region) {
  Region entry;
  entry.base = region.base & ~(kPage - 1);
  entry.bytes.assign(region.base - entry.base, 0);
  entry.bytes.insert(entry.bytes.end(), region.bytes.begin(), region.bytes.end());
  if (entry.bytes.empty()) entry.bytes.resize(kPage);
  entry.bytes.resize((entry.bytes.size() + kPage - 1) & ~(kPage - 1), 0);
  entry.protect = region.protect;
  entry.type = region.type;
  entry.state = region.state;
  entry.mappedName = std::move(region.mappedName);
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto& regions = state.memory[pid];
  for (auto it = regions.begin(); it != regions.end();) {
    const bool overlaps = it->second.base < entry.end() && entry.base < it->second.end();
    it = overlaps ? regions.erase(it) : std::next(it);
  }
  regions[entry.base] = std::move(entry);
}

bool WriteEmulatedMemoryForTesting(DWORD pid, uint64_t address, const void* bytes, size_t size) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto found = state.memory.find(pid);
  if (found == state.memory.end()) return false;
  auto it = Find(found->second, address);
  if (it == found->second.end() || size > it->second.end() - address) return false;
  std::memcpy(it->second.bytes.data() + (address - it->second.base), bytes, size);
  return true;
}

void ClearEmulatedProcessForTesting(DWORD pid) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.memory.erase(pid);
  for (auto it = state.threads.begin(); it != state.threads.end();) {
    it = it->second.thread.pid == pid ? state.threads.erase(it) : std::next(it);
  }
}

namespace internal {

bool EmulatedThreadProcess(DWORD tid, DWORD* pid) {
  if (tid < kFirstEmulatedTid) return false;
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.threads.find(tid);
  if (it == state.threads.end()) return false;
  if (pid != nullptr) *pid = it->second.thread.pid;
  return true;
}

bool IsHeldRealThread(DWORD tid) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.held.count(tid) != 0;
}

DWORD ResumeRealThread(DWORD tid) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.held.find(tid);
  if (it == state.held.end()) return 0;
  const DWORD previous = it->second.count;
  if (it->second.tracer != CurrentLinuxThread()) {
    SetLastError(ERROR_NOT_SUPPORTED);  // only the tracing thread may let it go
    return kSuspendFailed;
  }
  if (--it->second.count == 0) {
    (void)::ptrace(PTRACE_DETACH, static_cast<pid_t>(tid), nullptr, nullptr);
    state.held.erase(it);
  }
  return previous;
}

uint32_t HeldThreadCount(DWORD tid) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.held.find(tid);
  return it == state.held.end() ? 0 : it->second.count;
}

bool HeldThreadContext(DWORD tid, ARM64_NT_CONTEXT* context) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.held.find(tid);
  if (it == state.held.end() || it->second.tracer != CurrentLinuxThread()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
#if defined(__x86_64__)
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, static_cast<pid_t>(tid), nullptr, &regs) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  const DWORD flags = context->ContextFlags;
  if ((flags & 0x1) != 0) {
    context->Pc = regs.rip;
    context->Sp = regs.rsp;
    context->Fp = regs.rbp;
    context->Lr = 0;
    context->Cpsr = static_cast<DWORD>(regs.eflags);
  }
  if ((flags & 0x2) != 0) {
    const uint64_t order[] = {regs.rdi, regs.rsi, regs.rdx, regs.rcx, regs.r8,  regs.r9,  regs.r10,
                              regs.r11, regs.rax, regs.rbx, regs.r12, regs.r13, regs.r14, regs.r15};
    std::memset(context->X, 0, sizeof(context->X));
    std::memcpy(context->X, order, sizeof(order));
  }
  return true;
#else
  (void)context;
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
#endif
}

bool EmulatedThreadBasics(DWORD tid, DWORD* pid, uint64_t* teb) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.threads.find(tid);
  if (it == state.threads.end()) return false;
  *pid = it->second.thread.pid;
  *teb = it->second.thread.tebAddress;
  return true;
}

bool IsEmulatedProcess(DWORD pid) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.memory.count(pid) != 0;
}

bool ReadEmulatedMemory(DWORD pid, uint64_t address, void* buffer, size_t size, size_t* bytes_read,
                        bool* ok) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto found = state.memory.find(pid);
  if (found == state.memory.end()) return false;
  auto it = Find(found->second, address);
  if (it == found->second.end()) return false;
  const Region& region = it->second;
  const uint64_t available = region.end() - address;
  const size_t count = size <= available ? size : static_cast<size_t>(available);
  if (region.state == 0x1000 && (region.protect & 0xFF) != 0x01) {
    std::memcpy(buffer, region.bytes.data() + (address - region.base), count);
    if (bytes_read != nullptr) *bytes_read = count;
    *ok = count == size;
  } else {
    *ok = false;
  }
  if (!*ok) SetLastError(ERROR_PARTIAL_COPY);
  return true;
}

bool QueryEmulatedRegion(DWORD pid, uint64_t address, EmulatedQuery* out, uint64_t* next_base) {
  *next_base = 0;
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto found = state.memory.find(pid);
  if (found == state.memory.end()) return false;
  auto it = Find(found->second, address);
  if (it == found->second.end()) {
    auto above = found->second.upper_bound(address);
    if (above != found->second.end()) *next_base = above->first;
    return false;
  }
  const Region& region = it->second;
  out->base = address & ~(kPage - 1);
  out->allocationBase = region.base;
  out->size = region.end() - out->base;
  out->protect = region.protect;
  out->type = region.type;
  out->state = region.state;
  return true;
}

bool EmulatedMappedName(DWORD pid, uint64_t address, WString* name) {
  EmulationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto found = state.memory.find(pid);
  if (found == state.memory.end()) return false;
  auto it = Find(found->second, address);
  if (it == found->second.end()) return false;
  *name = it->second.mappedName;
  return true;
}

}  // namespace internal
}  // namespace winemu
