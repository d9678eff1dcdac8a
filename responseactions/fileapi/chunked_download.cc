// The chunked download: plan, temporary file, sequential and pooled
// fetching, the whole-file mode and the digest check.
#include "responseactions/fileapi/chunked_download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/hash.h"
#include "responseactions/feature_state.h"
#include "responseactions/fileapi/file_api.h"
#include "winemu/files/file_api.h"

namespace ResponseActions {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The workers of one pooled download and what they share.
struct ChunkDownloadPool {
  explicit ChunkDownloadPool(DownloadJob& download) : job(download) {}
  DownloadJob& job;
  TransactionCommon request{"", nullptr};  // copied per worker
  std::list<std::unique_ptr<Thread>> workers;
  std::atomic<bool> stop{false};
  Mutex::CriticalSectionLock lock;
  std::vector<uint32_t> pending;  // under lock; taken from the back
  std::atomic<uint32_t> completed{0};
  std::atomic<NimboStatus> error{kStatusSuccess};
  // Wakes the waiting job thread when a chunk is done or a worker failed.
  std::mutex doneLock;
  std::condition_variable done;

  void Notify() {
    { std::lock_guard<std::mutex> hold(doneLock); }
    done.notify_all();
  }
  bool Finished() const {
    return completed.load() >= job.table->chunkCount || error.load() != kStatusSuccess;
  }
};

void ChunkRange(const DownloadJob& job, uint32_t index, uint64_t& first, uint64_t& last) {
  first = static_cast<uint64_t>(index) * kDownloadChunkSize;
  last = std::min(job.fileSize - 1, first + kDownloadChunkSize - 1);
}

TransactionCommon MakeRequest(const DownloadJob& job, int64_t start) {
  TransactionCommon request(job.command, job.cancelFlag);
  request.actionId = job.actionId;
  request.startTime = start;
  request.firstTransferText = job.fileId;
  request.transferPath = DownloadTempPath(job.directory);
  request.secondTransferText = job.command;
  return request;
}

uint32_t ChunkDownloadWorker(void* context) {
  auto* pool = static_cast<ChunkDownloadPool*>(context);
  if (pool == nullptr) return 0;
  TransactionCommon request = pool->request;
  FileApiConnection connection;  // this stream's, for all its chunks
  while (!IsStopping() && !pool->stop.load()) {
    uint32_t index = 0;
    {
      Mutex::LockGuard hold(pool->lock);
      if (pool->pending.empty()) return 0;
      index = pool->pending.back();
      pool->pending.pop_back();
    }
    uint64_t first = 0;
    uint64_t last = 0;
    ChunkRange(pool->job, index, first, last);
    const NimboStatus fetched = MaristoFileApi::DownloadRange(request, first, last, &connection);
    if (fetched != kStatusSuccess) {
      pool->error.store(fetched);
      pool->Notify();
      return 0;
    }
    {
      Mutex::LockGuard hold(pool->lock);
      pool->job.table->completed[index] = true;
      const NimboStatus saved = pool->job.save();
      if (saved != kStatusSuccess) TK_TRACE_CLEANUP(saved);
    }
    pool->completed.fetch_add(1);
    pool->Notify();
  }
  return 0;
}

void StopPool(ChunkDownloadPool& pool) {
  pool.stop.store(true);
  for (auto& worker : pool.workers) {
    if (worker->IsStarted()) (void)worker->Join();
  }
  pool.workers.clear();
}

NimboStatus RunPool(DownloadJob& job, const TransactionCommon& request) {
  ChunkDownloadPool pool(job);
  pool.request = request;
  {
    Mutex::LockGuard hold(pool.lock);
    for (uint32_t i = 0; i < job.table->chunkCount; ++i) {
      if (job.table->completed[i]) {
        pool.completed.fetch_add(1);
      } else {
        pool.pending.push_back(i);
      }
    }
  }
  for (uint32_t i = 0; i < job.streams; ++i) {
    auto worker = std::make_unique<Thread>(job.workerName);
    const NimboStatus started = worker->Start(&ChunkDownloadWorker, &pool);
    if (started != kStatusSuccess) {
      pool.error.store(started);
      StopPool(pool);
      TK_LOG(kLogError, "[%s][%s] failed to start download thread pool", job.command.c_str(),
             job.actionId.c_str());
      return TK_FAIL(kStatusProcessingFailed);
    }
    pool.workers.push_back(std::move(worker));
  }
  // The stop of the feature is seen within a second.
  while (!IsStopping() && !pool.Finished()) {
    std::unique_lock<std::mutex> hold(pool.doneLock);
    pool.done.wait_for(hold, std::chrono::milliseconds(1000), [&] { return pool.Finished(); });
  }
  StopPool(pool);
  if (IsStopping() && pool.error.load() == kStatusSuccess &&
      pool.completed.load() < job.table->chunkCount) {
    return kStatusShuttingDown;
  }
  return pool.error.load();
}

// Removes whatever is at the path and makes a new file of `size` bytes.
NimboStatus MakeTempFile(const WString& path, uint64_t size) {
  (void)winemu::DeleteFileW(path.c_str());
  Vantrell::File file;
  if (PlatformFile::CreateNew(file, path, FileAccessKind::Write, PlatformFile::DefaultShareMode) !=
      kStatusSuccess) {
    return TK_FAIL(kStatusIOError);
  }
  if (size == 0) return kStatusSuccess;
  const char zero = 0;
  if (file.Seek(static_cast<int64_t>(size - 1), 0, nullptr) != kStatusSuccess ||
      file.Write(&zero, 1) != 1) {
    return TK_FAIL(kStatusIOError);
  }
  return kStatusSuccess;
}

NimboStatus Verify(const DownloadJob& job, const WString& temp) {
  FileHashes hashes;
  if (Hash::HashFileWithEaCache(temp, hashes, false, false, true) != kStatusSuccess ||
      hashes.sha256.empty()) {
    return TK_FAIL(kStatusProcessingFailed);
  }
  if (!SameDigest(hashes.sha256, job.fileSha256)) {
    TK_LOG(kLogInfo, "[%s][%s] File [%ws] download: hash mismatch", job.command.c_str(),
           job.actionId.c_str(), job.fileName.c_str());
    return TK_FAIL(kStatusDownloadFailed);
  }
  return kStatusSuccess;
}

}  // namespace

