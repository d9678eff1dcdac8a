// The credential store's process, proved: CredentialProtection::GetLsaPid
// reads the process id the system publishes ("LsaPid" under
// HKLM\SYSTEM\CurrentControlSet\Control\Lsa) and accepts it only when that
// process runs the system directory's "lsass.exe" and its parent the system
// directory's "wininit.exe", each compared by file identity (volume and file
// index), never by name, so a copy of the image elsewhere or a look-alike
// path does not pass. Both halves of credential protection, the
// credential-access monitor and hardening, protect the id found here;
// InitProtectedProcesses fills both lists once, before the feature starts.
//
// Callers: the "credentialProtection" plugin (once per program), tests.
// Thread-safety: GetLsaPid keeps no state; InitProtectedProcesses runs its
// discovery once per program (later calls give the first result).
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"

namespace CredentialProtection {

// 0 with the verified id; otherwise pid is 0 and the status says which step failed:
// kStatusInvalidFile for a missing value or key, kStatusFailedToOpenRegistryKey and
// kStatusFailedToGetRegistryValue for other registry failures, kStatusNotFound for a system
// directory or image that does not exist, kStatusFailureInAnExternalSoftwareComponent when the
// process cannot be opened or queried, kStatusInvalidValue when the process's or its parent's image
// is not the expected file.
[[nodiscard]] NimboStatus GetLsaPid(uint32_t& pid);

// Discovers the id once and hands the list (the id, or empty) to the
// monitor and to hardening; gives the list.
std::vector<uint32_t> InitProtectedProcesses();

}  // namespace CredentialProtection
