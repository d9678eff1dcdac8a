// Stands in for Windows access tokens and privileges: OpenProcessToken,
// OpenThreadToken, LookupPrivilegeValueW, LookupPrivilegeNameW,
// AdjustTokenPrivileges, GetTokenInformation (user, groups, privileges, statistics,
// session, elevation, integrity level, security attributes, process trust level),
// ImpersonateLoggedOnUser and RevertToSelf.
//
// Linux has no tokens, so they are emulation state built from the
// process's identity (winemu/security/process_identity.h): the calling
// process's token from the identity in force (a test replaces it there,
// and the token starts over), another process's from its Linux
// credentials. The token's user and groups are the identity's (with its
// integrity label). An administrator (SYSTEM or a member of
// Administrators) holds the privileges of an elevated administrator
// (SeDebugPrivilege, SeSecurityPrivilege, SeBackupPrivilege,
// SeRestorePrivilege, SeTakeOwnershipPrivilege, SeManageVolumePrivilege,
// SeLoadDriverPrivilege and the rest), runs at system integrity and is
// elevated; everybody else
// holds the five privileges of a standard user (SeShutdownPrivilege,
// SeChangeNotifyPrivilege, SeUndockPrivilege, SeIncreaseWorkingSetPrivilege,
// SeTimeZonePrivilege) at medium integrity. Every token carries the security
// attribute "TSA://ProcUnique" with two 64-bit values: the process's start
// time in clock ticks since boot and its pid, unique for one boot. A
// protected process's token carries the trust level SID of its protection
// (winemu/security/process_trust.h); an unprotected one's none.
//
// The calling process has one primary token whose privilege state persists
// (what AdjustTokenPrivileges enables stays enabled, as on Windows); tokens
// of other processes are built afresh at every OpenProcessToken. A thread
// that impersonates holds a copy of the token it impersonates until it
// reverts or ends; OpenThreadToken of a thread that does not impersonate
// fails with ERROR_NO_TOKEN.
//
// Thread-safety: every call may be made from any thread; a token's state is
// guarded by its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/processes.h"
#include "winemu/security/process_identity.h"

namespace winemu {

struct LUID {
  DWORD LowPart;
  int32_t HighPart;
};

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12);

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
static_assert(sizeof(TOKEN_PRIVILEGES) == 16);

// Privilege attributes.
inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
inline constexpr DWORD SE_PRIVILEGE_USED_FOR_ACCESS = 0x80000000;

// Token access rights.
inline constexpr ACCESS_MASK TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr ACCESS_MASK TOKEN_DUPLICATE = 0x0002;
inline constexpr ACCESS_MASK TOKEN_IMPERSONATE = 0x0004;
inline constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;
inline constexpr ACCESS_MASK TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr ACCESS_MASK TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr ACCESS_MASK TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr ACCESS_MASK TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr ACCESS_MASK TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr ACCESS_MASK TOKEN_ALL_ACCESS = 0x000F01FF;

enum TOKEN_INFORMATION_CLASS : uint32_t {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenType = 8,
  TokenStatistics = 10,
  TokenSessionId = 12,
  TokenElevationType = 18,
  TokenElevation = 20,
  TokenIntegrityLevel = 25,
  TokenSecurityAttributes = 39,
  TokenProcessTrustLevel = 41,
};

// Token types (TokenType).
inline constexpr DWORD TokenPrimary = 1;
inline constexpr DWORD TokenImpersonation = 2;
// Elevation types (TokenElevationType).
inline constexpr DWORD TokenElevationTypeDefault = 1;
inline constexpr DWORD TokenElevationTypeFull = 2;
inline constexpr DWORD TokenElevationTypeLimited = 3;

// Group attributes.
inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_GROUP_OWNER = 0x00000008;
inline constexpr DWORD SE_GROUP_INTEGRITY = 0x00000020;
inline constexpr DWORD SE_GROUP_INTEGRITY_ENABLED = 0x00000040;

// Integrity levels (the RID of the S-1-16-... label).
inline constexpr DWORD SECURITY_MANDATORY_LOW_RID = 0x1000;
inline constexpr DWORD SECURITY_MANDATORY_MEDIUM_RID = 0x2000;
inline constexpr DWORD SECURITY_MANDATORY_HIGH_RID = 0x3000;
inline constexpr DWORD SECURITY_MANDATORY_SYSTEM_RID = 0x4000;

