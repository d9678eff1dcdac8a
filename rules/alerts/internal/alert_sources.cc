#include "rules/alerts/internal/alert_sources.h"

#include <utility>

#include "core/sync/mutex.h"
#include "events/cache/process_cache.h"
#include "events/queue/process_image_facts.h"

namespace Alerts {
namespace {

struct Installed {
  Mutex::SrwLock lock;
  std::shared_ptr<const AlertSources> sources TK_GUARDED_BY(lock);
};

Installed& Current() {
  static Installed* const installed = [] {
    auto* made = new Installed();
    made->sources = std::make_shared<const AlertSources>(DefaultSources());
    return made;
  }();
  return *installed;
}

}  // namespace

AlertSources DefaultSources() {
  AlertSources sources;
  sources.cache = &Events::Cache::ProcessCache::Instance();
  sources.imageFacts = [](const WString& path, uint32_t kinds, Events::ImageInformation& out) {
    return EventsCache::ReadImageFileInformation(path, kinds, out);
  };
  sources.threadStack = [](uint32_t, uint32_t, Quorvel::QuorvelMap&,
                           const std::shared_ptr<const void>&) {};
  sources.servicesOfProcess = [](uint32_t, std::vector<WString>& names) {
    names.clear();
    return kStatusSuccess;
  };
  sources.isServiceProcess = [](uint32_t, uint32_t) { return false; };
  return sources;
}

std::shared_ptr<const AlertSources> Sources() {
  Installed& installed = Current();
  const Mutex::SrwSharedGuard hold(installed.lock);
  return installed.sources;
}

std::shared_ptr<const AlertSources> InstallSources(std::shared_ptr<const AlertSources> sources) {
  Installed& installed = Current();
  installed.lock.LockExclusive();
  std::swap(installed.sources, sources);
  installed.lock.Unlock();
  return sources;
}

}  // namespace Alerts
