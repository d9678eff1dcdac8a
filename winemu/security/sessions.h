// Stands in for the terminal-services session calls:
// WTSGetActiveConsoleSessionId, WTSQuerySessionInformationW, WTSFreeMemory
// and ProcessIdToSessionId. Sessions are emulation state: by default
// session 0 holds the services and session 1 is the console, whose user is
// the first user logged on at a local terminal in the Linux login records
// (utmp lines tty*, console or :N), with the computer name
// (winemu/security/accounts.h) as its domain; without such a user the console
// session has no user. Each user logged on from a remote host in the login
// records (an entry with a host and an address) has a session of its own,
// numbered from 2 in the records' order ("RDP-Tcp#0", ...), whose client
// address is the entry's ut_addr_v6. Tests replace the whole table.
// Thread-safety: any thread may call; the table is guarded by a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace winemu {

inline constexpr DWORD WTS_CURRENT_SESSION = 0xFFFFFFFF;
// The console session id when no session is attached to the console.
inline constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;
// The local server.
inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;
// No such session.
inline constexpr DWORD ERROR_CTX_WINSTATION_NOT_FOUND = 7022;

enum WTS_INFO_CLASS : uint32_t {
  WTSInitialProgram = 0,
  WTSApplicationName = 1,
  WTSWorkingDirectory = 2,
  WTSOEMId = 3,
  WTSSessionId = 4,
  WTSUserName = 5,
  WTSWinStationName = 6,
  WTSDomainName = 7,
  WTSConnectState = 8,
  WTSClientAddress = 14,
};

// Address families of a client address.
inline constexpr DWORD kWtsFamilyUnspecified = 0;
inline constexpr DWORD kWtsFamilyInet = 2;
inline constexpr DWORD kWtsFamilyInet6 = 23;

// WTSClientAddress: the family, then the address: an IPv4 address in bytes
// 2 to 5, an IPv6 address in bytes 0 to 15.
struct WTS_CLIENT_ADDRESS {
  DWORD AddressFamily;
  uint8_t Address[20];
};
static_assert(sizeof(WTS_CLIENT_ADDRESS) == 24);

enum WTS_CONNECTSTATE_CLASS : uint32_t {
  WTSActive = 0,
  WTSConnected = 1,
  WTSConnectQuery = 2,
  WTSShadow = 3,
  WTSDisconnected = 4,
  WTSIdle = 5,
  WTSListen = 6,
  WTSReset = 7,
  WTSDown = 8,
  WTSInit = 9,
};

struct TerminalSession {
  DWORD id = 0;
  WString station;  // "Services", "Console", "RDP-Tcp#0"
  WString user;     // empty when nobody is logged on
  WString domain;
  WTS_CONNECTSTATE_CLASS state = WTSDisconnected;
  // The remote client; family 0 for a local session.
  DWORD client_family = kWtsFamilyUnspecified;
  uint8_t client_address[20] = {};
};

// The session attached to the console, or kNoConsoleSession.
DWORD WTSGetActiveConsoleSessionId();

// One fact of a session in a block to release with WTSFreeMemory: texts
// with their terminator (*bytes counts it), WTSSessionId and
// WTSConnectState as a 32-bit number, WTSClientAddress as a
// WTS_CLIENT_ADDRESS (family 0 for a local session); the initial program, application
// name, working directory and OEM id are empty texts. The server must be
// the local one (ERROR_INVALID_HANDLE otherwise); WTS_CURRENT_SESSION is the
// calling process's session; an unknown session gives
// ERROR_CTX_WINSTATION_NOT_FOUND, another class ERROR_INVALID_PARAMETER.
bool WTSQuerySessionInformationW(HANDLE server, DWORD session, WTS_INFO_CLASS info_class,
                                 char16_t** buffer, DWORD* bytes);
void WTSFreeMemory(void* memory);

// One entry of WTSEnumerateSessionsW (version 1).
struct WTS_SESSION_INFOW {
  DWORD SessionId;
  char16_t* pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};

// Every session of the local server in table order, in one block to
// release with WTSFreeMemory. ERROR_INVALID_HANDLE for another server,
// ERROR_INVALID_PARAMETER for a version other than 1 or null outputs.
bool WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                           WTS_SESSION_INFOW** sessions, DWORD* count);

// The primary token of the user logged on to a session (a token handle to
// close with CloseHandle): the session user's Linux account from the
// passwd and group databases, its uid, primary group and supplementary
// groups (winemu/security/tokens.h), in that session.
// ERROR_NO_TOKEN for a session without a user, ERROR_NO_SUCH_USER for a
// user the system does not know, ERROR_CTX_WINSTATION_NOT_FOUND for an
// unknown session.
bool WTSQueryUserToken(DWORD session, HANDLE* token);
// The environment block of a token's user: UTF-16 NAME=value pairs ending
// in an empty one, to release with DestroyEnvironmentBlock. HOME, USER and
// LOGNAME name the token's user (from the passwd database). Without
// `inherit` only the variables that locate the Windows layer (TARNVIK_*),
// PATH and the locale are taken from this process; TARNVIK_SANDBOX_ROOT is
// the layer's current sandbox root either way. ERROR_INVALID_HANDLE for a
// handle that is not a token.
bool CreateEnvironmentBlock(void** environment, HANDLE token, bool inherit);
bool DestroyEnvironmentBlock(void* environment);

// The session of a process: 0 for processes of uid 0, the console session
// for the others (1 when there is none). ERROR_INVALID_PARAMETER for an
// unknown pid.
bool ProcessIdToSessionId(DWORD pid, DWORD* session);

// Replaces the session table and the console session id (nullopt: the
// defaults read from the host again).
void SetTerminalSessionsForTesting(std::optional<std::vector<TerminalSession>> sessions,
                                   DWORD console_session = 1);

}  // namespace winemu
