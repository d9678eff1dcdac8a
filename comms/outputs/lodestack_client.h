// Comms::LodestackClient: the output client of the document store. It sends
// each batch as one gzip-compressed POST to "/_bulk" (newline-delimited
// "create" actions, each followed by the document), reads the per-item
// answer and decides for every document whether it was created (into
// `sent`), is to be offered again (left in the batch: over the request's
// limits, item status 429, a server error below the retry limit, no answer)
// or is given up (refused by the store, a fourth server error). Its alive
// check is a GET of the store's root, which must answer HTTP 200 with a JSON
// object whose "tagline" is the store's (kDefaultTagline): a server that
// answers otherwise is not taken for the document store, and the check's
// FailureReason says what was expected and what came. The check is
// optionally followed by a cluster-health query.
//
// Created by the comms plugin's client factory for output type 1 and used
// by the bulk consumer; the output-test command builds one per host.
//
// Credentials (user, password, API key) go to the HTTP client, which sends
// them as headers; this client never writes them to the log.
//
// Thread-safety: one thread at a time (the bulk consumer's, or the test
// command's); the base lock guards the connection-trust fields, and the HTTP
// client serialises its own requests and host index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comms/client_iface.h"
#include "foundation/http/http_client.h"
#include "policy/sections/operation/comms_settings.h"

namespace Comms {

class LodestackClient final : public ClientIface {
 public:
  // The text the store's root answers with in its "tagline" member.
  static constexpr const char* kDefaultTagline = "Every record finds its stack";
  // A request carries at most this many bytes of uncompressed body, except
  // that a single larger first document is sent alone.
  static constexpr size_t kMaxBulkBytes = 5242880;
  // Five attempts in all: a document that got a server error this many
  // times is given up at the next one.
  static constexpr uint32_t kMaxServerErrorRetries = 2;

  // Empty when `config` has no hosts (kStatusInvalidConfiguration) or no HTTP client can be made.
  static std::shared_ptr<ClientIface> Create(const PolicyComms::LodestackConfig& config);

  // Makes and configures the HTTP client from `config`. When no HTTP client
  // could be made, httpClient() is empty and every request fails with
  // kStatusObjectIsNotInitialized.
  explicit LodestackClient(const PolicyComms::LodestackConfig& config);
  ~LodestackClient() override = default;

  // Cached `alive` answers at once (status 0, HTTP status untouched);
  // otherwise the alive check without the health query, and on failure the
  // next host.
  bool IsAlive(int32_t& status) override;
  bool IsAlive(uint32_t& http_status) override;
  std::string Name() override { return "Lodestack"; }
  int32_t OutputType() override { return kClientLodestack; }
  void NextHost() override;
  unsigned CurrentHost() override { return currentHost_; }
  unsigned HostCount() override { return static_cast<unsigned>(hostCount_); }
  unsigned BulkMaxSize() override { return bulkMaxSize_; }
  // Why the last alive check failed ("the root answered without the
  // document store's tagline ..."), empty after one that succeeded and at
  // the start of each Send.
  std::string FailureReason() override { return failureReason_; }
  // The host in use.
  std::string Destination() override {
    return currentHost_ < hosts_.size() ? DisplayAddress(hosts_[currentHost_]) : std::string();
  }

  // One bulk request; see the file comment for the fate of each document.
  // 0 after an answer the client could read item by item (also when every
  // document was refused); kStatusTooManyRequests for HTTP 429 on the whole request,
  // kStatusHTTPNon200CodeReceived for any other non-200 status (and for no answer at all),
  // kStatusTooBig for an answer over the response limit,
  // kStatusInvalidOrUnpermittedStateEncountered for an empty answer, or the JSON reader's status
  // for an unreadable one.
  NimboStatus Send(std::vector<DocumentHandle>& batch, std::vector<DocumentHandle>& sent,
                   std::string& last_document_id) override;

  // The root request (and, with `check_health`, the cluster health). 0 when
  // the root answered 200 with the expected tagline (and the health is not
  // "red"); kStatusInvalidResponseBody for another tagline, kStatusHealthStatusError for a red or
  // unreadable health, kStatusTooManyRequests for a passed-through 429,
  // kStatusHTTPNon200CodeReceived for another status, or the HTTP client's failure
  // (kStatusDownloadFailed with http_status 429 for a 429 answer, kStatusTooBig too big). The
  // out-parameters come from the root request.
  NimboStatus CheckAlive(uint32_t& http_status, int32_t& transport_error, std::string& error_detail,
                         bool check_health);

  // The tagline the root check expects (default kDefaultTagline).
  void SetExpectedTagline(std::string tagline) { expectedTagline_ = std::move(tagline); }
  const std::string& expectedTagline() const { return expectedTagline_; }

  bool alive() const { return alive_; }
  const std::shared_ptr<HttpClient::Client>& httpClient() const { return httpClient_; }

 private:
  // CheckAlive without the reason's reset.
  NimboStatus CheckRoot(uint32_t& http_status, int32_t& transport_error, std::string& error_detail,
                        bool check_health);
  // The reason of a 200 root answer without the expected tagline.
  std::string DescribeWrongRoot(const std::string& body) const;

  std::shared_ptr<HttpClient::Client> httpClient_;
  bool alive_ = false;
  uint32_t bulkMaxSize_ = 0;
  bool serverless_ = false;
  unsigned currentHost_ = 0;
  uint64_t hostCount_ = 0;
  std::vector<std::string> hosts_;
  uint64_t maxResponseBytes_ = 0;
  std::string expectedTagline_ = kDefaultTagline;
  std::string failureReason_;
};

// The client creator of the document-store output for the output
// configuration (kStatusInvalidConfiguration without hosts, kStatusFailedToCreateHTTPSClient when
// no HTTP client can be made).
NimboStatus CreateLodestackClient(const PolicyComms::CommsSettings& settings,
                                  std::shared_ptr<ClientIface>& out);

// The action line of one document: {"create":{"_index":"<escaped index>"}}
// followed by a line feed.
std::string LodestackActionLine(const std::string& index);

}  // namespace Comms
