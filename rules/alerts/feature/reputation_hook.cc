#include "rules/alerts/feature/reputation_hook.h"

#include <utility>

#include "core/sync/mutex.h"

namespace Alerts {
namespace {

struct Installed {
  Mutex::SrwLock lock;
  std::shared_ptr<ReputationLookup> lookup TK_GUARDED_BY(lock);
};

Installed& Current() {
  static Installed* const installed = new Installed();
  return *installed;
}

std::shared_ptr<ReputationLookup> InUse() {
  Installed& installed = Current();
  const Mutex::SrwSharedGuard hold(installed.lock);
  return installed.lookup;
}

}  // namespace

std::shared_ptr<ReputationLookup> InstallReputationLookup(
    std::shared_ptr<ReputationLookup> lookup) {
  Installed& installed = Current();
  const Mutex::SrwExclusiveGuard hold(installed.lock);
  std::swap(installed.lookup, lookup);
  return lookup;
}

int32_t LookupAlertReputation(uint32_t source, const std::string& rule_id,
                              const Quorvel::QuorvelMap& alert, bool diagnostic,
                              const std::vector<SampleCandidate>& candidates, bool synchronous) {
  const std::shared_ptr<ReputationLookup> lookup = InUse();
  return lookup ? lookup->Lookup(source, rule_id, alert, diagnostic, candidates, synchronous) : 0;
}

void RequestSampleCollection(uint32_t source, const std::string& rule_id,
                             const Quorvel::QuorvelMap& alert, bool diagnostic,
                             const std::vector<SampleCandidate>& candidates) {
  const std::shared_ptr<ReputationLookup> lookup = InUse();
  if (lookup) lookup->RequestCollection(source, rule_id, alert, diagnostic, candidates);
}

}  // namespace Alerts
