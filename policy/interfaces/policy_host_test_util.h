// A policy host for tests: it answers what the test sets and counts what it
// was asked; ScopedPolicyHost installs one for a test's scope and puts the
// previous host back. Confined to the test's thread (the apply and the
// section readers run on the caller's thread), but for `send`, which any
// thread may call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"
#include "policy/interfaces/policy_host.h"
#include "policy/sections/operation/comms_settings.h"

namespace tktest {

class FakePolicyHost final : public Policy::PolicyHost {
 public:
  using SendFunction = NimboStatus (*)(const Quorvel::QuorvelMap& document, uint32_t flags);

  NimboStatus SendDocument(const Quorvel::QuorvelMap& document, uint32_t flags) override {
    return send == nullptr ? kStatusInvalidOrUnpermittedStateEncountered : send(document, flags);
  }
  bool CheckUninstallProtection() override {
    ++uninstallChecks;
    return uninstallVerifies;
  }
  void TrimMemory() override { ++trims; }
  NimboStatus IsServiceAntimalwareProtected(bool& is_protected) override {
    is_protected = serviceProtected;
    return protectionStatus;
  }
  void SendOffSchedule(bool policy_changed) override {
    ++offScheduleSends;
    lastPolicyChanged = policy_changed;
  }
  // The section reader's own template parse and display.
  NimboStatus ParseKafkaTemplate(const std::string& text,
                                 PolicyComms::KafkaFormatString& out) override {
    return PolicyComms::ParseOwnFormatString(text, out);
  }
  std::vector<std::string> DescribeKafkaSettings(const PolicyComms::KafkaConfig& config) override {
    return PolicyComms::DescribeOwnKafkaConfig(config);
  }
  std::string OutputFigures() override { return outputFigures; }
  bool LastArtifactsRefresh(std::string& date) override {
    if (!artifactsRefreshed) return false;
    date = artifactsRefreshDate;
    return true;
  }

  // Takes the sent documents (set before any thread sends); none: refused.
  SendFunction send = nullptr;
  bool uninstallVerifies = false;
  bool serviceProtected = false;
  NimboStatus protectionStatus = kStatusSuccess;
  int uninstallChecks = 0;
  int trims = 0;
  int offScheduleSends = 0;
  bool lastPolicyChanged = false;
  std::string outputFigures;
  bool artifactsRefreshed = false;
  std::string artifactsRefreshDate;
};

class ScopedPolicyHost {
 public:
  ScopedPolicyHost()
      : host_(std::make_shared<FakePolicyHost>()), previous_(Policy::UseHost(host_)) {}
  ~ScopedPolicyHost() { (void)Policy::UseHost(previous_); }
  ScopedPolicyHost(const ScopedPolicyHost&) = delete;
  ScopedPolicyHost& operator=(const ScopedPolicyHost&) = delete;

  FakePolicyHost& operator*() const { return *host_; }
  FakePolicyHost* operator->() const { return host_.get(); }

 private:
  std::shared_ptr<FakePolicyHost> host_;
  std::shared_ptr<Policy::PolicyHost> previous_;
};

}  // namespace tktest
