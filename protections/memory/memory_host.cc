#include "protections/memory/memory_host.h"

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "eventlib/event.h"
#include "events/arm64/cached_thread_stack.h"
#include "events/cache/process_cache.h"
#include "platform/process/process_control.h"
#include "policy/lists/policy_lists.h"
#include "protections/memory/memory_scan.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "rules/alerts/feature/delayed_enrichment.h"
#include "rules/alerts/feature/reputation_hook.h"
#include "rules/engine/responses/rollback_executor.h"

namespace MemoryProtection {
namespace {

// A StandaloneHost is in use until another host is installed.
Mutex::Installed<MemoryHost>& Installed() {
  static auto* const installed =
      new Mutex::Installed<MemoryHost>(std::make_shared<StandaloneHost>());
  return *installed;
}

}  // namespace

void StandaloneHost::SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) {
  Alerts::EnrichAndSend(alert);
}

void StandaloneHost::RollbackForAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                      bool production) {
  uint64_t pid = 0;
  if (alert->GetU64ByPath("process.pid", pid) != kStatusSuccess || pid == 0 || pid > 0xFFFFFFFF)
    return;
  Events::Cache::ProcessCachePtr process;
  if (Events::Cache::ProcessCache::Instance().GetProcess(
          static_cast<uint32_t>(pid), process, Events::Cache::kIncludeRetired) != kStatusSuccess ||
      process == nullptr)
    return;
  const NimboStatus status = Rollback::RollbackForAlert(process, alert, production);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
}

bool StandaloneHost::Suppressed(const Quorvel::QuorvelMap& alert) {
  return (Trust::HasTrustLists() && Trust::IsTrusted(alert)) || Exceptionlist::IsException(alert);
}

NimboStatus StandaloneHost::LookUpReputation(uint32_t source, const Quorvel::QuorvelMap& alert,
                                             bool diagnostic) {
  // The answer is not waited for: the alert goes out as it is (the lookup
  // asks whether the policy allows it).
  (void)Alerts::LookupAlertReputation(source, std::string(), alert, diagnostic, {}, false);
  return kStatusSuccess;
}

std::shared_ptr<const void> StandaloneHost::CreatorStack(uint32_t pid, uint32_t tid) {
  return CachedThreadStack::Capture(pid, tid);
}

bool StandaloneHost::InlineScanAvailable() { return MemoryScan::IsSubscribed(); }

void StandaloneHost::InlineScan(MemoryScan::ScanContext& scan) {
  scan.ruleSetName = RuleSetName(scan.productionEnabled, scan.diagnosticEnabled);
  (void)MemoryScan::ScanProcess(scan, 0);
}

std::string StandaloneHost::RuleSetName(bool production, bool diagnostic) {
  if (production && diagnostic) return Alerts::GetCombinedRuleSet().identifier;
  if (production) return Alerts::GetProductionRuleSet().identifier;
  if (diagnostic) return Alerts::GetDiagnosticRuleSet().identifier;
  return std::string();
}

void StandaloneHost::RunningProcesses(std::vector<std::shared_ptr<Event>>& out) {
  std::vector<Events::Cache::ProcessCachePtr> all;
  (void)Events::Cache::ProcessCache::Instance().GetAllProcesses(all, false);
  out.assign(all.begin(), all.end());
}

NimboStatus StandaloneHost::Terminate(winemu::HANDLE process, uint32_t exit_code) {
  return PlatformProcesses::TerminateProcessChecked(process, 0, exit_code, StringLib::Unicode(),
                                                    nullptr, nullptr);
}

std::shared_ptr<MemoryHost> Host() { return Installed().Get(); }

std::shared_ptr<MemoryHost> UseHost(std::shared_ptr<MemoryHost> host) {
  return Installed().Use(std::move(host));
}

}  // namespace MemoryProtection
