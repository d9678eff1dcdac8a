#include "rules/alerts/feature/reputation_hook.h"

#include <atomic>

namespace Alerts {
namespace {

using LookupFn = decltype(ReputationHooks::lookup);
using CollectFn = decltype(ReputationHooks::requestCollection);

std::atomic<LookupFn> g_lookup{nullptr};
std::atomic<CollectFn> g_collect{nullptr};

}  // namespace

void InstallReputationHooks(const ReputationHooks& hooks) {
  g_lookup.store(hooks.lookup);
  g_collect.store(hooks.requestCollection);
}

int32_t LookupAlertReputation(uint32_t source, const std::string& rule_id,
                              const Quorvel::QuorvelMap& alert, bool diagnostic,
                              const std::vector<SampleCandidate>& candidates, bool synchronous) {
  const LookupFn lookup = g_lookup.load();
  return lookup ? lookup(source, rule_id, alert, diagnostic, candidates, synchronous) : 0;
}

void RequestSampleCollection(uint32_t source, const std::string& rule_id,
                             const Quorvel::QuorvelMap& alert, bool diagnostic,
                             const std::vector<SampleCandidate>& candidates) {
  const CollectFn collect = g_collect.load();
  if (collect) collect(source, rule_id, alert, diagnostic, candidates);
}

}  // namespace Alerts
