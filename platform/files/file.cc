#include "platform/files/file.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "platform/files/platform_file.h"
#include "platform/security/sid_cache.h"
#include "winemu/base/event.h"
#include "winemu/security/security.h"
#include "winemu/security/security_store.h"

namespace Vantrell {
namespace {

constexpr size_t kMaxTransfer = size_t{1} << 31;

void CloseIfValid(winemu::HANDLE& h) {
  if (winemu::IsValidHandleValue(h)) winemu::CloseHandle(h);
}

}  // namespace

File::~File() { Close(); }

void File::Close() {
  CloseIfValid(handle);
  handle = winemu::INVALID_HANDLE_VALUE;
  if (oplock.held) {
    CloseIfValid(oplock.oplockHandle);
    CloseIfValid(oplock.request.hEvent);
    oplock.oplockHandle = nullptr;
    oplock.request.hEvent = nullptr;
    oplock.held = false;
  }
}

NimboStatus File::Attach(winemu::HANDLE new_handle) {
  if (!winemu::IsValidHandleValue(new_handle)) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Close();
  handle = new_handle;
  return kStatusSuccess;
}

NimboStatus File::Open(const WString& path, FileAccessKind kind, bool seek_to_end,
                       uint32_t share_mode, bool sequential_hint) {
  return PlatformFile::Open(*this, false, path, kind, seek_to_end, share_mode, sequential_hint);
}

NimboStatus File::OpenWriteThrough(const WString& path) {
  winemu::HANDLE h = winemu::CreateFileW(
      path.c_str(), winemu::FILE_WRITE_DATA, winemu::FILE_SHARE_READ, nullptr, winemu::OPEN_ALWAYS,
      winemu::FILE_FLAG_WRITE_THROUGH | winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == winemu::INVALID_HANDLE_VALUE) {
    TK_TRACE_SYSTEM_ERROR(kStatusErrorCreatingFile, winemu::GetLastError());
    return kStatusErrorCreatingFile;
  }
  return Attach(h);
}

int64_t File::Read(void* data, size_t length, bool read_fully) {
  if (data == nullptr || length >= kMaxTransfer) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return -1;
  }
  if (!IsOpen()) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  bool failed = false;
  do {
    winemu::DWORD got = 0;
    if (!winemu::ReadFile(handle, bytes + done, static_cast<winemu::DWORD>(length - done), &got,
                          nullptr)) {
      (void)Logging::SetThreadSystemStatus(winemu::GetLastError());
      failed = true;
      break;
    }
    done += got;
    if (got == 0) break;
  } while (read_fully && done < length);
  if (failed && done == 0) {
    TK_TRACE_CLEANUP(kStatusIOError);
    return -1;
  }
  return static_cast<int64_t>(done);
}

int64_t File::Write(const void* data, size_t length) {
  if (data == nullptr || length >= kMaxTransfer) {
    TK_TRACE_SYSTEM_ERROR(kStatusInvalidParameter, winemu::ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!IsOpen()) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return -1;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    winemu::DWORD written = 0;
    if (!winemu::WriteFile(handle, bytes + done, static_cast<winemu::DWORD>(length - done),
                           &written, nullptr)) {
      (void)Logging::SetThreadSystemStatus(winemu::GetLastError());
      done += written;
      break;
    }
    if (written == 0) break;
    done += written;
  }
  if (done == 0 && length > 0) {
    TK_TRACE_CLEANUP(kStatusIOError);
    return -1;
  }
  return static_cast<int64_t>(done);
}

NimboStatus File::Seek(int64_t distance, uint32_t method, int64_t* new_position) {
  if (!IsOpen()) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  if (method > winemu::FILE_END) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  int64_t position = 0;
  if (!winemu::SetFilePointerEx(handle, distance, &position, method)) {
    TK_TRACE_SYSTEM_ERROR(kStatusIOError, winemu::GetLastError());
    return kStatusIOError;
  }
  if (new_position != nullptr) *new_position = position;
  return kStatusSuccess;
}

NimboStatus File::GetSize(uint64_t& size) {
  if (!IsOpen()) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  int64_t value = 0;
  if (!winemu::GetFileSizeEx(handle, &value)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  size = static_cast<uint64_t>(value);
  return kStatusSuccess;
}

NimboStatus File::GetFinalPath(WString& path) {
  const winemu::DWORD needed = winemu::GetFinalPathNameByHandleW(handle, nullptr, 0, 0);
  if (needed == 0) {
    TK_TRACE_SYSTEM_ERROR(kStatusInvalidFile, winemu::GetLastError());
    return kStatusInvalidFile;
  }
  std::vector<char16_t> buffer(needed);
  const winemu::DWORD written = winemu::GetFinalPathNameByHandleW(handle, buffer.data(), needed, 0);
  if (written != needed - 1) {
    TK_TRACE_SYSTEM_ERROR(kStatusInvalidFile, winemu::GetLastError());
    return kStatusInvalidFile;
  }
  path.assign(buffer.data(), written);
  return kStatusSuccess;
}

NimboStatus File::GetOwnerName(WString& account) {
  if (!IsOpen()) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  winemu::PSID owner = nullptr;
  winemu::PSECURITY_DESCRIPTOR descriptor = nullptr;
  const winemu::DWORD rc =
      winemu::GetSecurityInfo(handle, winemu::SE_FILE_OBJECT, winemu::OWNER_SECURITY_INFORMATION,
                              &owner, nullptr, nullptr, nullptr, &descriptor);
  if (rc != winemu::ERROR_SUCCESS) {
    winemu::LocalFree(descriptor);
    const NimboStatus status =
        rc == winemu::ERROR_INVALID_FUNCTION ? kStatusNotSupported : kStatusExternalFailure;
    TK_TRACE_SYSTEM_ERROR(status, rc);
    return status;
  }
  std::string sid_text;
  WString name;
  WString domain;
  const NimboStatus status = WinApi::GetSidAccountNames(owner, sid_text, name, domain);
  winemu::LocalFree(descriptor);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  account = name;
  return kStatusSuccess;
}

NimboStatus File::IsDiskFile(bool& is_disk_file) {
  is_disk_file = false;
  if (handle == winemu::INVALID_HANDLE_VALUE) {
    TK_LOG(kLogTrace, "Return status (%s)", NimboStatusToString(kStatusInvalidFile));
    return kStatusInvalidFile;
  }
  winemu::SetLastError(winemu::ERROR_SUCCESS);
  const winemu::DWORD type = winemu::GetFileType(handle);
  if (type == winemu::FILE_TYPE_UNKNOWN && winemu::GetLastError() != winemu::ERROR_SUCCESS) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  if (type != winemu::FILE_TYPE_DISK) return kStatusSuccess;
  winemu::BY_HANDLE_FILE_INFORMATION info;
  if (!winemu::GetFileInformationByHandle(handle, &info)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  is_disk_file = (info.dwFileAttributes &
                  (winemu::FILE_ATTRIBUTE_DIRECTORY | winemu::FILE_ATTRIBUTE_DEVICE)) == 0;
  return kStatusSuccess;
}

bool File::IsOplockBroken() const {
  if (!oplock.held || oplock.request.hEvent == nullptr) return false;
  return winemu::WaitForSingleObject(oplock.request.hEvent, 0) == winemu::WAIT_OBJECT_0;
}

}  // namespace Vantrell
