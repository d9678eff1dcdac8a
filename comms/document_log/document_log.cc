#include "comms/document_log/document_log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "comms/held_file.h"
#include "comms/output_health.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "platform/paths/handle_info.h"
#include "platform/system/file_system.h"
#include "policy/sections/operation/qa_section.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"

namespace {

constexpr uint32_t kStartInterval = 5;
constexpr uint32_t kLongInterval = 300;
constexpr uint32_t kShortPasses = 50;
constexpr uint64_t kLargestBody = 4294967295ULL;
// The writer keeps its encoding buffer between records up to this size.
constexpr size_t kKeptEncodingBytes = 1048576;
constexpr uint64_t kLastIdFileLimit = 1073741824;
constexpr char16_t kLastIdFileName[] = u"last-document-id.json";
constexpr char kLastIdMember[] = "last-document-id";
// The writer's pauses while the log cannot write, and the spacing of its
// warnings, in milliseconds of the installed clock. The pauses stay short:
// space that returns (a full disk cleaned up) is noticed at the next try,
// and a try that fails costs a file made and removed; the warnings are
// spaced apart on their own.
constexpr uint32_t kFirstPauseMs = 1000;
constexpr uint32_t kLongestPauseMs = 4000;
constexpr uint64_t kWarningIntervalMs = 60000;

}  // namespace

// The process-wide state of the feature, built during static
// initialisation in this order and torn down at exit in the reverse one
// (the queue's destructor stops and empties it, the threads' destructors
// join a thread left running, the storage's destructor closes its files).
namespace DocumentLogging {
namespace {
Mutex::ConditionRecord WriterPause;  // the writer's pause while the log cannot write
}  // namespace
Vantrell::MaxQueue<Document> Queue(kQueueCapacity);
std::atomic<uint64_t> WriterDropped{0};
std::atomic<uint64_t> DamagedStores{0};
std::atomic<uint64_t> DamagedDocumentsLost{0};
namespace {
// The store files whose damage was reported, by path.
Mutex::CriticalSectionLock DamagedPathsLock;
std::set<WString> DamagedPaths TK_GUARDED_BY(DamagedPathsLock);
Thread WriterThread("DocumentLoggingThread", kThreadPriorityNormal);
LogStorage StorageInstance;
std::atomic<uint32_t> Interval{kLongInterval};
// What the last stop left undelivered; -1 when not known.
std::atomic<int64_t> UndeliveredAtStop{-1};
Mutex::CriticalSectionLock LastShippedIdLock;
std::string LastShippedId TK_GUARDED_BY(LastShippedIdLock);
// The last-id file, kept open between writes, and its size; the lock is
// taken before LastShippedIdLock when both are held.
Mutex::CriticalSectionLock LastIdFileLock;
Comms::HeldFile LastIdFile TK_GUARDED_BY(LastIdFileLock);
int64_t LastIdFileSize TK_GUARDED_BY(LastIdFileLock) = 0;
}  // namespace

LogStorage& Storage() { return StorageInstance; }
uint32_t MaintenanceInterval() { return Interval.load(); }

// For the tests of the start-up state.
Thread& WriterThreadForTesting() { return WriterThread; }

}  // namespace DocumentLogging

// ---- LastId ---------------------------------------------------------------

