// The standard-handle handover: the parent's record and the child's takeover.
#include "service/child/handle_handover.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/service_protection.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_mapping.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/processes.h"
#include "winemu/security/accounts.h"
#include "winemu/security/security.h"

namespace Exec {
namespace {

using winemu::HANDLE;

constexpr uint32_t kRecordSize = sizeof(StdHandleRequest);

WString ObjectName(const char* prefix, uint32_t parent_id, uint32_t child_id) {
  return winemu::Utf8ToUtf16(std::string(prefix) + "_" + std::to_string(parent_id) + "_" +
                             std::to_string(child_id));
}

bool IsValidValue(uint64_t value) { return value != 0 && value != ~uint64_t{0}; }

HANDLE AsHandle(uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }

bool IsAdministrator() {
  winemu::PSID admins = nullptr;
  if (!winemu::AllocateAndInitializeSid(&winemu::SECURITY_NT_AUTHORITY, 2, 32, 544, 0, 0, 0, 0, 0,
                                        0, &admins)) {
    return false;
  }
  int member = 0;
  const bool ok = winemu::CheckTokenMembership(nullptr, admins, &member);
  winemu::FreeSid(admins);
  return ok && member != 0;
}

int StdDescriptor(uint32_t std_id) {
  if (std_id == winemu::STD_ERROR_HANDLE) return 2;
  if (std_id == winemu::STD_OUTPUT_HANDLE) return 1;
  if (std_id == winemu::STD_INPUT_HANDLE) return 0;
  return -1;
}

}  // namespace

WString StdHandleSectionName(uint32_t parent_id, uint32_t child_id) {
  return ObjectName("StdHandleRequestSection", parent_id, child_id);
}

WString StdHandleMutexName(uint32_t parent_id, uint32_t child_id) {
  return ObjectName("StdHandleRequestMutex", parent_id, child_id);
}

NimboStatus CreateStdHandleRequest(ChildProcess& child, bool no_stdin) {
  const uint32_t parent_id = winemu::GetCurrentProcessId();
  const uint32_t child_id = child.processInformation.dwProcessId;
  const WString section_name = StdHandleSectionName(parent_id, child_id);
  const WString mutex_name = StdHandleMutexName(parent_id, child_id);

  child.handoverEvent = winemu::CreateShareableEvent(false, false);
  if (child.handoverEvent == nullptr) {
    TK_LOG(kLogTrace, "Failed to create the handover event with %u", winemu::GetLastError());
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  winemu::SECURITY_ATTRIBUTES attributes{};
  winemu::SECURITY_ATTRIBUTES* security = nullptr;
  struct DescriptorCleanup {
    winemu::SECURITY_ATTRIBUTES& attributes;
    ~DescriptorCleanup() {
      if (attributes.lpSecurityDescriptor != nullptr) {
        winemu::LocalFree(attributes.lpSecurityDescriptor);
      }
    }
  } descriptor_cleanup{attributes};
  auto fail = [&child](NimboStatus status) {
    CloseHandleField(child.handoverEvent);
    if (child.handoverView != nullptr) {
      winemu::UnmapViewOfFile(child.handoverView);
      child.handoverView = nullptr;
    }
    CloseHandleField(child.handoverSection);
    CloseHandleField(child.handoverMutex);
    return status;
  };
  if (IsAdministrator()) {
    const NimboStatus status = PlatformFile::CreateProtectedSecurityDescriptor(&attributes, false);
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Unable to retrieve default security attributes: %s",
             NimboStatusToString(status));
      return fail(status);
    }
    security = &attributes;
  }
  child.handoverMutex = winemu::CreateMutexW(security, true, mutex_name.c_str());
  if (child.handoverMutex == nullptr) {
    TK_LOG(kLogError, "Failed to create mutex: %S with %lu", mutex_name.c_str(),
           static_cast<unsigned long>(winemu::GetLastError()));
    return fail(kStatusFailureInAnExternalSoftwareComponent);
  }
  child.handoverSection =
      winemu::CreateFileMappingW(winemu::INVALID_HANDLE_VALUE, security, winemu::PAGE_READWRITE, 0,
                                 kRecordSize, section_name.c_str());
  if (child.handoverSection == nullptr) {
    TK_LOG(kLogError, "Failed to create section: %S with %lu", section_name.c_str(),
           static_cast<unsigned long>(winemu::GetLastError()));
    return fail(kStatusFailureInAnExternalSoftwareComponent);
  }
  child.handoverView = static_cast<StdHandleRequest*>(winemu::MapViewOfFile(
      child.handoverSection, winemu::FILE_MAP_READ | winemu::FILE_MAP_WRITE, 0, 0, kRecordSize));
  if (child.handoverView == nullptr) {
    TK_LOG(kLogError, "Failed to map view of section: %S with %lu", section_name.c_str(),
           static_cast<unsigned long>(winemu::GetLastError()));
    return fail(kStatusFailureInAnExternalSoftwareComponent);
  }
  StdHandleRequest record;
  std::memset(&record, 0, sizeof(record));
  record.size = kRecordSize;
  record.version = kStdHandleRequestVersion;
  record.event = winemu::HandleValueForChild(child.handoverEvent);
  record.process = winemu::HandleValueForChild(child.processInformation.hProcess);
  record.stdoutHandle = winemu::HandleValueForChild(child.childStdoutWrite);
  record.stderrHandle = winemu::HandleValueForChild(child.childStderrWrite);
  if (no_stdin) {
    CloseHandleField(child.stdinWrite);
    CloseHandleField(child.childStdinRead);
  } else {
    record.stdinHandle = winemu::HandleValueForChild(child.childStdinRead);
  }
  std::memcpy(child.handoverView, &record, sizeof(record));
  winemu::ReleaseMutex(child.handoverMutex);
  return kStatusSuccess;
}

