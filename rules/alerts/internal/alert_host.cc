#include "rules/alerts/internal/alert_host.h"

#include <map>
#include <utility>
#include <vector>

#include "core/sync/installed.h"
#include "events/arm64/stealth_call_stack.h"
#include "events/cache/process_cache.h"
#include "events/queue/process_image_facts.h"
#include "platform/process/service_processes.h"

namespace Alerts {
namespace {

class SystemHost final : public AlertHost {
 public:
  Events::Cache::ProcessCache& Cache() override { return Events::Cache::ProcessCache::Instance(); }
  NimboStatus ImageFacts(const WString& path, uint32_t kinds,
                         Events::ImageInformation& out) override {
    return EventsCache::ReadImageFileInformation(path, kinds, out);
  }
  void WriteThreadStack(uint32_t pid, uint32_t tid, Quorvel::QuorvelMap& ext,
                        const std::shared_ptr<const void>& stack) override {
    // The program's producers freeze a stack as a CachedThreadStack (the
    // memory host's CreatorStack): that copy is walked, not the thread as it
    // stands now. The walk's failure (an ended thread, a machine it cannot
    // walk, the calling thread) leaves the fields out.
    std::shared_ptr<CachedThreadStack> snapshot = std::const_pointer_cast<CachedThreadStack>(
        std::static_pointer_cast<const CachedThreadStack>(stack));
    (void)StealthCallStack::CaptureCallStack(pid, tid, ext, std::move(snapshot));
  }
  NimboStatus ServicesOfProcess(uint32_t pid, std::vector<WString>& names) override {
    names.clear();
    std::map<uint32_t, std::vector<WString>> hosts;
    TK_RETURN_IF_ERROR(Service::EnumerateServicesByPid(hosts, pid));
    const auto found = hosts.find(pid);
    if (found != hosts.end()) names = std::move(found->second);
    return kStatusSuccess;
  }
  bool IsServiceProcess(uint32_t pid, uint32_t ppid) override {
    return Service::IsServiceProcess(pid, ppid);
  }
};

// The program's host, shared without ownership (it lives until exit).
std::shared_ptr<AlertHost> SystemShared() {
  return std::shared_ptr<AlertHost>(std::shared_ptr<AlertHost>(), &SystemAlertHost());
}

// The program's host is in use until another is installed.
Mutex::Installed<AlertHost>& Current() {
  static auto* const installed = new Mutex::Installed<AlertHost>(SystemShared());
  return *installed;
}

}  // namespace

AlertHost& SystemAlertHost() {
  static SystemHost* const host = new SystemHost();
  return *host;
}

std::shared_ptr<AlertHost> Host() { return Current().Get(); }

std::shared_ptr<AlertHost> UseHost(std::shared_ptr<AlertHost> host) {
  return Current().Use(std::move(host));
}

}  // namespace Alerts
