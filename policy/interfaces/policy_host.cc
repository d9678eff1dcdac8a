#include "policy/interfaces/policy_host.h"

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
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
};

// The empty host, shared without ownership (it lives until exit).
std::shared_ptr<PolicyHost> EmptyShared() {
  static EmptyHost* const host = new EmptyHost();
  return std::shared_ptr<PolicyHost>(std::shared_ptr<PolicyHost>(), host);
}

struct Installed {
  // Made before any other thread can see the object, so without the lock.
  Installed() : host(EmptyShared()) {}

  Mutex::SrwLock lock;
  std::shared_ptr<PolicyHost> host TK_GUARDED_BY(lock);
};

Installed& Current() {
  static Installed* const installed = new Installed();
  return *installed;
}

}  // namespace

std::shared_ptr<PolicyHost> Host() {
  Installed& installed = Current();
  const Mutex::SrwSharedGuard hold(installed.lock);
  return installed.host;
}

std::shared_ptr<PolicyHost> UseHost(std::shared_ptr<PolicyHost> host) {
  if (host == nullptr) host = EmptyShared();
  Installed& installed = Current();
  const Mutex::SrwExclusiveGuard hold(installed.lock);
  std::swap(installed.host, host);
  return host;
}

}  // namespace Policy
