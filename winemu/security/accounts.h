// Stands in for the account lookups of the local security authority and
// the SID text forms: ConvertSidToStringSidA/W, LookupAccountSidW,
// LookupAccountNameW and CheckTokenMembership for the calling thread. The
// SID layout and the SID calls themselves are those of winemu/security.h.
// Accounts come from the Linux password and group databases (getpwuid_r,
// getgrgid_r, getpwnam_r, getgrnam_r) and a table of well-known SIDs:
//   a user (uid N > 0)    S-1-5-21-3623811015-3361044348-30300820-<1000+N>
//                         <COMPUTER>\<user name> (the machine accounts of
//                         winemu/security/security.h, SidForLinuxUid)
//   a group (gid N > 0)   S-1-22-2-<N>  Unix Group\<group name>
//   gid 0                 S-1-5-32-544  BUILTIN\Administrators
//   the process user 0    S-1-5-18      NT AUTHORITY\SYSTEM (as a service
//                         runs); files owned by uid 0 have Administrators
//                         as their owner, as files that SYSTEM creates do.
// COMPUTER is the NetBIOS computer name (winemu/system/info/computer_name.h). Users and
// groups live in separate SID spaces because Linux uids and gids overlap. A
// uid or gid without a database entry has a SID but no name
// (ERROR_NONE_MAPPED). The text forms are returned as strings instead of
// LocalAlloc'ed buffers.
// Thread-safe: lookups keep no state besides a call counter that tests
// read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/security/security.h"

namespace winemu {

enum SID_NAME_USE : uint32_t {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
  SidTypeDeletedAccount = 6,
  SidTypeInvalid = 7,
  SidTypeUnknown = 8,
  SidTypeComputer = 9,
  SidTypeLabel = 10,
  SidTypeLogonSession = 11,
};

// "S-1-5-21-..." (authorities of 2^32 and more in hexadecimal "0x...", as on
// Windows). false with ERROR_INVALID_SID for an invalid SID or a null out.
bool ConvertSidToStringSidA(const void* sid, std::string* text);
bool ConvertSidToStringSidW(const void* sid, WString* text);
// As LookupAccountSidW on the local system (system_name must be null or
// empty): the account and domain names and the kind of the SID. Sizes are
// in characters and include the terminator: when a buffer is too small (or
// null), false with ERROR_INSUFFICIENT_BUFFER and both sizes set to what is
// needed. ERROR_NONE_MAPPED for a SID without a name; ERROR_INVALID_SID for
// an invalid one; ERROR_INVALID_PARAMETER for a remote system.
bool LookupAccountSidW(const char16_t* system_name, const void* sid, char16_t* name,
                       DWORD* name_chars, char16_t* domain, DWORD* domain_chars, SID_NAME_USE* use);
// As LookupAccountNameW on the local system: `account_name` is
// "DOMAIN\name" or a bare name (searched among the well-known names, then
// the local users, then the groups), compared without regard to case.
// `sid_size` is in bytes, `domain_chars` in characters with the terminator;
// a small buffer gives ERROR_INSUFFICIENT_BUFFER with the needed sizes; an
// unknown name gives ERROR_NONE_MAPPED.
bool LookupAccountNameW(const char16_t* system_name, const char16_t* account_name, void* sid,
                        DWORD* sid_size, char16_t* domain, DWORD* domain_chars, SID_NAME_USE* use);

// As CheckTokenMembership with a null token: whether the SID is the user or
// one of the groups of the process's identity
// (winemu/security/process_identity.h). A non-null token gives false with
// ERROR_NO_TOKEN (only the process's own identity is checked); an invalid
// SID false with ERROR_INVALID_SID.
bool CheckTokenMembership(HANDLE token, const void* sid, int* is_member);

// The SID of the process user a Linux uid stands for (SYSTEM for 0, the
// machine account otherwise) and the group SID of a gid.
std::vector<uint8_t> SidForUserUid(uint32_t uid);
std::vector<uint8_t> SidForGid(uint32_t gid);
// The machine's domain S-1-5-21-3623811015-3361044348-30300820, and the
// computer name used as the domain of local accounts.
WString MachineDomainSid();
WString ComputerName();

// For tests: the number of LookupAccountSidW and LookupAccountNameW calls
// made by this process so far.
uint64_t AccountLookupCallCount();

}  // namespace winemu
