// The management server's file API: upload start, chunks and finish, the
// two downloads, the shared request loop and the progress line.
#include "responseactions/fileapi/file_api.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/text/text_conversion.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/http/http_client.h"
#include "foundation/http/http_client_factory.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/platform_hash.h"
#include "policy/settings/process_identity.h"
#include "responseactions/action_retry.h"
#include "responseactions/feature_state.h"
#include "rules/common_schema/agent_state.h"
#include "winemu/base/clock.h"

namespace ResponseActions {
namespace {

constexpr uint64_t kDownloadLimit = HttpClient::kFileResponseLimit;
constexpr uint64_t kRangeLimit = HttpClient::kChunkResponseLimit;
constexpr uint64_t kClientTimeoutSeconds = 300;
constexpr uint64_t kProxyKind = 1;
constexpr uint64_t kUnexpectedStatusRetries = 3;  // count above this ends (five tries)
constexpr uint64_t k429QuietRetries = 3;
constexpr int64_t kProgressIntervalNs = 600LL * 1000000000LL;

enum class Op { kStart, kChunk, kFinish, kDownload, kRange };

// One request of the loop: what is sent and which lines and statuses are
// the operation's own.
struct RequestPlan {
  Op op;
  HttpMethod method;
  std::string path;
  std::string body;
  std::string contentType;
  std::map<std::string, std::string> headers;
  uint64_t limit = 0;
  int32_t success = 200;
  std::string head;     // "Upload start failed", "Upload of chunk 3 failed", ...
  std::string tooMuch;  // rule a's line after the prefix, empty for chunks
  std::string noPermission;
};

bool SameTls(const TlsConfig& a, const TlsConfig& b) {
  return a.enabled == b.enabled && a.verifyPeer == b.verifyPeer && a.verifyHost == b.verifyHost &&
         a.caSha256 == b.caSha256 && a.clientKeyPem == b.clientKeyPem &&
         a.clientCertPem == b.clientCertPem && a.keyPassphrase == b.keyPassphrase &&
         a.protocols == b.protocols && a.cipherSuites == b.cipherSuites && a.curves == b.curves &&
         a.settings.configuredCaPem == b.settings.configuredCaPem &&
         a.settings.pinnedCaFingerprint == b.settings.pinnedCaFingerprint;
}

std::string Prefix(const TransactionCommon& t) {
  return "[" + t.command + "][" + t.actionId + "] ";
}

// Runs the request loop; 0 only when the reply had the operation's success
// status (then `reply` holds it).
// Brings the connection's client in line with the transaction's snapshot
// and the feature's settings (a client configured for an older snapshot is
// configured again).
NimboStatus ConfigureConnection(TransactionCommon& transaction, FileApiConnection& connection) {
  if (!connection.client) {
    connection.client = HttpClient_Factory::CreateClient();
    connection.configured = false;
    if (!connection.client) return TK_FAIL(kStatusInvalidParameter);
  }
  if (connection.configured &&
      (connection.hosts != transaction.baseUrls || connection.apiKey != transaction.accessApiKey ||
       !SameTls(connection.tls, transaction.tls))) {
    connection.configured = false;
  }
  TK_RETURN_IF_ERROR(
      MaristoFileApi::ConfigureClient(transaction, connection.client.get(), connection.configured));
  connection.hosts = transaction.baseUrls;
  connection.apiKey = transaction.accessApiKey;
  connection.tls = transaction.tls;
  return kStatusSuccess;
}

// Runs the request loop; 0 only when the reply had the operation's success
// status (then `reply` holds it). The body is taken from the plan. Without
// a connection the loop uses a client of its own.
NimboStatus RunRequest(TransactionCommon& transaction, RequestPlan& plan,
                       HttpClient::RawResponse& reply, FileApiConnection* connection = nullptr) {
  FileApiConnection own;
  FileApiConnection& used = connection != nullptr ? *connection : own;
  ActionRetry retry(transaction.cancelFlag);
  if (IsStopping()) return TK_FAIL(kStatusShuttingDown);
  const std::string p = Prefix(transaction);
  HttpClient::RequestTarget target;
  const size_t query = plan.path.find('?');
  target.path = plan.path.substr(0, query);
  if (query != std::string::npos) target.query = plan.path.substr(query + 1);
  target.body = std::move(plan.body);
  target.contentType = plan.contentType;
  for (uint64_t count = 0;; ++count) {
    if (transaction.cancelFlag && transaction.cancelFlag->load()) return TK_FAIL(kStatusCanceled);
    TK_RETURN_IF_ERROR(ActionRetry::CheckExpired(transaction));
    TK_RETURN_IF_ERROR(ConfigureConnection(transaction, used));

    HttpClient::Request request = used.client->NewRequest(plan.limit);
    request.options.headers = plan.headers;
    request.options.failover = true;
    reply = HttpClient::RawResponse{};
    const NimboStatus status = request.Perform(plan.method, target, reply);
    const int32_t http = reply.status;
    const int32_t curl = reply.transportCode;
    const char* curl_text = curl_easy_strerror(static_cast<CURLcode>(curl));

    if (status == kStatusTooBig && plan.op != Op::kChunk) {
      if (plan.op == Op::kFinish) {
        TK_LOG(kLogError, "%s", plan.tooMuch.c_str());
      } else {
        TK_LOG(kLogError, "%s%s", p.c_str(), plan.tooMuch.c_str());
      }
      return TK_FAIL(kStatusTooBig);
    }
    if (http == 401 || http == 403) {
      TK_LOG(kLogError, "%s%s: %s", p.c_str(), plan.head.c_str(), plan.noPermission.c_str());
      return TK_FAIL(kStatusNotPermitted);
    }
    if (plan.op == Op::kRange && http == 200) {
      TK_LOG(kLogError, "%schunk download: server returned 200 instead of 206, Range not supported",
             p.c_str());
      return TK_FAIL(kStatusDownloadFailed);
    }
    if (http == 500) {
      TK_LOG(kLogError, "%s%s: internal server error", p.c_str(), plan.head.c_str());
      return TK_FAIL(kStatusUnreachable);
    }
    if (curl == CURLE_PEER_FAILED_VERIFICATION || curl == CURLE_SSL_CLIENTCERT) {
      TK_LOG(kLogError, "%s%s: SSL error [%s][%s]", p.c_str(), plan.head.c_str(), curl_text,
             reply.errorText.c_str());
      return TK_FAIL(kStatusUnreachable);
    }
    bool wait = false;
    if (http == 429) {
      if (count > k429QuietRetries) {
        TK_LOG(kLogInfo, "%s%s %d times with status: too many requests", p.c_str(),
               plan.head.c_str(), static_cast<int>(count + 1));
      }
      wait = true;
    } else if (http == plan.success && status == kStatusSuccess && curl == 0) {
      return kStatusSuccess;
    } else if (http == 410 && (plan.op == Op::kChunk || plan.op == Op::kFinish)) {
      TK_TRACE_CLEANUP(kStatusRestartIsRequired);
      return kStatusRestartIsRequired;
    } else if (http == 400 && plan.op == Op::kFinish) {
      TK_LOG(kLogError, "%sUpload finish failed: bad request: [%s]", p.c_str(), reply.body.c_str());
      return TK_FAIL(kStatusExternalFailure);
    } else if (http == 404 && (plan.op == Op::kDownload || plan.op == Op::kRange)) {
      TK_LOG(kLogError, "%sfile ID %s not found", p.c_str(), transaction.firstTransferText.c_str());
      return TK_FAIL(kStatusNotFound);
    } else if (status != kStatusSuccess && curl == 0 && http == 0) {
      // The client refused the request before any transfer (no usable URL,
      // no configuration): waiting would not change that.
      return TK_FAIL(status);
    } else if (curl != 0) {
      if (count > k429QuietRetries) {
        TK_LOG(kLogInfo, "%s%s: %s [cURL %s: %s][HTTP %ld: %s]", p.c_str(), plan.head.c_str(),
               NimboStatusToString(status), curl_text, reply.errorText.c_str(),
               static_cast<long>(http), reply.body.c_str());
      }
      wait = true;
    } else {
      if (count > kUnexpectedStatusRetries) {
        TK_LOG(kLogError, "%s%s: [HTTP %ld: %s]", p.c_str(), plan.head.c_str(),
               static_cast<long>(http), reply.body.c_str());
        return TK_FAIL(kStatusExternalFailure);
      }
      wait = true;
    }
    if (wait) {
      TK_RETURN_IF_ERROR(retry.Wait());
      if (IsStopping()) return TK_FAIL(kStatusShuttingDown);
    }
  }
}

// A connection of a pool for the length of one call.
class PooledConnection {
 public:
  explicit PooledConnection(FileApiConnectionPool& pool) : pool_(pool), connection_(pool.Take()) {}
  ~PooledConnection() { pool_.Give(std::move(connection_)); }
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  FileApiConnection* get() { return connection_.get(); }