namespace LastId {
namespace {
WString LastIdPath() {
  return PlatformDir::JoinPath(InstallLib::GetStateDirectory(), kLastIdFileName);
}
}  // namespace

NimboStatus Write(const std::string& id) {
  Quorvel::QuorvelMap document;
  std::string text;
  NimboStatus status = document.SetString(kLastIdMember, id);
  if (status == kStatusSuccess) status = document.ToJson(text);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  const WString path = LastIdPath();
  Mutex::LockGuard file_hold(DocumentLogging::LastIdFileLock);
  // Opened once and then rewritten in place: the file and the descriptor it
  // was given at its creation stay. Reading and removing it are shared.
  constexpr uint32_t kShare = winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE;
  bool reopened = false;
  status = DocumentLogging::LastIdFile.Open(path, kShare, reopened);
  if (status != kStatusSuccess &&
      winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES) {
    // A file that cannot be written (read-only, say) is made anew.
    (void)Vantrell::File::DeleteFile(path);
    status = DocumentLogging::LastIdFile.Open(path, kShare, reopened);
  }
  Vantrell::File& file = DocumentLogging::LastIdFile.file();
  uint64_t size = 0;
  if (status == kStatusSuccess && reopened) status = file.GetSize(size);
  if (status != kStatusSuccess) {
    DocumentLogging::LastIdFile.Close();
    TK_TRACE_CLEANUP(status);
    return status;
  }
  if (reopened) DocumentLogging::LastIdFileSize = static_cast<int64_t>(size);
  // One write from the start puts the whole record down over the one
  // before, so that a process killed at any point leaves one of the two. A
  // shorter record is padded with blanks up to the old one's length and the
  // file cut only after it: the padded text reads as the same record.
  const size_t record_size = text.size();
  if (static_cast<int64_t>(text.size()) < DocumentLogging::LastIdFileSize) {
    text.append(static_cast<size_t>(DocumentLogging::LastIdFileSize) - text.size(), ' ');
  }
  if (file.Seek(0, 0, nullptr) != kStatusSuccess ||
      file.Write(text.data(), text.size()) != static_cast<int64_t>(text.size())) {
    TK_LOG(kLogError, "Failed to write the last successful id to : %S", path.c_str());
    // Opened again for the next write, which puts the whole record down.
    DocumentLogging::LastIdFile.Close();
    TK_TRACE_CLEANUP(kStatusFileWriteFailed);
    return kStatusFileWriteFailed;
  }
  DocumentLogging::LastIdFileSize = static_cast<int64_t>(text.size());
  if (record_size < text.size() &&
      file.Seek(static_cast<int64_t>(record_size), 0, nullptr) == kStatusSuccess &&
      winemu::SetEndOfFile(file.handle)) {
    DocumentLogging::LastIdFileSize = static_cast<int64_t>(record_size);
  }
  Mutex::LockGuard hold(DocumentLogging::LastShippedIdLock);
  DocumentLogging::LastShippedId = id;
  return kStatusSuccess;
}

void Release() {
  Mutex::LockGuard file_hold(DocumentLogging::LastIdFileLock);
  DocumentLogging::LastIdFile.Close();
}

NimboStatus Read(std::string& id) {
  // The read opens the file by its path, which the held writing handle
  // would refuse; the next write opens it again.
  Release();
  Buffer contents;
  NimboStatus status =
      Vantrell::File::ReadWholeFile(LastIdPath(), contents, false, kLastIdFileLimit);
  Quorvel::QuorvelMap document;
  if (status == kStatusSuccess) status = document.FromJson(contents.View(), 0);
  std::string value;
  if (status == kStatusSuccess) status = document.GetString(kLastIdMember, value);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  id = value;
  Mutex::LockGuard hold(DocumentLogging::LastShippedIdLock);
  DocumentLogging::LastShippedId = value;
  return kStatusSuccess;
}

std::string Current() {
  Mutex::LockGuard hold(DocumentLogging::LastShippedIdLock);
  return DocumentLogging::LastShippedId;
}

void ResetForTesting() {
  Release();
  Mutex::LockGuard hold(DocumentLogging::LastShippedIdLock);
  DocumentLogging::LastShippedId.clear();
}

}  // namespace LastId

// ---- The feature ----------------------------------------------------------

