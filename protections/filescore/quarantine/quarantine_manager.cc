/*
 * Takes alerts for convicted files, has a single on-demand worker thread quarantine them, and
 * sends each alert again with the result; it also lists, extracts and restores stored items. Start
 * opens the gate, Enqueue queues a request and starts the worker if none is active, and WorkerMain
 * hands each request to WorkRequest, which reports it or gives it back for a retry. Stop closes
 * the gate, joins the worker and reports what is left. queueLock_ guards the queue and
 * workerActive_, while operationLock_ keeps extraction and the restore pass from overlapping.
 * Configure and SetOutputs have to come before Start, because the worker reads what they set
 * without a lock.
 */
#include "protections/filescore/quarantine/quarantine_manager.h"

#include <time.h>

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "foundation/unique_id.h"
#include "platform/generic_utils.h"
#include "platform/system/file_system.h"
#include "policy/interfaces/document_builders.h"
#include "rules/common_schema/common_schema_fields.h"
#include "rules/common_schema/event_fields.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace {

// Allocated once and never deleted, so a thread that still asks for the manager during process
// exit does not meet a destroyed static.
Mutex::Installed<QuarantineManager>& Published() {
  static auto* const installed = new Mutex::Installed<QuarantineManager>();
  return *installed;
}

// File times count 100 ns units, so 10,000,000 of them make a second. A difference of 15,000,001
// units becomes 1 s and 5,000,001 * 100 = 500,000,100 ns, which keeps tv_nsec below one second.
timespec NowUtc() {
  const uint64_t since = winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch;
  timespec out{};
  out.tv_sec = static_cast<time_t>(since / 10000000ull);
  out.tv_nsec = static_cast<long>((since % 10000000ull) * 100);
  return out;
}

// Adds a separator only where one is missing: "C:\" and "q" give "C:\q", "C:\a" and "q" give
// "C:\a\q". An empty directory returns the name unchanged.
WString JoinPath(const WString& directory, const WString& name) {
  WString out = directory;
  if (!out.empty() && out.back() != u'\\' && out.back() != u'/') out.push_back(u'\\');
  return out + name;
}

// A drive prefix alone is enough, so "C:q" counts as rooted just as "C:\q", "\q" and "/q" do.
bool IsRooted(const WString& name) {
  return (name.size() >= 2 && name[1] == u':') ||
         (!name.empty() && (name[0] == u'\\' || name[0] == u'/'));
}

// Two paths are the same when they differ only in runs of separators.
bool SamePath(const WString& a, const WString& b) {
  // Both slash kinds become one backslash, so "C:\\a//b" and "C:/a\b" both turn into "C:\a\b".
  // Letter case still counts, and so does a separator at the end: "C:\a\" and "C:\a" stay
  // different.
  auto normal = [](const WString& text) {
    WString out;
    for (char16_t c : text) {
      const bool separator = c == u'\\' || c == u'/';
      if (separator) {
        if (!out.empty() && out.back() == u'\\') continue;
        out.push_back(u'\\');
      } else {
        out.push_back(c);
      }
    }
    return out;
  };
  return normal(a) == normal(b);
}

}  // namespace

QuarantineManager::QuarantineManager()
    : outputs_(std::make_shared<FileScoreOutputs>()), finder_(std::make_shared<VolumeFinder>()) {}

// Stop comes first because it joins the worker and sends the remaining reports; only then can
// nothing on the worker thread still be using the state or the members about to be destroyed.
QuarantineManager::~QuarantineManager() {
  Stop();
  state_.Close();
}

void QuarantineManager::Configure(const Settings& settings) { settings_ = settings; }
// Null is replaced by the default, so outputs_ always points to something and the senders use it
// without a check.
void QuarantineManager::SetOutputs(std::shared_ptr<QuarantineOutputs> outputs) {
  outputs_ = outputs != nullptr ? std::move(outputs) : std::make_shared<FileScoreOutputs>();
}
void QuarantineManager::TEST_SetStepFaults(std::shared_ptr<StepFaults> faults) {
  stepFaults_ = std::move(faults);
}

