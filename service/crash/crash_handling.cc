// The unhandled-exception filter, its crash log line and the terminate
// handler.
#include "service/crash/crash_handling.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

#include "core/logging/logging.h"
#include "service/child/self_relaunch.h"
#include "service/logging/logging_feature.h"
#include "winemu/base/debug_output.h"
#include "winemu/base/format.h"
#include "winemu/processes/memory/virtual_memory.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace Exception {
namespace {

std::atomic<uint32_t> g_installed{0};
std::atomic<winemu::LPTOP_LEVEL_EXCEPTION_FILTER> g_previous{nullptr};
// The worker copy of the program, started by the self-relaunch.
NimboStatus StartRelaunchedWorker(uint64_t timeout_ms,
                                  const winemu::MINIDUMP_EXCEPTION_INFORMATION* exception) {
  RelaunchHelpers::WorkerExceptionInfo info;
  if (exception != nullptr) {
    info.threadId = exception->ThreadId;
    info.exceptionPointers = exception->ExceptionPointers;
    info.clientPointers = exception->ClientPointers != 0;
  }
  return RelaunchHelpers::RunMemoryDumpWorker(timeout_ms, exception != nullptr ? &info : nullptr);
}

std::atomic<MemoryDumpWorker> g_worker{&StartRelaunchedWorker};

constexpr size_t kEntryCharacters = 256;

// The file-name part of the file mapped at the region's allocation base.
void ModuleName(const winemu::MEMORY_BASIC_INFORMATION& info, char16_t (&name)[kEntryCharacters]) {
  static constexpr char16_t kUnbacked[] = u"Unbacked";
  static constexpr char16_t kUnknown[] = u"Unknown";
  const char16_t* chosen = kUnknown;
  char16_t mapped[kEntryCharacters] = {};
  if (info.Type == winemu::MEM_PRIVATE) {
    chosen = kUnbacked;
  } else if (winemu::GetMappedFileNameW(winemu::GetCurrentProcess(), info.AllocationBase, mapped,
                                        kEntryCharacters) != 0) {
    chosen = mapped;
    for (const char16_t* at = mapped; *at != 0; ++at) {
      if (*at == u'\\' || *at == u'/') chosen = at + 1;
    }
  }
  size_t i = 0;
  for (; chosen[i] != 0 && i + 1 < kEntryCharacters; ++i) name[i] = chosen[i];
  name[i] = 0;
}

}  // namespace

// A seam only tests need: the program always starts the relaunched worker
// copy (StartRelaunchedWorker).
void SetMemoryDumpWorker(MemoryDumpWorker worker) { g_worker.store(worker); }

void RestoreMemoryDumpWorker() { g_worker.store(&StartRelaunchedWorker); }

NimboStatus RunMemoryDumpWorker(uint64_t timeout_ms,
                                const winemu::MINIDUMP_EXCEPTION_INFORMATION* exception) {
  const MemoryDumpWorker worker = g_worker.load();
  if (worker == nullptr) {
    TK_TRACE_CLEANUP(kStatusNotImplemented);
    return kStatusNotImplemented;
  }
  return worker(timeout_ms, exception);
}

void InstallUnhandledExceptionFilter() {
  uint32_t expected = 0;
  if (!g_installed.compare_exchange_strong(expected, 1)) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return;
  }
  g_previous.store(winemu::SetUnhandledExceptionFilter(&TopLevelExceptionFilter));
}

void RemoveUnhandledExceptionFilter() {
  uint32_t expected = 1;
  if (!g_installed.compare_exchange_strong(expected, 0)) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return;
  }
  (void)winemu::SetUnhandledExceptionFilter(g_previous.exchange(nullptr));
}

int32_t TopLevelExceptionFilter(winemu::EXCEPTION_POINTERS* pointers) {
  winemu::MINIDUMP_EXCEPTION_INFORMATION information;
  information.ThreadId = winemu::GetExceptionThreadId();
  information.ExceptionPointers = reinterpret_cast<uint64_t>(pointers);
  information.ClientPointers = 1;
  if (!winemu::IsDebuggerPresent()) {
    (void)RunMemoryDumpWorker(kCrashDumpTimeoutMs, &information);
    if (pointers != nullptr && pointers->ExceptionRecord != nullptr) {
      LogUnhandledException(pointers);
    }
  }
  const winemu::LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previous.load();
  if (previous == nullptr || previous == &TopLevelExceptionFilter) {
    return winemu::EXCEPTION_CONTINUE_SEARCH;
  }
  if (pointers != nullptr && pointers->ExceptionRecord != nullptr &&
      pointers->ExceptionRecord->ExceptionCode == winemu::kCppExceptionCode) {
    std::set_terminate(&ErrorHandling::TerminateHandler);
  }
  return previous(pointers);
}

unsigned CaptureStackBackTrace(void* (&frames)[kMaxFrames]) {
  return winemu::CaptureExceptionStackBackTrace(2, kMaxFrames, frames);
}

void LogUnhandledException(winemu::EXCEPTION_POINTERS* pointers) {
  const winemu::EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  void* frames[kMaxFrames] = {};
  const unsigned count = CaptureStackBackTrace(frames);
  WString text;
  if (count == 0) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
  }
  bool writing = false;
  for (unsigned i = 0; i < count; ++i) {
    if (!writing && frames[i] != record.ExceptionAddress) continue;
    writing = true;
    winemu::MEMORY_BASIC_INFORMATION info;
    if (winemu::VirtualQuery(frames[i], &info, sizeof(info)) == 0) break;
    char16_t name[kEntryCharacters];
    ModuleName(info, name);
    char16_t entry[kEntryCharacters];
    (void)winemu::FormatToBuffer(
        entry, kEntryCharacters, u"%ws+0x%zx", name,
        static_cast<size_t>(reinterpret_cast<uintptr_t>(frames[i]) -
                            reinterpret_cast<uintptr_t>(info.AllocationBase)));
    if (!text.empty()) text.push_back(u'|');
    text.append(entry);
  }
  if (!text.empty()) {
    TK_LOG(kLogCritical,
           "Vodazere encountered an unhandled SEH Exception. Exception Code: 0x%08x Callstack: %ws",
           record.ExceptionCode, text.c_str());
  } else {
    TK_LOG(kLogCritical,
           "Vodazere encountered an unhandled SEH Exception. Exception Code: 0x%08x Address: %p",
           record.ExceptionCode, record.ExceptionAddress);
  }
}

}  // namespace Exception

namespace ErrorHandling {

void TerminateHandler() {
  try {
    const std::exception_ptr in_flight = std::current_exception();
    if (in_flight) std::rethrow_exception(in_flight);
    TK_LOG(kLogCritical, "Vodazere is terminating due to an unhandled exception.");
  } catch (const std::bad_alloc& error) {
    const char* message = error.what();
    if (message != nullptr && *message != 0) {
      TK_LOG(kLogCritical,
             "Vodazere is terminating because it could not allocate sufficient memory: %s",
             message);
    } else {
      TK_LOG(kLogCritical,
             "Vodazere is terminating because it could not allocate sufficient memory.");
    }
  } catch (const std::exception& error) {
    const char* message = error.what();
    if (message != nullptr && *message != 0) {
      TK_LOG(kLogCritical, "Vodazere is terminating due to an unhandled C++ exception: %s",
             message);
    } else {
      TK_LOG(kLogCritical, "Vodazere is terminating due to an unhandled C++ exception.");
    }
  } catch (...) {
    TK_LOG(kLogCritical, "Vodazere is terminating due to an unhandled exception.");
  }
  Logging::Stop();
  std::abort();
}

}  // namespace ErrorHandling
