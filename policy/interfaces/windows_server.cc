#include "policy/interfaces/windows_server.h"

#include "core/logging/logging.h"
#include "winemu/base/errors.h"
#include "winemu/system/info/system_info.h"

namespace Service {

bool IsWindowsServer() {
  winemu::OSVERSIONINFOEXA info;
  info.dwOSVersionInfoSize = sizeof(info);
  if (!winemu::GetVersionExA(&info)) {
    TK_LOG(kLogError, "Failed to read the operating system version: %lu",
           static_cast<unsigned long>(winemu::GetLastError()));
    return false;
  }
  return info.wProductType != winemu::VER_NT_WORKSTATION;
}

}  // namespace Service