// Without installed faults every step gets kStatusSuccess and goes on as usual.
NimboStatus QuarantineManager::Fault(std::string_view step) {
  return stepFaults_ ? stepFaults_->At(step) : kStatusSuccess;
}

// The caller receives a shared pointer of its own, so the manager stays alive while in use even if
// another one is published meanwhile. It has to be checked for null.
std::shared_ptr<QuarantineManager> QuarantineManager::Get() { return Published().Get(); }

void QuarantineManager::Publish(std::shared_ptr<QuarantineManager> manager) {
  (void)Published().Use(std::move(manager));
}

bool QuarantineManager::WorkerRunning() { return running_.load(); }

bool QuarantineManager::WorkerActiveForTesting() {
  std::lock_guard<std::mutex> hold(queueLock_);
  return workerActive_;
}

// No thread is created here. Start loads the state and sets the flags; the first Enqueue starts
// the worker. The state is loaded before the flags change, so when loading fails on a first start,
// Enqueue keeps refusing requests.
NimboStatus QuarantineManager::Start() {
  TK_LOG(kLogDebug, "Starting the Quarantine Manager");
  TK_RETURN_IF_ERROR(state_.Load(settings_.stateBaseDirectory, settings_.quarantineDirectoryName,
                                 settings_.stateFileName));
  std::lock_guard<std::mutex> hold(queueLock_);
  if (running_.load() || worker_.GetState() != ThreadState::kCreated) {
    return TK_FAIL(kStatusInvalidState);
  }
  stop_.store(false);
  running_.store(true);
  return kStatusSuccess;
}

void QuarantineManager::Stop() {
  {
    // The flags change under the lock the worker waits with. Otherwise the worker could test
    // stop_, miss the notify that follows and sleep until its retry wait ran out.
    std::lock_guard<std::mutex> hold(queueLock_);
    stop_.store(true);
    running_.store(false);
  }
  workWake_.notify_all();
  // The join has to happen with queueLock_ free: the worker takes that lock to look at the queue
  // and to put requests back, so holding it here would deadlock.
  if (worker_.IsStarted()) (void)worker_.Join();
  (void)worker_.Rearm();
  // Nothing queued goes without its alert.
  std::deque<std::shared_ptr<Request>> left;
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    left.swap(queue_);
    // The worker clears this itself only when it finds the queue empty. When stop_ ends its loop
    // the flag is still true, and a later Enqueue would then queue work without starting a thread.
    workerActive_ = false;
  }
  // Reported from a local queue with the lock released, so sending alerts does not block other
  // callers of Enqueue, which are by now refused.
  for (const std::shared_ptr<Request>& request : left) ReportShuttingDown(request);
}

NimboStatus QuarantineManager::Enqueue(std::shared_ptr<Quorvel::QuorvelMap> alert,
                                       bool prevented_already) {
  // A quick refusal before anything is allocated. The check that counts is the one on stop_ under
  // the lock, since a stop may come in between.
  if (!WorkerRunning()) return TK_FAIL(kStatusInvalidState);
  if (alert == nullptr) return TK_FAIL(kStatusInvalidParameter);
  auto request = std::make_shared<Request>();
  // The retry time-out and the logged duration are both counted from this moment, not from the
  // first attempt.
  request->enqueueTime = winemu::GetTickCount64();
  request->alert = std::move(alert);
  request->preventedAlready = prevented_already;
  {
    // Under the lock Stop sets the flag with: nothing queued after the
    // stop's last look at the queue, and no worker started after its join.
    std::lock_guard<std::mutex> hold(queueLock_);
    if (stop_.load()) return TK_FAIL(kStatusInvalidState);
    if (!workerActive_) {
      // The worker that ended with the last request has only its return
      // left (it let go of the lock for the last time).
      if (worker_.IsStarted()) (void)worker_.Join();
      (void)worker_.Rearm();
      // Started with queueLock_ held, so the new worker cannot inspect the queue before the
      // request is in it; it would otherwise find the queue empty and end at once. If the start
      // fails, nothing is queued and workerActive_ stays false, so the next Enqueue tries again.
      if (worker_.Start(&WorkerMain, this) != kStatusSuccess) {
        return TK_FAIL(kStatusExternalFailure);
      }
      workerActive_ = true;
    }
    queue_.push_back(std::move(request));
  }
  workWake_.notify_one();
  return kStatusSuccess;
}