namespace DocumentLogging {
namespace {

// Makes what the writer appended readable from the file, so that a killed
// process loses at most the documents of the last kWriterFlushMs. False
// when the write failed.
bool FlushAppended(uint64_t& dirty_since) {
  dirty_since = 0;
  const NimboStatus status = Storage().FlushAppended();
  if (status == kStatusSuccess) return true;
  TK_TRACE_CLEANUP(status);
  return false;
}

// What became of one document the writer took.
enum class Written {
  kStored,       // appended (or empty: nothing to store)
  kDropped,      // it cannot be stored at all (counted in WriterDropped)
  kCannotWrite,  // the log cannot write now: the writer keeps it and pauses
};

// Opens a current store when none is open; false when none could be made.
bool EnsureCurrent(LogStorage& storage) {
  if (storage.currentOpen()) return true;
  Mutex::SrwLockGuard hold(storage.lock(), Mutex::SrwMode::kExclusive);
  if (storage.currentOpen()) return true;
  const NimboStatus status = storage.OpenCurrent();
  if (status != kStatusSuccess) {
    TK_LOG(kLogTrace, "Could not open a document log store (%s)", NimboStatusToString(status));
    return false;
  }
  return true;
}

// Writes one document to the current store.
Written WriteDocument(const Document& document, std::string& encoded) {
  if (encoded.capacity() > kKeptEncodingBytes) std::string().swap(encoded);
  const std::string* record = nullptr;
  const NimboStatus made = document.Bytes(encoded, &record);
  if (made != kStatusSuccess) {
    TK_LOG(kLogNotice, "Dropping event which could not be encoded (%s)", NimboStatusToString(made));
    WriterDropped.fetch_add(1);
    return Written::kDropped;
  }
  if (record->size() > kLargestBody) {
    TK_LOG(kLogNotice, "Dropping event which is too large ( > 4GB )");
    WriterDropped.fetch_add(1);
    return Written::kDropped;
  }
  if (record->empty()) return Written::kStored;
  LogStorage& storage = Storage();
  if (!EnsureCurrent(storage)) return Written::kCannotWrite;
  const NimboStatus status = storage.AppendToCurrent(document, *record);
  if (status == kStatusTooBig) {
    TK_LOG(kLogNotice, "Dropping event which is too large for the document log");
    WriterDropped.fetch_add(1);
    return Written::kDropped;
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return Written::kCannotWrite;
  }
  return Written::kStored;
}

// The writer's state while the log cannot write: it pauses on the
// installed clock (kFirstPauseMs, doubling up to kLongestPauseMs) and
// tries again, warns once and then at most once per kWarningIntervalMs,
// and marks the pipeline DEGRADED until a write succeeds.
struct WriteFault {
  bool active = false;
  uint32_t pauseMs = 0;
  uint64_t lastWarningTick = 0;
  uint64_t attempts = 0;          // failed attempts since the fault began
  uint64_t attemptsUnwarned = 0;  // ... since the last warning
  WString path;
};

// Confined to the writer thread.
WriteFault Fault;

// The failure the storage noted last, as "<path>: <system reason> (error
// <code>)".
std::string DescribeWriteFailure(WString& path) {
  uint32_t error = 0;
  Storage().LastWriteFailure(path, error);
  if (path.empty()) path = Utility::GetDocumentLogDirectory();
  std::string text = winemu::Utf16ToUtf8(path) + ": ";
  if (error == 0) return text + "the store could not be written";
  return text + EntryOpener::GetWin32ErrorText(error) + " (error " + std::to_string(error) + ")";
}

void NoteCannotWrite() {
  WString path;
  const std::string failure = DescribeWriteFailure(path);
  const uint64_t now = winemu::GetTickCount64();
  Fault.pauseMs = !Fault.active ? kFirstPauseMs : std::min(Fault.pauseMs * 2, kLongestPauseMs);
  ++Fault.attempts;
  ++Fault.attemptsUnwarned;
  Fault.path = path;
  const bool warn = !Fault.active || now - Fault.lastWarningTick >= kWarningIntervalMs;
  Fault.active = true;
  Comms::SetDegraded(Comms::kHealthDocumentLog, "the document log cannot write " + failure);
  if (!warn) return;
  TK_LOG(kLogWarning,
         "The document log cannot write %s; documents wait in its queue and it tries again in %u "
         "s (%llu failed attempts)",
         failure.c_str(), Fault.pauseMs / 1000,
         static_cast<unsigned long long>(Fault.attemptsUnwarned));
  Fault.lastWarningTick = now;
  Fault.attemptsUnwarned = 0;
}

void NoteWritesAgain() {
  if (!Fault.active) return;
  TK_LOG(kLogWarning, "The document log writes again (%ws) after %llu failed attempts",
         Fault.path.c_str(), static_cast<unsigned long long>(Fault.attempts));
  Fault = WriteFault();
  Comms::ClearDegraded(Comms::kHealthDocumentLog);
}

// A store whose write failed is valid only up to that point: it is closed
// and kept for the replay, and the next write opens a new one. The
// documents appended to it after its last full flush may not have reached
// the file; they are counted as dropped.
void RetireBrokenStore() {
  LogStorage& storage = Storage();
  Mutex::SrwLockGuard hold(storage.lock(), Mutex::SrwMode::kExclusive);
  const std::shared_ptr<TLogStore>& current = storage.current();
  if (current == nullptr || !current->broken()) return;
  WriterDropped.fetch_add(current->unflushedDocuments());
  const NimboStatus status = storage.RetireCurrent();
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
}

// One wait of a fault's pause, on the installed clock; a stop ends it.
void PauseAfterFault(uint32_t wait_ms) {
  Mutex::SrwLockGuard hold(WriterPause.lock, Mutex::SrwMode::kExclusive);
  if (StoppingFlag().load()) return;
  const NimboStatus status = Mutex::ConditionWait(WriterPause, wait_ms);
  if (status != kStatusSuccess && status != kStatusTimeoutOccurred) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
  }
}

// One maintenance pass: flush and roll the current store, prune.
void MaintenancePass() {
  TK_LOG(kLogDebug, "Executing document logging maintenance routine");
  LogStorage& storage = Storage();
  Mutex::SrwLockGuard hold(storage.lock(), Mutex::SrwMode::kExclusive);
  if (QA::Published().smallDocumentRolloverSize.load() &&
      storage.GetMaxSize() != LogStorage::kSmallMaxSize) {
    storage.SetMaxSize(LogStorage::kSmallMaxSize);
    TK_LOG(kLogInfo, "Setting document logging prune size to 5MB due to configuration");
  }
  if (storage.current() != nullptr) {
    NimboStatus status = storage.FlushCurrent();
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    status = storage.Rollover();
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  (void)storage.Prune();
}

// When the maintenance passes run, on the installed clock: the first
// kShortPasses waits after a start take the start's interval (kStartInterval
// s), later ones kLongInterval s; while the small-rollover setting is on,
// every wait takes the start's interval. A pass at the end of a short wait
// is due only when the writer stored a document since the last pass (there
// is nothing to flush or roll over otherwise); without one the next pass
// comes kLongInterval s after the last, so a rest costs no wake-up between
// long passes. Confined to the writer, which runs each pass between two
// documents (and during a fault's pause).
class MaintenanceSchedule {
 public:
  MaintenanceSchedule() : remembered_(Interval.load()) { Plan(); }

  bool Due() const { return winemu::GetTickCount64() >= DueTick(); }
  // The milliseconds until the next pass (0 when it is due), at most `cap`.
  uint32_t WaitMs(uint64_t cap) const {
    const uint64_t now = winemu::GetTickCount64();
    const uint64_t due = DueTick();
    return static_cast<uint32_t>(std::min(cap, due > now ? due - now : 0));
  }
  // The writer stored a document: the next short wait's end is a pass.
  void NoteWritten() { written_ = true; }
  void RunPass() {
    MaintenancePass();
    written_ = false;
    Plan();
  }

 private:
  uint64_t DueTick() const { return written_ ? due_ : restDue_; }

  // The wait before the next pass, from now.
  void Plan() {
    const bool small = QA::Published().smallDocumentRolloverSize.load();
    if (small && Interval.load() != remembered_) {
      Interval.store(remembered_);
      TK_LOG(kLogInfo,
             "Setting Document Logging maintenance interval to 30 seconds due to configuration");
    }
    uint64_t wait_ms = uint64_t{Interval.load()} * 1000;
    if (Interval.load() == remembered_) {
      if (passes_ < kShortPasses || small) {
        if (passes_ < kShortPasses) ++passes_;
      } else {
        Interval.store(kLongInterval);
        wait_ms = uint64_t{kLongInterval} * 1000;
      }
    }
    const uint64_t now = winemu::GetTickCount64();
    due_ = now + wait_ms;
    restDue_ = now + std::max<uint64_t>(wait_ms, uint64_t{kLongInterval} * 1000);
  }

  const uint32_t remembered_;
  uint32_t passes_ = 0;
  uint64_t due_ = 0;
  uint64_t restDue_ = 0;  // the pass when nothing is written before it
  bool written_ = false;  // a document was stored since the last pass
};

uint32_t WriterRoutine(void*) {
  std::atomic<bool>& stopping = StoppingFlag();
  Fault = WriteFault();
  // The tick of the first append since the last flush; 0 when none.
  uint64_t dirty_since = 0;
  // While documents keep coming the writer gathers them: with the queue
  // empty it waits on the queue a little for a batch rather than being woken
  // for each document (they reach the file at the next flush in any case);
  // a batch's last push, or the stop, ends the wait. It only spaces out the
  // writer's wake-ups, so under a manual clock, which must not hold a
  // document back, the writer does not gather.
  bool gathering = false;
  // The records the writer encodes itself, one after another.
  std::string encoded;
  // The document whose write failed: written first once the log writes
  // again. The documents behind it wait in the queue meanwhile (the intake
  // counts what the full queue refuses).
  std::shared_ptr<Document> held;
  const auto flush = [&dirty_since] {
    if (!FlushAppended(dirty_since)) NoteCannotWrite();
  };
  MaintenanceSchedule maintenance;
  while (!stopping.load()) {
    if (maintenance.Due()) {
      maintenance.RunPass();
      continue;
    }
    if (Fault.active) {
      // The pause, with the maintenance passes that fall in it.
      const uint64_t retry_tick = winemu::GetTickCount64() + Fault.pauseMs;
      for (uint64_t now = winemu::GetTickCount64(); now < retry_tick && !stopping.load();
           now = winemu::GetTickCount64()) {
        if (maintenance.Due()) {
          maintenance.RunPass();
          continue;
        }
        PauseAfterFault(maintenance.WaitMs(retry_tick - now));
      }
      if (stopping.load()) break;
      RetireBrokenStore();
      const Written written = held != nullptr            ? WriteDocument(*held, encoded)
                              : EnsureCurrent(Storage()) ? Written::kStored
                                                         : Written::kCannotWrite;
      if (written == Written::kCannotWrite) {
        NoteCannotWrite();
        continue;
      }
      if (held != nullptr && written == Written::kStored) {
        maintenance.NoteWritten();
        if (dirty_since == 0) dirty_since = winemu::GetTickCount64();
      }
      held.reset();
      NoteWritesAgain();
      continue;
    }
    // Without a flush to come, the wait lasts until the next maintenance
    // pass: a document or the stop ends it first.
    uint32_t wait_ms = maintenance.WaitMs(UINT32_MAX);
    if (dirty_since != 0) {
      const uint64_t age = winemu::GetTickCount64() - dirty_since;
      if (age >= kWriterFlushMs) {
        flush();
        continue;
      }
      wait_ms = std::min(wait_ms, static_cast<uint32_t>(kWriterFlushMs - age));
    }
    if (wait_ms == 0) continue;  // the pass is due
    if (gathering && !stopping.load() && !winemu::GetClock().IsManual() && Queue.Size() == 0) {
      (void)Queue.WaitForCount(kWriterGatherCount, kWriterGatherMs, Queue.Notices());
    }
    std::shared_ptr<Document> document;
    if (!Queue.PopFor(gathering ? 0 : wait_ms, document)) {
      if (!gathering && dirty_since != 0) flush();
      gathering = false;
      continue;
    }
    gathering = true;
    if (document == nullptr) {
      TK_TRACE_CLEANUP(kStatusInvalidParameter);
      continue;
    }
    const Written written = WriteDocument(*document, encoded);
    if (written == Written::kCannotWrite) {
      held = std::move(document);
      NoteCannotWrite();
    } else if (written == Written::kStored) {
      maintenance.NoteWritten();
      if (dirty_since == 0) dirty_since = winemu::GetTickCount64();
    }
  }
  // Every document the intake handed over is written before the log
  // closes: the stop has stopped the queue (no more come), and what it
  // holds is what the output has not delivered yet. A log that cannot
  // write gets one more try; what it then cannot keep is counted.
  if (Fault.active) RetireBrokenStore();
  size_t drained = 0;
  size_t lost = 0;
  const auto drain_one = [&](const std::shared_ptr<Document>& document) {
    if (document == nullptr) return;
    if (lost == 0) {
      const Written written = WriteDocument(*document, encoded);
      if (written == Written::kStored) ++drained;
      if (written != Written::kCannotWrite) return;
    }
    ++lost;
  };
  drain_one(held);
  held.reset();
  for (std::shared_ptr<Document> document; Queue.TryPop(document);) drain_one(document);
  if (drained != 0) {
    TK_LOG(kLogInfo, "Wrote %zu queued documents to the document log at stop", drained);
    if (dirty_since == 0) dirty_since = winemu::GetTickCount64();
  }
  if (lost != 0) {
    WString path;
    const std::string failure = DescribeWriteFailure(path);
    WriterDropped.fetch_add(lost);
    TK_LOG(kLogWarning, "Dropped %zu documents at stop: the document log cannot write %s", lost,
           failure.c_str());
  }
  if (dirty_since != 0) (void)FlushAppended(dirty_since);
  {
    LogStorage& storage = Storage();
    Mutex::SrwLockGuard hold(storage.lock(), Mutex::SrwMode::kExclusive);
    (void)storage.FlushCurrent();
  }
  TK_LOG(kLogInfo, "Shutting down logging thread");
  return 0;
}

// Files "documents-*" directly in the state directory are logs of an older
// layout.
void CleanUpOldLogs() {
  const WString state = InstallLib::GetStateDirectory();
  std::vector<WString> files;
  (void)FileSystem::ListDirectoryFiles(std::filesystem::path(state), files);
  for (const WString& path : files) {
    const size_t slash = path.find_last_of(u"\\/");
    const WString name = slash == WString::npos ? path : path.substr(slash + 1);
    if (name.rfind(u"documents-", 0) != 0) continue;
    TK_LOG(kLogInfo, "Cleaning up old document log %ws", path.c_str());
    (void)Vantrell::File::DeleteFile(path);
  }
}

// The stop's count of what the output has not taken (the next start's
// replay rule); -1 when the walk failed.
int64_t CountUndeliveredAtStop() {
  std::string last;
  if (LastId::Read(last) != kStatusSuccess) last.clear();
  const RecordWalk walk = [](LogRecordCallback callback, void* user, void*) {
    return Storage().ForEachDocument(callback, user);
  };
  uint64_t count = 0;
  if (CountUndelivered(last, walk, nullptr, count) != kStatusSuccess) return -1;
  return static_cast<int64_t>(count);
}

void JoinAndRearm(Thread& thread) {
  if (!thread.IsStarted()) return;
  (void)thread.Join();
  (void)thread.Rearm();
}

}  // namespace

void NoteDamagedStore(const WString& path, uint64_t stretches, uint64_t skipped_bytes,
                      uint64_t lost_documents, uint64_t delivered) {
  {
    Mutex::LockGuard hold(DamagedPathsLock);
    if (!DamagedPaths.insert(path).second) return;
  }
  DamagedStores.fetch_add(1);
  DamagedDocumentsLost.fetch_add(lost_documents);
  TK_LOG(kLogWarning,
         "The document log store %ws is damaged: %llu damaged stretches (%llu bytes) were skipped "
         "and at least %llu documents lost with them; %llu documents were read",
         path.c_str(), static_cast<unsigned long long>(stretches),
         static_cast<unsigned long long>(skipped_bytes),
         static_cast<unsigned long long>(lost_documents),
         static_cast<unsigned long long>(delivered));
}

const char* PluginName() { return "documentLogging"; }

NimboStatus Start() {
  DocumentLogKey key;
  CleanUpOldLogs();
  StoppingFlag().store(false);
  UndeliveredAtStop.store(-1);
  {
    // The start-up walk meets every damaged store again: each start counts
    // its losses once.
    Mutex::LockGuard hold(DamagedPathsLock);
    DamagedPaths.clear();
  }
  Interval.store(kStartInterval);
  Comms::ClearDegraded(Comms::kHealthDocumentLog);
  Storage().Shutdown();
  NimboStatus status = Utility::GenerateKey(key);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    TK_LOG(kLogError, "Failed to generate document log key");
    Stop();
    return status;
  }
  status =
      Storage().Initialize(Utility::GetDocumentLogDirectory(), key, LogStorage::kDefaultMaxSize);
  if (status != kStatusSuccess) {
    Stop();
    return status;
  }
  Queue.Reset();
  status = WriterThread.Start(&WriterRoutine, nullptr);
  if (status != kStatusSuccess) {
    Stop();
    return status;
  }
  return kStatusSuccess;
}