NimboStatus AwaitStdHandleAcknowledgement(ChildProcess& child, uint32_t timeout_ms,
                                          uint32_t* handover_error) {
  uint32_t error = 0;
  NimboStatus status = kStatusSuccess;
  const uint32_t mutex_wait = winemu::WaitForSingleObject(child.handoverMutex, timeout_ms);
  if (mutex_wait == winemu::WAIT_TIMEOUT) {
    TK_LOG(kLogTrace, "Timed out waiting for the handover mutex");
    status = kStatusTimeoutOccurred;
  } else if (mutex_wait != winemu::WAIT_OBJECT_0) {
    TK_LOG(kLogTrace, "Waiting for the handover mutex failed with %u", winemu::GetLastError());
    status = kStatusFailureInAnExternalSoftwareComponent;
  } else {
    const uint32_t event_wait = winemu::WaitForSingleObject(child.handoverEvent, timeout_ms);
    if (event_wait == winemu::WAIT_OBJECT_0) {
      error = child.handoverView->error;
      if (error != 0) TK_LOG(kLogDebug, "The child reported handover error %u", error);
    } else if (event_wait == winemu::WAIT_TIMEOUT) {
      TK_LOG(kLogTrace, "Timed out waiting for the child to take its standard handles");
      status = kStatusTimeoutOccurred;
    } else {
      TK_LOG(kLogTrace, "Waiting for the handover event failed with %u", winemu::GetLastError());
      status = kStatusFailureInAnExternalSoftwareComponent;
    }
    winemu::ReleaseMutex(child.handoverMutex);
  }
  if (handover_error != nullptr) *handover_error = error;
  return status;
}