 private:
  FileApiConnectionPool& pool_;
  std::unique_ptr<FileApiConnection> connection_;
};

NimboStatus Sha256Hex(const void* data, size_t length, std::string& hex, std::string* raw) {
  std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
  if (!hash) return TK_FAIL(kStatusExternalFailure);
  static const uint8_t kNothing = 0;
  TK_RETURN_IF_ERROR(
      PlatformHash::Update(*hash, length == 0 ? &kNothing : data, static_cast<uint32_t>(length)));
  TK_RETURN_IF_ERROR(PlatformHash::FinishAsHex(*hash, hex));
  if (raw != nullptr) *raw = hash->digest;
  return kStatusSuccess;
}

}  // namespace

std::unique_ptr<FileApiConnection> FileApiConnectionPool::Take() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!idle_.empty()) {
      std::unique_ptr<FileApiConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return std::make_unique<FileApiConnection>();
}

void FileApiConnectionPool::Give(std::unique_ptr<FileApiConnection> connection) {
  if (!connection) return;
  std::lock_guard<std::mutex> hold(lock_);
  idle_.push_back(std::move(connection));
}

NimboStatus MaristoFileApi::ConfigureClient(TransactionCommon& transaction,
                                            HttpClient::Client* client, bool& configured) {
  if (client == nullptr) return TK_FAIL(kStatusInvalidParameter);
  FeatureState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  const PolicyMaristoConfig::MaristoConfig& current = state.settings.maristo;
  if (configured && transaction.accessApiKey == current.accessApiKey &&
      transaction.baseUrls == current.hosts && SameTls(transaction.tls, current.tls)) {
    return kStatusSuccess;
  }
  transaction.baseUrls = current.hosts;
  transaction.accessApiKey = current.accessApiKey;
  transaction.tls = current.tls;
  if (transaction.baseUrls.empty()) return TK_FAIL(kStatusInvalidUrl);
  HttpClient::Credentials credentials;
  credentials.username = transaction.userName;
  credentials.password = transaction.password;
  credentials.apiKey = transaction.accessApiKey;
  const NimboStatus status =
      client->Configure(transaction.baseUrls, transaction.tls, credentials, kProxyKind,
                        {{kApiVersionHeader, kApiVersion}}, std::string(), kClientTimeoutSeconds);
  if (status != kStatusSuccess) return TK_FAIL(status);
  configured = true;
  return kStatusSuccess;
}

