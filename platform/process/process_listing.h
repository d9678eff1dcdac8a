// The host's processes as a listing shows them: for each, its ids, names,
// start key, user and whether it is suspended, read in one pass over the
// system (winemu::ListProcessesOnce) instead of a snapshot followed by a
// handle, a token and a thread lookup per process. Each record holds what
// GetProcessInfo gives with Ids, Names without the command line, StartKey,
// Threads (for IsProcessSuspended) and User. The user names are looked up
// once per account for the whole listing. Called by the
// "running-processes" action and by the entity-id lookups of the process
// actions.
// Thread-safety: no state; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace PlatformProcesses {

struct ProcessListing {
  uint64_t pid = 0;
  uint64_t creationTime = 0;  // FILETIME
  uint64_t startKey = 0;      // 0 where the process cannot be opened
  WString name;               // "System Idle Process" for pid 0
  WString imagePath;          // drive-letter form; empty where it cannot be read
  WString user;               // the token's account name; empty where unreadable
  bool suspended = false;     // every thread waits suspended
};

// Every process of the system, in the snapshot's order (pid 0 first).
// kStatusExternalFailure when the system's list cannot be taken.
[[nodiscard]] NimboStatus ListRunningProcesses(std::vector<ProcessListing>& out);

}  // namespace PlatformProcesses
