// The services that processes host, as the service control manager lists
// them: EnumerateServicesByPid gives the names of the running Win32 services
// by the pid that hosts them, and IsServiceProcess tells whether a process
// is one the manager started (a child of the manager's own process or of
// the process that started the manager), so that only such processes are
// looked up. Used by the alert process details for their "services".
//
// Thread-safety: any thread may call. The manager's two pids are found once,
// under a lock of this unit, and kept; while they cannot be found they are
// looked for again at the next call.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace Service {

// `out` replaced by the names of the running (not stopped) Win32 services
// keyed by their hosting pid, every pid's names in the manager's order; with
// `pid` not 0 only that pid's entry (none when it hosts no service). 0;
// kStatusFailedToOpenSCManager when the manager cannot be opened;
// kStatusExternalFailure (the system error traced) when the enumeration
// fails, `out` then empty.
[[nodiscard]] NimboStatus EnumerateServicesByPid(std::map<uint32_t, std::vector<WString>>& out,
                                                 uint32_t pid);

// True when the parent of `pid` (`ppid`, or read from the process when 0 is
// given) is one of the manager's two pids: the parent of the process that
// hosts the "DcomLaunch", "CryptSvc" or "RpcEptMapper" service (the first
// of them running), and that parent's own parent. Also true when those pids
// or the process's parent cannot be determined, so that a doubt never
// hides a process's services.
bool IsServiceProcess(uint32_t pid, uint32_t ppid);

// Test seam: forgets the manager's pids found so far.
void TEST_ForgetServiceManagerPids();

}  // namespace Service
