/*
 * Gives callers Winsock-style socket calls on top of the POSIX ones. Each call clears a per-thread
 * error, and a failure goes through Fail, which records the translated code for WSAGetLastError
 * and returns SOCKET_ERROR. The select here waits on a single socket by polling in slices until an
 * event counts or the deadline passes.
 */
#include "winemu/ipc/winsock.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "winemu/base/clock.h"

namespace winemu {

namespace {

// 0 means this layer has recorded no failure, which makes WSAGetLastError fall back to errno.
thread_local int t_socket_error = 0;

// Sets errno as well, because some failures, such as the EBADF in select, are found without a
// system call having set it.
int Fail(int err) {
  t_socket_error = WsaErrorFromErrno(err);
  errno = err;
  return SOCKET_ERROR;
}

}  // namespace

int WsaErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
      return WSAEMFILE;
    case EAGAIN:
      return WSAEWOULDBLOCK;
    // A non-blocking connect that has started gives EINPROGRESS on Linux, but Winsock callers
    // expect WSAEWOULDBLOCK for it.
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
      return WSAECONNRESET;
    // Winsock has no broken-pipe code, so writing to a closed connection counts as a reset.
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return WSAEINVAL;
  }
}

// Meaningful only right after a failure, since a successful call need not reset errno.
int WSAGetLastError() {
  // OpenSSL's socket calls leave their failure in errno; this layer's own
  // calls record theirs.
  return t_socket_error != 0 ? t_socket_error : WsaErrorFromErrno(errno);
}

// Ignores SIGPIPE for the whole process, once. The flag in send covers that call alone; a write
// made elsewhere to a closed connection would otherwise end the process.
void WsaStartup() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// May send less than `length`; the caller has to continue from the returned count.
int send(SOCKET s, const void* data, size_t length) {
  WsaStartup();
  t_socket_error = 0;
  const ssize_t n = ::send(s, data, length, MSG_NOSIGNAL);
  if (n < 0) return Fail(errno);
  return static_cast<int>(n);
}

int recv(SOCKET s, void* buffer, size_t capacity) {
  WsaStartup();
  t_socket_error = 0;
  // 0 is not a failure: on a stream it means the peer has finished sending.
  const ssize_t n = ::recv(s, buffer, capacity, 0);
  if (n < 0) return Fail(errno);
  return static_cast<int>(n);
}

int closesocket(SOCKET s) {
  t_socket_error = 0;
  if (::close(s) != 0) return Fail(errno);
  return 0;
}

int select(SOCKET s, SocketWait& wait, uint64_t timeout_ms) {
  WsaStartup();
  t_socket_error = 0;
  wait.readable = wait.writable = wait.exception = false;
  short events = 0;
  // poll reports POLLERR, POLLHUP and POLLNVAL unasked, so a wait for exceptions alone works with
  // no events set.
  if (wait.read) events |= POLLIN;
  if (wait.write) events |= POLLOUT;
  TickDeadline deadline(timeout_ms);
  for (;;) {
    pollfd entry{s, events, 0};
    int slice = 0;
    const uint64_t left = deadline.Remaining();
    if (left != 0) {
      // Under a manual clock the real wait is a short slice after which the
      // clock is read again.
      slice = GetClock().IsManual() ? 2 : static_cast<int>(std::min<uint64_t>(left, 1000));
    }
    const int n = ::poll(&entry, 1, slice);
    if (n < 0) {
      // A signal only restarts the wait; the time left is read again, so the deadline does not
      // move.
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    if (n > 0) {
      if (entry.revents & POLLNVAL) return Fail(EBADF);
      int pending = 0;
      socklen_t size = sizeof(pending);
      // Reading SO_ERROR also clears it, so it is queried only when POLLERR has not already shown
      // the failure.
      const bool failed =
          (entry.revents & POLLERR) != 0 ||
          (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0);
      wait.exception = wait.except && failed;
      // A closed or reset connection reads (recv then reports it).
      wait.readable = wait.read && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      // A failed connect can also raise POLLOUT; as on Windows, it shows as an exception and not
      // as writable.
      wait.writable = wait.write && !failed && (entry.revents & POLLOUT) != 0;
      const int count = int{wait.readable} + int{wait.writable} + int{wait.exception};
      if (count > 0) return count;
      if (failed && !wait.read && !wait.except) {
        // Only a write was wanted and the socket failed: Windows leaves
        // every set empty until the time-out, which helps nobody; report
        // the error instead.
        return Fail(pending != 0 ? pending : ECONNRESET);
      }
    }
    // Tested after the poll, so a time-out of 0 still checks the socket once.
    if (deadline.Passed()) return 0;
  }
}

}  // namespace winemu
