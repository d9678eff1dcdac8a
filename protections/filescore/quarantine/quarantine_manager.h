// QuarantineManager: the process-wide quarantine store of malware
// protection. Malware protection creates, configures and starts it with the
// "fileScore" feature and hands it each convicted file's alert (Enqueue);
// the worker "QuarantineManagerWorkerThread" moves the file into its
// volume's store (QuarantineFile), retries a file another process holds
// or whose path meets a link (a folder a user swaps for one: about every
// 2 s, until the retry time-out, then -151 or -72; with nothing to
// retry it ends, and the next request starts it again) and sends the alert
// again with file.Ext "quarantine_result", "quarantine_message" and
// "quarantine_path". The configuration pass restores the items the
// exception list now covers (RestoreExcepted) and reports each with an
// "endpoint_unquarantine" event; get-file asks for an item's original bytes
// (ExtractSample).
//
// What a quarantine does, in order, with the file held open without sharing
// from the first check to the move (opened inside its folder, both reached
// from the drive's root with no link followed; the move goes from that
// folder, whatever its name is by then): three digests in one read, -24 when the
// SHA-256 is not the scored one, attributes and DACL saved, read-only
// cleared, the move by handle into the store (a rename; never a copy
// across file systems), the stored item's protected DACL, the scrambled
// item written beside it, the metadata file, the older copy of the same
// file from the same path removed. A failure after the move puts the file
// back where it was, unscrambled, with its attributes and DACL, and is
// reported: a file is never lost to a failed quarantine. A restore pins the
// destination's directories, refuses an existing file (-21) or a missing
// folder (-72; a file from a volume root restores into the root), writes
// the original bytes checked by SHA-256 to a new file in the store, moves it
// back by handle into the pinned folder, checks where it landed, puts back
// attributes and DACL and removes the item. The stored item is never
// unscrambled in place: a restore that fails keeps it whole.
//
// Thread-safety: Enqueue from any thread; the worker is the only consumer.
// The operation lock (re-entrant) serialises quarantines, restores, the
// restore pass and sample extraction. The state list has its own lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "document/values/quorvel_map.h"
#include "platform/hashing/file_hashes.h"
#include "protections/filescore/quarantine/quarantine_metadata.h"
#include "protections/filescore/quarantine/quarantine_outputs.h"
#include "protections/filescore/quarantine/quarantine_store.h"

class QuarantineManager {
 public:
  struct Settings {
    // The store's name under every volume root (the install layout's).
    WString quarantineDirectoryName;
    // The metadata files lie here, the state directory below it.
    WString stateBaseDirectory;
    WString stateFileName;
    uint32_t retryTimeoutSeconds = 20;
    // Whether the result alerts and events carry MD5 and SHA-1.
    bool alertMd5 = false;
    bool alertSha1 = false;
  };
  inline static constexpr char kStateFileName[] = "2ed5fee6-e627-4de9-9e46-26fedec9475b";
  inline static constexpr uint32_t kRetryWaitMs = 2000;

  struct Request {
    uint64_t enqueueTime = 0;  // tick count (ms) at enqueue, kept when put back
    std::shared_ptr<Quorvel::QuorvelMap> alert;
    // The alert's prevention holds without the quarantine (see Enqueue).
    bool preventedAlready = false;
  };

  QuarantineManager();
  ~QuarantineManager();
  QuarantineManager(const QuarantineManager&) = delete;
  QuarantineManager& operator=(const QuarantineManager&) = delete;

  void Configure(const Settings& settings);
  // Where the reports go (null: FileScoreOutputs, the program's). Set before
  // Start. The program keeps the default the constructor installs; a seam for
  // tests and benchmarks.
  void SetOutputs(std::shared_ptr<QuarantineOutputs> outputs);
  const Settings& settings() const { return settings_; }

  // The process-wide manager (null when quarantine is not set up).
  static std::shared_ptr<QuarantineManager> Get();
  static void Publish(std::shared_ptr<QuarantineManager> manager);

  // Loads the state and starts the worker, waiting until it runs.
  // kStatusInvalidState when it was started before; the state's failures.
  [[nodiscard]] NimboStatus Start();
  // Stops the worker; every request still queued is reported with
  // kStatusShuttingDown. Called by the destructor as well.
  void Stop();
  // Queues a convicted file's alert. kStatusInvalidState when the worker
  // does not run, kStatusInvalidParameter for a null alert. With
  // `prevented_already` (the execution was refused, the processes ended) a
  // failed quarantine still reports its failure in the quarantine fields,
  // but leaves the alert's outcome, risk score and severity as they are:
  // what was prevented stays prevented.
  [[nodiscard]] NimboStatus Enqueue(std::shared_ptr<Quorvel::QuorvelMap> alert,
                                    bool prevented_already = false);

  // The alert of the item again, with the quarantine fields of `status`. A
  // failure makes the outcome "failure" with risk score and severity 99
  // unless `prevented_already`.
  [[nodiscard]] NimboStatus SendQuarantineResult(const std::shared_ptr<QuarantineMetadata>& item,
                                                 NimboStatus status,
                                                 bool prevented_already = false);
  [[nodiscard]] NimboStatus SendUnquarantineEvent(const std::string& reason,
                                                  const std::shared_ptr<QuarantineMetadata>& item,
                                                  NimboStatus status);