NimboStatus QueryHandleKind(HANDLE handle, int& kind, uint32_t& granted_access) {
  winemu::DWORD needed = 0;
  winemu::NTSTATUS status =
      winemu::NtQueryObject(handle, winemu::ObjectTypeInformation, nullptr, 0, &needed);
  if (status == winemu::STATUS_INVALID_HANDLE) {
    TK_LOG(kLogError, "Invalid Handle");
    return kStatusInvalidHandle;
  }
  if (status != winemu::STATUS_INFO_LENGTH_MISMATCH) {
    if (status == winemu::STATUS_SUCCESS) {
      TK_LOG(kLogError, "Unexpectedly succeeded NtQueryObject() with no buffer.");
    } else {
      TK_LOG(kLogError, "Failure querying handle type information: 0x%08x",
             static_cast<uint32_t>(status));
    }
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  if (needed <= sizeof(winemu::OBJECT_TYPE_INFORMATION) - 1) {
    TK_LOG(kLogError, "ObjectTypeInformation buffer unexpectedly small (%zu)",
           static_cast<size_t>(needed));
    return kStatusDataSizeIsIncorrect;
  }
  std::vector<uint64_t> buffer((needed + 7) / 8);
  winemu::DWORD again = 0;
  status =
      winemu::NtQueryObject(handle, winemu::ObjectTypeInformation, buffer.data(), needed, &again);
  if (status == winemu::STATUS_INFO_LENGTH_MISMATCH) {
    TK_LOG(kLogError, "Unexpected object type info size, provided: %zu, needed: %lu",
           static_cast<size_t>(needed), static_cast<unsigned long>(again));
    return kStatusAProvidedBufferIsTooSmall;
  }
  if (status == winemu::STATUS_INVALID_HANDLE) return kStatusInvalidHandle;
  if (status != winemu::STATUS_SUCCESS) return kStatusFailureInAnExternalSoftwareComponent;
  const auto* type = reinterpret_cast<const winemu::OBJECT_TYPE_INFORMATION*>(buffer.data());
  const WString name(type->TypeName.Buffer, type->TypeName.Length / 2);
  auto equals_ignoring_case = [&name](const char16_t* other) {
    const WString text(other);
    if (text.size() != name.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
      if (lower(text[i]) != lower(name[i])) return false;
    }
    return true;
  };
  kind = equals_ignoring_case(u"Event") ? 1 : equals_ignoring_case(u"Process") ? 2 : 0;

  winemu::OBJECT_BASIC_INFORMATION basic{};
  winemu::DWORD basic_size = 0;
  status = winemu::NtQueryObject(handle, winemu::ObjectBasicInformation, &basic, sizeof(basic),
                                 &basic_size);
  if (status == winemu::STATUS_INFO_LENGTH_MISMATCH) {
    TK_LOG(kLogError, "Unexpected object type size, provided: %zu, needed: %lu", sizeof(basic),
           static_cast<unsigned long>(basic_size));
    return kStatusAProvidedBufferIsTooSmall;
  }
  if (status == winemu::STATUS_INVALID_HANDLE) return kStatusInvalidHandle;
  if (status != winemu::STATUS_SUCCESS) return kStatusFailureInAnExternalSoftwareComponent;
  granted_access = basic.GrantedAccess;
  return kStatusSuccess;
}

NimboStatus RedirectStdStream(uint32_t std_id, HANDLE handle, HANDLE* saved) {
  const int target = StdDescriptor(std_id);
  if (target < 0) return kStatusInvalidParameter;
  if (saved != nullptr) {
    *saved = nullptr;
    if (!winemu::DuplicateHandle(winemu::GetCurrentProcess(), winemu::GetStdHandle(std_id),
                                 winemu::GetCurrentProcess(), saved, 0, false,
                                 winemu::DUPLICATE_SAME_ACCESS)) {
      *saved = nullptr;
      return kStatusFailureInAnExternalSoftwareComponent;
    }
  }
  auto undo = [saved](int fd) {
    if (saved != nullptr) CloseHandleField(*saved);
    if (fd >= 0) ::close(fd);
    return kStatusFailureInAnExternalSoftwareComponent;
  };
  const int fd = winemu::_open_osfhandle(reinterpret_cast<intptr_t>(handle), 0x4001);
  if (fd < 0) {
    TK_LOG(kLogError, "Failed to open fd for OS handle for %08x", std_id);
    return undo(-1);
  }
  if (::dup2(fd, target) < 0) {
    TK_LOG(kLogError, "Failed dup2 for handle replacement for %08x", std_id);
    return undo(fd);
  }
  ::close(fd);
  return kStatusSuccess;
}

NimboStatus AcceptStdHandleRequest() {
  if (!Service::IsProcessProtected()) return kStatusSuccess;

  winemu::PROCESS_BASIC_INFORMATION basic{};
  const winemu::NTSTATUS query = winemu::NtQueryInformationProcess(
      winemu::GetCurrentProcess(), winemu::ProcessBasicInformation, &basic, sizeof(basic), nullptr);
  if (query != winemu::STATUS_SUCCESS) {
    TK_LOG(kLogError, "Failed NtQueryInformationProcess with 0x%08x", static_cast<uint32_t>(query));
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  const uint32_t parent_id = static_cast<uint32_t>(basic.InheritedFromUniqueProcessId);
  if (parent_id == 0) {
    TK_LOG(kLogError, "Invalid PID for parent.");
    return kStatusNotFound;
  }
  winemu::ScopedHandle parent(winemu::OpenProcess(winemu::PROCESS_DUP_HANDLE, false, parent_id));
  if (!parent) {
    const uint32_t error = winemu::GetLastError();
    if (error == winemu::ERROR_ACCESS_DENIED) {
      TK_LOG(kLogError, "Access Denied to parent process");
      return kStatusDenied;
    }
    if (error == winemu::ERROR_INVALID_PARAMETER) {
      TK_LOG(kLogError, "Invalid parameter opening parent process, likely no longer exists");
      return kStatusInvalidParameter;
    }
    TK_LOG(kLogError, "Failed to Open Parent Process with: %lu", static_cast<unsigned long>(error));
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  const WString section_name = StdHandleSectionName(parent_id, winemu::GetCurrentProcessId());
  winemu::ScopedHandle section(winemu::OpenFileMappingW(
      winemu::FILE_MAP_READ | winemu::FILE_MAP_WRITE, false, section_name.c_str()));
  if (!section) {
    const uint32_t error = winemu::GetLastError();
    if (error == winemu::ERROR_FILE_NOT_FOUND) return kStatusSuccess;  // no handover asked for
    TK_LOG(kLogError, "Failed to open section: %S with %lu", section_name.c_str(),
           static_cast<unsigned long>(error));
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  auto* record = static_cast<StdHandleRequest*>(winemu::MapViewOfFile(
      section.get(), winemu::FILE_MAP_READ | winemu::FILE_MAP_WRITE, 0, 0, kRecordSize));
  if (record == nullptr) {
    TK_LOG(kLogError, "Failed to map view of section: %S with %lu", section_name.c_str(),
           static_cast<unsigned long>(winemu::GetLastError()));
    return kStatusFailureInAnExternalSoftwareComponent;
  }

  HANDLE process = nullptr;
  HANDLE event = nullptr;
  HANDLE streams[3] = {nullptr, nullptr, nullptr};  // not yet given to the runtime
  HANDLE saved_streams[3] = {nullptr, nullptr, nullptr};
  bool rebound[3] = {false, false, false};

  auto take_over = [&]() -> NimboStatus {
    if (record->size != kRecordSize || record->version != kStdHandleRequestVersion) {
      TK_LOG(kLogError, "Standard Handle Request structure does not match expectations, ignoring.");
      return kStatusInvalidParameter;
    }
    if (!IsValidValue(record->event) ||
        (!IsValidValue(record->stdinHandle) && !IsValidValue(record->stdoutHandle) &&
         !IsValidValue(record->stderrHandle))) {
      TK_LOG(kLogError, "Standard Handle Request structure not correctly populated, ignoring");
      return kStatusInvalidParameter;
    }
    auto duplicate = [&](uint64_t value, bool inherit, HANDLE* out) {
      if (winemu::DuplicateHandle(parent.get(), AsHandle(value), winemu::GetCurrentProcess(), out,
                                  0, inherit, winemu::DUPLICATE_SAME_ACCESS)) {
        return true;
      }
      *out = nullptr;
      record->error = winemu::GetLastError();
      return false;
    };
    auto check = [](HANDLE handle, int wanted_kind, uint32_t wanted_access) {
      int kind = 0;
      uint32_t access = 0;
      return QueryHandleKind(handle, kind, access) == kStatusSuccess && kind == wanted_kind &&
             (access & wanted_access) == wanted_access;
    };
    if (IsValidValue(record->process)) {
      if (!duplicate(record->process, false, &process)) {
        return kStatusFailureInAnExternalSoftwareComponent;
      }
      if (!check(process, 2, winemu::PROCESS_TERMINATE)) return kStatusInvalidHandle;
    }
    if (!duplicate(record->event, false, &event)) {
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    if (!check(event, 1, 0x0002 /* EVENT_MODIFY_STATE */)) return kStatusInvalidHandle;

    const uint64_t values[3] = {record->stdinHandle, record->stdoutHandle, record->stderrHandle};
    const uint32_t ids[3] = {winemu::STD_INPUT_HANDLE, winemu::STD_OUTPUT_HANDLE,
                             winemu::STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      if (!IsValidValue(values[i])) continue;
      if (!duplicate(values[i], true, &streams[i])) {
        return kStatusFailureInAnExternalSoftwareComponent;
      }
      if (winemu::GetFileType(streams[i]) != winemu::FILE_TYPE_PIPE) return kStatusInvalidType;
      const NimboStatus status = RedirectStdStream(ids[i], streams[i], &saved_streams[i]);
      if (status != kStatusSuccess) return status;
      streams[i] = nullptr;  // the runtime owns it now
      rebound[i] = true;
    }
    return kStatusSuccess;
  };

  const NimboStatus status = take_over();
  if (status != kStatusSuccess) {
    const uint32_t ids[3] = {winemu::STD_INPUT_HANDLE, winemu::STD_OUTPUT_HANDLE,
                             winemu::STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      if (!rebound[i]) continue;
      if (RedirectStdStream(ids[i], saved_streams[i], nullptr) == kStatusSuccess) {
        saved_streams[i] = nullptr;
      }
    }
  }
  for (HANDLE& saved : saved_streams) CloseHandleField(saved);
  for (HANDLE& stream : streams) CloseHandleField(stream);
  winemu::UnmapViewOfFile(record);
  CloseHandleField(process);
  if (event != nullptr) {
    winemu::SetEvent(event);
    CloseHandleField(event);
  }
  return status;
}

}  // namespace Exec
