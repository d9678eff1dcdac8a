#include "install/services/install_host.h"

#include <utility>

#include "core/sync/installed.h"

namespace InstallLib {
namespace {

// The host of a program that installed none: nothing to run a helper with,
// nothing to prepare.
class EmptyHost final : public InstallHost {
 public:
  NimboStatus LaunchHelper(const WString& /*program*/, const WString& /*arguments*/,
                           int64_t /*timeout_seconds*/, HelperRun& /*run*/) override {
    return TK_FAIL(kStatusNotImplemented);
  }
  NimboStatus PrepareProtectedServiceForUninstall() override { return kStatusSuccess; }
};

// The empty host, shared without ownership (it lives until exit).
std::shared_ptr<InstallHost> EmptyShared() {
  static EmptyHost* const host = new EmptyHost();
  return std::shared_ptr<InstallHost>(std::shared_ptr<InstallHost>(), host);
}

// The empty host is in use until another is installed.
Mutex::Installed<InstallHost>& Current() {
  static auto* const installed = new Mutex::Installed<InstallHost>(EmptyShared());
  return *installed;
}

}  // namespace

std::shared_ptr<InstallHost> Host() { return Current().Get(); }

std::shared_ptr<InstallHost> UseHost(std::shared_ptr<InstallHost> host) {
  return Current().Use(std::move(host));
}

}  // namespace InstallLib
