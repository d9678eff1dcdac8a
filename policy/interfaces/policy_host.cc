#include "policy/interfaces/policy_host.h"

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "policy/sections/operation/comms_settings.h"

namespace Policy {
namespace {

// The host of a program that installed none.
class EmptyHost final : public PolicyHost {
 public:
  NimboStatus SendDocument(const Quorvel::QuorvelMap& /*document*/, uint32_t /*flags*/) override {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  bool CheckUninstallProtection() override { return false; }
  void TrimMemory() override {}
  NimboStatus IsServiceAntimalwareProtected(bool& /*is_protected*/) override {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  void SendOffSchedule(bool /*policy_changed*/) override {}
  NimboStatus ParseKafkaTemplate(const std::string& text,
                                 PolicyComms::KafkaFormatString& out) override {
    return PolicyComms::ParseOwnFormatString(text, out);
  }
  std::vector<std::string> DescribeKafkaSettings(const PolicyComms::KafkaConfig& config) override {
    return PolicyComms::DescribeOwnKafkaConfig(config);
  }
  std::string OutputFigures() override { return std::string(); }
};

// The empty host, shared without ownership (it lives until exit).
std::shared_ptr<PolicyHost> EmptyShared() {
  static EmptyHost* const host = new EmptyHost();
  return std::shared_ptr<PolicyHost>(std::shared_ptr<PolicyHost>(), host);
}

// The empty host is in use until another is installed.
Mutex::Installed<PolicyHost>& Current() {
  static auto* const installed = new Mutex::Installed<PolicyHost>(EmptyShared());
  return *installed;
}

}  // namespace

std::shared_ptr<PolicyHost> Host() { return Current().Get(); }

std::shared_ptr<PolicyHost> UseHost(std::shared_ptr<PolicyHost> host) {
  return Current().Use(std::move(host));
}

}  // namespace Policy