// Builds an item that holds just the alert, enough for SendQuarantineResult; no file is touched. A
// request without an alert has nothing to report and is dropped.
void QuarantineManager::ReportShuttingDown(const std::shared_ptr<Request>& request) {
  if (request == nullptr || request->alert == nullptr) return;
  auto item = std::make_shared<QuarantineMetadata>();
  (void)item->originalAlert.Merge(*request->alert);
  (void)SendQuarantineResult(item, kStatusShuttingDown, request->preventedAlready);
}

uint32_t QuarantineManager::WorkerMain(void* context) {
  auto& self = *static_cast<QuarantineManager*>(context);
  // Number of requests the last round put back. If three were taken and one came back, this is 1;
  // a queue of size 1 then holds nothing new and the worker waits, while an Enqueue makes the size
  // 2 and ends the wait early.
  size_t put_back = 0;
  while (!self.stop_.load()) {
    std::deque<std::shared_ptr<Request>> taken;
    {
      std::unique_lock<std::mutex> hold(self.queueLock_);
      // Looked at under the same lock that Enqueue holds while it reads workerActive_ and pushes.
      // Either the request is already visible here, or Enqueue sees the flag cleared and starts a
      // new worker; no request is left without one.
      if (self.queue_.empty()) {
        // Nothing queued and nothing to retry: the worker ends, and the
        // next request starts another (an idle manager has no thread).
        self.workerActive_ = false;
        break;
      }
      // The queue was emptied by the last swap, so anything beyond put_back arrived since. Zero
      // cannot match here because the queue is not empty.
      if (self.queue_.size() == put_back) {
        // Only put-back requests: wait for new ones, or the 2 s to their
        // retry.
        const size_t before = put_back;
        (void)winemu::WaitForMs(self.workWake_, hold, kRetryWaitMs, [&self, before] {
          return self.stop_.load() || self.queue_.size() != before;
        });
      }
      // Takes everything at once, so the slow file work runs without the lock and Enqueue is not
      // held up by it. After a stop the requests are taken too, and the loop below reports them.
      taken.swap(self.queue_);
    }
    std::deque<std::shared_ptr<Request>> back;
    for (size_t i = 0; i < taken.size(); ++i) {
      if (self.stop_.load()) {
        // What stopping leaves undone is still reported.
        for (size_t j = i; j < taken.size(); ++j) self.ReportShuttingDown(taken[j]);
        for (const std::shared_ptr<Request>& request : back) self.ReportShuttingDown(request);
        // Already reported just above; left in place they would go back to the queue and Stop
        // would report them a second time.
        back.clear();
        break;
      }
      self.WorkRequest(taken[i], back);
    }
    put_back = back.size();
    if (!back.empty()) {
      // If a stop arrives after the last check in the loop, these requests still reach the queue,
      // and Stop finds and reports them there once it has joined the worker.
      std::lock_guard<std::mutex> hold(self.queueLock_);
      for (std::shared_ptr<Request>& request : back) self.queue_.push_back(std::move(request));
    }
  }
  TK_LOG(kLogDebug, "QuarantineManager Worker Thread Exited");
  return 0;
}

