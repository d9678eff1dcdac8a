#include "policy/interfaces/artifacts.h"

#include <mutex>

#include "core/logging.h"
#include "core/mutex.h"

namespace Artifacts {
namespace {

// The manager of a process without an artifact download service: it keeps
// what needs no network and owns no artifact, so every download fails and
// every question about installed artifacts answers "not found".
class OfflineManager final : public Manager {
 public:
  NimboStatus Start() override { return kStatusSuccess; }
  void Stop() override {}

  NimboStatus DownloadUserArtifacts(const ManifestConfig&, const Buffer&) override {
    TK_TRACE_CLEANUP(kStatusDownloadFailed);
    return kStatusDownloadFailed;
  }
  NimboStatus DownloadGlobalManifest(std::string&, std::string&, std::string&) override {
    TK_TRACE_CLEANUP(kStatusDownloadFailed);
    return kStatusDownloadFailed;
  }
  NimboStatus ProcessGlobalManifest(const std::string&, const std::string&, const std::string&,
                                    const std::string&, const std::string&, bool) override {
    // Without a verifier nothing can be installed.
    TK_TRACE_CLEANUP(kStatusNotImplemented);
    return kStatusNotImplemented;
  }
  NimboStatus GetCurrentManifest(uint32_t, std::shared_ptr<const Manifest>&) override {
    return kStatusNotFound;
  }
  NimboStatus LoadGlobalManifestFromDisk(const std::string&) override {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  std::string GetManifestType() override {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    return manifest_type_;
  }
  void RevertToStable(const std::string&) override {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    manifest_type_ = "stable";
  }
  void SetCurrentManifestEtag(const std::string&) override {
    // There is no current manifest to carry it.
  }
  void SetUserAgent(const std::string& user_agent) override {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    user_agent_ = user_agent;
  }
  std::string GetUserAgent() override {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    return user_agent_;
  }
  void WakeDownloadThread() override { wake_requested_.store(true); }
  NimboStatus GetArtifacts(uint32_t kind, std::string&, ArtifactContents&, std::string&) override {
    if (kind != kManifestGlobal && kind != kManifestUser) {
      TK_TRACE_CLEANUP(kStatusInvalidParameter);
      return kStatusInvalidParameter;
    }
    return kStatusNotFound;
  }
  NimboStatus ReadGlobalArtifact(const std::string&, Buffer&) override { return kStatusNotFound; }

 private:
  Mutex::SrwLock lock_;
  std::string manifest_type_ = "stable";
  std::string user_agent_;
  std::atomic<bool> wake_requested_{false};
};

std::mutex& ProcessManagerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::weak_ptr<Manager>& ProcessManagerSlot() {
  static std::weak_ptr<Manager> slot;
  return slot;
}

}  // namespace

std::string GetSnapshot(const std::shared_ptr<const Manifest>& manifest) {
  return manifest ? manifest->snapshot : std::string();
}

std::shared_ptr<Manager> CreateManager() { return std::make_shared<OfflineManager>(); }

void SetProcessManager(const std::shared_ptr<Manager>& manager) {
  std::lock_guard<std::mutex> guard(ProcessManagerMutex());
  ProcessManagerSlot() = manager;
}

std::shared_ptr<Manager> GetProcessManager() {
  std::lock_guard<std::mutex> guard(ProcessManagerMutex());
  return ProcessManagerSlot().lock();
}

NimboStatus ReadGlobalArtifact(const std::string& identifier, Buffer& out) {
  std::shared_ptr<Manager> manager = GetProcessManager();
  if (!manager) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  return manager->ReadGlobalArtifact(identifier, out);
}

}  // namespace Artifacts
