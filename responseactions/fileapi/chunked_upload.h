// The chunked upload of one prepared archive to the management server.
// Progress lives in an UploadState that the caller keeps and saves through
// its own save callable, so that an upload interrupted by a stop of the
// service goes on with only the chunks still missing. An upload the server
// declares expired is started anew, at most twice; chunks may go out from
// several "chunkUpload" threads at once.
//
// Callers: the upload jobs of the get-file, execute and runscript kinds.
// Thread-safety: Upload runs on the caller's thread. In the parallel path
// the chunk threads call the uploader's UploadChunk at the same time for
// different chunks and hand their hashes back under one lock; only the
// caller's thread writes the state and calls the save callable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "responseactions/fileapi/file_api.h"
#include "responseactions/transaction.h"

namespace ResponseActions {

// The upload's progress as the transaction keeps it.
struct UploadState {
  std::string upload_id;
  uint64_t chunk_size = 0;
  uint32_t chunk_count = 0;
  // One per chunk: the hex SHA-256 once the server took it, else empty.
  std::vector<std::string> chunk_hashes;
  uint32_t upload_expired_count = 0;

  // The state's keys into a state document ("chunk_hashes" not there yet).
  static NimboStatus Save(const UploadState& state, Quorvel::QuorvelMap& target);
  // Replaces the state only on success. A read's status; kStatusInvalidType
  // a count wider than 32 bits; kStatusInvalidState a chunk size of 0 or a
  // hash list that does not match the chunk count.
  static NimboStatus Load(UploadState& state, const Quorvel::QuorvelMap& source);
};

class ChunkedUpload {
 public:
  using SaveState = std::function<void()>;

  ChunkedUpload(std::string kind, std::string action_id, std::shared_ptr<Uploader> uploader,
                CancelFlag cancel)
      : kind_(std::move(kind)),
        actionId_(std::move(action_id)),
        uploader_(std::move(uploader)),
        cancel_(std::move(cancel)) {}

  // Prepares once, then uploads, starting anew after an expiry; the third
  // expiry gives kStatusTransactionExpired. Any failure is returned as it
  // is: an upload is reported sent only when Finish succeeded.
  NimboStatus Upload(const UploadDescription& description, uint32_t threads,
                     const SaveState& save_state, UploadState& state);
  NimboStatus UploadChunks(uint64_t file_size, uint32_t threads, const SaveState& save_state,
                           UploadState& state);
  NimboStatus UploadSequential(const SaveState& save_state, UploadState& state);
  // The hashes the threads bring back are written into the state and saved
  // by this (the caller's) thread as they come.
  NimboStatus UploadParallel(uint32_t threads, const SaveState& save_state, UploadState& state);

  // Makes the next `count` chunk-thread starts fail (tests only).
  static void FailThreadStartsForTesting(uint32_t count);

 private:
  struct Shared;
  static uint32_t ChunkWorker(void* context);

  const std::string kind_;
  const std::string actionId_;
  std::shared_ptr<Uploader> uploader_;
  CancelFlag cancel_;
};

}  // namespace ResponseActions