// One attempt at one request. It ends with a result being sent or with the request in back, except
// for a request without an alert, which is just logged.
void QuarantineManager::WorkRequest(const std::shared_ptr<Request>& request,
                                    std::deque<std::shared_ptr<Request>>& back) {
  // A fresh item for each attempt, so no path or failure text from an earlier try shows up in a
  // later report.
  auto item = std::make_shared<QuarantineMetadata>();
  if (request == nullptr || request->alert == nullptr) {
    TK_LOG(kLogDebug, "Failed to extract required metadata invalid alert");
    return;
  }
  // Done before the merge so that whatever it changes in the alert is part of the item's copy. A
  // retried request passes through here again with the same alert object.
  outputs_->Enrich(request->alert);
  if (item->originalAlert.Merge(*request->alert) != kStatusSuccess) {
    TK_LOG(kLogDebug,
           "Failed to extract required metadata from file score alert, sending message as is");
    (void)SendQuarantineResult(item, kStatusInvalidState, request->preventedAlready);
    return;
  }
  const NimboStatus status = QuarantineFile(item);
  const WString original = item->GetOriginalPath();
  const uint64_t now = winemu::GetTickCount64();
  // The prevention flag is not handed on for a success, because SendQuarantineResult consults it
  // only for failures.
  if (status == kStatusSuccess) {
    TK_LOG(kLogDebug, "Quarantine Successful for [%ws], Quarantine took %f secs sending event",
           original.c_str(), static_cast<double>(now - request->enqueueTime) / 1000.0);
    (void)SendQuarantineResult(item, kStatusSuccess);
    return;
  }
  // A file another process holds, or whose path leads through a link (a
  // folder a user swaps for one to and fro), may be had a moment later:
  // tried again until the time-out, never given up at the first refusal.
  if (status == kStatusSharingViolationEncountered || status == kStatusFailedToResolveFilePath) {
    if (status == kStatusSharingViolationEncountered) {
      TK_LOG(kLogDebug, "Sharing violation occurred for [%ws]", original.c_str());
    } else {
      TK_LOG(kLogDebug, "A link is on the way to [%ws]", original.c_str());
    }
    // Widened before the multiplication so that a large setting cannot overflow 32 bits. With 20 s
    // and a request queued at tick 100,000, a failure at 120,000 is still put back and one at
    // 120,001 is final.
    const uint64_t timeout = static_cast<uint64_t>(settings_.retryTimeoutSeconds) * 1000;
    if (request->enqueueTime + timeout < now) {
      TK_LOG(kLogError, "Quarantined failed for [%ws], removing event from queue. Timed out.",
             original.c_str());
      (void)SendQuarantineResult(item, status, request->preventedAlready);
    } else {
      TK_LOG(kLogDebug, "Item could not be quarantined, but is still valid, adding back to queue");
      // The same request goes back with its first enqueueTime, so the time-out spans all attempts
      // together rather than starting over with each.
      back.push_back(request);
    }
    return;
  }
  TK_LOG(kLogDebug, "Quarantine failed for [%ws], result code = %s", original.c_str(),
         NimboStatusToString(status));
  (void)SendQuarantineResult(item, status, request->preventedAlready);
}

// Success means that the document was built and handed to the outputs; how the sending went is not
// part of the status. If a required field cannot be set, the method returns before anything is
// sent.
NimboStatus QuarantineManager::SendQuarantineResult(const std::shared_ptr<QuarantineMetadata>& item,
                                                    NimboStatus status, bool prevented_already) {
  if (item == nullptr) return TK_FAIL(kStatusInvalidParameter);
  // The result fields go into a copy, so the item's original alert keeps the outcome, risk score
  // and severity it came with.
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  TK_RETURN_IF_ERROR(document->CopyFrom(item->originalAlert));
  Quorvel::QuorvelMap file;
  TK_RETURN_IF_ERROR(document->GetOrAddMap("file", file));
  Quorvel::QuorvelMap ext;
  TK_RETURN_IF_ERROR(file.GetOrAddMap("Ext", ext));
  TK_RETURN_IF_ERROR(ext.SetBool("quarantine_result", status == kStatusSuccess));
  // A failure whose status alone does not say why (where no store can be
  // had) reports the reason its quarantine found.
  const std::string message = status == kStatusSuccess           ? std::string("Success")
                              : !item->quarantineFailure.empty() ? item->quarantineFailure
                                                                 : NimboStatusToString(status);
  TK_RETURN_IF_ERROR(ext.SetString("quarantine_message", message));
  TK_RETURN_IF_ERROR(ext.SetStringFromWide("quarantine_path", item->quarantinePath));
  if (status != kStatusSuccess && !prevented_already) {
    // The alert claims no prevention that did not happen; a refused
    // execution or an ended process was prevented whatever the quarantine
    // did.
    (void)OrxEvent::SetOutcome(*document, "failure");
    (void)OrxEvent::SetRiskScore(*document, 99);
    (void)OrxEvent::SetSeverity(*document, 99);
  }
  outputs_->Rollback(document);
  outputs_->SendAlert(document);
  return kStatusSuccess;
}

