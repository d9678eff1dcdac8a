// Util: the process trust labels the protected agent service puts on its own
// resources (its service object, the registry keys of its three services and
// of its Image File Execution Options, the install directory tree), each
// next to an allow entry for the agent's marker SID, by which it recognises
// labels it placed itself; their removal before an uninstall, and the
// uninstaller's search for resources still labelled.
// Marker SID: S-1-19-512-1536-<tag>-<tag>-<major>-<minor>-<patch>-<build>;
// its prefix up to the version names a marker of any agent version.
// Directory walks report their failures as statuses; nothing here throws.
// Callers: the core start-up (protect), the local uninstall command and the
// command line's unprotect path (remove), the uninstall and upgrade flows
// (search). Thread-safety: only the prefix cache is shared, under its lock.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/security/security.h"

namespace Util {

// The two sub-authorities of the product tag ("TarnKova", big-endian).
inline constexpr uint32_t kMarkerTag1 = 0x5461726E;
inline constexpr uint32_t kMarkerTag2 = 0x4B6F7661;

// The label masks.
inline constexpr uint32_t kServiceLabelMask = 0x0012009D;
inline constexpr uint32_t kKeyLabelMask = 0x00020019;
inline constexpr uint32_t kDirectoryLabelMask = 0x001200A9;

// The four registry keys, in the order they are labelled, removed, searched.
const std::vector<WString>& ProtectedRegistryKeys();

// The marker SID of this version (freed with winemu::FreeSid); null on
// failure (logged).
winemu::PSID CreateMarkerSid();
// The text form up to the version ("S-1-19-512-1536-<tag>-<tag>-"); empty
// when it could not be computed (the next call tries again).
WString GetMarkerSidPrefix();

// -246 not protected, -261 no marker, -259 without a trust level SID (only
// the service object labelled); the first labelling failure.
[[nodiscard]] NimboStatus ProtectInstallResources();
// Removes the labels from the install directory tree and the keys; every
// object is tried; the most relevant failure (a "not found" never hides
// another one).
[[nodiscard]] NimboStatus UnprotectInstallResources();
// found: whether the agent service is launch-protected or any resource
// still carries an anti-malware-light label.
[[nodiscard]] NimboStatus FindTrustLabelledResources(bool& found);
// 0 when the launch-protected agent service's DACL holds this version's
// marker (or it is not launch-protected); -262 without it.
[[nodiscard]] NimboStatus CheckServiceMarkerAce();
// Drops the agent service's launch protection and the labels; with
// `check_marker`, only after the service's marker checked out.
[[nodiscard]] NimboStatus UnprotectForUninstall(bool check_marker);

}  // namespace Util
