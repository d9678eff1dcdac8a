#include "platform/file.h"

#include <algorithm>

#include "core/logging.h"
#include "platform/platform_file.h"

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
  winemu::FILE_BASIC_INFO basic;
  if (!winemu::GetFileInformationByHandleEx(handle, winemu::FileBasicInfo, &basic,
                                            sizeof(basic))) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  is_disk_file = (basic.FileAttributes &
                  (winemu::FILE_ATTRIBUTE_DIRECTORY | winemu::FILE_ATTRIBUTE_DEVICE)) == 0;
  return kStatusSuccess;
}

}  // namespace Vantrell