NimboStatus QuarantineManager::SendUnquarantineEvent(
    const std::string& reason, const std::shared_ptr<QuarantineMetadata>& item,
    NimboStatus status) {
  // The reason must be given but goes only into the log line for a failed restore. The event's own
  // "reason" field carries the failure text instead.
  if (reason.empty() || item == nullptr) return TK_FAIL(kStatusInvalidParameter);
  // Read once so that the event's timestamp and its creation time are identical.
  const timespec now = NowUtc();
  Quorvel::QuorvelMap document;
  (void)Timestamp::SetTimestampField(document, now);
  (void)OrxEvent::SetCreated(document, now);
  (void)Orx::InitDocument(document, Orx::kDocFileEvent);
  Quorvel::QuorvelMap event;
  // Only the "event" and "file" maps are required. The other fields are best effort: one that
  // cannot be set is left out and the event is sent all the same.
  TK_RETURN_IF_ERROR(document.GetOrAddMap("event", event));
  (void)event.SetString("id", UniqueId::Generate());
  (void)Orx::AddEventCategory(document, "file");
  (void)OrxEvent::SetAction(document, std::string("endpoint_unquarantine"));
  (void)OrxEvent::AddType(document, "change");
  (void)OrxEvent::SetOutcome(document, status == kStatusSuccess ? "success" : "failure");
  // A failure says why, as the quarantine result does.
  if (status != kStatusSuccess) {
    const std::string why =
        !item->restoreFailure.empty() ? item->restoreFailure : NimboStatusToString(status);
    (void)event.SetString("reason", why);
    TK_LOG(kLogWarning, "Could not restore %ws (%s): %s", item->GetOriginalPath().c_str(),
           reason.c_str(), why.c_str());
  }
  Quorvel::QuorvelMap ext;
  Quorvel::QuorvelMap correlation;
  // The id of the alert that led to the quarantine lets a reader connect the restore event with
  // it.
  if (event.GetOrAddMap("Ext", ext) == kStatusSuccess &&
      ext.GetOrAddMap("correlation", correlation) == kStatusSuccess) {
    (void)correlation.SetString("id", item->GetAlertEventId());
  }
  const WString original = item->GetOriginalPath();
  WString name;
  (void)GenericUtils::GetFileName(original, name);
  Quorvel::QuorvelMap file;
  TK_RETURN_IF_ERROR(document.GetOrAddMap("file", file));
  (void)file.SetStringFromWide("name", name);
  (void)file.SetStringFromWide("path", original);
  // A digest recorded with the item is reported even if its setting is now off, so an item stored
  // while MD5 was enabled keeps its MD5 in the event.
  const FileHashes recorded = item->GetRecordedHashes();
  (void)OrxFile::AddHashes(file, recorded, settings_.alertMd5 || !recorded.md5.empty(),
                           settings_.alertSha1 || !recorded.sha1.empty());
  Quorvel::QuorvelMap file_ext;
  Quorvel::QuorvelMap original_map;
  if (file.GetOrAddMap("Ext", file_ext) == kStatusSuccess &&
      file_ext.GetOrAddMap("original", original_map) == kStatusSuccess) {
    (void)original_map.SetStringFromWide("path", original);
  }
  // A failed send is logged but not returned, so the caller's status speaks only of building the
  // event.
  const NimboStatus sent = outputs_->SendEvent(document);
  if (sent != kStatusSuccess) {
    TK_LOG(kLogWarning, "Failed to send alert for [%ws]", original.c_str());
  }
  return kStatusSuccess;
}

NimboStatus QuarantineManager::GetQuarantineDirectoryForPath(const Vantrell::File& object,
                                                             const WString& path, WString& out) {
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  WString root;
  TK_RETURN_IF_ERROR(finder_->FindVolumeRootOfObject(object, path, root));
  out = JoinPath(root, settings_.quarantineDirectoryName);
  return kStatusSuccess;
}

