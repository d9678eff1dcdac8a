// HardenDevDrives: keeps the agent's minifilter "TarnvikEndpointDriver" in
// the filter manager's dev-drive attach policy (the REG_MULTI_SZ value
// "FltmgrDevDriveAttachPolicy" of the key
// HKLM\SYSTEM\CurrentControlSet\Control\FilterManager) while the hardening is on: Start adds the
// name (on Windows 10 build 22621 revision 2338 and later; older systems do nothing), a
// registered wait "HardenDevDrives" of the process's event waiter (core/sync/event_waiter.h)
// watches the key and adds the name again after every change, Stop removes it. Names compare
// exactly (case-sensitive). Callers: the kernel feature's configuration and stop.
// Thread-safety: Start and Stop are serialised by the hardening lock; the
// watch edits the value only while on, and Stop unregisters it (waiting for
// a check in progress) before it edits the value itself.
#pragma once

#include <cstdint>
#include <optional>

#include "core/status.h"

namespace HardenDevDrives {

[[nodiscard]] NimboStatus Start();
[[nodiscard]] NimboStatus Stop();
[[nodiscard]] NimboStatus AddDriverToPolicy();
[[nodiscard]] NimboStatus RemoveDriverFromPolicy();
bool IsOn();

// The version the start tests (tests set it; nullopt: the running system's).
struct Version {
  uint32_t major;
  uint32_t build;
  std::optional<uint32_t> revision;
};
void SetVersionForTesting(std::optional<Version> version);
// True when a system of that version has dev drives.
bool HasDevDrives(const Version& version);

}  // namespace HardenDevDrives
