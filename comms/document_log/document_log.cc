#include "comms/document_log/document_log.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comms/held_file.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/host/file_system.h"
#include "platform/install_layout.h"
#include "policy/sections/operation/qa_section.h"
#include "winemu/base/clock.h"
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

}  // namespace

// The process-wide state of the feature, built during static
// initialisation in this order and torn down at exit in the reverse one
// (the queue's destructor stops and empties it, the threads' destructors
// join a thread left running, the storage's destructor closes its files).
namespace DocumentLogging {
namespace {
Mutex::ConditionRecord Wakeup;  // the maintenance sleep; its lock guards it
}  // namespace
Vantrell::MaxQueue<Document> Queue(kQueueCapacity);
std::atomic<uint64_t> WriterDropped{0};
namespace {
Thread WriterThread("DocumentLoggingThread", kThreadPriorityNormal);
Thread MaintenanceThread("DocumentLoggingMaintenance", kThreadPriorityNormal);
LogStorage StorageInstance;
std::atomic<uint32_t> Interval{kLongInterval};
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
Thread& MaintenanceThreadForTesting() { return MaintenanceThread; }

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
// process loses at most the documents of the last kWriterFlushMs.
void FlushAppended(uint64_t& dirtySince) {
  dirtySince = 0;
  const NimboStatus status = Storage().FlushAppended();
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
}

// Writes one document to the current store; false when it was dropped
// (counted in WriterDropped).
bool WriteDocument(const Document& document, std::string& encoded) {
  if (encoded.capacity() > kKeptEncodingBytes) std::string().swap(encoded);
  const std::string* record = nullptr;
  const NimboStatus made = document.Bytes(encoded, &record);
  if (made != kStatusSuccess) {
    TK_LOG(kLogNotice, "Dropping event which could not be encoded (%s)", NimboStatusToString(made));
    WriterDropped.fetch_add(1);
    return false;
  }
  if (record->size() > kLargestBody) {
    TK_LOG(kLogNotice, "Dropping event which is too large ( > 4GB )");
    WriterDropped.fetch_add(1);
    return false;
  }
  if (record->empty()) return true;
  LogStorage& storage = Storage();
  if (!storage.currentOpen()) {
    Mutex::SrwLockGuard hold(storage.lock(), Mutex::SrwMode::kExclusive);
    if (!storage.currentOpen()) {
      const NimboStatus status = storage.OpenCurrent();
      if (status != kStatusSuccess) {
        TK_LOG(kLogTrace, "Could not open a document log store (%s)", NimboStatusToString(status));
        WriterDropped.fetch_add(1);
        return false;
      }
    }
  }
  const NimboStatus status = storage.AppendToCurrent(document, *record);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    WriterDropped.fetch_add(1);
    return false;
  }
  return true;
}

uint32_t WriterRoutine(void*) {
  std::atomic<bool>& stopping = StoppingFlag();
  // The tick of the first append since the last flush; 0 when none.
  uint64_t dirty_since = 0;
  // While documents keep coming the writer gathers them: with the queue
  // empty it pauses a little for a batch rather than being woken for each
  // document (they reach the file at the next flush in any case). The pause
  // is in real time, not on winemu's clock: it only spaces out the
  // writer's wake-ups, and a manual clock must not hold a document back.
  bool gathering = false;
  // The records the writer encodes itself, one after another.
  std::string encoded;
  while (!stopping.load()) {
    uint32_t wait_ms = kWriterWaitMs;
    if (dirty_since != 0) {
      const uint64_t age = winemu::GetTickCount64() - dirty_since;
      if (age >= kWriterFlushMs) {
        FlushAppended(dirty_since);
        continue;
      }
      wait_ms = static_cast<uint32_t>(kWriterFlushMs - age);
    }
    if (gathering && Queue.Size() == 0) {
      for (uint32_t paused = 0;
           paused < kWriterGatherMs && !stopping.load() && Queue.Size() < kWriterGatherCount;
           ++paused) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::shared_ptr<Document> document;
    if (!Queue.PopFor(gathering ? 0 : wait_ms, document)) {
      if (!gathering && dirty_since != 0) FlushAppended(dirty_since);
      gathering = false;
      continue;
    }
    gathering = true;
    if (document == nullptr) {
      TK_TRACE_CLEANUP(kStatusInvalidParameter);
      continue;
    }
    if (WriteDocument(*document, encoded) && dirty_since == 0) {
      dirty_since = winemu::GetTickCount64();
    }
  }
  // Every document the intake handed over is written before the log
  // closes: the stop has stopped the queue (no more come), and what it
  // holds is what the output has not delivered yet.
  size_t drained = 0;
  for (std::shared_ptr<Document> document; Queue.TryPop(document);) {
    if (document != nullptr && WriteDocument(*document, encoded)) ++drained;
  }
  if (drained != 0) {
    TK_LOG(kLogInfo, "Wrote %zu queued documents to the document log at stop", drained);
    if (dirty_since == 0) dirty_since = winemu::GetTickCount64();
  }
  if (dirty_since != 0) FlushAppended(dirty_since);
  TK_LOG(kLogInfo, "Shutting down logging thread");
  return 0;
}

// One maintenance pass: flush and roll the current store, prune.
void MaintenancePass() {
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

uint32_t MaintenanceRoutine(void*) {
  std::atomic<bool>& stopping = StoppingFlag();
  {
    Mutex::SrwLockGuard hold(Wakeup.lock, Mutex::SrwMode::kExclusive);
    if (!stopping.load()) {
      const uint32_t remembered = Interval.load();
      uint32_t passes = 0;
      for (;;) {
        const bool small = QA::Published().smallDocumentRolloverSize.load();
        if (small && Interval.load() != remembered) {
          Interval.store(remembered);
          TK_LOG(kLogInfo,
                 "Setting Document Logging maintenance interval to 30 seconds due to "
                 "configuration");
        }
        uint32_t wait_ms = Interval.load() * 1000;
        if (Interval.load() == remembered) {
          if (passes < kShortPasses || small) {
            if (passes < kShortPasses) ++passes;
          } else {
            Interval.store(kLongInterval);
            wait_ms = kLongInterval * 1000;
          }
        }
        if (wait_ms != 0) {
          const NimboStatus status = Mutex::ConditionWait(Wakeup, wait_ms);
          if (status != kStatusSuccess && status != kStatusTimeoutOccurred) {
            TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
          }
        }
        if (stopping.load()) break;
        TK_LOG(kLogDebug, "Executing document logging maintenance routine");
        MaintenancePass();
      }
    }
  }
  LogStorage& storage = Storage();
  Mutex::SrwLockGuard hold(storage.lock(), Mutex::SrwMode::kExclusive);
  (void)storage.FlushCurrent();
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

void JoinAndRearm(Thread& thread) {
  if (!thread.IsStarted()) return;
  (void)thread.Join();
  (void)thread.Rearm();
}

}  // namespace

const char* PluginName() { return "documentLogging"; }

NimboStatus Start() {
  DocumentLogKey key;
  CleanUpOldLogs();
  {
    Mutex::SrwLockGuard hold(Wakeup.lock, Mutex::SrwMode::kExclusive);
    StoppingFlag().store(false);
  }
  Interval.store(kStartInterval);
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
  if (status == kStatusSuccess) status = MaintenanceThread.Start(&MaintenanceRoutine, nullptr);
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
    Mutex::SrwLockGuard hold(Wakeup.lock, Mutex::SrwMode::kExclusive);
    StoppingFlag().store(true);
    Wakeup.WakeAll();
  }
  JoinAndRearm(MaintenanceThread);
  JoinAndRearm(WriterThread);
  Queue.Clear();
  Storage().Shutdown();
  LastId::Release();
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
