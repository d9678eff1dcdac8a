// One file under malware classification: FileScoreEvent holds the file's
// path (the path it was reported under, and a temporary copy's while the
// event works on one), its bytes, owner and last-write time, the process
// that touched it, the trust state and the verdicts of the production and
// diagnostic models. FileScoreExeEvent, the one concrete kind, classifies
// executables: the per-model chain (trust, exceptions, "X5", user
// blocklist, the model's allowlist and blocklist, the score against the
// threshold, one signature scan shared by both models), the clean verdicts
// reused from and stored in the file cache, and the documents the decision
// sends (the base document, the production and the diagnostic alert).
//
// Callers: the decision and the scan entries of file_score.h, the
// file-score thread. Thread-safety: an event is used by one thread at a
// time; only the measurement is shared, under the event's lock. The
// classification reads the feature state under its model lock, shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "events/queue/event_performance_monitor.h"
#include "fileinfo/yara/rule_match.h"
#include "platform/files/file.h"
#include "platform/hashing/hash.h"
#include "protections/filescore/model/malware_model.h"
#include "winemu/base/wstring.h"

struct AlertProcessInfo;

namespace Events::Cache {
class ProcessCacheType;
}  // namespace Events::Cache

namespace FileScore {

struct State;

// Document kinds and section masks of PopulateDocument / PopulateAlert.
inline constexpr uint32_t kKindBase = 1;
inline constexpr uint32_t kKindProduction = 2;
inline constexpr uint32_t kKindDiagnostic = 3;
inline constexpr uint32_t kSectionsAll = 1;
inline constexpr uint32_t kSectionsFile = 2;
inline constexpr uint32_t kSectionsFileOnly = 3;
inline constexpr uint32_t kSectionsProcess = 4;
inline constexpr uint32_t kSectionsFileAndProcess = 5;

// The signature scan's time-out, shared by both models.
inline constexpr int32_t kSignatureScanTimeoutMs = 1000;
// The largest window of scanned bytes an alert carries around a match.
inline constexpr uint64_t kSignatureWindowBytes = 4194304;

// One model's verdict on one file.
struct ClassificationResult {
  virtual ~ClassificationResult() = default;
  float score = 0;
  double threshold = 0;
  std::string identifier;
  std::string version;
  std::string artifactsHash;
  bool valid = false;
  bool malicious = false;
  bool modelBlocklisted = false;
  bool userBlocklisted = false;
  YaraLib::RuleMatches signatureMatches;
  // Neither on a blocklist of the user nor convicted.
  bool Benign() const { return !userBlocklisted && !malicious; }
};

// {benign, present} of one model for the decision.
struct VerdictPair {
  bool benign = false;
  bool present = false;
};

class FileScoreEvent {
 public:
  FileScoreEvent(WString path, std::string action);
  virtual ~FileScoreEvent();
  FileScoreEvent(const FileScoreEvent&) = delete;
  FileScoreEvent& operator=(const FileScoreEvent&) = delete;

  // Fills `document` for `kind` with `sections` (kind 2 and 3 lay the alert
  // base first). kStatusUnexpectedFailure for another kind,
  // kStatusInvalidParameter for another mask.
  virtual NimboStatus PopulateDocument(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                       uint32_t kind, uint32_t sections);
  // Builds the alert (made when `document` is empty), reusing the document
  // the trust test built when it fits; kStatusInvalidOrUnpermittedStateEncountered
  // without a path.
  virtual NimboStatus PopulateAlert(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                    uint32_t sections, bool prevented, uint32_t kind);
  virtual NimboStatus Classify(std::shared_ptr<Quorvel::QuorvelMap>& document) = 0;
  // Takes the given bytes (with their last-write time), or reads the file.
  // kStatusTooBig above the feature's largest scored size; kStatusAlreadyExists
  // when bytes are held; kStatusProcessIsTrusted for a trusted file;
  // kStatusFailedToReadFile for an empty file. With `refuseLinks` the file
  // is read as PlatformFile::OpenForScanWithoutLinks opens it
  // (kStatusFailedToResolveFilePath for a link on the way).
  virtual NimboStatus LoadContents(const std::shared_ptr<Buffer>& contents,
                                   const uint64_t* last_write_time);
  // Reads the bytes through an open file (the one a process runs, which
  // `path` may no longer name), as LoadContents reads them from `path`.
  NimboStatus LoadContentsFromFile(Vantrell::File& file);

