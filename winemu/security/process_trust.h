// Stands in for what Windows knows about the protection of the calling
// process and weighs in an access check: its process protection level (the
// PS_PROTECTION byte: type in bits 0-2, signer in bits 4-7) with the trust
// SID that follows from it (S-1-19-<type rid>-<level rid>), whether it runs
// inside a server silo, and the access check that weighs a security
// descriptor against the process's identity (winemu/security/process_identity.h),
// trust labels included.
//
// By default the process is not protected and no silo is in force. The
// access check of opens, registry keys and services is off by default
// (nothing is refused for security reasons); a test turns it on with
// ScopedAccessCheck to see protection work: with it on, an opener whose
// identity the DACL does not grant, or whose trust level does not dominate
// the object's trust label, is refused with ERROR_ACCESS_DENIED /
// STATUS_ACCESS_DENIED. Also here: NtQueryInformationJobObject for the silo
// query and the protection of the current process.
//
// Thread-safety: every function may be called from any thread; the silo is
// guarded by a lock, the switch of the access check is an atomic flag.
#pragma once

#include <cstdint>
#include <vector>

#include "winemu/base/handles.h"
#include "winemu/security/process_identity.h"
#include "winemu/security/security.h"

namespace winemu {

// PS_PROTECTION parts.
inline constexpr BYTE PsProtectedTypeNone = 0;
inline constexpr BYTE PsProtectedTypeProtectedLight = 1;
inline constexpr BYTE PsProtectedTypeProtected = 2;
inline constexpr BYTE PsProtectedSignerNone = 0;
inline constexpr BYTE PsProtectedSignerAuthenticode = 1;
inline constexpr BYTE PsProtectedSignerCodeGen = 2;
inline constexpr BYTE PsProtectedSignerAntimalware = 3;
inline constexpr BYTE PsProtectedSignerLsa = 4;
inline constexpr BYTE PsProtectedSignerWindows = 5;
inline constexpr BYTE PsProtectedSignerWinTcb = 6;
inline constexpr BYTE MakeProtection(BYTE type, BYTE signer) {
  return static_cast<BYTE>((type & 7) | (signer << 4));
}

// The trust SID of a protection byte: S-1-19-512-1536 for anti-malware
// protected light, S-1-19-1024-8192 for WinTcb protected, ...; empty for an
// unprotected process.
std::vector<BYTE> TrustSidForProtection(BYTE protection);
// True when trust SID `holder` (may be empty) dominates `label`: both are
// S-1-19-type-level and the holder's type and level are at least the label's.
bool TrustDominates(const std::vector<BYTE>& holder, const std::vector<BYTE>& label);

// The switch of the access check.
void SetAccessCheckEnabled(bool enabled);
bool IsAccessCheckEnabled();
class ScopedAccessCheck {
 public:
  explicit ScopedAccessCheck(bool enabled = true);
  ~ScopedAccessCheck();
  ScopedAccessCheck(const ScopedAccessCheck&) = delete;
  ScopedAccessCheck& operator=(const ScopedAccessCheck&) = delete;

 private:
  bool previous_;
};

// How generic rights map for a kind of object.
struct GENERIC_MAPPING {
  ACCESS_MASK GenericRead;
  ACCESS_MASK GenericWrite;
  ACCESS_MASK GenericExecute;
  ACCESS_MASK GenericAll;
};
GENERIC_MAPPING GenericMappingFor(SE_OBJECT_TYPE type);
ACCESS_MASK MapGenericMask(ACCESS_MASK mask, const GENERIC_MAPPING& mapping);

// The access check, whatever the switch says: the rights of `identity` on an
// object with descriptor `model`, for `desired` (generic rights mapped
// first; MAXIMUM_ALLOWED asks for everything that can be granted). The
// DACL is walked in order (inherit-only entries skipped; an absent or null
// DACL grants everything); the owner holds READ_CONTROL and WRITE_DAC;
// ACCESS_SYSTEM_SECURITY needs an administrator; then every trust-label ACE
// of the SACL whose SID the identity's trust level does not dominate cuts
// the rights down to its mask. ERROR_SUCCESS with *granted, or
// ERROR_ACCESS_DENIED.
DWORD CheckAccess(const SecurityModel& model, const ProcessIdentity& identity, ACCESS_MASK desired,
                  SE_OBJECT_TYPE type, ACCESS_MASK* granted);

// ---- Silos and process protection --------------------------------------------------
inline constexpr uint32_t JobObjectSiloBasicInformation = 36;
struct SILOOBJECT_BASIC_INFORMATION {
  DWORD SiloId;
  DWORD SiloParentId;
  DWORD NumberOfProcesses;
  BYTE IsInServerSilo;
  BYTE Reserved[3];
};
static_assert(sizeof(SILOOBJECT_BASIC_INFORMATION) == 16);
// With a null job: the silo of the calling process (silo id 0 outside any
// silo). Other jobs and classes: STATUS_INVALID_HANDLE / STATUS_INVALID_INFO_CLASS.
NTSTATUS NtQueryInformationJobObject(HANDLE job, uint32_t info_class, void* info, DWORD length,
                                     DWORD* returned);
// Puts the process into a server silo (a non-zero id) or takes it out (0). Tests.
void SetServerSiloId(DWORD silo_id);

// The protection byte of the current process (from the identity in force).
BYTE CurrentProcessProtection();

}  // namespace winemu
