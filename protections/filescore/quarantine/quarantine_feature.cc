/*
 * Connects malware protection to one published QuarantineManager. Start configures and publishes
 * it, and Stop takes it back. The calls in between fetch the published pointer anew each time and
 * keep their own shared reference, so a manager unpublished during a call stays alive until that
 * call returns.
 */
#include "protections/filescore/quarantine/quarantine_feature.h"

#include <memory>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "platform/install_layout.h"
#include "policy/lists/policy_lists.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/quarantine/quarantine_manager.h"

namespace Quarantine {

NimboStatus Start() {
  // A second Start is refused while a manager is published; Stop has to run first.
  if (QuarantineManager::Get() != nullptr) return TK_FAIL(kStatusInvalidState);
  auto manager = std::make_shared<QuarantineManager>();
  QuarantineManager::Settings settings;
  settings.quarantineDirectoryName = InstallLib::GetQuarantineFolderName();
  settings.stateBaseDirectory = InstallLib::GetStateDirectoryPath();
  // Widens the narrow name character by character; the -1 leaves out its terminating NUL.
  settings.stateFileName =
      WString(QuarantineManager::kStateFileName,
              QuarantineManager::kStateFileName + sizeof(QuarantineManager::kStateFileName) - 1);
  settings.retryTimeoutSeconds = 20;
  FileScore::State& state = FileScore::GetState();
  // The digest switches are copied once here, so the settings do not follow a later change of the
  // state.
  settings.alertMd5 = state.alertMd5.load();
  settings.alertSha1 = state.alertSha1.load();
  manager->Configure(settings);
  // Published before it is started, so callers can already reach it while Start runs; a failed
  // start withdraws it again.
  QuarantineManager::Publish(manager);
  const NimboStatus status = manager->Start();
  if (status != kStatusSuccess) {
    QuarantineManager::Publish(nullptr);
    return status;
  }
  return kStatusSuccess;
}

NimboStatus QueueConviction(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                            bool prevented_already) {
  const std::shared_ptr<QuarantineManager> current = QuarantineManager::Get();
  if (current == nullptr) return kStatusRequestedFeatureIsNotConfigured;
  return current->Enqueue(alert, prevented_already);
}

NimboStatus ExtractSample(const WString& path, const WString& destination, WString& entry_path,
                          std::vector<std::string>& hashes) {
  const std::shared_ptr<QuarantineManager> current = QuarantineManager::Get();
  if (current == nullptr) return kStatusObjectIsNotInitialized;
  FileHashes digests;
  const NimboStatus extracted = current->ExtractSample(path, destination, entry_path, digests);
  // The order is fixed, with SHA-256 at index 2; on failure the caller's list stays as it was.
  if (extracted == kStatusSuccess) hashes = {digests.md5, digests.sha1, digests.sha256};
  return extracted;
}

namespace {

// An item comes back when the user's exception list covers its alert; the
// global list only keeps a file from being convicted.
bool UserExcepted(const Quorvel::QuorvelMap& alert) {
  int which = 0;
  // A match alone is not enough: one from the global list leaves a value other than 1 and the item
  // stays stored.
  return Exceptionlist::IsException(alert, &which) && which == 1;
}

}  // namespace

void RestoreExcepted() {
  const std::shared_ptr<QuarantineManager> current = QuarantineManager::Get();
  if (current == nullptr) return;
  const NimboStatus restored = current->RestoreExcepted(&UserExcepted);
  // There is no caller to hand a failure to, so it is only traced.
  if (restored != kStatusSuccess) TK_TRACE_CLEANUP(restored);
}

void Stop() {
  const std::shared_ptr<QuarantineManager> manager = QuarantineManager::Get();
  // The pointer is fetched before this line, since it could not be found afterwards. Unpublishing
  // first makes new requests see no manager while the old one is stopping.
  QuarantineManager::Publish(nullptr);
  if (manager != nullptr) manager->Stop();
}

}  // namespace Quarantine
