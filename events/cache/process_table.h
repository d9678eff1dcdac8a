// The host's process table as the process cache sees it: opening a process
// and listing every running pid. The program's caches use the system's
// table (SystemProcessTable); a test that gives a cache made-up pids, or
// must see and steer what the cache asks of the host, gives it its own
// (tktest::TestProcessTable, process_table_test_util.h).
// Thread-safety: both calls may be made from any thread at once.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "core/status.h"
#include "winemu/base/handles.h"

namespace Events::Cache {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Opens process `pid` with `access`, not inheritable; null when it
  // cannot be opened.
  virtual winemu::HANDLE Open(uint32_t access, uint32_t pid) = 0;
  // Opens the process `pid` that `start_key` or `creation_time` names (0:
  // not known), as winemu::OpenStartedProcess does: null when the pid's
  // process has another start key.
  virtual winemu::HANDLE OpenStarted(uint32_t access, uint32_t pid, uint64_t start_key,
                                     uint64_t creation_time) = 0;
  // Adds every running pid to `out`; the listing's status.
  [[nodiscard]] virtual NimboStatus ListRunning(std::unordered_set<uint64_t>& out) = 0;
};

// The system's table (winemu::OpenProcess and OpenStartedProcess,
// PlatformProcesses::EnumerateProcessIds);
// it lives as long as the program.
ProcessTable& SystemProcessTable();

}  // namespace Events::Cache
