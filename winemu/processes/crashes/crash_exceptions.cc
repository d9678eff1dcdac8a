// Unhandled-exception filter over signal handlers and the C++ terminate
// handler.
#include "winemu/processes/crashes/crash_exceptions.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "winemu/files/file_view_guard.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

constexpr size_t kAlternateStackSize = 256 * 1024;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{&RuntimeUnhandledExceptionFilter};
std::once_flag g_setup_once;
std::atomic<DWORD> g_handling_thread{0};
thread_local bool t_in_filter = false;

struct AlternateStack {
  void* memory = nullptr;
  ~AlternateStack() {
    if (memory == nullptr) return;
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
    munmap(memory, kAlternateStackSize);
  }
};
thread_local AlternateStack t_alternate_stack;

DWORD CodeOfSignal(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
      return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL:
      return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      return EXCEPTION_INT_DIVIDE_BY_ZERO;
    default:
      return EXCEPTION_BREAKPOINT;
  }
}

void ReadRegisters(const void* native, CONTEXT* context) {
  const auto* uc = static_cast<const ucontext_t*>(native);
#if defined(__aarch64__)
  context->Pc = uc->uc_mcontext.pc;
  context->Sp = uc->uc_mcontext.sp;
#elif defined(__x86_64__)
  context->Pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  context->Sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#else
  (void)uc;
#endif
}

// Ends the process as the signal would have without a handler: the
// default action runs once this handler returns.
void TakeDefaultAction(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
}

// The fault being handled, in storage made before any fault: the signal
// handler only fills it in and passes it to the crash thread.
constexpr int kFaultFrames = 256;
struct FaultSlot {
  int signal_number = 0;
  DWORD thread_id = 0;
  // The faulting thread's return addresses, innermost (the handler) first.
  void* frames[kFaultFrames] = {};
  int frame_count = 0;
  EXCEPTION_RECORD record;
  CONTEXT context;
  EXCEPTION_POINTERS pointers{&record, &context};
};
FaultSlot g_fault;

// The crash thread of this process, made when the filter is installed: it
// runs the filter for a fault (the faulting thread waits in its signal
// handler meanwhile), so that the filter may allocate, take locks, log and
// start the dump even when the fault struck while the faulting thread held
// the allocator's or the logger's lock. The faulting thread writes one byte
// to `request` and reads the verdict from `reply`; both are pipes, the only
// calls the handler makes are write, read and poll.
struct CrashThread {
  std::atomic<pid_t> process{0};  // the process the thread and pipes belong to
  int request[2] = {-1, -1};
  int reply[2] = {-1, -1};
};
CrashThread g_crash;
std::mutex g_crash_setup_lock;

// How long a faulting thread waits for the crash thread's verdict (the dump
// alone may take a minute) before the process ends anyway.
constexpr int kVerdictWaitMs = 180 * 1000;

int32_t RunFilter(EXCEPTION_POINTERS* pointers) {
  const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  t_in_filter = true;
  const int32_t verdict = filter != nullptr ? filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
  t_in_filter = false;
  return verdict;
}

void CrashThreadMain(int request, int reply) {
  (void)pthread_setname_np(pthread_self(), "CrashHandler");
  (void)EnsureAlternateSignalStack();
  for (;;) {
    char byte = 0;
    const ssize_t got = read(request, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return;
    std::atomic_thread_fence(std::memory_order_acquire);
    const int32_t verdict = RunFilter(&g_fault.pointers);
    while (write(reply, &verdict, sizeof(verdict)) < 0 && errno == EINTR) {
    }
  }
}

// Makes the crash thread of the calling process unless it has one (a
// process forked from one that had it has not: threads do not survive a
// fork).
void EnsureCrashThread() {
  std::lock_guard<std::mutex> hold(g_crash_setup_lock);
  const pid_t me = getpid();
  if (g_crash.process.load() == me) return;
  int request[2], reply[2];
  if (pipe2(request, O_CLOEXEC) != 0) return;
  if (pipe2(reply, O_CLOEXEC) != 0) {
    close(request[0]);
    close(request[1]);
    return;
  }
  // The crash thread takes no asynchronous signal; the fault signals stay
  // open so that a fault inside the filter ends the process.
  sigset_t all, previous;
  sigfillset(&all);
  for (int signal_number : kFaultSignals) sigdelset(&all, signal_number);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  bool started = false;
  try {
    std::thread(&CrashThreadMain, request[0], reply[1]).detach();
    started = true;
  } catch (...) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    for (int fd : {request[0], request[1], reply[0], reply[1]}) close(fd);
    return;
  }
  // Descriptors of a parent's crash thread were closed at exec or belong to
  // that parent; they are not reused here.
  g_crash.request[0] = request[0];
  g_crash.request[1] = request[1];
  g_crash.reply[0] = reply[0];
  g_crash.reply[1] = reply[1];
  g_crash.process.store(me);
}

// Hands the fault to the crash thread and waits for its verdict; without a
// crash thread in this process (a forked child that installed no filter)
// the filter runs here.
int32_t VerdictOfCrashThread() {
  if (g_crash.process.load() != getpid()) return RunFilter(&g_fault.pointers);
  std::atomic_thread_fence(std::memory_order_release);
  const char byte = 1;
  ssize_t put;
  do {
    put = write(g_crash.request[1], &byte, 1);
  } while (put < 0 && errno == EINTR);
  if (put != 1) return EXCEPTION_CONTINUE_SEARCH;
  int32_t verdict = EXCEPTION_CONTINUE_SEARCH;
  size_t have = 0;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (have < sizeof(verdict)) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t waited =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited >= kVerdictWaitMs) return EXCEPTION_CONTINUE_SEARCH;
    pollfd ready{g_crash.reply[0], POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(kVerdictWaitMs - waited));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return EXCEPTION_CONTINUE_SEARCH;
    const ssize_t got =
        read(g_crash.reply[0], reinterpret_cast<char*>(&verdict) + have, sizeof(verdict) - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return EXCEPTION_CONTINUE_SEARCH;
    have += static_cast<size_t>(got);
  }
  return verdict;
}

