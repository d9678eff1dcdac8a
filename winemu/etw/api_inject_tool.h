// tarnvik-inject-api: hands a running program one API call of a provider
// this system has no source for, through its injection socket
// (winemu/etw/etw_injection.h):
//   tarnvik-inject-api SOCKET KIND [--pid N] [--target-pid N]
// KIND is one of ti (a remote VirtualAllocEx of read-write-execute memory),
// win32k (a low-level keyboard hook), wmi (a WMI connect), tcpip (a TCP
// connect request and its completion), device (a device created and a
// control request to it), amsi (a PowerShell script scan) and ldap (a
// directory search). The calling process is the tool itself unless --pid
// names another; the target of the Threat-Intelligence call is the tool's
// parent unless --target-pid names another. The facts of each process
// (start key, creation time) are read from the running system; the
// addresses and the call stack are the tool's own code, so they lie in a
// real module of a real process. Prints one line per event with the
// number of sessions that took it; exits 0 when every event was taken by
// some session, 1 otherwise, 2 for a wrong command line.
//
// ApiInjectionRecords lays out the events of one kind from given facts,
// for the tool and for tests. Thread-safety: pure, except that the tool's
// main reads the process table.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "winemu/etw/etw.h"

namespace winemu {

// The kinds in the order the tool's usage lists them.
inline constexpr const char* kApiInjectionKinds[] = {"ti",     "win32k", "wmi", "tcpip",
                                                     "device", "amsi",   "ldap"};

struct ApiInjectionFacts {
  uint32_t pid = 0;
  uint32_t tid = 0;
  uint64_t startKey = 0;
  int64_t createTime = 0;
  uint32_t targetPid = 0;
  uint64_t targetStartKey = 0;
  int64_t targetCreateTime = 0;
  // An address in the calling process (a function of its image).
  uint64_t address = 0;
  // Return addresses, innermost first.
  std::vector<uint64_t> stack;
};

struct ApiInjection {
  GUID provider{};
  EtwEmitRecord record;
};

// The events of `kind` in the order a provider writes them; empty for an
// unknown kind.
std::vector<ApiInjection> ApiInjectionRecords(const std::string& kind,
                                              const ApiInjectionFacts& facts);

int ApiInjectToolMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace winemu
