#include "core/diagnostics/kernel_live_dump.h"

#include "core/logging/logging.h"
#include "core/sync/thread.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"
#include "winemu/system/info/system_debug.h"

namespace System {
namespace {

struct WatchdogContext {
  uint32_t timeout_ms;
  winemu::HANDLE release_event;
  winemu::HANDLE cancel_event;
};

// Waits on the release event for the time-out; only when that wait times
// out does it cancel the dump.
uint32_t LiveDumpWatchdog(void* context) {
  const auto* watchdog = static_cast<const WatchdogContext*>(context);
  if (winemu::WaitForSingleObject(watchdog->release_event, watchdog->timeout_ms) ==
      winemu::WAIT_TIMEOUT) {
    winemu::SetEvent(watchdog->cancel_event);
  }
  return 0;
}

void CloseIfOpen(winemu::HANDLE handle) {
  if (winemu::IsValidHandleValue(handle)) winemu::CloseHandle(handle);
}

}  // namespace

NimboStatus KernelLiveDump(const WString& path, bool compress_memory_pages,
                           bool include_user_space_memory_pages, uint32_t timeout_ms) {
  TK_LOG(kLogDebug, "Dumping to: %ws", path.c_str());
  TK_LOG(kLogDebug, "bCompressMemoryPages: %u", compress_memory_pages ? 1u : 0u);
  TK_LOG(kLogDebug, "bIncludeUserSpaceMemoryPages: %u", include_user_space_memory_pages ? 1u : 0u);
  TK_LOG(kLogDebug, "dwTimeoutMs: %u", timeout_ms);

  NimboStatus status = kStatusSuccess;
  winemu::HANDLE cancel_event = winemu::CreateEventW(nullptr, true, false, nullptr);
  if (cancel_event == nullptr) {
    TK_TRACE_CLEANUP(kStatusFailedToCreateAnEvent);
    return kStatusFailedToCreateAnEvent;
  }
  winemu::HANDLE file =
      winemu::CreateFileW(path.c_str(), winemu::GENERIC_ALL, 0, nullptr, winemu::CREATE_ALWAYS,
                          winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == winemu::INVALID_HANDLE_VALUE) {
    (void)Logging::SetThreadSystemStatus(winemu::GetLastError());
    CloseIfOpen(cancel_event);
    TK_TRACE_CLEANUP(kStatusErrorCreatingFile);
    return kStatusErrorCreatingFile;
  }

  winemu::HANDLE release_event = nullptr;
  WatchdogContext watchdog_context{timeout_ms, nullptr, cancel_event};
  Thread watchdog("LiveDumpWatchdog");
  bool watchdog_running = false;
  if (timeout_ms != kLiveDumpNoTimeout) {
    release_event = winemu::CreateEventW(nullptr, true, false, nullptr);
    if (release_event == nullptr) {
      status = kStatusFailedToCreateAnEvent;
    } else {
      watchdog_context.release_event = release_event;
      if (watchdog.Start(&LiveDumpWatchdog, &watchdog_context) != kStatusSuccess) {
        status = kStatusFailedToCreateAnEvent;
      } else {
        watchdog_running = true;
      }
    }
  }

  if (status == kStatusSuccess) {
    winemu::SYSDBG_LIVEDUMP_CONTROL control;
    control.Version = winemu::SYSDBG_LIVEDUMP_CONTROL_VERSION;
    control.DumpFileHandle = file;
    control.CancelEventHandle = cancel_event;
    control.Flags =
        (compress_memory_pages ? winemu::SYSDBG_LIVEDUMP_FLAG_COMPRESS_MEMORY_PAGES : 0) |
        (include_user_space_memory_pages
             ? winemu::SYSDBG_LIVEDUMP_FLAG_INCLUDE_USER_SPACE_MEMORY_PAGES
             : 0);
    const winemu::NTSTATUS result = winemu::NtSystemDebugControl(
        winemu::SysDbgGetLiveKernelDump, &control, sizeof(control), nullptr, 0, nullptr);
    if (!winemu::NT_SUCCESS(result)) {
      TK_LOG(kLogError, "Kernel live dump failed with NTSTATUS %08x",
             static_cast<unsigned>(result));
      const winemu::DWORD code = winemu::Win32ErrorFromNtStatus(result);
      winemu::SetLastError(code);
      (void)Logging::SetThreadSystemStatus(code);
      status = result == winemu::STATUS_CANCELLED ? kStatusCanceled : kStatusExternalFailure;
    }
  }

  // The clean-up below must not hide the dump's error from the caller.
  const winemu::DWORD last_error = winemu::GetLastError();
  if (watchdog_running) {
    winemu::SetEvent(release_event);
    (void)watchdog.Join();
  }
  CloseIfOpen(release_event);
  CloseIfOpen(cancel_event);
  CloseIfOpen(file);
  if (status != kStatusSuccess) {
    // No partial dump may remain.
    winemu::DeleteFileW(path.c_str());
    winemu::SetLastError(last_error);
    TK_TRACE_CLEANUP(status);
  }
  return status;
}

}  // namespace System
