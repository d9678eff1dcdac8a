#include "foundation/internal/owner_only_file.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "core/logging/logging.h"
#include "winemu/base/errors.h"
#include "winemu/files/volumes/volumes.h"

namespace foundation_internal {

NimboStatus RestrictToOwner(const WString& path) {
  std::string linux_path;
  if (!winemu::DosPathToLinux(path, &linux_path)) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (::chmod(linux_path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::Win32ErrorFromErrno(errno));
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

}  // namespace foundation_internal
