// The management server's file API as the response actions use it. An
// upload is announced with a JSON description of the archive and what it
// holds (Start), sent in chunks of the size the server picks, each with its
// SHA-256 (UploadChunk), and closed with a hash over the chunk hashes
// (Finish). A file the server holds for an action is fetched whole
// (Download) or by byte ranges (DownloadRange). Every request goes through
// the HTTP client with the response-action settings (base URLs, TLS, the
// access API key) and one retry rule: 429 and transport failures back off
// (ActionRetry) until the action times out, is canceled or the feature
// stops; 401/403, 500 and certificate failures end at once; any other
// unexpected status is tried five times in all. The access API key travels
// only in the Authorization header, which no log line shows. A transfer
// keeps one client (and so one connection) per stream: the uploader's pool
// for its calls, a FileApiConnection for a run of ranges.
//
// Callers: the chunked upload driver (chunked_upload.h), the file-sending
// and file-fetching action kinds.
// Thread-safety: UploadChunk may run on several threads at once for one
// uploader; the connection snapshot of its transaction copy is rewritten
// only under the feature's settingsLock. Prepare, Start and Finish run on
// the upload job's thread. DownloadRange runs on several threads for
// different ranges of one destination.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "responseactions/fileapi/result_archive.h"
#include "responseactions/transaction.h"
#include "winemu/base/wstring.h"

namespace HttpClient {
class Client;
}

namespace ResponseActions {

// The file API's fixed texts.
inline constexpr char kApiVersionHeader[] = "Tarnvik-Api-Version";
inline constexpr char kApiVersion[] = "2023-06-01";
inline constexpr char kUploadsPath[] = "/api/maristo/uploads";
inline constexpr char kFilePath[] = "/api/maristo/file/";
inline constexpr char kChunkHashHeader[] = "x-chunk-sha2";

// One HTTP client kept for a run of requests (one stream of a transfer), so
// that they share its connection and TLS session instead of opening one
// each. Used by one thread at a time.
struct FileApiConnection {
  std::shared_ptr<HttpClient::Client> client;  // made at the first request
  bool configured = false;
  // What the client was configured with.
  std::vector<std::string> hosts;
  std::string apiKey;
  TlsConfig tls;
};

// Idle connections of one uploader: a chunk call takes one (or makes a new
// one) and gives it back, so each chunk thread keeps reusing a connection.
class FileApiConnectionPool {
 public:
  std::unique_ptr<FileApiConnection> Take();
  void Give(std::unique_ptr<FileApiConnection> connection);

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<FileApiConnection>> idle_;
};

// What the action that made an archive says about its upload.
struct UploadDescription {
  std::string actionId;
  int64_t createdAt = 0;  // seconds since 1970
  WString path;
  std::string modifiedText;  // ZipChunks::ModifiedText of the archive
  uint64_t size = 0;
  std::vector<UploadProvider> contents;
  bool contentsTruncated = false;
  bool reportContents = false;
};

// The uploader the chunked upload drives, one per transaction.
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual NimboStatus Prepare(const UploadDescription& description) = 0;
  // Resumes when upload_id is set, else starts a new upload and fills both.
  virtual NimboStatus Start(std::string& upload_id, uint64_t& chunk_size) = 0;
  // Sends chunk `index`; kStatusRestartIsRequired when the upload expired.
  virtual NimboStatus UploadChunk(uint32_t index, std::string& chunk_hash) = 0;
  virtual NimboStatus Finish(const std::vector<std::string>& chunk_hashes) = 0;
};

class MaristoFileApi : public Uploader {
 public:
  MaristoFileApi(std::string command, CancelFlag cancel)
      : transaction(std::move(command), std::move(cancel)) {}

  // Builds and stores the upload-start body and the archive's facts.
  // kStatusUnreachable for an action past its time-out; the build's status.
  NimboStatus Prepare(const UploadDescription& description) override;
  // kStatusObjectIsNotInitialized without a body; the request's status; a
  // reply that does not parse or lacks its keys gives that status.
  NimboStatus Start(std::string& upload_id, uint64_t& chunk_size) override;
  NimboStatus UploadChunk(uint32_t index, std::string& chunk_hash) override;
  // kStatusInvalidParameter for no hashes; kStatusInvalidState no upload.
  NimboStatus Finish(const std::vector<std::string>& chunk_hashes) override;

  // A whole file into a new file at `destination` (never overwritten:
  // kStatusDownloadFailed when it exists).
  static NimboStatus Download(TransactionCommon& transaction, const std::string& action_id,
                              int64_t created_at, const std::string& file_id,
                              const WString& destination, const std::string& command);
  // Bytes first..last (inclusive) of the file named by the transaction's
  // first transfer text into its transfer path (which must exist), at
  // offset `first`; the second transfer text is the command. With a
  // connection the request goes over it (and leaves it open for the next).
  static NimboStatus DownloadRange(TransactionCommon& transaction, uint64_t first, uint64_t last,
                                   FileApiConnection* connection = nullptr);
  // Brings the client in line with the feature's settings when `configured`
  // is false or the settings changed; sets `configured`. kStatusInvalidParameter
  // without a client; kStatusInvalidUrl without base URLs.
  static NimboStatus ConfigureClient(TransactionCommon& transaction, HttpClient::Client* client,
                                     bool& configured);
  static NimboStatus BuildUploadMetadata(const UploadDescription& description,
                                         const std::string& agent_id, const std::string& host_name,
                                         Quorvel::QuorvelMap& document);

  TransactionCommon transaction;
  uint64_t fileSize = 0;
  std::string uploadId;
  uint64_t chunkSize = 0;
  // Shared by copies of this uploader.
  std::shared_ptr<FileApiConnectionPool> connections = std::make_shared<FileApiConnectionPool>();
};

// The progress of one chunked upload, written to the log at most every ten
// minutes.
struct UploadProgress {
  std::string kind;
  std::string actionId;
  uint32_t remaining = 0;
  uint32_t total = 0;
  uint32_t sinceLast = 0;
  uint64_t chunkSize = 0;
  int64_t lastLine = 0;  // monotonic nanoseconds

  static void Advance(UploadProgress& progress, uint32_t finished);
  // The monotonic clock in nanoseconds (the installed clock's tick count).
  static int64_t NowNanoseconds();
};

}  // namespace ResponseActions
