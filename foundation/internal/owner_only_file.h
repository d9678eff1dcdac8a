// Owner-only permissions for the files of a protected store. On Windows a
// file created in a directory with the protected descriptor inherits it; on
// this machine the Linux permission bits must say the same, and a new file
// is created 0666 less the umask. RestrictToOwner gives a file the mode
// 0600 (read and write for its owner, nothing for anyone else). The vault
// calls it on every file it creates, before writing secret bytes to it.
// Thread-safe: no state.
#pragma once

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace foundation_internal {

// 0 on success; kStatusInvalidParameter for a path on no known volume; kStatusExternalFailure when
// the system refuses (the system status is recorded and traced).
[[nodiscard]] NimboStatus RestrictToOwner(const WString& path);

}  // namespace foundation_internal
