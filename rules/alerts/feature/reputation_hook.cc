/*
 * Passes alerts from producers to whichever implementation sits in one process-wide slot. A
 * verdict lookup has to get past the policy switch before it reads the slot, while a collection
 * request goes straight to the slot. Both hold their own shared reference during the call, so the
 * slot can be emptied while one runs.
 */
#include "rules/alerts/feature/reputation_hook.h"

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "policy/policy_config.h"

namespace Alerts {
namespace {

// Allocated once and not deleted, so a thread still calling during process exit does not meet a
// destroyed slot.
Mutex::Installed<ReputationLookup>& Current() {
  static auto* const installed = new Mutex::Installed<ReputationLookup>();
  return *installed;
}

std::shared_ptr<ReputationLookup> InUse() { return Current().Get(); }

}  // namespace

std::shared_ptr<ReputationLookup> InstallReputationLookup(
    std::shared_ptr<ReputationLookup> lookup) {
  return Current().Use(std::move(lookup));
}

int32_t LookupAlertReputation(uint32_t source, const std::string& rule_id,
                              const Quorvel::QuorvelMap& alert, bool diagnostic,
                              const std::vector<SampleCandidate>& candidates, bool synchronous) {
  // Nothing of an alert leaves the host for a lookup the policy does not
  // allow.
  if (!PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup.load()) {
    TK_TRACE_CLEANUP(kStatusNotPermitted);
    return kReputationNone;
  }
  const std::shared_ptr<ReputationLookup> lookup = InUse();
  // An empty slot gives 0, the value of kReputationNone, so callers cannot tell it from a lookup
  // that found no verdict.
  return lookup ? lookup->Lookup(source, rule_id, alert, diagnostic, candidates, synchronous) : 0;
}

void RequestSampleCollection(uint32_t source, const std::string& rule_id,
                             const Quorvel::QuorvelMap& alert, bool diagnostic,
                             const std::vector<SampleCandidate>& candidates) {
  const std::shared_ptr<ReputationLookup> lookup = InUse();
  if (lookup) lookup->RequestCollection(source, rule_id, alert, diagnostic, candidates);
}

}  // namespace Alerts
