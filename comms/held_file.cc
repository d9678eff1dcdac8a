#include "comms/held_file.h"

#include <utility>

#include "core/logging/logging.h"
#include "platform/files/platform_file.h"
#include "winemu/files/file_api.h"

namespace Comms {

bool HeldFile::StillAt(const WString& path) {
  if (!file_.IsOpen() || path != path_) return false;
  // Removed, or replaced by a file renamed over it: no name is left.
  winemu::BY_HANDLE_FILE_INFORMATION info{};
  if (!winemu::GetFileInformationByHandle(file_.handle, &info) || info.nNumberOfLinks == 0) {
    return false;
  }
  // Moved away: its name is another one.
  WString final_path;
  return file_.GetFinalPath(final_path) == kStatusSuccess && final_path == finalPath_;
}

NimboStatus HeldFile::Open(const WString& path, uint32_t share, bool& reopened) {
  reopened = false;
  if (StillAt(path)) return kStatusSuccess;
  Close();
  NimboStatus status =
      PlatformFile::Open(file_, true, path, FileAccessKind::Write, false, share, false);
  WString final_path;
  if (status == kStatusSuccess) status = file_.GetFinalPath(final_path);
  if (status != kStatusSuccess) {
    file_.Close();
    TK_TRACE_CLEANUP(status);
    return status;
  }
  path_ = path;
  finalPath_ = std::move(final_path);
  reopened = true;
  return kStatusSuccess;
}

void HeldFile::Close() {
  file_.Close();
  path_.clear();
  finalPath_.clear();
}

}  // namespace Comms
