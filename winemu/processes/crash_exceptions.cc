// Unhandled-exception filter over signal handlers and the C++ terminate
// handler.
#include "winemu/processes/crash_exceptions.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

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

void OnFault(int signal_number, siginfo_t* info, void* native) {
  const DWORD me = GetCurrentThreadId();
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
  EXCEPTION_RECORD record;
  CONTEXT context;
  context.NativeContext = native;
  ReadRegisters(native, &context);
  record.ExceptionCode = CodeOfSignal(signal_number);
  record.ExceptionAddress = reinterpret_cast<void*>(context.Pc);
  if (signal_number == SIGSEGV || signal_number == SIGBUS) {
    record.NumberParameters = 2;
    record.ExceptionInformation[1] = reinterpret_cast<uintptr_t>(info->si_addr);
  }
  EXCEPTION_POINTERS pointers{&record, &context};
  const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  t_in_filter = true;
  const int32_t verdict = filter != nullptr ? filter(&pointers) : EXCEPTION_CONTINUE_SEARCH;
  t_in_filter = false;
  if (verdict == EXCEPTION_CONTINUE_EXECUTION) {
    g_handling_thread.store(0);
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
  (void)EnsureAlternateSignalStack();
  return g_filter.exchange(filter);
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
