#include "winemu/system/info/system_debug.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"
#include "winemu/system/info/internal/host_facts.h"

namespace winemu {
namespace {

std::atomic<uint64_t> g_duration_ms{0};

bool WriteAll(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

NTSTATUS LiveDump(const SYSDBG_LIVEDUMP_CONTROL& control) {
  if (control.Version != SYSDBG_LIVEDUMP_CONTROL_VERSION) return STATUS_INVALID_PARAMETER;
  if (GetFileType(control.DumpFileHandle) != FILE_TYPE_DISK) return STATUS_INVALID_HANDLE;
  std::shared_ptr<EventObject> cancel;
  if (control.CancelEventHandle != nullptr) {
    cancel = ReferenceEvent(control.CancelEventHandle);
    if (!cancel) return STATUS_INVALID_HANDLE;
  }
  char header[256];
  std::snprintf(header, sizeof(header),
                "Tarnvik emulated live kernel dump\nflags=0x%08x\nbugcheck=0x%08x\n"
                "filetime=%" PRIu64 "\n",
                control.Flags, control.BugCheckCode, GetSystemTimeAsFileTime());
  if (!WriteAll(control.DumpFileHandle, header)) return STATUS_DISK_FULL;
  const uint64_t duration = g_duration_ms.load();
  if (cancel && cancel->WaitFor(static_cast<uint32_t>(duration)) == WAIT_OBJECT_0) {
    return STATUS_CANCELLED;
  }
  if (!cancel && duration) Sleep(static_cast<uint32_t>(duration));
  internal::MemoryFacts memory;
  std::string body;
  if (internal::ReadMemoryFacts(&memory)) {
    char text[160];
    std::snprintf(text, sizeof(text), "memory_total=%" PRIu64 "\nmemory_available=%" PRIu64 "\n",
                  memory.total, memory.available);
    body = text;
  }
  body += (control.Flags & SYSDBG_LIVEDUMP_FLAG_INCLUDE_USER_SPACE_MEMORY_PAGES)
              ? "pages=kernel+user\n"
              : "pages=kernel\n";
  return WriteAll(control.DumpFileHandle, body) ? STATUS_SUCCESS : STATUS_DISK_FULL;
}

}  // namespace

NTSTATUS NtSystemDebugControl(uint32_t command, void* input, uint32_t input_length,
                              void* /*output*/, uint32_t /*output_length*/,
                              uint32_t* return_length) {
  if (return_length) *return_length = 0;
  int64_t code = 0;
  if (AnyApiFaults() && TakeApiFault("NtSystemDebugControl", "", &code)) {
    return static_cast<NTSTATUS>(code);
  }
  if (command != SysDbgGetLiveKernelDump) return STATUS_NOT_IMPLEMENTED;
  if (input == nullptr || input_length != sizeof(SYSDBG_LIVEDUMP_CONTROL)) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  return LiveDump(*static_cast<const SYSDBG_LIVEDUMP_CONTROL*>(input));
}

void SetLiveDumpDurationMs(uint64_t milliseconds) { g_duration_ms.store(milliseconds); }

}  // namespace winemu
