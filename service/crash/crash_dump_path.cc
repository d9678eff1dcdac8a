// The crash-dump file path in the cache directory.
#include "service/crash/crash_dump_path.h"

#include "platform/files/platform_dir.h"
#include "platform/install_layout.h"

namespace InstallLib {

NimboStatus GetCrashDumpPath(WString& path) {
  // GetCacheDirectory chooses the configured directory and creates it when
  // it is missing.
  path = PlatformDir::JoinPath(GetCacheDirectory(), kCrashDumpFileName);
  return kStatusSuccess;
}

}  // namespace InstallLib
