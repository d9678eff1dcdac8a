// Stands in for IP Helper's extended TCP tables (GetExtendedTcpTable): the
// host's TCP connections of one address family, read from the kernel's
// socket tables (/proc/thread-self/net/tcp and tcp6: the calling thread's network
// namespace), with the Windows row layouts and state numbers. Addresses are
// in network byte order as the rows hold them; ports are in network byte
// order in the low 16 bits of their DWORD. The owning process of a row (the
// OWNER_PID classes) is found through the socket descriptors of /proc/*/fd;
// a socket of a process the caller cannot see, and a socket in TIME_WAIT,
// has owner 0. The kernel's listing is not atomic, so two listings are
// joined into one view (a socket missing from one is still there).
//
// The table classes: the "basic" ones give MIB_TCPTABLE (IPv4 only, as on
// Windows), the "owner pid" ones MIB_TCPTABLE_OWNER_PID or
// MIB_TCP6TABLE_OWNER_PID; "listener" lists the listening sockets,
// "connections" every other one, "all" both. The module classes are not
// supported. A sorted table is ordered by local address, local port, remote
// address, remote port.
//
// Thread-safety: no state; each call reads the tables afresh.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"

namespace winemu {

// The address families as the call takes them (Windows' AF_INET6 is 23;
// the Linux value 10 is taken as well).
inline constexpr uint32_t kTcpFamilyInet = 2;
inline constexpr uint32_t kTcpFamilyInet6 = 23;

enum TCP_TABLE_CLASS : uint32_t {
  TCP_TABLE_BASIC_LISTENER = 0,
  TCP_TABLE_BASIC_CONNECTIONS = 1,
  TCP_TABLE_BASIC_ALL = 2,
  TCP_TABLE_OWNER_PID_LISTENER = 3,
  TCP_TABLE_OWNER_PID_CONNECTIONS = 4,
  TCP_TABLE_OWNER_PID_ALL = 5,
  TCP_TABLE_OWNER_MODULE_LISTENER = 6,
  TCP_TABLE_OWNER_MODULE_CONNECTIONS = 7,
  TCP_TABLE_OWNER_MODULE_ALL = 8,
};

// The connection states of the rows.
enum MIB_TCP_STATE : DWORD {
  MIB_TCP_STATE_CLOSED = 1,
  MIB_TCP_STATE_LISTEN = 2,
  MIB_TCP_STATE_SYN_SENT = 3,
  MIB_TCP_STATE_SYN_RCVD = 4,
  MIB_TCP_STATE_ESTAB = 5,
  MIB_TCP_STATE_FIN_WAIT1 = 6,
  MIB_TCP_STATE_FIN_WAIT2 = 7,
  MIB_TCP_STATE_CLOSE_WAIT = 8,
  MIB_TCP_STATE_CLOSING = 9,
  MIB_TCP_STATE_LAST_ACK = 10,
  MIB_TCP_STATE_TIME_WAIT = 11,
  MIB_TCP_STATE_DELETE_TCB = 12,
};

struct MIB_TCPROW {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
};
static_assert(sizeof(MIB_TCPROW) == 20);

struct MIB_TCPTABLE {
  DWORD dwNumEntries;
  MIB_TCPROW table[1];
};

struct MIB_TCPROW_OWNER_PID {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
  DWORD dwOwningPid;
};
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == 24);

struct MIB_TCPTABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_TCPROW_OWNER_PID table[1];
};

struct MIB_TCP6ROW_OWNER_PID {
  uint8_t ucLocalAddr[16];
  DWORD dwLocalScopeId;
  DWORD dwLocalPort;
  uint8_t ucRemoteAddr[16];
  DWORD dwRemoteScopeId;
  DWORD dwRemotePort;
  DWORD dwState;
  DWORD dwOwningPid;
};
static_assert(sizeof(MIB_TCP6ROW_OWNER_PID) == 56);

struct MIB_TCP6TABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_TCP6ROW_OWNER_PID table[1];
};

// Fills `table` (*size bytes) with the rows. NO_ERROR (0);
// ERROR_INSUFFICIENT_BUFFER with *size set to the bytes needed, with room
// for 64 rows more, when the buffer is null or too small; ERROR_INVALID_PARAMETER for a null size,
// an unknown family or class, or a basic class with IPv6; ERROR_NOT_SUPPORTED for the module
// classes; ERROR_GEN_FAILURE when the kernel's table cannot be read. `reserved` must be 0.
DWORD GetExtendedTcpTable(void* table, DWORD* size, bool order, uint32_t family,
                          TCP_TABLE_CLASS table_class, uint32_t reserved);

}  // namespace winemu
