// Stands in for the Local Security Authority's logon-session query:
// LsaGetLogonSessionData and LsaFreeReturnBuffer. Linux has no logon
// sessions, so they are emulation state read from the host at every query,
// keyed as the tokens (winemu/security/tokens.h) key them:
//   - 0x3E7 is the system's service logon: type Service, package
//     "Negotiate", user SYSTEM, session 0, logged on at boot time;
//   - 0x10000 + uid is the logon of that user, known while the user has an
//     entry in the Linux login records (utmp): Interactive for a local
//     terminal, RemoteInteractive for an entry with a remote host; package
//     "Negotiate", logon time the entry's login time (the earliest entry of
//     the user), session 0 for uid 0 else 1, password last set from the
//     last-change day of /etc/shadow when that file is readable (else 0).
// Any other id fails with STATUS_NO_SUCH_LOGON_SESSION. Tests replace the
// whole table.
// Thread-safety: any thread may call; the table is guarded by a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/handles/object_types.h"
#include "winemu/security/tokens.h"

namespace winemu {

inline constexpr NTSTATUS STATUS_NO_SUCH_LOGON_SESSION = static_cast<NTSTATUS>(0xC000005F);

// Logon types (SECURITY_LOGON_SESSION_DATA::LogonType).
inline constexpr uint32_t kLogonTypeInteractive = 2;
inline constexpr uint32_t kLogonTypeService = 5;
inline constexpr uint32_t kLogonTypeRemoteInteractive = 10;

// The logon id of the system's service logon.
inline constexpr uint64_t kSystemLogonId = 0x3E7;

// The facts of one logon session, in the system's layout for the members
// this layer fills; the texts point into the same block.
struct SECURITY_LOGON_SESSION_DATA {
  uint32_t Size;
  LUID LogonId;
  UNICODE_STRING UserName;
  UNICODE_STRING LogonDomain;
  UNICODE_STRING AuthenticationPackage;
  uint32_t LogonType;
  uint32_t Session;
  int64_t LogonTime;        // 100 ns since 1601; 0 when not known
  int64_t PasswordLastSet;  // 100 ns since 1601; 0 when not known
  uint32_t UserFlags;
};

// One session of the table, before it is laid out.
struct EmulatedLogonSession {
  uint64_t logon_id = 0;
  WString user;
  WString domain;
  WString package;
  uint32_t logon_type = 0;
  uint32_t session = 0;
  int64_t logon_time = 0;
  int64_t password_last_set = 0;
  uint32_t user_flags = 0;
};

// The session of `logon_id` in one block to release with
// LsaFreeReturnBuffer. STATUS_INVALID_PARAMETER for a null argument,
// STATUS_NO_SUCH_LOGON_SESSION for an unknown id.
NTSTATUS LsaGetLogonSessionData(const LUID* logon_id, SECURITY_LOGON_SESSION_DATA** data);
NTSTATUS LsaFreeReturnBuffer(void* buffer);

// Replaces the session table (nullopt: the sessions read from the host
// again).
void SetLogonSessionsForTesting(std::optional<std::vector<EmulatedLogonSession>> sessions);

}  // namespace winemu
