// The document-store output client: the bulk request, the reading of its
// per-item answer and the alive check.
#include "comms/outputs/lodestack_client.h"

#include <map>
#include <utility>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_map.h"
#include "foundation/http/http_client_factory.h"

namespace Comms {
namespace {

constexpr const char* kRequestDescription = "Making HTTP request to Lodestack";
constexpr const char* kNdjsonType = "application/x-ndjson";
constexpr const char* kVendorType = "application/vnd.lodestack+json;compatible-with=8";
constexpr uint64_t kProxyKindOutput = 2;
constexpr uint32_t kStatusCreated = 201;
constexpr uint32_t kStatusTooManyRequestsHttp = 429;
constexpr uint32_t kFirstServerError = 500;

// Raises the progress mark past a logs document that left the batch.
void Offer(const DataStreamDocument& document, std::string& last_document_id) {
  if (document.isLogs && (last_document_id.empty() || document.id > last_document_id)) {
    last_document_id = document.id;
  }
}

HttpClient::Request NewLodestackRequest(HttpClient::Client& client, uint64_t limit) {
  HttpClient::Request request = client.NewRequestWithDescription(kRequestDescription, 1);
  request.options.maxResponseBytes = limit;
  return request;
}

// Reads the text member `key` of a JSON object body; false when the body is
// not an object or the member is missing or not text.
bool ReadJsonText(const std::string& body, const char* key, std::string& out) {
  Quorvel::QuorvelMap map;
  if (body.empty() || map.FromJson(body, 0) != kStatusSuccess) return false;
  return map.GetString(key, out) == kStatusSuccess;
}

}  // namespace

std::string LodestackClient::DescribeWrongRoot(const std::string& body) const {
  std::string text = "the root answered HTTP 200 without the document store's tagline \"" +
                     expectedTagline_ + "\" (the \"tagline\" member of its JSON object; ";
  Quorvel::QuorvelMap map;
  std::string tagline;
  if (body.empty() || map.FromJson(body, 0) != kStatusSuccess) {
    text += "the answer is no JSON object)";
  } else if (map.GetString("tagline", tagline) != kStatusSuccess) {
    text += "the answer has none)";
  } else {
    // A server's own text, cut to what a line can show.
    constexpr size_t kShown = 80;
    if (tagline.size() > kShown) tagline = tagline.substr(0, kShown) + "...";
    text += "it says \"" + tagline + "\")";
  }
  return text + ": is this the document store?";
}

std::string LodestackActionLine(const std::string& index) {
  std::string line = "{\"create\":{\"_index\":\"";
  const size_t extra = StringLib::JsonEscapeExtra(index.data(), index.size());
  if (extra == 0) {
    line += index;
  } else {
    std::string escaped;
    if (StringLib::EscapeJson(index.data(), index.size(), extra, escaped) == kStatusSuccess) {
      line += escaped;
    }
  }
  line += "\"}}\n";
  return line;
}

std::shared_ptr<ClientIface> LodestackClient::Create(const PolicyComms::LodestackConfig& config) {
  if (config.hosts.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidConfiguration);
    return nullptr;
  }
  auto client = std::make_shared<LodestackClient>(config);
  if (!client->httpClient()) {
    TK_TRACE_CLEANUP(kStatusFailedToCreateHTTPSClient);
    return nullptr;
  }
  return client;
}

LodestackClient::LodestackClient(const PolicyComms::LodestackConfig& config)
    : httpClient_(HttpClient_Factory::CreateClient()),
      bulkMaxSize_(config.bulkMaxSize),
      serverless_(config.serverless),
      hostCount_(config.hosts.size()),
      hosts_(config.hosts),
      maxResponseBytes_(config.maxResponseSize) {
  if (!httpClient_) return;
  HttpClient::Credentials credentials;
  credentials.username = config.username;
  credentials.password = config.password;
  if (!config.apiKey.empty()) {
    (void)StringLib::Base64Encode(config.apiKey.data(), config.apiKey.size(), credentials.apiKey);
  }
  std::map<std::string, std::string> headers;
  if (serverless_) {
    headers["Accept"] = kVendorType;
    headers["Content-Type"] = kVendorType;
  } else {
    headers["Content-Type"] = kNdjsonType;
  }
  (void)httpClient_->Configure(config.hosts, config.tls, credentials, kProxyKindOutput, headers,
                               std::string(), config.timeout);
  // The encoded key is a credential too: overwrite the copy held here.
  credentials.apiKey.assign(credentials.apiKey.size(), '\0');
  credentials.password.assign(credentials.password.size(), '\0');
}