NimboStatus MaristoFileApi::BuildUploadMetadata(const UploadDescription& description,
                                                const std::string& agent_id,
                                                const std::string& host_name,
                                                Quorvel::QuorvelMap& document) {
  TK_RETURN_IF_ERROR(document.SetString("src", "endpoint"));
  TK_RETURN_IF_ERROR(document.SetString("action_id", description.actionId));
  TK_RETURN_IF_ERROR(document.SetString("agent_id", agent_id));
  {
    Quorvel::QuorvelMap host;
    TK_RETURN_IF_ERROR(document.GetOrAddMap("host", host));
    TK_RETURN_IF_ERROR(host.SetString("hostname", host_name));
  }
  Quorvel::QuorvelMap file;
  TK_RETURN_IF_ERROR(file.SetString("compression", "deflate"));
  TK_RETURN_IF_ERROR(file.SetString("name", "upload.zip"));
  TK_RETURN_IF_ERROR(file.SetString("mime_type", "application/zip"));
  TK_RETURN_IF_ERROR(file.SetString("extension", "zip"));
  TK_RETURN_IF_ERROR(file.SetString("type", "file"));
  TK_RETURN_IF_ERROR(file.SetU64("size", description.size));
  TK_RETURN_IF_ERROR(file.AppendString("attributes", "archive"));
  TK_RETURN_IF_ERROR(file.AppendString("attributes", "compressed"));
  TK_RETURN_IF_ERROR(document.SetMap("file", file));
  for (const UploadProvider& provider : description.contents) {
    Quorvel::QuorvelMap entry;
    if (provider.document) {
      TK_RETURN_IF_ERROR(entry.CopyFrom(*provider.document));
    } else if (provider.properties) {
      TK_RETURN_IF_ERROR(UploadFileProperties::ToDocument(*provider.properties, entry, false));
    } else {
      TK_RETURN_IF_ERROR(entry.SetString("file_name", provider.name));
      TK_RETURN_IF_ERROR(entry.SetU64("size", provider.size));
      TK_RETURN_IF_ERROR(entry.SetBool("truncated", provider.truncated));
    }
    TK_RETURN_IF_ERROR(document.AppendMap("contents", entry));
  }
  if (description.reportContents) {
    TK_RETURN_IF_ERROR(document.EnsureVector("contents"));
    TK_RETURN_IF_ERROR(document.SetBool("contents_truncated", description.contentsTruncated));
  }
  return kStatusSuccess;
}

