#include "protections/filescore/file_score_host.h"

#include <utility>

#include "core/sync/installed.h"
#include "driverlink/kernel_commands.h"
#include "protections/filescore/file_score.h"
#include "rules/alerts/feature/delayed_enrichment.h"

namespace FileScore {
namespace {

// A StandaloneHost is in use until another host is installed.
Mutex::Installed<FileScoreHost>& Installed() {
  static auto* const installed =
      new Mutex::Installed<FileScoreHost>(std::make_shared<StandaloneHost>());
  return *installed;
}

}  // namespace

NimboStatus StandaloneHost::Quarantine(const std::shared_ptr<Quorvel::QuorvelMap>&, uint64_t,
                                       uint64_t, bool) {
  return kStatusRequestedFeatureIsNotConfigured;
}

NimboStatus StandaloneHost::ExtractQuarantineSample(const WString&, const WString&, WString&,
                                                    std::vector<std::string>&) {
  return kStatusObjectIsNotInitialized;
}

NimboStatus StandaloneHost::RollbackForAlert(uint64_t, const std::shared_ptr<Quorvel::QuorvelMap>&,
                                             bool) {
  return kStatusRequestedFeatureIsNotConfigured;
}

NimboStatus StandaloneHost::NotifyUser(uint32_t, uint32_t, uint64_t, uint64_t, const WString&,
                                       bool) {
  return kStatusRequestedFeatureIsNotConfigured;
}

void StandaloneHost::SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) {
  Alerts::EnrichAndSend(alert);
}

NimboStatus StandaloneHost::ClearDriverWriteCache() {
  // The bare 16-byte command (nothing declared after its header, the rest
  // zero), which the driver takes as the start of a new epoch: it reports
  // the next write to every file again and asks again for every image's
  // load.
  return KernelComms::SendCommand(kClearWriteCacheCommand);
}

std::shared_ptr<FileScoreHost> Host() { return Installed().Get(); }

std::shared_ptr<FileScoreHost> UseHost(std::shared_ptr<FileScoreHost> host) {
  return Installed().Use(std::move(host));
}

}  // namespace FileScore
