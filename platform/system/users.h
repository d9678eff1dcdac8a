// Users: the user at the physical console (device control and volume events
// attach it to what they report) and impersonation of another process's
// thread by the calling thread (the file scoring of malware protection).
// Thread-safety: no shared state. ImpersonateThreadUser changes the
// security context of the calling thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace Users {

// The console session's user name, its domain and the user's SID in its
// S-1-... text. All three are emptied first. kStatusNotFound when no session is at the
// console or it has no user. The domain and the SID text stay empty when
// they cannot be read (the SID is looked up as domain\user with a 68-byte
// SID buffer and a 16-character domain buffer), with result 0.
NimboStatus GetConsoleUser(WString& user_name, WString& domain, std::string& sid_text);

// Makes the calling thread act with the token of thread `tid` of process
// `pid`, or of that process when the thread does not impersonate. kStatusInvalidParameter for a
// zero id; kStatusFailureInAnExternalSoftwareComponent when the thread, process or token cannot be
// opened, the thread belongs to another process or the impersonation fails. The caller ends the
// impersonation itself (winemu::RevertToSelf).
NimboStatus ImpersonateThreadUser(uint32_t pid, uint32_t tid);

}  // namespace Users
