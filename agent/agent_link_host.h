// What the management-agent link asks of the program it runs in: to be told
// of the states it reports to the agent (the console run says when the
// agent is ready), and the orphaned-endpoint remediation (the notice to the
// management server, lifting host isolation, starting the agent's service).
// The program implements the host once and installs it at its start; a test
// installs a small host of its own for its scope. Without a host no one is
// told, the notice and the service start answer
// kStatusInvalidOrUnpermittedStateEncountered and isolation stays as it is.
// Thread-safety: the host in use is handed out shared; UseLinkHost replaces
// it whole (a caller already asking keeps the host it took). An
// implementation may be called from any thread at once.
#pragma once

#include <memory>
#include <string>

#include "core/status.h"

namespace AgentComms {

class LinkHost {
 public:
  virtual ~LinkHost() = default;
  // A state the link reported after a policy was applied (never the final
  // STOPPED report): its name ("HEALTHY", "DEGRADED", ...) and, for a state
  // other than HEALTHY, why ("Policy Application Status", or the check-in
  // error's text). Runs on the check-in thread and must not block.
  virtual void OnStateReport(const std::string& state, const std::string& reason) = 0;
  // The orphaned notice to the management server: its status.
  virtual NimboStatus ReportOrphaned() = 0;
  // Lifts host isolation once per orphaning (nothing while isolation does
  // not run).
  virtual void DisableIsolation() = 0;
  // 0 when the agent service was started, kStatusAlreadyRunning when it
  // runs already, kStatusNotFound when it is absent.
  virtual NimboStatus StartAgentService() = 0;
};

// The host in use, or null when none is installed.
std::shared_ptr<LinkHost> GetLinkHost();
// Replaces the host in use (null: none); returns the previous one.
std::shared_ptr<LinkHost> UseLinkHost(std::shared_ptr<LinkHost> host);

}  // namespace AgentComms
