// What malware protection asks of the features it reaches and does not own:
// the quarantine store (a convicted file queued, a stored file's sample, the
// restore pass after each "fileScore" configuration), the rollback of an
// alert's process, the cloud malware-score exceptions, the end-user
// notification, the road an alert leaves by and the driver's write cache.
// The program fills these in once with its host (service/, on the
// quarantine, rollback and cloud features); a test installs a host of its
// own for its scope (tktest::FileScoreHostScope, file_score_host_test_util.h).
// StandaloneHost is malware protection without any of those features, what
// runs until another host is installed; the program's host and test hosts
// derive from it and replace what they provide.
// Thread-safety: Host() hands out the host in use, shared; UseHost replaces
// it whole (a decision already running keeps the host it took). An
// implementation may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/wstring.h"

namespace FileScore {

class FileScoreHost {
 public:
  virtual ~FileScoreHost() = default;

  // Queues the file of a production alert for quarantine; the quarantine
  // sends the alert once done (0). `prevented_already` tells that the
  // decision prevented the file's use without the quarantine (the blocked
  // execution or load, the ended processes): its failure then does not make
  // the prevention fail. kStatusRequestedFeatureIsNotConfigured without a
  // quarantine store (the alert is then sent by the decision).
  [[nodiscard]] virtual NimboStatus Quarantine(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                               uint64_t volume_serial, uint64_t file_index,
                                               bool prevented_already) = 0;
  // Extracts the sample of the quarantined file at `path` into the new file
  // `destination` (the get-file action): the file's original path and its
  // MD5, SHA-1 and SHA-256 digests. kStatusObjectIsNotInitialized without a
  // quarantine store.
  [[nodiscard]] virtual NimboStatus ExtractQuarantineSample(const WString& path,
                                                            const WString& destination,
                                                            WString& entry_path,
                                                            std::vector<std::string>& hashes) = 0;
  // Runs after each "fileScore" configuration pass, outside the model lock
  // (the quarantine's restore of what the exception list now covers).
  virtual void AfterConfigure() = 0;
  // Rolls back what process `pid` of the alert did.
  [[nodiscard]] virtual NimboStatus RollbackForAlert(
      uint64_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert, bool production) = 0;
  // Whether production file rollback is on: a quarantine's result alert asks
  // for a rollback only then.
  virtual bool MalwareRollbackEnabled() = 0;
  // True when the cloud lookups allow the convicted file of `alert`.
  virtual bool CloudAllows(const Quorvel::QuorvelMap& alert) = 0;
  // Notifies the logged-on user of session `session_id` (every user with
  // `all_sessions`) of a conviction of `path`.
  [[nodiscard]] virtual NimboStatus NotifyUser(uint32_t kind, uint32_t outcome, uint64_t pid,
                                               uint64_t session_id, const WString& path,
                                               bool all_sessions) = 0;
  // Sends a finished alert.
  virtual void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) = 0;
  // Makes the driver report the next write to every file again.
  [[nodiscard]] virtual NimboStatus ClearDriverWriteCache() = 0;
};

// Malware protection on its own: no quarantine store, no rollback
// (kStatusRequestedFeatureIsNotConfigured, production file rollback off),
// no cloud exceptions, no notifications (kStatusRequestedFeatureIsNotConfigured),
// nothing after a configuration pass; alerts leave by Alerts::EnrichAndSend
// and the write cache is cleared by driver command kClearWriteCacheCommand.
class StandaloneHost : public FileScoreHost {
 public:
  NimboStatus Quarantine(const std::shared_ptr<Quorvel::QuorvelMap>& alert, uint64_t volume_serial,
                         uint64_t file_index, bool prevented_already) override;
  NimboStatus ExtractQuarantineSample(const WString& path, const WString& destination,
                                      WString& entry_path,
                                      std::vector<std::string>& hashes) override;
  void AfterConfigure() override {}
  NimboStatus RollbackForAlert(uint64_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                               bool production) override;
  bool MalwareRollbackEnabled() override { return false; }
  bool CloudAllows(const Quorvel::QuorvelMap&) override { return false; }
  NimboStatus NotifyUser(uint32_t kind, uint32_t outcome, uint64_t pid, uint64_t session_id,
                         const WString& path, bool all_sessions) override;
  void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override;
  NimboStatus ClearDriverWriteCache() override;
};

// The host in use (a StandaloneHost until another is installed).
std::shared_ptr<FileScoreHost> Host();
// Replaces the host in use (null: the StandaloneHost); returns the previous one.
std::shared_ptr<FileScoreHost> UseHost(std::shared_ptr<FileScoreHost> host);

}  // namespace FileScore
