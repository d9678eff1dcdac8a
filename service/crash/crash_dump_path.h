// InstallLib::GetCrashDumpPath: the file a memory dump of the service is
// written to, "tarnvikendpoint.dmp" in the cache directory of the install
// layout. The memory-dump worker and the service's memory-dump handler both
// take their target from it. Any thread may call it once the layout is set.
#pragma once

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace InstallLib {

inline constexpr char16_t kCrashDumpFileName[] = u"tarnvikendpoint.dmp";

// Replaces path with the dump file's path. The cache directory is created
// (with the protected descriptor) when it does not exist; a creation
// failure is only traced, since the failure surfaces when the dump itself
// cannot be written. Always 0.
NimboStatus GetCrashDumpPath(WString& path);

}  // namespace InstallLib
