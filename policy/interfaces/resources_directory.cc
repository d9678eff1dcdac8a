#include "policy/interfaces/resources_directory.h"

#include "core/logging/logging.h"
#include "platform/install_layout.h"
#include "winemu/files/file_api.h"

namespace InstallLib {

WString GetResourcesDirectory() {
  InitializeInstallConfiguration();
  const winemu::DWORD attributes = winemu::GetFileAttributesW(ResourcesDirectory.c_str());
  if (attributes == winemu::INVALID_FILE_ATTRIBUTES ||
      (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const NimboStatus status = CreateProtectedDirectory(ResourcesDirectory);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
  }
  return ResourcesDirectory;
}

}  // namespace InstallLib