  // The store directory for the open object (a file, or the folder it lies
  // in) that `path` names: the root of the file system the object lies on
  // (not the one a path looked up again leads to) joined with the store
  // name. kStatusInvalidParameter for an empty path; the finder's failures.
  [[nodiscard]] NimboStatus GetQuarantineDirectoryForPath(const Vantrell::File& object,
                                                          const WString& path, WString& out);
  // The valid store directories of all volumes (a tampered one is left out
  // with a warning). kStatusInvalidState without a store name.
  [[nodiscard]] NimboStatus GetQuarantineDirectories(std::vector<WString>& out);
  // The items with readable metadata; unreadable ones are logged and left out.
  [[nodiscard]] NimboStatus ListQuarantinedItems(
      std::vector<std::shared_ptr<QuarantineMetadata>>& out);
  // The item's original bytes into the new file `destination` (checked by
  // SHA-256); the store is not changed. kStatusExternalFailure when the copy
  // fails, kStatusAlreadyExists for an existing destination, and
  // UnscrambleToNewFile's failures.
  [[nodiscard]] static NimboStatus ExtractItem(const std::shared_ptr<QuarantineMetadata>& item,
                                               const WString& destination);
  // The sample of the stored file at `path`, under the operation lock.
  // kStatusExistingEndpointFileIsFromUnknownPublisher (-51) when the path is not in a store or
  // no item describes it; kStatusNotFound for a missing path; kStatusAlreadyExists for
  // an existing destination.
  [[nodiscard]] NimboStatus ExtractSample(const WString& path, const WString& destination,
                                          WString& original_path, FileHashes& hashes);

  // Moves the item's file (its original alert's file.path, whose
  // file.hash.sha256 is the scored digest) into the store; see above.
  // kStatusInvalidState when the worker does not run or no manager is
  // published; kStatusInvalidParameter without an item or path;
  // kStatusNotFound, kStatusSharingViolationEncountered, kStatusFailureToOpenFile,
  // kStatusFailedToResolveFilePath (a link on the way) for the open;
  // kStatusHashMismatch for a changed file; kStatusFailedToCreateQuarantineDirectory for
  // an invalid store; the failing step's status otherwise.
  [[nodiscard]] NimboStatus QuarantineFile(const std::shared_ptr<QuarantineMetadata>& item);
  // Brings the item back; see above. kStatusInvalidParameter for an empty
  // quarantine path, kStatusNotFound for a missing stored file,
  // kStatusAlreadyExists (-21), kStatusFailedToResolveFilePath (-72),
  // kStatusInvalidFile for a destination folder that is not one,
  // kStatusFailureToOpenFile for a folder on the way that cannot be pinned,
  // kStatusHashMismatch (the item is deleted), kStatusFailedToSetFilePermissions.
  [[nodiscard]] NimboStatus RestoreFile(const std::shared_ptr<QuarantineMetadata>& item);
  // The restore pass: every listed item whose original alert `excepted`
  // accepts is restored and reported with reason "exceptionlist".
  [[nodiscard]] NimboStatus RestoreExcepted(
      const std::function<bool(const Quorvel::QuorvelMap& alert)>& excepted);

  Mutex::CriticalSectionLock& OperationLock() { return operationLock_; }
  QuarantineState& State() { return state_; }
  // Started and not stopped (the worker itself runs only while there is work).
  bool WorkerRunning();
  // Whether a worker thread runs now (tests).
  bool WorkerActiveForTesting();

  // Test seam: asked with the name of each step of a quarantine or restore
  // ("open", "hash", "protect", "reopen", "directory", "adopt", "name",
  // "move", "lock", "scramble", "metadata"; "restore.pin",
  // "restore.unscramble", "restore.open", "restore.move", "restore.path",
  // "restore.cleanup", "restore.protect", "restore.state"); a non-zero answer
  // fails that step with it. Set while no quarantine or restore runs.
  class StepFaults {
   public:
    virtual ~StepFaults() = default;
    virtual NimboStatus At(std::string_view step) = 0;
  };
  // Null: every step runs.
  void TEST_SetStepFaults(std::shared_ptr<StepFaults> faults);

 private:
  static uint32_t WorkerMain(void* context);
  void WorkRequest(const std::shared_ptr<Request>& request,
                   std::deque<std::shared_ptr<Request>>& back);
  void ReportShuttingDown(const std::shared_ptr<Request>& request);
  NimboStatus Fault(std::string_view step);
  NimboStatus RemoveRedundantItem(const std::shared_ptr<QuarantineMetadata>& item,
                                  const WString& directory, bool& found);

  Settings settings_;
  std::shared_ptr<QuarantineOutputs> outputs_;
  std::shared_ptr<VolumeFinder> finder_;
  std::mutex queueLock_;
  std::condition_variable_any workWake_;
  std::deque<std::shared_ptr<Request>> queue_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};  // started and not stopped
  bool workerActive_ = false;         // under queueLock_: a worker runs or is starting
  Thread worker_{"QuarantineManagerWorkerThread", 3};
  Mutex::CriticalSectionLock operationLock_;
  QuarantineState state_;
  std::shared_ptr<StepFaults> stepFaults_;
};
