// PlatformFile protection: the process trust label that limits what
// processes below anti-malware protected light may do with an object (the
// trust SID S-1-19-512-1536 with an access mask), and the marker entry that
// records in the DACL that this system put the label there, so that only
// marked labels are removed and a label of someone else is never taken over
// (files without the marker may lose the label only when they are the
// genuine system file at the expected path, PlatformFile::IsTrustedSystemFile).
// Objects: files and directories (1), services (2, which carry only the
// marker, never a label), registry keys (4) and kernel objects such as the
// service's own token (6).
// Thread-safety: no state besides the once-resolved address of
// RtlAddProcessTrustLabelAce; two protections of one object race on its
// descriptor (each reads, then writes) and are not serialised here.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/security/security.h"

namespace PlatformFile {

// The label ACE flags: OI | CI, and IO added for inherit-only.
inline constexpr uint8_t kTrustLabelAceFlags = 0x3;
inline constexpr uint8_t kTrustLabelInheritOnlyFlags = 0xB;

// Protects (label and, with a marker, the marker entry) or unprotects an
// object through an open handle (READ_CONTROL, WRITE_DAC and
// ACCESS_SYSTEM_SECURITY; a service handle with the same rights). Results:
// kStatusInvalidParameter bad handle or type; kStatusExternalFailure a failed security call;
// kStatusOutOfMemory no memory; kStatusNotFound the object vanished, or (services) has no DACL to
// read; kStatusMarkerSIDNotFound unprotect without the marker (and not a trusted system file);
// kStatusUnmarkedProcessTrustLabelExists protect over a label that carries no marker; the status of
// the function resolution. A refused call changes nothing.
[[nodiscard]] NimboStatus SetProtection(winemu::HANDLE handle, winemu::SE_OBJECT_TYPE object_type,
                                        uint32_t access_mask, bool protect, bool inherit_only,
                                        winemu::PSID marker_sid, const char16_t* sid_prefix,
                                        const char16_t* expected_path);
// The same by name: a file or directory path, a service name, or a native
// registry path ("\Registry\Machine\..."). kStatusInvalidParameter for a null name or a type
// outside 1..13; kStatusNotImplemented for another type than 1, 2 and 4; kStatusNotFound for a
// missing object, kStatusDenied when opening is denied, kStatusFailedToOpenSCManager when the
// service manager cannot be opened, kStatusInvalidHandle for other open failures.
[[nodiscard]] NimboStatus SetProtectionByName(const char16_t* name,
                                              winemu::SE_OBJECT_TYPE object_type,
                                              uint32_t access_mask, bool protect, bool inherit_only,
                                              winemu::PSID marker_sid, const char16_t* sid_prefix,
                                              const char16_t* expected_path);
// The access mask of the object's trust label for the trust SID; kStatusNotFound when
// it has none; kStatusInvalidParameter for a bad handle or type; kStatusExternalFailure when the
// read fails.
[[nodiscard]] NimboStatus GetTrustLabelMask(winemu::HANDLE handle,
                                            winemu::SE_OBJECT_TYPE object_type, uint32_t* mask);
[[nodiscard]] NimboStatus GetTrustLabelMaskByName(const char16_t* name,
                                                  winemu::SE_OBJECT_TYPE object_type,
                                                  uint32_t* mask);

}  // namespace PlatformFile
