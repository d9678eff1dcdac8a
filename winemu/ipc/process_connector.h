// The netlink process connector: a socket the kernel multicasts process
// events to (forks, execs, exits...). Where the kernel filters them
// (Linux 6.6 and later) only the events asked for are sent; older kernels
// send every kind and the reader skips the others. Needs CAP_NET_ADMIN.
// Callers: the live process feeds of the ETW layer and of the driver host.
// Thread-safety: no state is kept.
#pragma once

#include <cstdint>

namespace winemu {

// A non-blocking socket subscribed to the events of `events` (the
// connector's PROC_EVENT_* bits), with a receive buffer of at least
// `receive_bytes` where the caller may raise it. -1 with errno set on
// failure, and *failed_step "netlink connector" (the socket) or "process
// connector" (the subscription).
int OpenProcessConnector(uint32_t events, int receive_bytes, const char** failed_step);
// Ends the subscription and closes the socket.
void CloseProcessConnector(int fd, uint32_t events);

}  // namespace winemu
