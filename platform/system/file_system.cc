#include "platform/system/file_system.h"

#include <system_error>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "winemu/base/errors.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace FileSystem {
namespace {
constexpr char kUnit[] = "FileSystem";
}  // namespace

NimboStatus ListDirectoryFiles(const std::filesystem::path& directory, std::vector<WString>& out) {
  namespace fs = std::filesystem;
  WString dos_directory = directory.u16string();
  std::string linux_directory;
  if (!winemu::DosPathToLinux(dos_directory, &linux_directory)) return kStatusSuccess;
  std::error_code ec;
  if (!fs::is_directory(linux_directory, ec)) return kStatusSuccess;
  while (!dos_directory.empty() && dos_directory.back() == u'\\') dos_directory.pop_back();
  // Every step that can fail reports through an error code, so a directory
  // that changes or breaks while it is read ends the listing with a status
  // instead of an exception leaving the caller.
  fs::directory_iterator it(linux_directory, fs::directory_options::none, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const WString path = dos_directory + u"\\" + it->path().filename().u16string();
    const winemu::DWORD attributes = winemu::GetFileAttributesW(path.c_str());
    if (attributes != winemu::INVALID_FILE_ATTRIBUTES &&
        (attributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      continue;
    }
    out.push_back(path);
  }
  if (ec) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusIOError, winemu::Win32ErrorFromErrno(ec.value()));
    return kStatusIOError;
  }
  return kStatusSuccess;
}

}  // namespace FileSystem
