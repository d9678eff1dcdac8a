// Fetching a management-server file into "download.tmp" of a transaction
// directory and checking it against the SHA-256 its action names. The file
// comes in fixed 4 MiB chunks by ranged requests, one after the other on the
// caller's thread or by a pool of worker threads; the chunk table (how many
// chunks, which are done) is saved with the transaction after every chunk,
// so that a restart fetches only the chunks still missing. A setting asks
// for the whole file in one request instead.
//
// Callers: the job threads of the "upload" and "runscript" kinds.
// Thread-safety: one DownloadFileToTemp per transaction at a time. In the
// pool, the workers take chunks and mark them done under the pool's lock
// and call the save hook with it held (pool lock, then the transaction's
// state lock); each range is written through its own file handle. Each
// stream (the caller's thread or a worker) keeps one connection to the
// server for all of its ranges.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "responseactions/transaction.h"
#include "winemu/base/wstring.h"

namespace ResponseActions {

inline constexpr uint64_t kDownloadChunkSize = 4194304;
inline constexpr char16_t kDownloadFileName[] = u"download.tmp";

// The download's plan and progress: 0 chunks while there is no plan.
struct ChunkTable {
  uint32_t chunkCount = 0;
  std::vector<bool> completed;

  // The number of chunks a file of `size` bytes takes (at least 1).
  static uint32_t CountFor(uint64_t size);
  // "chunk_count" and, with a plan, "chunks_completed" into a state document.
  NimboStatus Write(Quorvel::QuorvelMap& document) const;
  // Back from a state document: a missing count leaves no plan; a list
  // that is missing or does not match the count discards the plan (the
  // download starts over); an element that is not a bool reads false.
  void Read(const Quorvel::QuorvelMap& document);
  bool Complete() const;
};

// What one download needs of its transaction.
struct DownloadJob {
  std::string command;  // "upload" or "runscript": logs, and "?source=script"
  std::string actionId;
  std::string fileId;
  uint64_t fileSize = 0;
  std::string fileSha256;
  WString fileName;  // for the log lines
  std::string receivedAt;
  WString directory;  // the transaction directory
  CancelFlag cancelFlag;
  uint32_t streams = 1;
  bool wholeFile = false;
  std::string workerName;  // "putfileChunkDownload", "runscriptChunkDownload"
  ChunkTable* table = nullptr;
  // Saves the transaction with its chunk table.
  std::function<NimboStatus()> save;
};

// The temporary file of a transaction directory.
WString DownloadTempPath(const WString& directory);

// True when two hexadecimal digests name the same bytes (ASCII letters
// compared without their case).
bool SameDigest(const std::string& a, const std::string& b);

// Fetches the file into the temporary file and verifies it. 0: it holds the
// expected content. kStatusIOError the temporary file cannot be made;
// kStatusFailureToOpenFile it went missing; kStatusProcessingFailed the
// workers cannot start or the file cannot be hashed (over 1 GiB included);
// kStatusDownloadFailed the digest differs (or the server ignored a range);
// the save's, the time parser's or the file API's status otherwise
// (kStatusShuttingDown leaves everything for the next start).
NimboStatus DownloadFileToTemp(DownloadJob& job);

}  // namespace ResponseActions
