// Service::ServiceDefinition: the parameters of one Windows service to be
// created or reconfigured, in the order of the service control manager's
// create call. The installer and the service functions fill it.
// Thread-safety: a plain value, confined to its user.
#pragma once

#include <cstdint>
#include <vector>

#include "document/utf/unicode.h"

namespace Service {

struct ServiceDefinition {
  // Every number 0, every text empty, the dependencies an empty
  // double-NUL-terminated list (8 zero bytes).
  ServiceDefinition();

  StringLib::Unicode serviceName;
  StringLib::Unicode displayName;
  uint32_t desiredAccess = 0;
  uint32_t serviceType = 0;
  uint32_t startType = 0;
  uint32_t errorControl = 0;
  StringLib::Unicode binaryPath;
  StringLib::Unicode loadOrderGroup;
  uint32_t tagId = 0;
  std::vector<uint8_t> dependencies;
  StringLib::Unicode accountName;
  StringLib::Unicode accountPassword;
};

}  // namespace Service
