// Threads and the thread registry (see thread.h).
#include "core/sync/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>

#include "core/logging/logging.h"
#include "core/time/platform_time.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/processes/crashes/crash_exceptions.h"
#include "winemu/processes/proc_stat.h"

// OpenSSL's per-thread clean-up, called when libcrypto is linked into the
// program; weak, so that programs without OpenSSL link too.
extern "C" void OPENSSL_thread_stop(void) __attribute__((weak));

namespace {

// Linux keeps at most 15 bytes of a thread's name.
constexpr size_t kOsThreadNameLimit = 15;

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

bool IsValidPriority(uint32_t priority) {
  return priority >= kThreadPriorityLowest && priority <= kThreadPriorityHighest;
}

// The process's own nice value, as it was started (an administrator may
// start the service at a lower priority), read once while the program
// loads, before any thread of its own changes its niceness.
const int g_process_nice = [] {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  return errno != 0 ? 0 : nice;
}();

// The nice value of each priority, relative to the process's own: lowest,
// below normal, normal, above normal, highest (the system's -2 .. 2 scale
// over the process's class).
int NiceValueOf(uint32_t priority) {
  static constexpr int kOffset[5] = {10, 5, 0, -5, -10};
  return std::clamp(g_process_nice + kOffset[priority - kThreadPriorityLowest], -20, 19);
}

// The name as the operating system keeps it: cut to the limit without
// splitting a UTF-8 sequence.
std::string OsThreadName(const std::string& name) {
  if (name.size() <= kOsThreadNameLimit) return name;
  size_t cut = kOsThreadNameLimit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// 100-ns units as a timespec.
timespec TimespecFromHundredNs(uint64_t t) {
  timespec value{};
  value.tv_sec = static_cast<time_t>((t * 100) / 1000000000ULL);
  value.tv_nsec = static_cast<long>((t * 100) % 1000000000ULL);
  return value;
}

// Kernel and user CPU time of a thread of this process, in 100-ns units.
bool ReadThreadTimes(uint32_t tid, uint64_t* kernel, uint64_t* user) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%u/stat", tid);
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  std::getline(file, line);
  winemu::ProcStat stat;
  if (!winemu::ParseProcStat(line, &stat)) return false;
  const uint64_t utime = stat.utime_ticks;
  const uint64_t stime = stat.stime_ticks;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return false;
  *user = utime * 10000000ULL / static_cast<uint64_t>(ticks_per_second);
  *kernel = stime * 10000000ULL / static_cast<uint64_t>(ticks_per_second);
  return true;
}

// The process-wide registry's state. `enabled` lives in zero-initialised
// storage, so it reads false before the registry is built and after it is
// torn down; the other members are touched only while it is true.
struct RegistryState {
  RegistryState() { enabled.store(true, std::memory_order_release); }
  ~RegistryState() { enabled.store(false, std::memory_order_release); }

  Mutex::SrwLock lock;
  std::map<uint32_t, Thread*> threads TK_GUARDED_BY(lock);
  std::map<std::string, uint32_t> name_counts TK_GUARDED_BY(lock);
  static std::atomic<bool> enabled;
};

constinit std::atomic<bool> RegistryState::enabled{false};
RegistryState g_registry;

}  // namespace

uint32_t UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint32_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// ---- Thread ----

struct Thread::StartRecord {
  Thread* thread;
  ThreadRoutine routine;
  void* context;
  std::promise<uint32_t> id;
};

Thread::Thread(std::string name, uint32_t priority)
    : priority_(IsValidPriority(priority) ? priority : kThreadPriorityNormal),
      name_(std::move(name)) {}

Thread::~Thread() {
  Lock();
  const ThreadState state = state_;
  Unlock();
  if (state == ThreadState::kRunning || state == ThreadState::kFinished) {
    TK_LOG(kLogWarning, "Thread %s destroyed while unjoined, auto-joining", name_.c_str());
    (void)Join();
  }
  // A join that could not wait (from the thread itself) leaves the handle:
  // let the thread run on rather than end the process.
  if (handle_.joinable()) handle_.detach();
}

