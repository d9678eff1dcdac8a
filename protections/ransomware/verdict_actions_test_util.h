// Ransomware protection's host for tests: RecordingRansomwareHost keeps the
// alerts sent, the pids ended, the rollbacks (their production flag) and
// the reputation lookups (their diagnostic flag and kind). Each action may be set to
// answer for itself (a fixed termination outcome, a fixed session) or left
// to ransomware protection on its own; rollback and reputation are there
// while their switches are on. RansomwareHostScope installs a host for its
// scope.
// Thread-safety: the recorder may be called from any thread at once; set
// the switches before the host is installed or between verdicts.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "protections/ransomware/verdict_actions.h"

namespace tktest {

class RecordingRansomwareHost : public RansomwareActions::StandaloneHost {
 public:
  NimboStatus Terminate(uint32_t pid) override {
    if (!terminateOutcome) return StandaloneHost::Terminate(pid);
    std::lock_guard<std::mutex> hold(lock_);
    killed_.push_back(pid);
    return *terminateOutcome;
  }
  NimboStatus Session(uint32_t pid, uint32_t& value) override {
    if (!session) return StandaloneHost::Session(pid, value);
    value = *session;
    return kStatusSuccess;
  }
  NimboStatus Rollback(uint32_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                       bool production) override {
    if (!rollbackAvailable.load()) return StandaloneHost::Rollback(pid, alert, production);
    std::lock_guard<std::mutex> hold(lock_);
    rollbacks_.push_back(production);
    return kStatusSuccess;
  }
  NimboStatus Reputation(uint32_t kind, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                         bool diagnostic, const std::vector<WString>& paths) override {
    if (!reputationAvailable.load()) {
      return StandaloneHost::Reputation(kind, alert, diagnostic, paths);
    }
    std::lock_guard<std::mutex> hold(lock_);
    lookups_.push_back(diagnostic);
    lookupKinds_.push_back(kind);
    return kStatusSuccess;
  }
  void Send(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override {
    if (!keepSent) return;
    std::lock_guard<std::mutex> hold(lock_);
    sent_.push_back(alert);
  }

  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> Sent() {
    std::lock_guard<std::mutex> hold(lock_);
    return sent_;
  }
  std::vector<uint32_t> Killed() {
    std::lock_guard<std::mutex> hold(lock_);
    return killed_;
  }
  std::vector<bool> Rollbacks() {
    std::lock_guard<std::mutex> hold(lock_);
    return rollbacks_;
  }
  std::vector<bool> Lookups() {
    std::lock_guard<std::mutex> hold(lock_);
    return lookups_;
  }
  std::vector<uint32_t> LookupKinds() {
    std::lock_guard<std::mutex> hold(lock_);
    return lookupKinds_;
  }
  void ClearSent() {
    std::lock_guard<std::mutex> hold(lock_);
    sent_.clear();
  }

  // Set: the termination answers this for every pid (which is kept)
  // instead of ending the process.
  std::optional<NimboStatus> terminateOutcome;
  // Set: every process is in this session.
  std::optional<uint32_t> session;
  std::atomic<bool> rollbackAvailable{false};
  std::atomic<bool> reputationAvailable{false};
  // Off: alerts sent are dropped (a benchmark's long run).
  bool keepSent = true;

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> sent_;
  std::vector<uint32_t> killed_;
  std::vector<bool> rollbacks_;
  std::vector<bool> lookups_;
  std::vector<uint32_t> lookupKinds_;
};

// Installs `host` for the scope, then puts the previous host back.
class RansomwareHostScope {
 public:
  explicit RansomwareHostScope(std::shared_ptr<RansomwareActions::ActionHost> host)
      : previous_(RansomwareActions::UseHost(std::move(host))) {}
  ~RansomwareHostScope() { (void)RansomwareActions::UseHost(previous_); }
  RansomwareHostScope(const RansomwareHostScope&) = delete;
  RansomwareHostScope& operator=(const RansomwareHostScope&) = delete;

 private:
  std::shared_ptr<RansomwareActions::ActionHost> previous_;
};

}  // namespace tktest
