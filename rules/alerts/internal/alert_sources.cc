/*
 * Keeps one process-wide set of callbacks and a cache pointer through which system data is
 * reached. The first use of Sources or InstallSources fills it from DefaultSources; later installs
 * swap the pointer under the exclusive lock, and readers copy it under the shared one.
 */
#include "rules/alerts/internal/alert_sources.h"

#include <map>
#include <utility>
#include <vector>

#include "core/sync/mutex.h"
#include "events/cache/process_cache.h"
#include "events/queue/process_image_facts.h"
#include "platform/process/service_processes.h"

namespace Alerts {
namespace {

struct Installed {
  // The program's sources until others are installed; made before any
  // other thread can see the object, so without the lock.
  Installed() : sources(std::make_shared<const AlertSources>(DefaultSources())) {}

  Mutex::SrwLock lock;
  std::shared_ptr<const AlertSources> sources TK_GUARDED_BY(lock);
};

Installed& Current() {
  static Installed* const installed = new Installed();
  return *installed;
}

}  // namespace

AlertSources DefaultSources() {
  AlertSources sources;
  sources.cache = &Events::Cache::ProcessCache::Instance();
  sources.imageFacts = [](const WString& path, uint32_t kinds, Events::ImageInformation& out) {
    return EventsCache::ReadImageFileInformation(path, kinds, out);
  };
  // Leaves the map untouched but keeps the std::function callable, since calling an empty one
  // throws.
  sources.threadStack = [](uint32_t, uint32_t, Quorvel::QuorvelMap&,
                           const std::shared_ptr<const void>&) {};
  sources.servicesOfProcess = [](uint32_t pid, std::vector<WString>& names) -> NimboStatus {
    // Cleared before the query, so a failure or a pid without an entry leaves no names from an
    // earlier call.
    names.clear();
    std::map<uint32_t, std::vector<WString>> hosts;
    TK_RETURN_IF_ERROR(Service::EnumerateServicesByPid(hosts, pid));
    const auto found = hosts.find(pid);
    if (found != hosts.end()) names = std::move(found->second);
    return kStatusSuccess;
  };
  sources.isServiceProcess = [](uint32_t pid, uint32_t ppid) {
    return Service::IsServiceProcess(pid, ppid);
  };
  return sources;
}

std::shared_ptr<const AlertSources> Sources() {
  Installed& installed = Current();
  const Mutex::SrwSharedGuard hold(installed.lock);
  // The copy is made before the guard releases, so it already holds a reference when a swap
  // follows.
  return installed.sources;
}

std::shared_ptr<const AlertSources> InstallSources(std::shared_ptr<const AlertSources> sources) {
  Installed& installed = Current();
  installed.lock.LockExclusive();
  std::swap(installed.sources, sources);
  installed.lock.Unlock();
  // After the swap this is the previous set, so its reference is dropped outside the lock.
  return sources;
}

}  // namespace Alerts