void LodestackClient::NextHost() {
  if (httpClient_) currentHost_ = httpClient_->NextHostIndex();
}

bool LodestackClient::IsAlive(int32_t& status) {
  if (alive_) {
    status = kStatusSuccess;
    return true;
  }
  uint32_t http = 0;
  int32_t transport = 0;
  std::string detail;
  const NimboStatus checked = CheckAlive(http, transport, detail, false);
  if (checked != kStatusSuccess) {
    status = checked;
    TK_TRACE_CLEANUP(checked);
    NextHost();
    return false;
  }
  alive_ = true;
  status = kStatusSuccess;
  return true;
}

bool LodestackClient::IsAlive(uint32_t& http_status) {
  if (alive_) return true;
  int32_t transport = 0;
  std::string detail;
  const NimboStatus checked = CheckAlive(http_status, transport, detail, false);
  if (checked != kStatusSuccess) {
    TK_TRACE_CLEANUP(checked);
    NextHost();
    return false;
  }
  alive_ = true;
  return true;
}

NimboStatus LodestackClient::CheckAlive(uint32_t& http_status, int32_t& transport_error,
                                        std::string& error_detail, bool check_health) {
  const NimboStatus status = CheckRoot(http_status, transport_error, error_detail, check_health);
  if (status == kStatusSuccess) failureReason_.clear();
  return status;
}

NimboStatus LodestackClient::CheckRoot(uint32_t& http_status, int32_t& transport_error,
                                       std::string& error_detail, bool check_health) {
  TK_LOG(kLogDebug, "Checking if Lodestack is alive");
  if (!httpClient_) {
    failureReason_ = "no HTTP client could be made";
    TK_TRACE_CLEANUP(kStatusObjectIsNotInitialized);
    return kStatusObjectIsNotInitialized;
  }
  HttpClient::Request request = NewLodestackRequest(*httpClient_, HttpClient::kApiResponseLimit);
  HttpClient::RawResponse response;
  HttpClient::RequestTarget root;
  root.query = "pretty";
  const NimboStatus status = request.Perform(HttpMethod::Get, root, response);
  http_status = response.status < 0 ? 0 : static_cast<uint32_t>(response.status);
  transport_error = response.transportCode;
  error_detail = response.errorText;
  // Every check of an output that stays down fails the same way: the lines
  // are for the diagnostic log, and the bulk consumer warns once with
  // failureReason_.
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    if (status == kStatusTooBig) TK_LOG(kLogDebug, "Lodestack status returned too much data");
    failureReason_ = response.status > 0
                         ? "the root request failed with HTTP " + std::to_string(response.status)
                     : !response.errorText.empty() ? response.errorText
                                                   : std::string(NimboStatusToString(status));
    return status;
  }
  TK_LOG(kLogDebug, "Lodestack response:\n %s", response.body.c_str());
  if (response.status == 200) {
    std::string tagline;
    if (!ReadJsonText(response.body, "tagline", tagline) || tagline != expectedTagline_) {
      TK_LOG(kLogDebug, "Response from Lodestack doesn't match expected. Response:\n %s",
             response.body.c_str());
      failureReason_ = DescribeWrongRoot(response.body);
      return kStatusInvalidResponseBody;
    }
  } else if (response.status == static_cast<int32_t>(kStatusTooManyRequestsHttp)) {
    TK_LOG(kLogDebug, "Lodestack responded with HTTP 429 Too Many Requests");
    failureReason_ = "the root request was answered with HTTP 429 Too Many Requests";
    return kStatusTooManyRequests;
  } else {
    TK_LOG(kLogDebug, "Lodestack responded with non 200 HTTP Code (%ld)",
           static_cast<long>(response.status));
    failureReason_ =
        "the root request was answered with HTTP " + std::to_string(response.status) + ", not 200";
    return kStatusHTTPNon200CodeReceived;
  }
  if (!check_health) return kStatusSuccess;

  HttpClient::Request health_request =
      NewLodestackRequest(*httpClient_, HttpClient::kApiResponseLimit);
  HttpClient::RawResponse health;
  HttpClient::RequestTarget target;
  target.path = "_cluster/health";
  target.query = "pretty";
  const NimboStatus health_status = health_request.Perform(HttpMethod::Get, target, health);
  if (health_status != kStatusSuccess) {
    TK_TRACE_SET(health_status);
    if (health_status == kStatusTooBig) {
      TK_LOG(kLogError, "Lodestack cluster status returned too much data");
    }
    return health_status;
  }
  TK_LOG(kLogDebug, "Lodestack health response:\n %s", health.body.c_str());
  std::string cluster;
  if (!ReadJsonText(health.body, "status", cluster) || cluster == "red") {
    TK_LOG(kLogError, "Response from Lodestack doesn't match expected. Response:\n %s",
           health.body.c_str());
    failureReason_ = cluster == "red" ? "the cluster's health is red"
                                      : "the cluster health answer has no \"status\" text";
    return kStatusHealthStatusError;
  }
  return kStatusSuccess;
}