void Stop() {
  // Refuse further documents first, so that what the writer drains at its
  // end is all there will be; it writes what the queue holds before it ends.
  Queue.Stop(false);
  {
    // Set under the pause's lock, which the pause tests it under.
    Mutex::SrwLockGuard hold(WriterPause.lock, Mutex::SrwMode::kExclusive);
    StoppingFlag().store(true);
    WriterPause.WakeAll();
  }
  JoinAndRearm(WriterThread);
  Queue.Clear();
  // Counted while the stores are still open: once they are closed the
  // storage knows of no document. Walks end while the stopping flag is up;
  // the writer it stopped has ended.
  if (Storage().initialised() || Storage().currentOpen()) {
    StoppingFlag().store(false);
    UndeliveredAtStop.store(CountUndeliveredAtStop());
    StoppingFlag().store(true);
  }
  Storage().Shutdown();
  LastId::Release();
}

NimboStatus CountUndelivered(const std::string& last_id, RecordWalk walk, void* walk_data,
                             uint64_t& count) {
  struct Counting {
    const std::string* last = nullptr;
    bool found = false;
    uint64_t all = 0;
    uint64_t after = 0;
  } counting;
  if (last_id.size() == LogStore::kIdentifierSize) counting.last = &last_id;
  const auto note = [](const uint8_t*, uint64_t size, const char* identifier, int*,
                       void* user) -> NimboStatus {
    auto& counting = *static_cast<Counting*>(user);
    const int order = counting.last == nullptr ? -1
                                               : std::memcmp(identifier, counting.last->data(),
                                                             LogStore::kIdentifierSize);
    if (order == 0) counting.found = true;
    if (size == 0) return kStatusSuccess;
    ++counting.all;
    if (counting.last != nullptr && order > 0) ++counting.after;
    return kStatusSuccess;
  };
  const NimboStatus walked = walk(note, &counting, walk_data);
  count = counting.found ? counting.after : counting.all;
  return walked;
}

bool UndeliveredAtLastStop(uint64_t& count) {
  const int64_t value = UndeliveredAtStop.load();
  if (value < 0) return false;
  count = static_cast<uint64_t>(value);
  return true;
}

bool IsStoreDirectoryFull() {
  uint64_t size = 0;
  (void)PlatformDir::GetDirectorySize(Utility::GetDocumentLogDirectory(), size);
  if (size >= kDirectoryLimit) {
    TK_LOG(kLogWarning, "Too much data is cached in the document store directory (%zu >= %zu)",
           static_cast<size_t>(size), static_cast<size_t>(kDirectoryLimit));
    return true;
  }
  TK_LOG(kLogDebug, "Document logging directory size: %zu", static_cast<size_t>(size));
  return false;
}

}  // namespace DocumentLogging