// A SID inside a token record; the SID bytes follow the records in the same
// buffer.
struct SID_AND_ATTRIBUTES {
  void* Sid;
  DWORD Attributes;
};
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16);

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
static_assert(sizeof(TOKEN_GROUPS) == 24);
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
struct TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
};
// TokenStatistics: the token's identifiers and counts. The token id is
// the same for every handle of one token; the logon id is the system
// logon's (0x3E7) for a token of uid 0, else 0x10000 plus the uid.
struct TOKEN_STATISTICS {
  LUID TokenId;
  LUID AuthenticationId;
  int64_t ExpirationTime;  // never: the largest value
  DWORD TokenType;
  DWORD ImpersonationLevel;
  DWORD DynamicCharged;
  DWORD DynamicAvailable;
  DWORD GroupCount;
  DWORD PrivilegeCount;
  LUID ModifiedId;
};
static_assert(sizeof(TOKEN_STATISTICS) == 56);

// Security attribute value types.
inline constexpr uint16_t TOKEN_SECURITY_ATTRIBUTE_TYPE_INT64 = 0x01;
inline constexpr uint16_t TOKEN_SECURITY_ATTRIBUTE_TYPE_UINT64 = 0x02;
inline constexpr uint16_t TOKEN_SECURITY_ATTRIBUTE_TYPE_STRING = 0x03;

// One security attribute (40 bytes): its name as a counted text (length in
// bytes, no terminator counted), the value type and count, and the address
// of the values.
struct TOKEN_SECURITY_ATTRIBUTE_V1 {
  UNICODE_STRING Name;
  uint16_t ValueType;
  uint16_t Reserved;
  uint32_t Flags;
  uint32_t ValueCount;
  uint32_t Padding;
  const void* Values;
};
static_assert(sizeof(TOKEN_SECURITY_ATTRIBUTE_V1) == 40);

// The TokenSecurityAttributes block (16-byte header); the records, the names
// and the values follow in the same buffer.
struct TOKEN_SECURITY_ATTRIBUTES_INFORMATION {
  uint16_t Version;
  uint16_t Reserved;
  uint32_t AttributeCount;
  TOKEN_SECURITY_ATTRIBUTE_V1* Attributes;
};
static_assert(sizeof(TOKEN_SECURITY_ATTRIBUTES_INFORMATION) == 16);

inline constexpr uint16_t TOKEN_SECURITY_ATTRIBUTES_INFORMATION_VERSION_V1 = 1;

// The TokenProcessTrustLevel record: the trust level SID, which follows in
// the same buffer, or null for a process without one.
struct TOKEN_PROCESS_TRUST_LEVEL {
  void* TrustLevelSid;
};
static_assert(sizeof(TOKEN_PROCESS_TRUST_LEVEL) == 8);

// Opens the primary token of a process; the process handle needs query or
// limited-query rights. MAXIMUM_ALLOWED grants TOKEN_ALL_ACCESS.
bool OpenProcessToken(HANDLE process, ACCESS_MASK access, HANDLE* token);
// The logon id (TOKEN_STATISTICS' AuthenticationId) and the session
// (TokenSessionId) of the token OpenProcessToken would open for `process`,
// with its rights and failures, without building the token (its groups,
// privileges and handle); the user's uid is asked of the process's pidfd
// where the kernel answers that (no status text is made for it).
bool GetProcessTokenLogon(HANDLE process, LUID* logon_id, DWORD* session);

// The facts every token of another process with these Linux credentials
// carries (OpenProcessToken builds them the same way): its integrity level
// (system for an administrator, else medium), whether it is elevated, its
// elevation type (full for an administrator, else default), its session and
// its logon id. For a caller that must name them without building a token.
struct LinuxTokenFacts {
  DWORD integrity_level = SECURITY_MANDATORY_MEDIUM_RID;
  DWORD elevated = 0;
  DWORD elevation_type = TokenElevationTypeDefault;
  DWORD session_id = 0;
  LUID logon_id{0, 0};
};
LinuxTokenFacts TokenFactsOfLinuxCredentials(uint32_t uid, const std::vector<uint32_t>& gids);
// The effective uid and the effective and supplementary gids of process
// `pid` as its token takes them (its status file); false where they cannot
// be read.
bool ReadLinuxCredentials(DWORD pid, uint32_t* uid, std::vector<uint32_t>* gids);
// The two values of the "TSA://ProcUnique" attribute of the token of the
// process `pid` that started `start_ticks` clock ticks after boot.
inline constexpr uint64_t ProcUniqueLowOf(uint64_t start_ticks) { return start_ticks; }
inline constexpr uint64_t ProcUniqueHighOf(DWORD pid) { return pid; }
// Opens the impersonation token of a thread (GetCurrentThread() included);
// ERROR_NO_TOKEN when the thread does not impersonate. `open_as_self` is
// accepted and has no effect.
bool OpenThreadToken(HANDLE thread, ACCESS_MASK access, bool open_as_self, HANDLE* token);