NimboStatus LodestackClient::Send(std::vector<DocumentHandle>& batch,
                                  std::vector<DocumentHandle>& sent,
                                  std::string& last_document_id) {
  SetRetryPending(false);
  failureReason_.clear();
  if (!httpClient_) {
    TK_TRACE_CLEANUP(kStatusObjectIsNotInitialized);
    return kStatusObjectIsNotInitialized;
  }

  // The request body: as many documents as the count and size limits allow.
  std::string body;
  size_t included = 0;
  size_t size = 0;
  for (const DocumentHandle& document : batch) {
    if (included == bulkMaxSize_) {
      TK_LOG(kLogDebug, "Not sending all documents, batch size has reached bulk_max_size (%zu)",
             static_cast<size_t>(bulkMaxSize_));
      break;
    }
    std::string action = LodestackActionLine(document->index);
    const size_t length = action.size() + document->body.size() + 1;
    size += length;
    if (included != 0 && size > kMaxBulkBytes) {
      TK_LOG(kLogDebug, "Not sending all documents; size (%zu) exceeded max byte size (%zu)", size,
             kMaxBulkBytes);
      break;
    }
    if (included == 0) body.reserve(length * (batch.size() < 64 ? batch.size() : 64));
    body += action;
    body += document->body;
    body += '\n';
    ++included;
  }

  HttpClient::Request request = NewLodestackRequest(*httpClient_, maxResponseBytes_);
  request.options.compress = true;
  HttpClient::RequestTarget target;
  target.path = "/_bulk";
  target.body = std::move(body);
  HttpClient::RawResponse response;
  const NimboStatus transport = request.Perform(HttpMethod::Post, target, response);

  NimboStatus result = kStatusSuccess;
  bool answered = false;
  bool change_host = false;
  if (transport == kStatusTooBig) {
    TK_TRACE_SET(transport);
    TK_LOG(kLogError, "Lodestack post returned too much data");
    result = transport;
  } else {
    if (transport != kStatusSuccess) TK_TRACE_SET(transport);
    if (response.status == static_cast<int32_t>(kStatusTooManyRequestsHttp)) {
      TK_LOG(kLogError, "Lodestack bulk api failed: HTTP 429 Too Many Requests");
      result = kStatusTooManyRequests;
    } else if (response.status != 200) {
      TK_LOG(kLogError, "Lodestack bulk api failed: HTTP Status Code (%ld): %s",
             static_cast<long>(response.status), response.body.c_str());
      result = kStatusHTTPNon200CodeReceived;
    } else if (transport != kStatusSuccess) {
      result = transport;
    } else if (response.body.empty()) {
      TK_LOG(kLogError, "Empty response from Lodestack");
      result = kStatusInvalidOrUnpermittedStateEncountered;
    } else {
      Quorvel::QuorvelMap answer;
      const NimboStatus parsed = answer.FromJson(response.body, 0);
      bool errors = false;
      uint64_t item_count = 0;
      if (parsed != kStatusSuccess) {
        TK_LOG(kLogError, "Failed to parse response json : %s", response.body.c_str());
        result = parsed;
      } else if ((result = answer.GetBool("errors", errors)) != kStatusSuccess) {
        answered = true;
      } else if (!errors) {
        answered = true;
        for (size_t i = 0; i < included; ++i) sent.push_back(std::move(batch[i]));
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(included));
      } else if ((result = answer.GetVectorSize("items", item_count)) != kStatusSuccess) {
        answered = true;
      } else {
        answered = true;
        // Items answer the included documents in order; an answer with more
        // items than documents never reaches the ones that were not sent.
        size_t walked = 0;
        for (; walked < included && walked < item_count; ++walked) {
          DataStreamDocument& document = *batch[walked];
          Quorvel::QuorvelMap item;
          const NimboStatus item_status = answer.GetMapAt("items", walked, item);
          if (item_status != kStatusSuccess) {
            result = item_status;
            break;
          }
          Quorvel::QuorvelMap create;
          if (item.GetMap("create", create) != kStatusSuccess) {
            document.rejected = true;
            continue;
          }
          uint32_t status = 0;
          const NimboStatus read = create.GetU32("status", status);
          if (read != kStatusSuccess) {
            result = read;
            break;
          }
          if (status == kStatusCreated) {
            sent.push_back(batch[walked]);
            batch[walked].reset();
            continue;
          }
          std::string reason = "unknown";
          Quorvel::QuorvelMap error;
          if (create.GetMap("error", error) == kStatusSuccess) {
            std::string text;
            if (error.GetString("reason", text) == kStatusSuccess) reason = std::move(text);
          }
          TK_LOG(kLogDebug, "Failed to create in index (%s) json (%s) reason (%s) status (%u)",
                 document.index.c_str(), document.body.c_str(), reason.c_str(), status);
          if (status == kStatusTooManyRequestsHttp) continue;
          change_host = true;
          if (status < kFirstServerError) {
            document.rejected = true;
          } else if (document.retries > kMaxServerErrorRetries) {
            TK_LOG(kLogWarning,
                   "Dropping document for index (%s) after %u retries; last status (%u) reason "
                   "(%s)",
                   document.index.c_str(), document.retries, status, reason.c_str());
            document.rejected = true;
          } else {
            ++document.retries;
            SetRetryPending(true);
          }
        }
        // Close the gaps the created documents left.
        size_t kept = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
          if (batch[i]) batch[kept++] = std::move(batch[i]);
        }
        batch.resize(kept);
      }
    }
  }

  // Documents the store refused for good leave the batch.
  size_t kept = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i]->rejected) {
      TK_LOG(kLogDebug, "Dropping rejected document: (%s)", batch[i]->body.c_str());
      Offer(*batch[i], last_document_id);
      continue;
    }
    if (kept != i) batch[kept] = std::move(batch[i]);
    ++kept;
  }
  batch.resize(kept);

  std::map<std::string, size_t> per_index;
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    ++per_index[(*it)->index];
    Offer(**it, last_document_id);
  }
  for (const auto& [index, count] : per_index) {
    TK_LOG(kLogDebug, "Sent %zu documents to %s", count, index.c_str());
  }

  if (change_host || result != kStatusSuccess) currentHost_ = httpClient_->NextHostIndex();
  alive_ = answered;
  return result;
}

NimboStatus CreateLodestackClient(const PolicyComms::CommsSettings& settings,
                                  std::shared_ptr<ClientIface>& out) {
  out.reset();
  if (settings.lodestack.hosts.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidConfiguration);
    return kStatusInvalidConfiguration;
  }
  out = LodestackClient::Create(settings.lodestack);
  if (!out) return kStatusFailedToCreateHTTPSClient;
  return kStatusSuccess;
}

}  // namespace Comms
