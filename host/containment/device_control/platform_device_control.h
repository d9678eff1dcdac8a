// PlatformDeviceControl: device control's decision on one volume or device.
// The protection flags follow the "deviceControl" policy's mode; a device on the allowlist is let
// through in audit mode. The decision is registered as the owner of the
// volume-device source's kind in the events layer's source table, through
// which that source asks it for every removable mount.
//
// Callers: device control's configuration (SetProtectionFlags,
// SetAllowlist, SetShuttingDown, Install) and the volume-device source on
// the events queue thread (EvaluateDevice).
// Thread-safety: the state is guarded by one lock; EvaluateDevice copies
// what it needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "events/plugin/source_owner.h"
#include "winemu/base/wstring.h"

namespace PlatformDeviceControl {

// One allowlisted device; an empty field matches any value.
struct AllowedDevice {
  WString vendorIdentifier;
  WString productIdentifier;
  WString serialNumber;
};

// The flags of a policy's mode word ("deny_all" 7, "read_only" 6,
// "no_execute" 4, "audit" 0); kStatusInvalidParameter for another word.
[[nodiscard]] NimboStatus FlagsOfMode(const std::string& mode, uint32_t& flags);
// A change while file control runs makes the driver ask again for every
// volume (ForgetVerdicts).
void SetProtectionFlags(uint32_t flags);
void SetAllowlist(std::vector<AllowedDevice> allowlist);
void SetShuttingDown(bool stopping);

// The decision on one device: kStatusShuttingDown while device control shuts down; flags
// 0 and "audit" for an allowlisted device; otherwise the current flags and
// their mode word: flags AND 7 = 7 "deny_all", else flags AND 6 = 6
// "read_only", else flags = 4 "no_execute", else flags = 0 "audit"; any
// other flags kStatusInvalidParameter.
[[nodiscard]] NimboStatus EvaluateDevice(const Events::Sources::DeviceQuery& query, uint32_t& flags,
                                         std::string& mode);

// Registers EvaluateDevice as the volume-device source's device decision,
// or (Uninstall) withdraws it.
void Install();
void Uninstall();

}  // namespace PlatformDeviceControl
