#include "service/library_hosts.h"

#include <memory>

#include "agent/agent_comms.h"
#include "artifacts/cloud/orphaned_notice.h"
#include "document/utf/unicode.h"
#include "host/containment/isolation/host_isolation.h"
#include "host/limits/utilization_limits.h"
#include "host/metadata/metadata_feature.h"
#include "platform/security/service_manager.h"
#include "policy/interfaces/startup_window.h"
#include "rules/engine/engine/engine_thread.h"
#include "rules/engine/rules/engine_state.h"
#include "service/console_run.h"

namespace EndpointCore {

bool ServiceRuntimeHost::ResumeGraceEnabled() {
  return Core::startupWindowEnabled.load(std::memory_order_relaxed);
}

uint64_t ServiceRuntimeHost::SystemCpuLastUpdate() { return Metadata::SystemCpuLastUpdate(); }

bool ServiceSignatureHost::AvoidChainNetworkLookups() {
  return UtilizationLimits::AvoidChainNetworkLookups();
}

bool ServiceRulesEngineFigures::RuleTimes(std::vector<MetadataThread::RuleTime>& out) {
  std::vector<TyqLib::RuleTiming> timings;
  RulesEngine::GetRuleTimings(RulesEngine::GetEngineState(), timings);
  out.clear();
  out.reserve(timings.size());
  for (TyqLib::RuleTiming& timing : timings) {
    out.push_back(MetadataThread::RuleTime{std::move(timing.id), timing.nanoseconds});
  }
  return true;
}

bool ServiceRulesEngineFigures::QueueFigures(MetadataThread::RulesEngineQueue& out) {
  const RulesEngine::QueueFigures figures =
      RulesEngine::GetQueueFigures(RulesEngine::GetEngineState());
  out = {figures.depth, figures.capacity, figures.refused, figures.skipped};
  return true;
}

void ServiceLinkHost::OnStateReport(const std::string& state, const std::string& reason) {
  ConsoleRun::OnStateReport(state, reason);
}

NimboStatus ServiceLinkHost::ReportOrphaned() { return Audit::NotifyOrphaned(); }

void ServiceLinkHost::DisableIsolation() { HostIsolation::LiftWhenOrphaned(); }

NimboStatus ServiceLinkHost::StartAgentService() {
  const StringLib::Unicode name(AgentComms::kAgentServiceName);
  bool exists = false;
  TK_RETURN_IF_ERROR(Service::ServiceExists(name, exists));
  if (!exists) return TK_FAIL(kStatusNotFound);
  // A running service answers kStatusAlreadyRunning.
  return Service::StartServiceAndWait(name);
}

void InstallLibraryHosts() {
  (void)Core::UseRuntimeHost(std::make_shared<ServiceRuntimeHost>());
  (void)Authenticode::UseSignatureHost(std::make_shared<ServiceSignatureHost>());
  (void)AgentComms::UseLinkHost(std::make_shared<ServiceLinkHost>());
}

}  // namespace EndpointCore