NimboStatus QuarantineManager::GetQuarantineDirectories(std::vector<WString>& out) {
  // A retry time-out of zero counts as not configured, just like an empty store name, although no
  // time is used here.
  if (settings_.quarantineDirectoryName.empty() || settings_.retryTimeoutSeconds == 0) {
    return TK_FAIL(kStatusInvalidState);
  }
  std::vector<WString> roots;
  TK_RETURN_IF_ERROR(finder_->ListVolumeRoots(roots));
  const WString& name = settings_.quarantineDirectoryName;
  for (const WString& root : roots) {
    WString candidate;
    // With the root "C:\", the name "q" gives "C:\q", "\q" takes just the drive and gives "C:\q"
    // as well, and "D:\q" is used as it stands whatever the root is.
    if (IsRooted(name)) {
      if (name.size() >= 2 && name[1] == u':') {
        candidate = name;
      } else {
        candidate = root.substr(0, std::min<size_t>(2, root.size())) + name;
      }
    } else {
      candidate = root;
      const bool bare_drive = root.size() == 2 && root[1] == u':';
      if (!root.empty() && !bare_drive && root.back() != u'\\' && root.back() != u'/') {
        candidate.push_back(u'\\');
      }
      candidate += name;
    }
    const NimboStatus valid = ValidateStoreDirectory(candidate);
    // A volume without a store is the normal case before anything was quarantined on it, so it is
    // passed over without a log line.
    if (valid == kStatusNotFound) continue;
    if (valid == kStatusSuccess) {
      out.push_back(candidate);
      continue;
    }
    // One rejected store is skipped rather than failing the call, so items on the other volumes
    // can still be listed and restored.
    TK_LOG(kLogWarning,
           "Quarantine directory failed validation due to ACL or file attribute change. Quarantine "
           "will be unavailable for this volume. Please remove this directory and restart "
           "Vodazere: %ws",
           candidate.c_str());
  }
  return kStatusSuccess;
}

NimboStatus QuarantineManager::ListQuarantinedItems(
    std::vector<std::shared_ptr<QuarantineMetadata>>& out) {
  std::vector<WString> directories;
  TK_RETURN_IF_ERROR(GetQuarantineDirectories(directories));
  for (const WString& directory : directories) {
    std::string linux;
    std::vector<WString> files;
    // The conversion serves only as a check that the directory maps to a Linux path; the converted
    // text itself is not used.
    if (!winemu::DosPathToLinux(directory, &linux) ||
        FileSystem::ListDirectoryFiles(directory.c_str(), files) != kStatusSuccess) {
      TK_LOG(kLogError, "Could not list files for quarantine directory: %ws", directory.c_str());
      continue;
    }
    for (const WString& file : files) {
      // Metadata files are not items. The length test has to come first: for a four-character
      // name, size() - 6 would wrap to a huge position and compare would throw.
      if (file.size() >= 6 && file.compare(file.size() - 6, 6, u".mdata") == 0) continue;
      WString metadata;
      if (QuarantineMetadata::GetMetadataPath(file, settings_.stateBaseDirectory, metadata) !=
          kStatusSuccess) {
        TK_LOG(kLogError, "Could not find metadata file for: %ws", file.c_str());
        continue;
      }
      // A store at the root of a host volume is shared by every agent on
      // the host: an item whose metadata is not in this agent's state is
      // another agent's, and is left alone.
      if (winemu::GetFileAttributesW(metadata.c_str()) == winemu::INVALID_FILE_ATTRIBUTES &&
          winemu::GetLastError() == winemu::ERROR_FILE_NOT_FOUND) {
        TK_LOG(kLogInfo, "Quarantined file %ws is not this agent's (no metadata %ws), left alone",
               file.c_str(), metadata.c_str());
        continue;
      }
      auto item = std::make_shared<QuarantineMetadata>();
      if (QuarantineMetadata::Read(*item, metadata) == kStatusSuccess) {
        out.push_back(std::move(item));
      } else {
        TK_LOG(kLogError, "Could not load metadata from file: %ws", metadata.c_str());
      }
    }
  }
  return kStatusSuccess;
}

