// The owning process of a TCP or UDP socket of this host: the Windows
// layer's finder (winemu/ipc/socket_owners.h), which the live DNS feed of
// the emulated ETW shares; the network feed and the isolation queue use it
// under the host's name. Confined to one thread.
#pragma once

#include "winemu/ipc/socket_owners.h"

namespace driverhost {
using SocketOwners = winemu::SocketOwners;
}  // namespace driverhost
