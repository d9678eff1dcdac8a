#include "core/runtime_host.h"

#include <utility>

#include "core/sync/installed.h"

namespace Core {
namespace {

Mutex::Installed<RuntimeHost>& Current() {
  static auto* const installed = new Mutex::Installed<RuntimeHost>();
  return *installed;
}

}  // namespace

std::shared_ptr<RuntimeHost> GetRuntimeHost() { return Current().Get(); }

std::shared_ptr<RuntimeHost> UseRuntimeHost(std::shared_ptr<RuntimeHost> host) {
  return Current().Use(std::move(host));
}

}  // namespace Core
