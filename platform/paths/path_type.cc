#include "platform/paths/path_type.h"

#include "winemu/files/file_api.h"

namespace GenericUtils {

PathType GetPathType(const WString& path) {
  if (path.empty()) return PathType::Missing;
  const winemu::DWORD attributes = winemu::GetFileAttributesW(path.c_str());
  if (attributes == winemu::INVALID_FILE_ATTRIBUTES) return PathType::Missing;
  if (attributes & (winemu::FILE_ATTRIBUTE_REPARSE_POINT | winemu::FILE_ATTRIBUTE_DEVICE)) {
    return PathType::Other;
  }
  if (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) return PathType::Directory;
  return PathType::RegularFile;
}

}  // namespace GenericUtils
