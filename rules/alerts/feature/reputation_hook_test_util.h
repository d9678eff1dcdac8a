// A reputation lookup that records what the alert producers asked of it,
// and the scope that installs it in the reputation hook for one test.
// Tests only; the recording lock makes it callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rules/alerts/feature/reputation_hook.h"

namespace tktest {

class RecordingReputationLookup final : public Alerts::ReputationLookup {
 public:
  struct Call {
    uint32_t source = 0;
    bool diagnostic = false;
    bool synchronous = false;
    std::vector<Alerts::SampleCandidate> candidates;
  };

  explicit RecordingReputationLookup(int32_t verdict = Alerts::kReputationNone)
      : verdict_(verdict) {}

  int32_t Lookup(uint32_t source, const std::string&, const Quorvel::QuorvelMap&, bool diagnostic,
                 const std::vector<Alerts::SampleCandidate>& candidates,
                 bool synchronous) override {
    std::lock_guard hold(lock_);
    lookups_.push_back({source, diagnostic, synchronous, candidates});
    return verdict_;
  }
  void RequestCollection(uint32_t, const std::string&, const Quorvel::QuorvelMap&, bool,
                         const std::vector<Alerts::SampleCandidate>&) override {
    std::lock_guard hold(lock_);
    ++collections_;
  }

  std::vector<Call> Lookups() const {
    std::lock_guard hold(lock_);
    return lookups_;
  }
  // The requests for sample collection alone.
  int Collections() const {
    std::lock_guard hold(lock_);
    return collections_;
  }
  void Clear() {
    std::lock_guard hold(lock_);
    lookups_.clear();
    collections_ = 0;
  }

 private:
  const int32_t verdict_;
  mutable std::mutex lock_;
  std::vector<Call> lookups_;
  int collections_ = 0;
};

// Installs a recording lookup for its life; the one before comes back at
// its end.
class ReputationLookupScope {
 public:
  ReputationLookupScope()
      : lookup_(std::make_shared<RecordingReputationLookup>()),
        previous_(Alerts::InstallReputationLookup(lookup_)) {}
  ~ReputationLookupScope() { (void)Alerts::InstallReputationLookup(previous_); }
  ReputationLookupScope(const ReputationLookupScope&) = delete;
  ReputationLookupScope& operator=(const ReputationLookupScope&) = delete;

  RecordingReputationLookup& lookup() { return *lookup_; }

 private:
  std::shared_ptr<RecordingReputationLookup> lookup_;
  std::shared_ptr<Alerts::ReputationLookup> previous_;
};

}  // namespace tktest
