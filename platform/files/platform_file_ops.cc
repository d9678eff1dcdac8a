// PlatformFile's operations beside the open: the read of a whole open file,
// the delete-on-close file, removing a path or a tree, and directory
// compression.
#include <cstdint>

#include "core/logging/logging.h"
#include "document/text/path_join.h"
#include "platform/files/platform_file.h"
#include "winemu/files/file_api.h"
#include "winemu/files/paths/wide_filesystem.h"

namespace PlatformFile {
namespace {

using winemu::DWORD;
using winemu::HANDLE;
using winemu::NTSTATUS;

// Create options of the delete-on-close file: FILE_OPEN_NO_RECALL,
// FILE_DELETE_ON_CLOSE, FILE_COMPLETE_IF_OPLOCKED, FILE_NON_DIRECTORY_FILE,
// FILE_SYNCHRONOUS_IO_NONALERT.
constexpr DWORD kDeleteOnCloseOptions = 0x401160;
// FILE_GENERIC_WRITE and DELETE.
constexpr winemu::ACCESS_MASK kDeleteOnCloseAccess = 0x130116;

NimboStatus SystemFailure(NimboStatus status, uint32_t code) {
  TK_TRACE_SYSTEM_ERROR(status, code);
  return status;
}

}  // namespace

NimboStatus ReadAll(Vantrell::File& file, Buffer& out, bool append_zero_byte, uint64_t limit) {
  if (!file.IsOpen() || limit == 0) return TK_FAIL(kStatusInvalidParameter);
  winemu::BY_HANDLE_FILE_INFORMATION info;
  if (!winemu::GetFileInformationByHandle(file.handle, &info)) {
    return SystemFailure(kStatusExternalFailure, winemu::GetLastError());
  }
  if (info.dwFileAttributes & winemu::FILE_ATTRIBUTE_DIRECTORY) return TK_FAIL(kStatusInvalidType);
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit || size > 0xFFFFFFFFull) return TK_FAIL(kStatusTooBig);
  const size_t extra = append_zero_byte ? 1 : 0;
  out.Resize(static_cast<size_t>(size) + extra);
  // Resizing keeps what the buffer held before: the zero byte is written,
  // not assumed (an empty file with it must read as one zero byte).
  if (append_zero_byte) out.Data()[size] = 0;
  if (size == 0) return kStatusSuccess;
  DWORD read = 0;
  if (!winemu::ReadFile(file.handle, out.Data(), static_cast<DWORD>(size), &read, nullptr)) {
    (void)Logging::SetThreadSystemStatus(winemu::GetLastError());
    return TK_FAIL(kStatusFailedToReadFile);
  }
  out.Resize(static_cast<size_t>(read) + extra);
  if (append_zero_byte) out.Data()[read] = 0;
  return kStatusSuccess;
}

NimboStatus CreateDeleteOnCloseFile(const WString& path, HANDLE& handle) {
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  WString name = path;
  for (auto& c : name) {
    if (c == u'/') c = u'\\';
  }
  if (name.compare(0, 4, u"\\\\?\\") == 0) name.erase(0, 4);
  const WString nt_name = u"\\??\\" + StringLib::NormalizePathCopy(name);
  HANDLE h = nullptr;
  const NTSTATUS status = winemu::NtCreateFile(
      &h, kDeleteOnCloseAccess, nt_name, nullptr, winemu::FILE_ATTRIBUTE_NORMAL,
      winemu::FILE_SHARE_READ, winemu::FILE_OVERWRITE_IF, kDeleteOnCloseOptions);
  if (status == winemu::STATUS_SHARING_VIOLATION) {
    return TK_FAIL(kStatusSharingViolationEncountered);
  }
  if (status != winemu::STATUS_SUCCESS || !winemu::IsValidHandleValue(h)) {
    if (winemu::IsValidHandleValue(h)) winemu::CloseHandle(h);
    return TK_FAIL(kStatusExternalFailure);
  }
  handle = h;
  return kStatusSuccess;
}

NimboStatus RemovePath(const WString& path) {
  if (!winemu::wide_fs::Exists(path)) return TK_FAIL(kStatusInvalidParameter);
  bool removed = false;
  DWORD error = winemu::ERROR_SUCCESS;
  if (winemu::wide_fs::Remove(path, &removed, &error)) return kStatusSuccess;
  if (error == winemu::ERROR_DIR_NOT_EMPTY) {
    uint64_t count = 0;
    if (winemu::wide_fs::RemoveAll(path, &count, &error)) return kStatusSuccess;
  }
  return SystemFailure(kStatusExternalFailure, error);
}

NimboStatus SetDirectoryCompression(const WString& path) {
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  HANDLE h = winemu::CreateFileW(
      path.c_str(), winemu::FILE_READ_DATA | winemu::FILE_WRITE_DATA,
      winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE, nullptr,
      winemu::OPEN_EXISTING, winemu::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == winemu::INVALID_HANDLE_VALUE) {
    const uint32_t code = winemu::GetLastError();
    return SystemFailure(
        code == winemu::ERROR_FILE_NOT_FOUND ? kStatusNotFound : kStatusFailureToOpenFile, code);
  }
  NimboStatus status = kStatusSuccess;
  winemu::BY_HANDLE_FILE_INFORMATION info;
  if (!winemu::GetFileInformationByHandle(h, &info)) {
    status = SystemFailure(kStatusFailureGettingFileMetadata, winemu::GetLastError());
  } else if (!(info.dwFileAttributes & winemu::FILE_ATTRIBUTE_DIRECTORY)) {
    status = TK_FAIL(kStatusNotADirectory);
  } else {
    uint16_t format = winemu::COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    if (!winemu::DeviceIoControl(h, winemu::FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr,
                                 0, &returned, nullptr)) {
      status = SystemFailure(kStatusAnIoctlCallFailed, winemu::GetLastError());
    }
  }
  winemu::CloseHandle(h);
  return status;
}

}  // namespace PlatformFile
