// The crash-dump file path in the cache directory.
#include "service/crash/crash_dump_path.h"

#include "platform/install_layout.h"
#include "platform/platform_dir.h"

namespace InstallLib {

NimboStatus GetCrashDumpPath(WString& path) {
  // GetCacheDirectory chooses the configured directory and creates it when
  // it is missing.
  path = PlatformDir::JoinPath(GetCacheDirectory(), kCrashDumpFileName);
  return kStatusSuccess;
}

}  // namespace InstallLib