  // The event's performance measurement (shared with the message's
  // holder); the event's end finishes it.
  void AttachMeasurement(EventPerformanceMonitor::MeasurementRef given) {
    std::lock_guard<std::mutex> hold(measurementLock_);
    measurement = std::move(given);
    queueWaiting_ = false;
  }
  EventPerformanceMonitor::MeasurementRef measurement;
  // Switch the measurement to the time the event waits in a queue (before
  // it is queued) and back to processing (once it is taken out). A second
  // begin, or an end without a begin, changes nothing: the event may be
  // handed on through more than one queue step. kStatusNotFound without a
  // measurement; the measurement's status otherwise (traced).
  NimboStatus BeginQueueWait();
  NimboStatus EndQueueWait();
  // Names the measurement after the process record's executable path:
  // kStatusNotFound when the record has none, kStatusInvalidOrUnpermittedStateEncountered
  // without a measurement.
  NimboStatus SetMeasurementProcess(const AlertProcessInfo& record);

  const WString& GetReportedPath() const { return savedPath_.empty() ? path : savedPath_; }
  std::string Describe() const;
  bool IsTrusted();
  NimboStatus GetVerdicts(VerdictPair& production, VerdictPair& diagnostic) const;
  // Writes the bytes to a new UUID-named file in the service's temporary
  // directory and works on it from then on; the destructor removes it.
  NimboStatus CreateTempCopy();
  // Readies loaded bytes for the classification: the scoring thread's
  // records are scored from their temporary copy (CreateTempCopy), whose
  // path their alerts carry as "temp_file_path". A copy that cannot be made
  // is logged and the bytes are scored as they are. Non-zero (the record is
  // not to be classified) when the record holds no bytes.
  NimboStatus PrepareForScan();
  const WString& TempPath() const { return path; }
  bool HasTempCopy() const { return !savedPath_.empty(); }

  NimboStatus SetEventFields(Quorvel::QuorvelMap& document, bool prevented, uint32_t kind);
  NimboStatus SetAlertMessage(Quorvel::QuorvelMap& document, bool prevented, uint32_t kind);
  NimboStatus AddFileFields(Quorvel::QuorvelMap& document, uint32_t kind, bool details);
  // The file object's facts of the loaded bytes: code signatures (Ext and
  // the first one), the device of a USB or file-backed volume, the access
  // and creation times and the .NET facts under "pe".
  void AddFileObjectFacts(Quorvel::QuorvelMap& file, Quorvel::QuorvelMap& ext);
  NimboStatus AddProcessFields(Quorvel::QuorvelMap& document);
  NimboStatus AddEffectiveProcessFields(Quorvel::QuorvelMap& document, uint32_t mask);

