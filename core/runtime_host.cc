#include "core/runtime_host.h"

#include <utility>

#include "core/sync/mutex.h"

namespace Core {
namespace {

struct Installed {
  Mutex::SrwLock lock;
  std::shared_ptr<RuntimeHost> host TK_GUARDED_BY(lock);
};

Installed& Current() {
  static Installed* const installed = new Installed();
  return *installed;
}

}  // namespace

std::shared_ptr<RuntimeHost> GetRuntimeHost() {
  Installed& installed = Current();
  const Mutex::SrwSharedGuard hold(installed.lock);
  return installed.host;
}

std::shared_ptr<RuntimeHost> UseRuntimeHost(std::shared_ptr<RuntimeHost> host) {
  Installed& installed = Current();
  const Mutex::SrwExclusiveGuard hold(installed.lock);
  std::swap(installed.host, host);
  return host;
}

}  // namespace Core