// Only async-signal-safe calls from here on: the fault may have struck
// anywhere, inside the allocator or with any lock held.
void OnFault(int signal_number, siginfo_t* info, void* native) {
  const int saved_errno = errno;
  // A read of a file view past the end another program cut the file to is
  // answered with zeros, whichever handler was installed last.
  if (RepairFileViewFault(signal_number, info)) {
    errno = saved_errno;
    return;
  }
  const DWORD me = static_cast<DWORD>(syscall(SYS_gettid));
  DWORD expected = 0;
  if (t_in_filter) return TakeDefaultAction(signal_number);
  if (!g_handling_thread.compare_exchange_strong(expected, me)) {
    // Another thread is reporting its fault; it ends the process. Wait for
    // that, at most two minutes.
    for (int i = 0; i < 1200 && g_handling_thread.load() != 0; ++i) {
      const timespec tenth{0, 100 * 1000 * 1000};
      nanosleep(&tenth, nullptr);
    }
    return TakeDefaultAction(signal_number);
  }
  g_fault.signal_number = signal_number;
  g_fault.thread_id = me;
  g_fault.record = EXCEPTION_RECORD{};
  g_fault.context = CONTEXT{};
  g_fault.context.NativeContext = native;
  ReadRegisters(native, &g_fault.context);
  g_fault.record.ExceptionCode = CodeOfSignal(signal_number);
  g_fault.record.ExceptionAddress = reinterpret_cast<void*>(g_fault.context.Pc);
  if (signal_number == SIGSEGV || signal_number == SIGBUS) {
    g_fault.record.NumberParameters = 2;
    g_fault.record.ExceptionInformation[1] = reinterpret_cast<uintptr_t>(info->si_addr);
  }
  // The stack walk is the one call that is not on the list of safe ones:
  // its loading happened at set-up, what is left reads the stack and the
  // loaded modules' unwind tables.
  g_fault.frame_count = backtrace(g_fault.frames, kFaultFrames);
  const int32_t verdict = VerdictOfCrashThread();
  if (verdict == EXCEPTION_CONTINUE_EXECUTION) {
    g_fault.frame_count = 0;
    g_fault.thread_id = 0;
    g_handling_thread.store(0);
    errno = saved_errno;
    return;
  }
  TakeDefaultAction(signal_number);
}

void OnTerminate() {
  EXCEPTION_RECORD record;
  CONTEXT context;
  record.ExceptionCode = kCppExceptionCode;
  record.ExceptionAddress = __builtin_return_address(0);
  context.Pc = reinterpret_cast<uint64_t>(record.ExceptionAddress);
  EXCEPTION_POINTERS pointers{&record, &context};
  const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  if (filter != nullptr && !t_in_filter) {
    t_in_filter = true;
    (void)filter(&pointers);
    t_in_filter = false;
  }
  const std::terminate_handler now = std::get_terminate();
  if (now != nullptr && now != &OnTerminate) now();
  std::abort();
}

void SetUp() {
  // The first backtrace loads the unwinder; do it before any fault.
  void* frames[2];
  (void)backtrace(frames, 2);
  struct sigaction action {};
  action.sa_sigaction = &OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFaultSignals) sigaction(signal_number, &action, nullptr);
  std::set_terminate(&OnTerminate);
}

}  // namespace

int32_t RuntimeUnhandledExceptionFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  std::call_once(g_setup_once, &SetUp);
  EnsureCrashThread();
  (void)EnsureAlternateSignalStack();
  return g_filter.exchange(filter);
}

uint16_t CaptureExceptionStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture,
                                        void** frames) {
  if (!t_in_filter || g_fault.thread_id == 0 || g_crash.process.load() != getpid()) {
    return RtlCaptureStackBackTrace(frames_to_skip + 1, frames_to_capture, frames, nullptr);
  }
  DWORD count = 0;
  for (int i = static_cast<int>(frames_to_skip);
       i < g_fault.frame_count && count < frames_to_capture; ++i) {
    frames[count++] = g_fault.frames[i];
  }
  return static_cast<uint16_t>(count);
}

DWORD GetExceptionThreadId() {
  if (t_in_filter && g_fault.thread_id != 0 && g_crash.process.load() == getpid()) {
    return g_fault.thread_id;
  }
  return GetCurrentThreadId();
}

bool EnsureAlternateSignalStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;
  void* memory = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return false;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAlternateStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAlternateStackSize);
    return false;
  }
  t_alternate_stack.memory = memory;
  return true;
}

bool OnAlternateSignalStack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0;
}

uint16_t RtlCaptureStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture, void** frames,
                                  DWORD* hash) {
  constexpr int kMost = 512;
  void* all[kMost];
  const int wanted = static_cast<int>(frames_to_skip + frames_to_capture + 1);
  const int got = backtrace(all, wanted < kMost ? wanted : kMost);
  DWORD count = 0, sum = 0;
  for (int i = static_cast<int>(frames_to_skip) + 1; i < got && count < frames_to_capture; ++i) {
    frames[count++] = all[i];
    sum += static_cast<DWORD>(reinterpret_cast<uintptr_t>(all[i]));
  }
  if (hash != nullptr) *hash = sum;
  return static_cast<uint16_t>(count);
}

}  // namespace winemu
