// The chunked upload: expiry restarts, the sequential loop, the chunk
// threads and the upload state's document form.
#include "responseactions/fileapi/chunked_upload.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>

#include "core/logging/logging.h"
#include "core/sync/thread.h"
#include "policy/sections/operation/qa_section.h"
#include "responseactions/feature_state.h"

namespace ResponseActions {
namespace {

constexpr uint32_t kMaxExpiries = 2;
constexpr uint32_t kWatchMs = 1000;
std::atomic<uint32_t> g_failing_starts{0};

}  // namespace

void ChunkedUpload::FailThreadStartsForTesting(uint32_t count) { g_failing_starts.store(count); }

// What the chunk threads of one parallel upload share.
struct ChunkedUpload::Shared {
  std::shared_ptr<Uploader> uploader;
  std::mutex lock;
  std::deque<uint32_t> pending;                        // under lock
  std::vector<std::pair<uint32_t, std::string>> done;  // under lock: chunk, hash
  std::condition_variable changed;                     // with lock: a chunk ended, a thread left
  uint32_t running = 0;                                // under lock: threads still in their loop
  std::atomic<uint32_t> finished{0};
  std::atomic<bool> stop{false};
  std::atomic<NimboStatus> result{kStatusSuccess};

  // Wakes the watcher. Lock held.
  void Notify() { changed.notify_all(); }
};

uint32_t ChunkedUpload::ChunkWorker(void* context) {
  Shared& shared = *static_cast<Shared*>(context);
  // The watcher hears of every chunk and of the thread's end at once,
  // rather than at its next look.
  struct Leave {
    Shared& shared;
    ~Leave() {
      std::lock_guard<std::mutex> hold(shared.lock);
      --shared.running;
      shared.Notify();
    }
  } leave{shared};
  while (!IsStopping() && !shared.stop.load() && shared.result.load() == kStatusSuccess) {
    uint32_t index = 0;
    {
      std::lock_guard<std::mutex> hold(shared.lock);
      if (shared.pending.empty()) break;
      index = shared.pending.front();
      shared.pending.pop_front();
    }
    std::string hash;
    const NimboStatus status = shared.uploader->UploadChunk(index, hash);
    if (status != kStatusSuccess) {
      NimboStatus expected = kStatusSuccess;
      shared.result.compare_exchange_strong(expected, status);
      return 1;
    }
    std::lock_guard<std::mutex> hold(shared.lock);
    shared.done.emplace_back(index, std::move(hash));
    shared.finished.fetch_add(1);
    shared.Notify();
  }
  return 0;
}

NimboStatus ChunkedUpload::Upload(const UploadDescription& description, uint32_t threads,
                                  const SaveState& save_state, UploadState& state) {
  if (!uploader_ || !save_state) return TK_FAIL(kStatusInvalidParameter);
  TK_RETURN_IF_ERROR(uploader_->Prepare(description));
  NimboStatus status = UploadChunks(description.size, threads, save_state, state);
  while (status == kStatusRestartIsRequired) {
    state.upload_id.clear();
    state.chunk_size = 0;
    state.chunk_count = 0;
    state.chunk_hashes.clear();
    ++state.upload_expired_count;
    save_state();
    if (state.upload_expired_count > kMaxExpiries) return TK_FAIL(kStatusTransactionExpired);
    TK_LOG(kLogInfo, "[%s][%s], upload expired (%d), will retry", kind_.c_str(), actionId_.c_str(),
           static_cast<int>(state.upload_expired_count));
    status = UploadChunks(description.size, threads, save_state, state);
  }
  if (status != kStatusSuccess) return TK_FAIL(status);
  return kStatusSuccess;
}

NimboStatus ChunkedUpload::UploadChunks(uint64_t file_size, uint32_t threads,
                                        const SaveState& save_state, UploadState& state) {
  if (IsStopping()) return TK_FAIL(kStatusShuttingDown);
  if (cancel_ && cancel_->load()) return TK_FAIL(kStatusCanceled);
  TK_RETURN_IF_ERROR(uploader_->Start(state.upload_id, state.chunk_size));
  if (state.chunk_size == 0) {
    TK_LOG(kLogError, "[%s][%s] API set upload chunk size to zero", kind_.c_str(),
           actionId_.c_str());
    return TK_FAIL(kStatusInvalidState);
  }
  if (state.chunk_count == 0) {
    const uint64_t count = ZipChunks::ChunkCount(file_size, state.chunk_size);
    if (count > std::numeric_limits<uint32_t>::max()) return TK_FAIL(kStatusInvalidState);
    state.chunk_count = static_cast<uint32_t>(count);
    state.chunk_hashes.assign(state.chunk_count, std::string());
    save_state();
  }
  if (state.chunk_hashes.size() != state.chunk_count) return TK_FAIL(kStatusInvalidState);
  uint32_t remaining = 0;
  for (const std::string& hash : state.chunk_hashes) remaining += hash.empty() ? 1 : 0;
  TK_LOG(kLogDebug, "[%s][%s] chunk size %ld, count %d, remaining %d", kind_.c_str(),
         actionId_.c_str(), static_cast<long>(state.chunk_size),
         static_cast<int>(state.chunk_count), static_cast<int>(remaining));
  if (remaining > 0) {
    TK_RETURN_IF_ERROR(threads > 1 ? UploadParallel(threads, save_state, state)
                                   : UploadSequential(save_state, state));
  }
  return uploader_->Finish(state.chunk_hashes);
}

NimboStatus ChunkedUpload::UploadSequential(const SaveState& save_state, UploadState& state) {
  uint32_t remaining = 0;
  for (const std::string& hash : state.chunk_hashes) remaining += hash.empty() ? 1 : 0;
  UploadProgress progress{kind_,
                          actionId_,
                          remaining,
                          state.chunk_count,
                          0,
                          state.chunk_size,
                          UploadProgress::NowNanoseconds()};
  for (uint32_t i = 0; i < state.chunk_count; ++i) {
    if (!state.chunk_hashes[i].empty()) continue;
    // Each chunk is named only in the QA test-hook mode.
    if (QA::IsActivated() && Logging::IsLevelEnabled(kLogDebug)) {
      TK_LOG(kLogDebug, "[%s][%s] upload chunk %d of %d", kind_.c_str(), actionId_.c_str(),
             static_cast<int>(i + 1), static_cast<int>(state.chunk_count));
    }
    std::string hash;
    TK_RETURN_IF_ERROR(uploader_->UploadChunk(i, hash));
    state.chunk_hashes[i] = std::move(hash);
    save_state();
    UploadProgress::Advance(progress, 1);
  }
  return kStatusSuccess;
}

NimboStatus ChunkedUpload::UploadParallel(uint32_t threads, const SaveState& save_state,
                                          UploadState& state) {
  Shared shared;
  shared.uploader = uploader_;
  uint32_t already = 0;
  for (uint32_t i = 0; i < state.chunk_count; ++i) {
    if (state.chunk_hashes[i].empty()) {
      shared.pending.push_back(i);
    } else {
      ++already;
    }
  }
  shared.finished.store(already);
  UploadProgress progress{kind_,
                          actionId_,
                          static_cast<uint32_t>(shared.pending.size()),
                          state.chunk_count,
                          0,
                          state.chunk_size,
                          UploadProgress::NowNanoseconds()};
  std::list<Thread> workers;
  NimboStatus last_failure = kStatusSuccess;
  for (uint32_t i = 0; i < threads; ++i) {
    Thread& worker = workers.emplace_back("chunkUpload", 3);
    NimboStatus started = kStatusFailureInAnExternalSoftwareComponent;
    uint32_t failing = g_failing_starts.load();
    const bool fail = failing > 0 && g_failing_starts.compare_exchange_strong(failing, failing - 1);
    if (!fail) {
      std::lock_guard<std::mutex> hold(shared.lock);
      ++shared.running;
    }
    if (!fail) started = worker.Start(&ChunkedUpload::ChunkWorker, &shared);
    if (!fail && started != kStatusSuccess) {
      std::lock_guard<std::mutex> hold(shared.lock);
      --shared.running;
    }
    if (started != kStatusSuccess) {
      TK_LOG(kLogWarning, "[%s][%s] failed to start chunk upload thread: [%s]", kind_.c_str(),
             actionId_.c_str(), NimboStatusToString(started));
      last_failure = started;
      workers.pop_back();
    }
  }
  if (workers.empty()) return TK_FAIL(last_failure);

  // Takes what the threads finished into the state and saves it, so that a
  // restart sends only what is still missing.
  auto collect = [&]() -> uint32_t {
    std::vector<std::pair<uint32_t, std::string>> done;
    {
      std::lock_guard<std::mutex> hold(shared.lock);
      done.swap(shared.done);
    }
    for (auto& [index, hash] : done) state.chunk_hashes[index] = std::move(hash);
    if (!done.empty()) save_state();
    return static_cast<uint32_t>(done.size());
  };
  while (!IsStopping()) {
    const uint32_t finished = shared.finished.load();
    const uint32_t taken = collect();
    if (taken > 0) UploadProgress::Advance(progress, taken);
    if (finished >= state.chunk_count || shared.result.load() != kStatusSuccess) break;
    // Paced by the threads' news, and at least once a second for the
    // feature's stop (the threads also leave at the stop, which wakes this).
    std::unique_lock<std::mutex> hold(shared.lock);
    shared.changed.wait_for(hold, std::chrono::milliseconds(kWatchMs), [&] {
      return !shared.done.empty() || shared.running == 0 ||
             shared.result.load() != kStatusSuccess || IsStopping();
    });
    if (shared.running == 0 && shared.done.empty()) break;
  }
  shared.stop.store(true);
  for (Thread& worker : workers) (void)worker.Join();
  collect();
  const NimboStatus result = shared.result.load();
  if (result != kStatusSuccess) return TK_FAIL(result);
  if (shared.finished.load() < state.chunk_count) return TK_FAIL(kStatusShuttingDown);
  return kStatusSuccess;
}

NimboStatus UploadState::Save(const UploadState& state, Quorvel::QuorvelMap& target) {
  TK_RETURN_IF_ERROR(target.SetString("upload_id", state.upload_id));
  if (!state.upload_id.empty()) {
    TK_RETURN_IF_ERROR(target.SetU64("chunk_size", state.chunk_size));
    TK_RETURN_IF_ERROR(target.SetU64("chunk_count", state.chunk_count));
    TK_RETURN_IF_ERROR(target.EnsureVector("chunk_hashes"));
    for (const std::string& hash : state.chunk_hashes) {
      TK_RETURN_IF_ERROR(target.AppendString("chunk_hashes", hash));
    }
  }
  TK_RETURN_IF_ERROR(target.SetU64("upload_expired_count", state.upload_expired_count));
  return kStatusSuccess;
}

NimboStatus UploadState::Load(UploadState& state, const Quorvel::QuorvelMap& source) {
  UploadState read;
  uint64_t expired = 0;
  TK_RETURN_IF_ERROR(source.GetString("upload_id", read.upload_id));
  TK_RETURN_IF_ERROR(source.GetU64("upload_expired_count", expired));
  if (expired > std::numeric_limits<uint32_t>::max()) return TK_FAIL(kStatusInvalidType);
  read.upload_expired_count = static_cast<uint32_t>(expired);
  if (!read.upload_id.empty()) {
    uint64_t count = 0;
    TK_RETURN_IF_ERROR(source.GetU64("chunk_size", read.chunk_size));
    TK_RETURN_IF_ERROR(source.GetU64("chunk_count", count));
    if (count > std::numeric_limits<uint32_t>::max()) return TK_FAIL(kStatusInvalidType);
    read.chunk_count = static_cast<uint32_t>(count);
    TK_RETURN_IF_ERROR(source.GetStringList("chunk_hashes", read.chunk_hashes));
    if (read.chunk_size == 0 || read.chunk_hashes.size() != read.chunk_count) {
      return TK_FAIL(kStatusInvalidState);
    }
  }
  state = std::move(read);
  return kStatusSuccess;
}

}  // namespace ResponseActions
