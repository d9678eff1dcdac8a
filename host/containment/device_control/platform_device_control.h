// PlatformDeviceControl: device control's decision on one volume or device.
// The protection flags follow the "deviceControl" policy's mode; a device on the allowlist is let
// through in audit mode. The decision is registered as the owner of the
// volume-device source's kind in the events layer's source table, through
// which that source asks it for every removable mount.
//
// A device is allowed (flags 0, "audit") when filter images is on and it is
// a disk or CD image (bus "FileBackedVirtual" or "Virtual", type "CD-ROM" or
// "CD-ROM File System"), when the user allowlist document's filters match
// its allowlist document ({"host":{"name"}, "user":{"name","domain"},
// "device":{"serial_number","type","product":{"id","name"},"vendor":{"name",
// "id"}}}), or when an entry of the plain allowlist (tests only) matches. An allowed
// device is forgotten by the state file and enabled again. A blocked
// portable device (type "WPD...") is disabled (3 tries, 2 s apart),
// remembered in the state file and reported by a popup; a blocked volume
// access (the request's access bits within the flags) is reported by a
// popup. RestoreBlockedDevices enables and forgets every remembered device.
//
// Callers: device control's configuration (SetProtectionFlags,
// SetAllowlistDocument, SetFilterImages, SetShuttingDown, Install,
// RestoreBlockedDevices) and the volume-device source on the events queue
// thread (EvaluateDevice); SetAllowlist only tests.
// Thread-safety: the state is guarded by one lock; EvaluateDevice copies
// what it needs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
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
// The deny mask in force, and whether device control is stopping, read
// together (the kernel handlers answer from them before any look-up).
struct DecisionState {
  uint32_t flags = 0;
  bool stopping = false;
};
DecisionState CurrentDecisionState();
// A seam only tests need: a plain list of allowed devices beside the user
// allowlist document. The agent's allowlist is the policy's user artifact,
// loaded by SetAllowlistDocument; no product code sets a plain list.
void SetAllowlist(std::vector<AllowedDevice> allowlist);
// Also ends a portable device's retries at once.
void SetShuttingDown(bool stopping);
void SetFilterImages(bool on);
// Loads the user allowlist ("Device Control User Allowlist"); the loader's
// status (the list is then empty and allows nothing).
[[nodiscard]] NimboStatus SetAllowlistDocument(const Quorvel::QuorvelMap& document);
void ClearAllowlistDocument();

// kStatusShuttingDown while stopping; otherwise 0 with `allowed`.
[[nodiscard]] NimboStatus IsDeviceAllowed(const Events::Sources::DeviceQuery& query, bool& allowed);
[[nodiscard]] NimboStatus BuildAllowlistDocument(const Events::Sources::DeviceQuery& query,
                                                 Quorvel::QuorvelMap& document);

// The state file of the disabled devices (its path set and loaded by the
// plugin start).
void SetStatePath(const WString& path);
std::vector<WString> BlockedDevices();
// Enables every remembered device that is present and forgets them all; 0.
NimboStatus RestoreBlockedDevices();

// A device-control popup to every logged-on user (through the sink below).
void ShowPopup(uint32_t type, uint32_t action);
// Where the popups go (type, action); the default hands them to the
// end-user notification feature. Tests replace it.
void SetPopupSinkForTesting(std::function<void(uint32_t type, uint32_t action)> sink);
// Between two tries to disable a portable device.
inline constexpr uint32_t kDisableRetryMs = 2000;
inline constexpr int kDisableTries = 3;

// The decision on one device: kStatusShuttingDown while device control shuts down (also
// during a portable device's retries); flags 0 and "audit" for an allowed device; otherwise the
// current flags and their mode word: flags AND 7 = 7 "deny_all", else flags AND 6 = 6 "read_only",
// else flags = 4 "no_execute", else flags = 0 "audit"; any other flags kStatusInvalidParameter.
[[nodiscard]] NimboStatus EvaluateDevice(const Events::Sources::DeviceQuery& query, uint32_t& flags,
                                         std::string& mode);

// Registers EvaluateDevice as the volume-device source's device decision,
// or (Uninstall) withdraws it.
void Install();
void Uninstall();

}  // namespace PlatformDeviceControl