NimboStatus QuarantineManager::ExtractItem(const std::shared_ptr<QuarantineMetadata>& item,
                                           const WString& destination) {
  if (item == nullptr) return TK_FAIL(kStatusInvalidParameter);
  // The item is read inside its store, opened and checked once.
  Vantrell::File store;
  // Splits the stored path into store directory and item name. A path without a backslash names no
  // store and is refused with the same status as a store that fails validation.
  const size_t slash = item->quarantinePath.find_last_of(u'\\');
  if (slash == WString::npos ||
      OpenStoreDirectory(item->quarantinePath.substr(0, slash), false, store) != kStatusSuccess) {
    TK_LOG(kLogError, "Could not extract %ws because its quarantine store failed validation",
           item->quarantinePath.c_str());
    return TK_FAIL(kStatusExternalFailure);
  }
  const NimboStatus status = item->UnscrambleToNewFile(destination, store.handle);
  if (status == kStatusUnexpectedFailure) {
    TK_LOG(kLogError, "Unknown obfuscation version %d for %ws", item->obfuscationVersion,
           item->quarantinePath.c_str());
  } else if (status == kStatusHashMismatch) {
    TK_LOG(kLogError, "Could not extract %ws because file was corrupted and could not be restored.",
           item->quarantinePath.c_str());
  }
  // kStatusInvalidConfiguration reaches the caller as kStatusExternalFailure; every other status,
  // kStatusAlreadyExists included, keeps its value.
  if (status == kStatusAlreadyExists || status == kStatusInvalidConfiguration) {
    return TK_FAIL(status == kStatusAlreadyExists ? kStatusAlreadyExists : kStatusExternalFailure);
  }
  return status;
}

NimboStatus QuarantineManager::ExtractSample(const WString& path, const WString& destination,
                                             WString& original_path, FileHashes& hashes) {
  // Held from the listing to the end of the copy, so no operation that takes this lock can move or
  // remove the item in between.
  Mutex::LockGuard hold(operationLock_);
  const WString& name = settings_.quarantineDirectoryName;
  // A cheap filter that only asks whether the store name occurs somewhere in the path. The real
  // decision is the comparison with each item's quarantinePath below. It precedes the existence
  // check, so a path outside any store is answered as unknown even if it is missing.
  if (!name.empty() && path.find(name) == WString::npos) {
    return kStatusExistingEndpointFileIsFromUnknownPublisher;
  }
  if (winemu::GetFileAttributesW(path.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
    return kStatusNotFound;
  }
  if (winemu::GetFileAttributesW(destination.c_str()) != winemu::INVALID_FILE_ATTRIBUTES) {
    return TK_FAIL(kStatusAlreadyExists);
  }
  std::vector<std::shared_ptr<QuarantineMetadata>> items;
  TK_RETURN_IF_ERROR(ListQuarantinedItems(items));
  bool matched = false;
  for (const std::shared_ptr<QuarantineMetadata>& item : items) {
    if (!SamePath(item->quarantinePath, path)) continue;
    // Both outputs are filled before the extraction, so they may be set even when the call returns
    // a failure.
    hashes = item->GetRecordedHashes();
    original_path = item->GetOriginalPath();
    TK_RETURN_IF_ERROR(ExtractItem(item, destination));
    matched = true;
  }
  return matched ? kStatusSuccess : kStatusExistingEndpointFileIsFromUnknownPublisher;
}

NimboStatus QuarantineManager::RestoreExcepted(
    const std::function<bool(const Quorvel::QuorvelMap& alert)>& excepted) {
  // Covers the whole pass, including the calls to excepted and the sending of events. The lock is
  // re-entrant, so a method called from here may take it again.
  Mutex::LockGuard hold(operationLock_);
  std::vector<std::shared_ptr<QuarantineMetadata>> items;
  // The full list is read before the first restore, so items leaving the store do not disturb the
  // directory listing.
  TK_RETURN_IF_ERROR(ListQuarantinedItems(items));
  for (const std::shared_ptr<QuarantineMetadata>& item : items) {
    if (!excepted(item->originalAlert)) continue;
    // A failed restore does not end the pass: its status goes into the event and the next item is
    // tried. The pass therefore returns success even when single items could not be restored.
    const NimboStatus restored = RestoreFile(item);
    (void)SendUnquarantineEvent("exceptionlist", item, restored);
  }
  return kStatusSuccess;
}