NimboStatus Thread::Start(ThreadRoutine routine, void* context) {
  if (routine == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Mutex::LockGuard hold(*this);
  if (state_ != ThreadState::kCreated) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  auto record = std::make_unique<StartRecord>();
  record->thread = this;
  record->routine = routine;
  record->context = context;
  std::future<uint32_t> id = record->id.get_future();
  try {
    handle_ = std::thread(&Thread::StartRoutine, std::move(record));
  } catch (const std::system_error& error) {
    // The start record was freed with the failed thread object.
    const uint32_t code = winemu::Win32ErrorFromErrno(error.code().value());
    TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent, code);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  // The new thread reports its id before it needs this object's lock.
  id_ = id.get();
  state_ = ThreadState::kRunning;
  return kStatusSuccess;
}

void Thread::StartRoutine(std::unique_ptr<StartRecord> record) {
  Thread* const self = record->thread;
  const uint32_t tid = CurrentThreadId();
  // Thread ids are reused: forget any system status a former thread left.
  Logging::ClearThreadSystemStatus(tid);
  (void)pthread_setname_np(pthread_self(), OsThreadName(self->name_).c_str());
  // A fault on this thread (a stack overflow included) reaches the crash
  // filter on a stack of its own.
  (void)winemu::EnsureAlternateSignalStack();
  record->id.set_value(tid);

  uint32_t priority;
  {
    // Start holds the lock until it has set the state to Running.
    Mutex::LockGuard hold(*self);
    self->id_ = tid;
    priority = self->priority_;
  }
  const int nice_value = NiceValueOf(priority);
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0 || current != nice_value) {
    if (::setpriority(PRIO_PROCESS, tid, nice_value) != 0) {
      // Raising a priority needs a privilege; the thread goes on as it is.
      TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent,
                            winemu::Win32ErrorFromErrno(errno));
    }
  }

  if (ThreadRegistry::IsEnabled()) (void)ThreadRegistry::Add(self);

  {
    Mutex::LockGuard hold(*self);
    (void)PlatformTime::GetCurrentTimespec(&self->statistics_.started);
    self->statistics_.finished = timespec{};
    self->statistics_.kernelTime = timespec{};
    self->statistics_.userTime = timespec{};
    self->statistics_.startTick = winemu::GetTickCount64();
    self->statistics_.endTick = 0;
  }

  const uint32_t result = record->routine(record->context);

  {
    Mutex::LockGuard hold(*self);
    self->exit_code_ = result;
    self->state_ = ThreadState::kFinished;
    (void)PlatformTime::GetCurrentTimespec(&self->statistics_.finished);
    self->statistics_.endTick = winemu::GetTickCount64();
  }
  // After this point the Thread may be joined and destroyed: touch nothing
  // of it.
  if (OPENSSL_thread_stop != nullptr) OPENSSL_thread_stop();
}

ThreadState Thread::GetState() {
  Mutex::LockGuard hold(*this);
  return state_;
}

bool Thread::IsStarted() {
  const ThreadState state = GetState();
  return state == ThreadState::kRunning || state == ThreadState::kFinished;
}

uint32_t Thread::GetId() {
  Mutex::LockGuard hold(*this);
  return id_;
}

uint32_t Thread::GetPriority() {
  Mutex::LockGuard hold(*this);
  return priority_;
}

ThreadStatistics Thread::GetStatistics() {
  Mutex::LockGuard hold(*this);
  return statistics_;
}

