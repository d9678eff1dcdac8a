// The identity of the calling process as the emulated security sees it: its
// user, its groups, the app-container flag and its protection level (the
// PS_PROTECTION byte, winemu/security/process_trust.h). It is the one
// identity of the layer: the process token (winemu/security/tokens.h),
// CheckTokenMembership (winemu/security/accounts.h) and the access checks
// of opens, registry keys and services (winemu/security/process_trust.h)
// all read it, so that one change of it changes all of them alike.
//
// Linux has no counterpart, so by default it follows the Linux credentials
// (IdentityOfLinuxCredentials): the user is the effective uid's SID (SYSTEM
// for uid 0, SidForUserUid), the groups are Everyone, Administrators (for
// uid 0 and for members of gid 0), Users, Authenticated Users and the SIDs
// of the other effective and supplementary gids (SidForGid); the
// protection is the one a parent started the process with
// (winemu/processes/launch/process_launch.h). Tests and the process entry replace
// it with SetProcessIdentity (or the scoped form).
//
// Thread-safety: every function may be called from any thread; the
// replacement is guarded by one lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "winemu/security/security.h"

namespace winemu {

struct ProcessIdentity {
  std::vector<BYTE> user;
  std::vector<std::vector<BYTE>> groups;
  bool app_container = false;
  BYTE protection = 0;  // PS_PROTECTION of the process
  // SYSTEM and the members of Administrators: elevated, at system
  // integrity, holders of the administrator privileges (SeSecurityPrivilege
  // among them, so they may read and write SACLs).
  bool IsAdministrator() const;
  // Whether the SID is the user or one of the groups.
  bool Contains(const std::vector<BYTE>& sid) const;
};

// Identities for tests and the process entry.
ProcessIdentity SystemIdentity();                    // SYSTEM, Administrators, Everyone, AU
ProcessIdentity AdministratorIdentity();             // a machine account in Administrators
ProcessIdentity StandardUserIdentity(uint32_t uid);  // SidForLinuxUid(uid), Users, Everyone, AU
ProcessIdentity ProtectedServiceIdentity();          // SYSTEM as anti-malware protected light
// The identity of Linux credentials (effective uid, effective and
// supplementary gids), as described above, unprotected.
ProcessIdentity IdentityOfLinuxCredentials(uint32_t uid, const std::vector<uint32_t>& gids);
// Whether that identity is an administrator's (uid 0, or a member of gid
// 0), without building it.
bool LinuxCredentialsAreAdministrator(uint32_t uid, const std::vector<uint32_t>& gids);

// The identity in force: the one set last, else the one of the process's
// Linux credentials.
ProcessIdentity CurrentProcessIdentity();
// Changes at every SetProcessIdentity and ResetProcessIdentity (the scoped
// form included), so that state built from the identity knows to start
// over.
uint64_t ProcessIdentityGeneration();
void SetProcessIdentity(const ProcessIdentity& identity);
void ResetProcessIdentity();

class ScopedProcessIdentity {
 public:
  explicit ScopedProcessIdentity(const ProcessIdentity& identity);
  ~ScopedProcessIdentity();
  ScopedProcessIdentity(const ScopedProcessIdentity&) = delete;
  ScopedProcessIdentity& operator=(const ScopedProcessIdentity&) = delete;

 private:
  std::optional<ProcessIdentity> previous_;
};

// A shorthand of SetProcessIdentity for tests: the identity of the Linux
// credentials made an administrator (true: Administrators added) or a
// standard user (false: Administrators left out, and SYSTEM replaced by
// StandardUserIdentity's account); nullopt is ResetProcessIdentity.
void SetProcessAdministratorForTesting(std::optional<bool> administrator);

}  // namespace winemu
