// HostIsolation: the "hostIsolation" feature. Each application of the
// section "hostIsolation" (filled from the actions file that the isolate and
// release actions write, host_isolation_action.h) decides whether the driver
// isolates the host: START when isolation is wanted, supported, allowed by
// the advanced policy, packet and content filtering are allowed and the
// endpoint is not orphaned; STOP on every other application, also when the
// host was never isolated. The driver keeps the service connected; the
// exception list sent before it names the addresses of the user artifact
// "endpoint-hostisolationexceptionlist-windows-v1" and the processes that
// keep the network: the management agent, its children and the processes
// whose image name the action listed.
//
// A task of the shared timer, "HostIsolationMonitor", recomputes the
// allowed processes every 5 seconds (and when woken) while isolated and sends the list only when it
// changed. The agent link reports the agent's pid (OnAgentConnection; -1
// when the connection ends, which empties the list and sends it, so the
// driver keeps no pids that may be reused) and the orphaned state
// (SetOrphaned); both re-apply the stored policy. Before the first report
// no agent is known (pid 0 stands for none, never for process 0).
//
// The state is published for the documents (Vodazere.configuration and
// Vodazere.state.isolation, Vodazere.state.orphaned) and, on a change, a
// "Host Isolated" or "Host Released" popup goes to the logged-on users.
//
// Thread-safety: the state lock (re-entrant) serialises the section
// callback, the agent-link callbacks and the refresh; the flags are atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"
#include "winemu/base/wstring.h"

namespace HostIsolation {

inline constexpr char kExceptionListArtifact[] = "endpoint-hostisolationexceptionlist-windows-v1";
inline constexpr uint32_t kMonitorIntervalMs = 5000;

enum Command : uint32_t {
  kIsolationStart = 0x1e,
  kIsolationStop = 0x1f,
  kExceptionListBegin = 0x23,
  kExceptionListCommit = 0x24,
  kExceptionListEntry = 0x25,
};

struct ExceptionIp {
  uint32_t address = 0;  // host byte order
  uint32_t mask = 0;
  bool operator==(const ExceptionIp&) const = default;
};

// One running process, as the allowed pids are computed from it.
struct ProcessEntry {
  uint64_t pid = 0;
  uint64_t parentPid = 0;
  WString name;
};

// The system as this feature reaches it: the driver's isolation commands
// and the process list. The program's (LinkedSystem) sends through the
// driver link and reads the running processes; a test installs its own
// with UseSystem. An implementation may be called from any thread, under
// the feature's state lock.
class IsolationSystem {
 public:
  virtual ~IsolationSystem() = default;
  // A 16-byte command without payload.
  virtual NimboStatus SendCommand(uint32_t code) = 0;
  // One exception entry (address and mask, or a process id).
  virtual NimboStatus SendEntry(uint32_t address, uint32_t mask, uint64_t pid) = 0;
  virtual NimboStatus StartNetworkReporting() = 0;
  virtual NimboStatus StopNetworkReporting() = 0;
  // The running processes (empty when they cannot be read).
  virtual std::vector<ProcessEntry> Processes() = 0;
};

// The program's system: the driver link and the running processes.
class LinkedSystem : public IsolationSystem {
 public:
  NimboStatus SendCommand(uint32_t code) override;
  NimboStatus SendEntry(uint32_t address, uint32_t mask, uint64_t pid) override;
  NimboStatus StartNetworkReporting() override;
  NimboStatus StopNetworkReporting() override;
  std::vector<ProcessEntry> Processes() override;
};

// Replaces the system in use (null: the program's); returns the previous
// one. A call under way keeps the system it took. A seam only tests need:
// the agent always uses the program's system (LinkedSystem).
std::shared_ptr<IsolationSystem> UseSystem(std::shared_ptr<IsolationSystem> system);

const char* Name();  // "hostIsolation"
NimboStatus Start();
void Stop();
// The core run has started every feature and the management-agent link
// (once per process, before the stored policy is applied); the flag is
// set under the state lock and stays set for the life of the process.
void MarkStartupComplete();
bool IsStartupComplete();
// Host isolation can be used on this host (once per process).
void MarkSupported();

NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> config,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);
void OnAgentConnection(int32_t agent_pid);
void SetOrphaned();
// The management-agent link's orphaning (through the program's link host):
// SetOrphaned from the feature's start to its stop, nothing otherwise.
void LiftWhenOrphaned();

// The pids allowed now (sorted); empty without a connected agent.
std::vector<uint64_t> ComputeAllowedPids();
void RefreshAllowedProcesses(bool force);
NimboStatus SendExceptionList(const std::vector<uint64_t>& pids,
                              const std::vector<ExceptionIp>& addresses);
// The "value" strings of the exception-list document, in order.
NimboStatus ParseExceptionList(const Quorvel::QuorvelMap& document,
                               std::vector<std::string>& entries);
// "a.b.c.d" or "a.b.c.d/prefix"; false for anything else.
bool ParseExceptionAddress(const std::string& text, ExceptionIp& out);
// "[4, 1208]".
std::string FormatPidList(const std::vector<uint64_t>& pids);

struct Status {
  bool configured = false;
  bool isolated = false;
  bool allowed = true;
  bool orphaned = false;
  int32_t agentPid = 0;
  std::vector<uint64_t> cachedPids;
  std::vector<ExceptionIp> exceptionIps;
};
Status GetStatusForTesting();
// Back to the state of a new process.
void TEST_Reset();

}  // namespace HostIsolation