NimboStatus Thread::Join(uint64_t* exit_code) {
  NimboStatus status = kStatusSuccess;
  std::thread handle;
  {
    Mutex::SrwExclusiveGuard joining(join_mutex_, std::defer_lock);
    bool waitable = false;
    {
      Mutex::LockGuard hold(*this);
      waitable = state_ == ThreadState::kRunning || state_ == ThreadState::kFinished;
      if (waitable && handle_.get_id() == std::this_thread::get_id()) {
        // A thread can never wait for its own end.
        waitable = false;
      }
    }
    if (waitable) {
      joining.Lock();
      Mutex::LockGuard hold(*this);
      // Another joiner may have finished while this one waited for its turn.
      waitable = state_ == ThreadState::kRunning || state_ == ThreadState::kFinished;
      if (waitable) handle = std::move(handle_);
    }
    if (!waitable) {
      TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
      status = kStatusInvalidOrUnpermittedStateEncountered;
    } else {
      try {
        handle.join();
      } catch (const std::system_error& error) {
        const uint32_t code = winemu::Win32ErrorFromErrno(error.code().value());
        TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent, code);
        status = kStatusFailureInAnExternalSoftwareComponent;
      }
      Mutex::LockGuard hold(*this);
      if (status == kStatusSuccess) {
        if (exit_code != nullptr) *exit_code = exit_code_;
        state_ = ThreadState::kJoined;
      } else {
        // The handle stays with the object; the destructor deals with it.
        handle_ = std::move(handle);
      }
    }
  }
  if (ThreadRegistry::IsEnabled()) ThreadRegistry::Remove(this);
  return status;
}

NimboStatus Thread::Rearm() {
  Mutex::LockGuard hold(*this);
  if (state_ != ThreadState::kCreated && state_ != ThreadState::kJoined) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  state_ = ThreadState::kCreated;
  return kStatusSuccess;
}

// ---- ThreadRegistry ----

bool ThreadRegistry::IsEnabled() { return RegistryState::enabled.load(std::memory_order_acquire); }

NimboStatus ThreadRegistry::Add(Thread* thread) {
  if (thread == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (!IsEnabled()) return kStatusSuccess;
  const uint32_t id = thread->GetId();
  Mutex::SrwLockGuard hold(g_registry.lock, Mutex::SrwMode::kExclusive);
  g_registry.threads[id] = thread;
  ++g_registry.name_counts[thread->name()];
  return kStatusSuccess;
}

void ThreadRegistry::Remove(Thread* thread) {
  if (thread == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return;
  }
  if (!IsEnabled()) return;
  const uint32_t id = thread->GetId();
  Mutex::SrwLockGuard hold(g_registry.lock, Mutex::SrwMode::kExclusive);
  auto entry = g_registry.threads.find(id);
  // Only this thread's own entry goes: a stale id (a thread joined before)
  // may by now belong to another thread.
  if (entry == g_registry.threads.end() || entry->second != thread) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return;
  }
  g_registry.threads.erase(entry);
}

void ThreadRegistry::RefreshCpuTimes() {
  if (!IsEnabled()) return;
  Mutex::SrwLockGuard hold(g_registry.lock, Mutex::SrwMode::kExclusive);
  for (const auto& [id, thread] : g_registry.threads) {
    uint64_t kernel = 0;
    uint64_t user = 0;
    // A thread that already ended keeps the times read last.
    if (!ReadThreadTimes(id, &kernel, &user)) continue;
    Mutex::LockGuard thread_hold(*thread);
    thread->statistics_.kernelTime = TimespecFromHundredNs(kernel);
    thread->statistics_.userTime = TimespecFromHundredNs(user);
  }
}

NimboStatus ThreadRegistry::Snapshot(ThreadSnapshot* snapshot) {
  if (snapshot == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  snapshot->threads.clear();
  snapshot->nameCounts.clear();
  if (!IsEnabled()) return kStatusSuccess;
  RefreshCpuTimes();
  Mutex::SrwSharedGuard hold(g_registry.lock);
  snapshot->threads.reserve(g_registry.threads.size());
  for (const auto& [id, thread] : g_registry.threads) {
    auto info = std::make_shared<ThreadInfo>();
    Mutex::LockGuard thread_hold(*thread);
    info->name = thread->name_;
    info->id = thread->id_;
    info->state = static_cast<uint32_t>(thread->state_);
    info->priority = thread->priority_;
    info->statistics = thread->statistics_;
    snapshot->threads.push_back(std::move(info));
  }
  snapshot->nameCounts = g_registry.name_counts;
  return kStatusSuccess;
}
