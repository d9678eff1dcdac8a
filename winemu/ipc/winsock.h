// Stands in for the few Winsock calls the output transport makes on its
// sockets: the per-thread socket error (WSAGetLastError) with the Windows
// codes, send and recv, closesocket, and select on one socket with the
// read, write and exception sets. Sockets are Linux descriptors; OpenSSL's
// BIO layer creates and connects them, so the socket error is read from the
// errno of the failing call and translated here, in one place.
//
// select follows the Windows meaning: a connect that failed shows in the
// exception set only, never as writable. Its time-out runs on the installed
// clock, so under a ManualClock a wait of 30 seconds ends as soon as the
// test has moved the clock that far (it re-checks every few real
// milliseconds).
//
// Windows has no SIGPIPE: the first use of this layer makes the process
// ignore it, so a write to a connection the peer closed fails with an
// error instead of ending the process.
// Thread-safety: no shared state beyond the one-time signal set-up; any
// thread may call at any time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winemu {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Windows socket error codes.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;

// The Windows code of a Linux errno (an in-progress connect and a
// would-block both give WSAEWOULDBLOCK, as a non-blocking Windows socket
// reports them); 0 stays 0, unknown values give WSAEINVAL.
int WsaErrorFromErrno(int err);
// The socket error of the calling thread's last failed socket call.
int WSAGetLastError();

// Makes the process ignore SIGPIPE (once). Every call below does it.
void WsaStartup();

// As Winsock send/recv/closesocket: the byte count, or SOCKET_ERROR with the
// socket error set. recv returns 0 when the peer closed the connection.
int send(SOCKET s, const void* data, size_t length);
int recv(SOCKET s, void* buffer, size_t capacity);
int closesocket(SOCKET s);

// One socket's part of select: which sets to wait in, and which were
// signalled.
struct SocketWait {
  bool read = false;
  bool write = false;
  bool except = false;
  bool readable = false;
  bool writable = false;
  bool exception = false;
};

// As select on one socket with a time-out of `timeout_ms` milliseconds of
// the installed clock: the number of sets signalled (0 on time-out), or
// SOCKET_ERROR with the socket error set. A pending socket error (a failed
// connect, a reset) signals the exception set; a socket with a failed
// connect is not writable.
int select(SOCKET s, SocketWait& wait, uint64_t timeout_ms);

}  // namespace winemu
