// The channel of value reads (winemu/registry/registry.h,
// WatchRegistryValueReads): a process that reads a value through the
// registry tells the watcher of its sandbox root, if one listens, with one
// datagram to an abstract AF_UNIX socket named for the root's database;
// the kernel gives the watcher the reader's pid with it. A process that
// finds no listener asks again at most once a second, so a read costs a
// clock read while no one watches. Only registry.cc uses this header.
// Thread-safety: any thread.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"

namespace winemu::internal {

// Whether a read is worth telling now: a watcher of this root listened at
// the last try, and this process is not that watcher.
bool RegistryReadsWanted();
// Tells the watcher of one value read of `kernel_key` (the key's kernel
// name) and its result; dropped when the watcher's queue is full.
void TellRegistryRead(WStringView kernel_key, WStringView value_name, DWORD status);

}  // namespace winemu::internal
