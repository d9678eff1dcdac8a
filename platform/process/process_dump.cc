#include "platform/process/process_dump.h"

#include "core/logging/logging.h"
#include "platform/process/process_control.h"
#include "platform/security/security_descriptor.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/modules/module_loading.h"
#include "winemu/processes/modules/modules.h"
#include "winemu/processes/processes.h"
#include "winemu/security/security.h"

namespace PlatformProcesses {

namespace {

constexpr uint32_t kAntimalwareSigner = 3;

using MiniDumpWriteDumpFunction = bool (*)(winemu::HANDLE, winemu::DWORD, winemu::HANDLE, uint32_t,
                                           const winemu::MINIDUMP_EXCEPTION_INFORMATION*,
                                           const void*, const void*);

// The dump's cancel callback: the dump ends once the event (the parameter)
// is signalled.
bool CancelWhenSignalled(void* event, const winemu::MINIDUMP_CALLBACK_INPUT* input,
                         winemu::MINIDUMP_CALLBACK_OUTPUT* output) {
  if (input->CallbackType != winemu::CancelCallback) return false;
  output->CheckCancel = 1;
  output->Cancel =
      winemu::WaitForSingleObject(static_cast<winemu::HANDLE>(event), 0) == winemu::WAIT_OBJECT_0
          ? 1
          : 0;
  return true;
}

}  // namespace

NimboStatus WriteProcessDump(winemu::HANDLE process, const WString& path,
                             const winemu::MINIDUMP_EXCEPTION_INFORMATION* exception,
                             bool skip_protection_check, bool protect_file,
                             winemu::HANDLE cancel_event) {
  if (process == nullptr || process == winemu::INVALID_HANDLE_VALUE) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  const winemu::DWORD pid = winemu::GetProcessId(process);
  winemu::HMODULE module = winemu::LoadLibraryW(u"Dbghelp.dll");
  if (module == nullptr) return TK_FAIL(kStatusInvalidOrUnloadableFunction);
  auto write_dump = reinterpret_cast<MiniDumpWriteDumpFunction>(
      winemu::GetProcAddress(module, "MiniDumpWriteDump"));
  if (write_dump == nullptr) {
    winemu::FreeLibrary(module);
    return TK_FAIL(kStatusInvalidOrUnloadableFunction);
  }
  NimboStatus result = kStatusSuccess;
  winemu::SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  bool have_attributes = false;
  winemu::HANDLE file = winemu::INVALID_HANDLE_VALUE;
  do {
    if (!skip_protection_check) {
      PlatformProcesses::ProtectionLevel level;
      if (PlatformProcesses::ReadProtectionLevel(process, level) != kStatusSuccess) {
        result = TK_FAIL(kStatusExternalFailure);
        break;
      }
      if (level.signer == kAntimalwareSigner) {
        result = TK_FAIL(kStatusNotPermitted);
        break;
      }
    }
    if (protect_file) {
      result = PlatformFile::SecurityAttributesFromSddl(kProtectedDumpSddl, &attributes);
      if (result != kStatusSuccess) {
        result = TK_FAIL(result);
        break;
      }
      have_attributes = true;
    }
    file = winemu::CreateFileW(path.c_str(), winemu::GENERIC_READ | winemu::GENERIC_WRITE,
                               winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE,
                               have_attributes ? &attributes : nullptr, winemu::CREATE_ALWAYS,
                               winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == winemu::INVALID_HANDLE_VALUE) {
      const winemu::DWORD error = winemu::GetLastError();
      TK_LOG(kLogError, "Failed to open dump file (GLE %u): %S\n", error, path.c_str());
      TK_TRACE_SYSTEM_ERROR(kStatusFileWriteFailed, error);
      result = TK_FAIL(kStatusFileWriteFailed);
      break;
    }
    winemu::MINIDUMP_CALLBACK_INFORMATION callback;
    callback.CallbackRoutine = &CancelWhenSignalled;
    callback.CallbackParam = cancel_event;
    if (!write_dump(process, pid, file, kProcessDumpType, exception, nullptr,
                    cancel_event != nullptr ? &callback : nullptr)) {
      const winemu::DWORD error = winemu::GetLastError();
      if (error == winemu::ERROR_CANCELLED) {
        TK_LOG(kLogDebug, "Process %lu dump was canceled", static_cast<unsigned long>(pid));
        result = kStatusCanceled;
        break;
      }
      TK_LOG(kLogDebug, "Process %lu dump failed with error: %lu", static_cast<unsigned long>(pid),
             static_cast<unsigned long>(error));
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, error);
      result = TK_FAIL(kStatusExternalFailure);
      break;
    }
  } while (false);
  if (file != winemu::INVALID_HANDLE_VALUE) winemu::CloseHandle(file);
  if (have_attributes) winemu::LocalFree(attributes.lpSecurityDescriptor);
  winemu::FreeLibrary(module);
  return result;
}

NimboStatus DumpProcessByPid(uint32_t pid, const WString& path,
                             const winemu::MINIDUMP_EXCEPTION_INFORMATION* exception) {
  winemu::HANDLE process = winemu::GetCurrentProcess();
  bool opened = false;
  if (pid != winemu::GetCurrentProcessId()) {
    constexpr winemu::ACCESS_MASK kAccess =
        winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_DUP_HANDLE | winemu::PROCESS_VM_READ;
    process = winemu::OpenProcess(kAccess, false, pid);
    if (process == nullptr && winemu::GetLastError() == winemu::ERROR_ACCESS_DENIED) {
      process = winemu::OpenProcess(kAccess, false, pid);
    }
    if (process == nullptr) {
      const winemu::DWORD error = winemu::GetLastError();
      TK_LOG(kLogDebug, "Open process %lu for dump failed with error: %lu",
             static_cast<unsigned long>(pid), static_cast<unsigned long>(error));
      return TK_FAIL(error == winemu::ERROR_ACCESS_DENIED ? kStatusNotPermitted
                                                          : kStatusRequestedProcessWasNotFound);
    }
    opened = true;
  }
  const NimboStatus status = WriteProcessDump(process, path, exception, true, true);
  if (opened) winemu::CloseHandle(process);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    return TK_FAIL(status);
  }
  return kStatusSuccess;
}

}  // namespace PlatformProcesses