NimboStatus MaristoFileApi::Prepare(const UploadDescription& description) {
  Quorvel::QuorvelMap body;
  TK_RETURN_IF_ERROR(
      BuildUploadMetadata(description, ProcessIdentity::GetAgentId(), Agent::GetHostName(), body));
  transaction.startTime = description.createdAt;
  TK_RETURN_IF_ERROR(ActionRetry::CheckExpired(transaction));
  std::string text;
  if (body.ToJson(text) != kStatusSuccess) text.clear();
  transaction.firstTransferText = std::move(text);
  transaction.actionId = description.actionId;
  fileSize = description.size;
  transaction.transferPath = description.path;
  transaction.secondTransferText = description.modifiedText;
  return kStatusSuccess;
}

NimboStatus MaristoFileApi::Start(std::string& upload_id, uint64_t& chunk_size) {
  if (!upload_id.empty()) {
    TK_LOG(kLogDebug, "[%s][%s] Resuming upload ID [%s]", transaction.command.c_str(),
           transaction.actionId.c_str(), upload_id.c_str());
    uploadId = upload_id;
    chunkSize = chunk_size;
    return kStatusSuccess;
  }
  if (transaction.firstTransferText.empty()) return TK_FAIL(kStatusObjectIsNotInitialized);
  RequestPlan plan{Op::kStart,
                   HttpMethod::Post,
                   kUploadsPath,
                   transaction.firstTransferText,
                   "application/json",
                   {},
                   HttpClient::kApiResponseLimit,
                   200,
                   "Upload start failed",
                   "Upload start returned too much data",
                   "no permission to upload data"};
  HttpClient::RawResponse reply;
  {
    PooledConnection connection(*connections);
    TK_RETURN_IF_ERROR(RunRequest(transaction, plan, reply, connection.get()));
  }
  TK_LOG(kLogInfo, "[%s][%s] Upload start succeeded: %s", transaction.command.c_str(),
         transaction.actionId.c_str(), reply.body.c_str());
  Quorvel::QuorvelMap answer;
  TK_RETURN_IF_ERROR(answer.FromJson(reply.body, 0));
  std::string id;
  uint64_t size = 0;
  TK_RETURN_IF_ERROR(answer.GetString("upload_id", id));
  TK_RETURN_IF_ERROR(answer.GetU64("chunk_size", size));
  uploadId = id;
  chunkSize = size;
  upload_id = std::move(id);
  chunk_size = size;
  return kStatusSuccess;
}

