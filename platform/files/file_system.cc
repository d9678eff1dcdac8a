#include "platform/files/file_system.h"

#include "core/logging/logging.h"

namespace FileSystem {

NimboStatus GetFileAttributes(const WString& path, FileAttributes& out, const bool& with_times) {
  if (path.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  out.path = path;
  winemu::WIN32_FILE_ATTRIBUTE_DATA data;
  if (!winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data)) {
    const uint32_t code = winemu::GetLastError();
    const NimboStatus status = code == winemu::ERROR_FILE_NOT_FOUND ? kStatusFailedToResolveFilePath
                                                                    : kStatusExternalFailure;
    TK_TRACE_SYSTEM_ERROR(status, code);
    return status;
  }
  out.attributes = data.dwFileAttributes;
  if (data.dwFileAttributes & winemu::FILE_ATTRIBUTE_DIRECTORY) {
    out.path.push_back(u'\\');
    out.size = 0;
  } else {
    out.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  if (with_times) {
    out.lastWriteTime = data.ftLastWriteTime;
    out.lastAccessTime = data.ftLastAccessTime;
    out.creationTime = data.ftCreationTime;
  }
  return kStatusSuccess;
}

}  // namespace FileSystem
