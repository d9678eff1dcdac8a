#include "install/services/install_host.h"

#include <utility>

#include "core/sync/mutex.h"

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

struct Installed {
  // Made before any other thread can see the object, so without the lock.
  Installed() : host(EmptyShared()) {}

  Mutex::SrwLock lock;
  std::shared_ptr<InstallHost> host TK_GUARDED_BY(lock);
};

Installed& Current() {
  static Installed* const installed = new Installed();
  return *installed;
}

}  // namespace

std::shared_ptr<InstallHost> Host() {
  Installed& installed = Current();
  const Mutex::SrwSharedGuard hold(installed.lock);
  return installed.host;
}

std::shared_ptr<InstallHost> UseHost(std::shared_ptr<InstallHost> host) {
  if (host == nullptr) host = EmptyShared();
  Installed& installed = Current();
  const Mutex::SrwExclusiveGuard hold(installed.lock);
  std::swap(installed.host, host);
  return host;
}

}  // namespace InstallLib