NimboStatus MaristoFileApi::UploadChunk(uint32_t index, std::string& chunk_hash) {
  if (transaction.transferPath.empty() || transaction.secondTransferText.empty()) {
    return TK_FAIL(kStatusObjectIsNotInitialized);
  }
  if (uploadId.empty()) return TK_FAIL(kStatusInvalidState);
  // A copy for this call: the connection snapshot is refreshed per call
  // under settingsLock, so the threads never write one record at once.
  TransactionCommon call = [&] {
    Mutex::LockGuard hold(State().settingsLock);
    return transaction;
  }();
  ZipChunks::ZipInfo info{transaction.transferPath, transaction.secondTransferText, fileSize,
                          chunkSize};
  std::string data;
  const NimboStatus read = ZipChunks::ReadChunk(info, index, data);
  if (read != kStatusSuccess) {
    TK_LOG(kLogError, "[%s][%s] Upload of chunk %d failed: could not read chunk",
           transaction.command.c_str(), transaction.actionId.c_str(), static_cast<int>(index));
    return TK_FAIL(read);
  }
  std::string hex;
  TK_RETURN_IF_ERROR(Sha256Hex(data.data(), data.size(), hex, nullptr));
  RequestPlan plan{Op::kChunk,
                   HttpMethod::Put,
                   std::string(kUploadsPath) + "/" + uploadId + "/" + std::to_string(index),
                   std::move(data),
                   "application/octet-stream",
                   {{kChunkHashHeader, hex}},
                   0,
                   200,
                   "Upload of chunk " + std::to_string(index) + " failed",
                   "",
                   "no permission to upload data"};
  HttpClient::RawResponse reply;
  PooledConnection connection(*connections);
  TK_RETURN_IF_ERROR(RunRequest(call, plan, reply, connection.get()));
  chunk_hash = std::move(hex);
  return kStatusSuccess;
}