  WString path;
  // Served first by the queue when higher; 1 for every new record.
  int32_t priority = 1;
  uint64_t sequence = 0;
  uint64_t pid = 0;
  uint64_t processStartTime = 0;
  uint64_t parentPid = 0;
  uint64_t kernelValue = 0;
  uint64_t sessionId = 0;
  uint64_t volumeSerial = 0;
  uint64_t fileIndex = 0;
  uint64_t effectivePid = 0;
  uint64_t effectiveProcessStartTime = 0;
  // The process cache's records of the process and its parent, kept from
  // the first document's lookup for the documents after it.
  std::shared_ptr<Events::Cache::ProcessCacheType> processObject;
  std::shared_ptr<Events::Cache::ProcessCacheType> parentProcessObject;
  bool classified = false;
  ClassificationResult productionResult;
  ClassificationResult diagnosticResult;
  std::shared_ptr<Buffer> contents;
  uint64_t modifiedTime = 0;
  // The file's identity as the contents were read here from `path` (not
  // handed in by a caller), when it could be read; absent otherwise.
  std::optional<Hash::FileIdentity> contentsIdentity;
  std::string action;
  bool isDriver = false;
  bool skipProcessWait = true;
  uint64_t loadCount = 0;
  uint32_t trustState = 0;
  bool preventionFailed = false;
  WString owner;
  // Opened, keyed and logged instead of `path` when set.
  WString resolvedPath;
  // Built for a request the driver waits on.
  bool synchronous = false;
  // Failed opens the scoring thread retried.
  uint64_t openFailures = 0;
  // The path named the file when its writer wrote it (a file event of the
  // driver): it is read with no link followed, so that a folder a user has
  // swapped for a link since cannot make the scan read another file.
  bool refuseLinks = false;
  // The bytes read need not be a PE image (a running program's executable,
  // which the signatures judge whatever its format).
  bool acceptAnyImage = false;

 protected:
  void AddMalwareClassification(Quorvel::QuorvelMap& document, Quorvel::QuorvelMap& ext,
                                const ClassificationResult& verdict, uint32_t kind);

  struct CachedDocument {
    uint32_t sections = 0;
    bool prevented = false;
    uint32_t kind = 0;
    std::shared_ptr<Quorvel::QuorvelMap> document;
  } cachedDocument_;
  WString savedPath_;
  uint64_t size_ = 0;

 private:
  // Reads the open file whole (at most `largest` bytes) as the contents,
  // with its owner and the given last-write time; `from_path`: the bytes are
  // what `path` holds.
  NimboStatus ReadContents(Vantrell::File& file, uint64_t largest, uint64_t write_time,
                           bool from_path);

  std::mutex measurementLock_;
  bool queueWaiting_ = false;
};

class FileScoreExeEvent : public FileScoreEvent {
 public:
  using FileScoreEvent::FileScoreEvent;
  ~FileScoreExeEvent() override;
  // A new event for `path` touched by `pid`, its bytes taken or read.
  // kStatusInvalidInput for a filled `out`, kStatusInvalidParameter for pid 0,
  // the load's failure (kStatusNotSupported for a file that is no PE image).
  static NimboStatus Create(const WString& path, uint64_t pid, const std::string& action,
                            std::shared_ptr<FileScoreEvent>& out,
                            const std::shared_ptr<Buffer>& contents,
                            const uint64_t* last_write_time);

  NimboStatus PopulateAlert(std::shared_ptr<Quorvel::QuorvelMap>& document, uint32_t sections,
                            bool prevented, uint32_t kind) override;
  NimboStatus Classify(std::shared_ptr<Quorvel::QuorvelMap>& document) override;
  NimboStatus LoadContents(const std::shared_ptr<Buffer>& contents,
                           const uint64_t* last_write_time) override;

 private:
  struct Once {
    bool scanned = false;
    YaraLib::RuleMatches matches;
    bool trustAnswered = false;
    bool trusted = false;
    bool exceptionAnswered = false;
    bool exception = false;
    int exceptionKind = 0;
  };
  NimboStatus ClassifyWithModel(State& state, Quorvel::QuorvelMap& document,
                                const MalwareModel* model, const std::string& identifier,
                                Once& once, ClassificationResult& result);
  NimboStatus LookupCachedResults(State& state, bool& production_cached, bool& diagnostic_cached);
  NimboStatus StoreCachedResults(bool user_blocklist_on);
};

// True for bytes that start with a PE image's two headers.
bool LooksLikePeImage(const Buffer& contents);
// The alerts' name of a PE architecture kind (PeArchitecture), or null for a
// kind without one.
const char* MachineKindName(uint32_t kind);

}  // namespace FileScore