// The primary token of a logged-on Linux user (the user of a terminal
// session, winemu/security/sessions.h): its user and groups are those of
// the uid and gids (the primary group first, then the supplementary ones),
// its session the one given. Full access.
bool CreateLinuxUserToken(uint32_t uid, const std::vector<uint32_t>& gids, DWORD session,
                          HANDLE* token);
// The Linux credentials behind a token, which a child created under it
// takes on (winemu/processes/launch/process_launch.h): the uid and the gids,
// the primary group first. ERROR_INVALID_HANDLE for a handle that is not a
// token.
bool GetTokenLinuxCredentials(HANDLE token, uint32_t* uid, std::vector<uint32_t>* gids);

// The identifier of a privilege by name (compared without regard to case)
// on the local system: the system's own values (SeDebugPrivilege is 20).
// ERROR_NO_SUCH_PRIVILEGE for an unknown name; ERROR_NOT_SUPPORTED for a
// remote system.
bool LookupPrivilegeValueW(const char16_t* system_name, const char16_t* name, LUID* luid);
// The name of a privilege identifier; `chars` in characters with the
// terminator: ERROR_INSUFFICIENT_BUFFER with the needed count (without the
// terminator, as the system reports it) when short.
bool LookupPrivilegeNameW(const char16_t* system_name, const LUID* luid, char16_t* name,
                          DWORD* chars);

// As AdjustTokenPrivileges (the token needs TOKEN_ADJUST_PRIVILEGES):
// enables, disables or removes each listed privilege the token holds.
// Succeeds also when some are not held, then with the last error
// ERROR_NOT_ALL_ASSIGNED (else 0). The previous state of the changed
// privileges goes to `previous` when given (ERROR_INSUFFICIENT_BUFFER with
// the size needed in *return_length when it does not fit).
bool AdjustTokenPrivileges(HANDLE token, bool disable_all, const TOKEN_PRIVILEGES* new_state,
                           DWORD buffer_length, TOKEN_PRIVILEGES* previous, DWORD* return_length);

// As GetTokenInformation (TOKEN_QUERY needed): the record in the system's
// layout with its SIDs, texts and values after it in the same buffer.
// ERROR_INSUFFICIENT_BUFFER with the size in *return_length when the buffer
// is null or short; ERROR_INVALID_PARAMETER for another class. An injected
// fault (winemu/base/api_faults.h: call "GetTokenInformation", subject the
// class number) fails the call with its error.
bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, void* info, DWORD length,
                         DWORD* return_length);

// The calling thread takes on the identity of the token (which needs
// TOKEN_QUERY and TOKEN_DUPLICATE or TOKEN_IMPERSONATE); ERROR_ACCESS_DENIED
// otherwise.
bool ImpersonateLoggedOnUser(HANDLE token);
// The levels of an impersonation token.
enum SECURITY_IMPERSONATION_LEVEL : DWORD {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};
// As ImpersonateSelf: the calling thread takes on a copy of its process's
// token, so that privileges it enables stay with this thread;
// ERROR_INVALID_PARAMETER for a level outside the four.
bool ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);
// Ends the calling thread's impersonation (true also when it had none).
bool RevertToSelf();

// ---- Test state ---------------------------------------------------------------

// Starts the process token over, as at process start.
void ResetProcessTokenForTesting();

// Changes the security attributes of tokens built while it is set: the block
// version, whether "TSA://ProcUnique" is left out, and attributes added
// after it (unsigned 64-bit values).
struct TokenAttributesOverride {
  uint16_t version = TOKEN_SECURITY_ATTRIBUTES_INFORMATION_VERSION_V1;
  bool omit_proc_unique = false;
  std::vector<std::pair<WString, std::vector<uint64_t>>> extra;
};
void SetTokenAttributesForTesting(std::optional<TokenAttributesOverride> attributes);

}  // namespace winemu