uint32_t ChunkTable::CountFor(uint64_t size) {
  const uint64_t count = (size + kDownloadChunkSize - 1) / kDownloadChunkSize;
  return count == 0 ? 1 : static_cast<uint32_t>(count);
}

NimboStatus ChunkTable::Write(Quorvel::QuorvelMap& document) const {
  TK_RETURN_IF_ERROR(document.SetU64("chunk_count", chunkCount));
  if (chunkCount == 0) return kStatusSuccess;
  Quorvel::QuorvelVector* list = nullptr;
  TK_RETURN_IF_ERROR(document.GetVectorForAppend("chunks_completed", list));
  for (const bool done : completed) list->Append(Quorvel::MakeBool(done));
  return kStatusSuccess;
}

void ChunkTable::Read(const Quorvel::QuorvelMap& document) {
  chunkCount = 0;
  completed.clear();
  uint64_t count = 0;
  if (document.GetU64("chunk_count", count) != kStatusSuccess || count == 0 || count > UINT32_MAX) {
    return;
  }
  uint64_t size = 0;
  if (document.GetVectorSize("chunks_completed", size) != kStatusSuccess || size != count) return;
  chunkCount = static_cast<uint32_t>(count);
  completed.assign(chunkCount, false);
  for (uint32_t i = 0; i < chunkCount; ++i) {
    bool done = false;
    if (document.GetBoolAt("chunks_completed", i, done) == kStatusSuccess) completed[i] = done;
  }
}

bool ChunkTable::Complete() const {
  return chunkCount != 0 &&
         std::all_of(completed.begin(), completed.end(), [](bool b) { return b; });
}

WString DownloadTempPath(const WString& directory) {
  return PlatformDir::JoinPath(directory, WString(kDownloadFileName));
}

bool SameDigest(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

NimboStatus DownloadFileToTemp(DownloadJob& job) {
  if (job.table == nullptr || !job.save) return TK_FAIL(kStatusInvalidParameter);
  const WString temp = DownloadTempPath(job.directory);
  if (job.fileSize == 0) {
    TK_RETURN_IF_ERROR(MakeTempFile(temp, 0));
    return Verify(job, temp);
  }
  const int64_t start = StartTimeSeconds(job.receivedAt);
  if (start <= 0) return TK_FAIL(kStatusInvalidInput);
  ChunkTable& table = *job.table;
  if (table.chunkCount == 0 || table.completed.size() != table.chunkCount) {
    table.chunkCount = ChunkTable::CountFor(job.fileSize);
    table.completed.assign(table.chunkCount, false);
    TK_RETURN_IF_ERROR(MakeTempFile(temp, job.fileSize));
    TK_RETURN_IF_ERROR(job.save());
  }
  TK_LOG(kLogDebug, "[%s][%s] chunk size %llu, count %d", job.command.c_str(), job.actionId.c_str(),
         static_cast<unsigned long long>(kDownloadChunkSize), static_cast<int>(table.chunkCount));
  TransactionCommon request = MakeRequest(job, start);

  if (job.wholeFile) {
    // The whole body replaces the sized file: the download writes a new file.
    (void)winemu::DeleteFileW(temp.c_str());
    TK_RETURN_IF_ERROR(
        MaristoFileApi::Download(request, job.actionId, start, job.fileId, temp, job.command));
  } else if (job.streams > 1) {
    TK_RETURN_IF_ERROR(RunPool(job, request));
  } else {
    FileApiConnection connection;
    for (uint32_t i = 0; i < table.chunkCount; ++i) {
      if (table.completed[i]) continue;
      uint64_t first = 0;
      uint64_t last = 0;
      ChunkRange(job, i, first, last);
      TK_RETURN_IF_ERROR(MaristoFileApi::DownloadRange(request, first, last, &connection));
      table.completed[i] = true;
      TK_RETURN_IF_ERROR(job.save());
    }
  }
  return Verify(job, temp);
}

}  // namespace ResponseActions
