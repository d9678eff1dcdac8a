// The program's answers to what lower libraries ask of the features above
// them: the core runtime's host (the kernel configuration's resume-grace
// option and the host-metrics feature's system CPU information), the
// signature verification's host (the utilisation limits' network switch),
// the management-agent link's host (the console run's state lines, the
// orphaned notice, host isolation's lift and the agent service's start)
// and the rules engine's figures in the metrics document (its queue and its
// rules' evaluation times). The core run installs the runtime, signature
// and link hosts before any plugin loads; the rules engine's plugin row
// installs the figures while the engine is loaded.
// Thread-safety: neither keeps state of its own; each call reads the owner
// it names, which guards itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent_link_host.h"
#include "core/runtime_host.h"
#include "fileinfo/signature/signature_host.h"
#include "host/metrics/metrics_document.h"

namespace EndpointCore {

// The resume-grace option as the "kernel" section's last read published it
// (its feature switch F; off until a policy is read), and the metadata
// feature's system CPU update tick.
class ServiceRuntimeHost : public Core::RuntimeHost {
 public:
  bool ResumeGraceEnabled() override;
  uint64_t SystemCpuLastUpdate() override;
};

// Chain building stays off the network while the last "utilizationLimits"
// section says so (off until one is applied).
class ServiceSignatureHost : public Authenticode::SignatureHost {
 public:
  bool AvoidChainNetworkLookups() override;
};

// The link's state reports go to the console run (which logs them only
// while it runs); its orphaning sends the orphaned notice to the management
// server (Audit::NotifyOrphaned) and lifts host isolation while that
// feature runs; the remediation starts the management agent's service
// "Tarnvik Agent" through the service control manager (kStatusNotFound
// when it is absent, kStatusAlreadyRunning when it runs).
class ServiceLinkHost : public AgentComms::LinkHost {
 public:
  void OnStateReport(const std::string& state, const std::string& reason) override;
  NimboStatus ReportOrphaned() override;
  void DisableIsolation() override;
  NimboStatus StartAgentService() override;
};

// The engine's queue figures and its rules' evaluation times, read from the
// process-wide engine state.
class ServiceRulesEngineFigures : public MetadataThread::RulesEngineFigures {
 public:
  bool RuleTimes(std::vector<MetadataThread::RuleTime>& out) override;
  bool QueueFigures(MetadataThread::RulesEngineQueue& out) override;
};

// Installs the program's runtime, signature and link hosts (core_run.cc,
// before the plugins).
void InstallLibraryHosts();

}  // namespace EndpointCore