NimboStatus MaristoFileApi::Finish(const std::vector<std::string>& chunk_hashes) {
  if (chunk_hashes.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (uploadId.empty()) return TK_FAIL(kStatusInvalidState);
  std::string digests;
  digests.reserve(chunk_hashes.size() * 32);
  for (const std::string& hex : chunk_hashes) {
    Buffer bytes;
    TK_RETURN_IF_ERROR(StringLib::HexToBytes(hex, bytes));
    digests.append(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
  }
  std::string transit;
  TK_RETURN_IF_ERROR(Sha256Hex(digests.data(), digests.size(), transit, nullptr));
  Quorvel::QuorvelMap body;
  Quorvel::QuorvelMap inner;
  TK_RETURN_IF_ERROR(inner.SetString("sha256", transit));
  TK_RETURN_IF_ERROR(body.SetMap("transithash", inner));
  std::string text;
  TK_RETURN_IF_ERROR(body.ToJson(text));
  RequestPlan plan{Op::kFinish,
                   HttpMethod::Post,
                   std::string(kUploadsPath) + "/" + uploadId,
                   std::move(text),
                   "application/json",
                   {},
                   HttpClient::kApiResponseLimit,
                   200,
                   "Upload finish failed",
                   "Upload finalize returned too much data",
                   "no permission to upload data"};
  HttpClient::RawResponse reply;
  {
    PooledConnection connection(*connections);
    TK_RETURN_IF_ERROR(RunRequest(transaction, plan, reply, connection.get()));
  }
  TK_LOG(kLogInfo, "[%s][%s] Finished upload", transaction.command.c_str(),
         transaction.actionId.c_str());
  return kStatusSuccess;
}

NimboStatus MaristoFileApi::Download(TransactionCommon& transaction, const std::string& action_id,
                                     int64_t created_at, const std::string& file_id,
                                     const WString& destination, const std::string& command) {
  TK_LOG(kLogDebug, "[%s][%s] download ID [%s]", transaction.command.c_str(), action_id.c_str(),
         file_id.c_str());
  if (created_at <= 0 || file_id.empty() || destination.empty()) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  transaction.startTime = created_at;
  transaction.actionId = action_id;
  transaction.firstTransferText = file_id;
  std::string path = std::string(kFilePath) + file_id;
  if (command == "runscript") path += "?source=script";
  RequestPlan plan{Op::kDownload,
                   HttpMethod::Get,
                   path,
                   "",
                   "",
                   {},
                   kDownloadLimit,
                   200,
                   "download failed",
                   "download returned too much data",
                   "no permission to download data"};
  HttpClient::RawResponse reply;
  TK_RETURN_IF_ERROR(RunRequest(transaction, plan, reply));
  if (Vantrell::File::WriteWholeFile(destination, Buffer(reply.body)) != kStatusSuccess) {
    TK_LOG(kLogWarning, "[%s][%s] failed to save downloaded file: %ws", transaction.command.c_str(),
           transaction.actionId.c_str(), destination.c_str());
    return TK_FAIL(kStatusDownloadFailed);
  }
  return kStatusSuccess;
}

NimboStatus MaristoFileApi::DownloadRange(TransactionCommon& transaction, uint64_t first,
                                          uint64_t last, FileApiConnection* connection) {
  TK_LOG(kLogDebug, "[%s][%s] download chunk [%llu-%llu] ID [%s]", transaction.command.c_str(),
         transaction.actionId.c_str(), static_cast<unsigned long long>(first),
         static_cast<unsigned long long>(last), transaction.firstTransferText.c_str());
  if (transaction.startTime <= 0 || transaction.firstTransferText.empty() ||
      transaction.transferPath.empty() || last < first) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  std::string path = std::string(kFilePath) + transaction.firstTransferText;
  if (transaction.secondTransferText == "runscript") path += "?source=script";
  RequestPlan plan{Op::kRange,
                   HttpMethod::Get,
                   path,
                   "",
                   "",
                   {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}},
                   kRangeLimit,
                   206,
                   "chunk download failed",
                   "download returned too much data",
                   "no permission to download data"};
  HttpClient::RawResponse reply;
  TK_RETURN_IF_ERROR(RunRequest(transaction, plan, reply, connection));
  Vantrell::File file;
  // Other ranges of the same file are written at the same time.
  constexpr uint32_t kShareAll = 7;
  if (PlatformFile::Open(file, false, transaction.transferPath, FileAccessKind::ReadWrite, false,
                         kShareAll, false) != kStatusSuccess) {
    return TK_FAIL(kStatusFailureToOpenFile);
  }
  if (file.Seek(static_cast<int64_t>(first), 0, nullptr) != kStatusSuccess) {
    return TK_FAIL(kStatusIOError);
  }
  if (!reply.body.empty()) {
    const int64_t written = file.Write(reply.body.data(), reply.body.size());
    if (written < 0 || static_cast<uint64_t>(written) != reply.body.size()) {
      return TK_FAIL(kStatusIOError);
    }
  }
  return kStatusSuccess;
}

int64_t UploadProgress::NowNanoseconds() {
  return static_cast<int64_t>(winemu::GetTickCount64()) * 1000000;
}

void UploadProgress::Advance(UploadProgress& progress, uint32_t finished) {
  const int64_t now = NowNanoseconds();
  progress.sinceLast += finished;
  progress.remaining -= std::min(finished, progress.remaining);
  if (now - progress.lastLine < kProgressIntervalNs) return;
  const int percent =
      progress.total == 0
          ? 100
          : static_cast<int>(static_cast<double>(progress.total - progress.remaining) /
                             progress.total * 100.0);
  const bool info = Logging::IsLevelEnabled(kLogInfo);
  auto unknown = [&] {
    if (info) {
      TK_LOG(kLogInfo, "[%s][%s] uploaded %d%% speed 0.000 MBps (ETA unknown)",
             progress.kind.c_str(), progress.actionId.c_str(), percent);
    }
  };
  if (progress.sinceLast == 0) {
    unknown();
    return;
  }
  const int64_t seconds = (now - progress.lastLine) / 1000000000LL;
  const double speed = static_cast<double>(progress.sinceLast) *
                       static_cast<double>(progress.chunkSize) /
                       static_cast<double>(std::max<int64_t>(seconds, 1));
  const uint64_t whole = static_cast<uint64_t>(speed);
  if (whole == 0) {
    unknown();
  } else if (info) {
    const uint64_t left = static_cast<uint64_t>(progress.remaining) * progress.chunkSize / whole;
    TK_LOG(kLogInfo, "[%s][%s] uploaded %d%% speed %.3f MBps (ETA %d hours %d minutes %d seconds)",
           progress.kind.c_str(), progress.actionId.c_str(), percent, speed / 1048576.0,
           static_cast<int>(left / 3600), static_cast<int>((left / 60) % 60),
           static_cast<int>(left % 60));
  }
  progress.sinceLast = 0;
  progress.lastLine = now;
}

}  // namespace ResponseActions
