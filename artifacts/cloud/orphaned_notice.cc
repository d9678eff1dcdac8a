/*
 * Tells the management server that the local agent is gone. The settings are copied first, then
 * the client, the path and the body are prepared once, and the same request goes to one host after
 * another until an answer settles the matter. A missing host, agent id or timestamp ends the call
 * before the loop, so in those cases no request goes out.
 */
#include "artifacts/cloud/orphaned_notice.h"

#include <map>
#include <vector>

#include "artifacts/cloud/reputation_service.h"
#include "artifacts/manifest_entry.h"
#include "core/logging/logging.h"
#include "core/time/platform_time.h"
#include "document/text/string_lib.h"
#include "document/values/quorvel_map.h"
#include "foundation/http/http_client.h"
#include "foundation/http/http_client_factory.h"
#include "foundation/http/http_lib.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/orx_utilities.h"

namespace Audit {
namespace {

constexpr char kApiVersionHeader[] = "Tarnvik-Api-Version";
constexpr char kApiVersion[] = "2023-06-01";
constexpr uint64_t kProxyKind = 1;
constexpr uint64_t kTimeoutSeconds = 300;

NimboStatus BuildBody(std::string& out) {
  timespec now{};
  TK_RETURN_IF_ERROR(PlatformTime::GetCurrentTimespec(&now));
  now.tv_nsec = 0;  // whole seconds: the text ends in ".000"
  const std::string timestamp = OrxUtilities::FormatTimestamp(now);
  // An empty text is how a failed conversion shows here; going on would put an empty timestamp
  // into the body.
  if (timestamp.empty()) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  Quorvel::QuorvelMap body;
  TK_RETURN_IF_ERROR(body.SetString("reason", "orphaned"));
  TK_RETURN_IF_ERROR(body.SetString("timestamp", timestamp));
  return body.ToJson(out);
}

}  // namespace

std::string EncodePathSegment(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte of 0x80 or more would be negative, and the shift below would
    // index outside kHex.
    const unsigned char byte = static_cast<unsigned char>(c);
    // Explicit ASCII ranges keep the result independent of the locale, which isalnum would not.
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first: "." is 0x2E, so kHex[2] and kHex[14] give "%2E".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

NimboStatus NotifyOrphaned() {
  const std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
  if (client == nullptr) return TK_FAIL(kStatusAnExpectedGoodPointerWasInvalid);
  const std::map<std::string, std::string> headers = {{kApiVersionHeader, kApiVersion}};
  // Only the management server's part of the settings is kept; the copy is
  // taken under the settings lock, which the request never holds.
  const PolicyMaristoConfig::MaristoConfig maristo = ReputationService::GetSettings().maristo;
  if (maristo.hosts.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidUrl);
    return kStatusInvalidUrl;
  }
  TK_RETURN_IF_ERROR(client->Configure(maristo.hosts, maristo.tls,
                                       HttpClient::Credentials{"", "", maristo.accessApiKey},
                                       kProxyKind, headers, std::string(), kTimeoutSeconds));
  const std::string agent_id = Agent::GetAgentId();
  if (agent_id.empty()) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  std::string path;
  // The encoded id is full of "%" signs, so it may only be an argument of the format, never part
  // of the format itself.
  if (StringLib::Format(path, kUnenrollPathFormat, EncodePathSegment(agent_id).c_str()) !=
      kStatusSuccess) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  std::string body;
  TK_RETURN_IF_ERROR(BuildBody(body));
  TK_LOG(kLogInfo, "Vodazere service cannot communicate with Agent, sending Audit message");

  // Remembers where the round begins, since it need not be index 0. With three hosts and a start
  // at 1 the order is 1, 2, 0; the next step returns to 1 and ends the loop.
  const uint32_t first = client->HostIndex();
  for (;;) {
    HttpClient::Request request = client->NewRequest(HttpClient::kApiResponseLimit);
    HttpClient::RawResponse raw;
    const NimboStatus performed = request.Perform(
        HttpMethod::Post, HttpClient::RequestTarget{path, "", body, "application/json"}, raw);
    // An oversized answer ends the whole notice; the remaining hosts are not tried.
    if (performed == kStatusTooBig) {
      TK_LOG(kLogError, "Audit API returned too much data");
      return TK_FAIL(kStatusTooBig);
    }
    // A failed transfer reads as status 0.
    const long status = performed == kStatusSuccess ? raw.status : 0;
    // Only these three answers end the loop with success. Any other status, even another 2xx such
    // as 204, counts as a failure of this host and moves on to the next.
    if (status == 200 || status == 409 || status == 401) {
      if (status == 401) {
        TK_LOG(kLogError, "Audit API unauthorized: HTTP %ld, body: %s", status,
               Artifacts::SanitizeText(raw.body).c_str());
      }
      TK_LOG(kLogInfo, "Maristo has been notified about orphaned Vodazere, HTTP %ld", status);
      return kStatusSuccess;
    }
    TK_TRACE_SET(kStatusUnreachable);
    TK_LOG(kLogDebug, "Audit API failed: HTTP %ld, body: %s", status,
           Artifacts::SanitizeText(raw.body).c_str());
    // A failed transfer shows only as HTTP 0 in the line above, so the transport's own error text
    // is logged as well.
    if (raw.transportCode != 0) {
      TK_LOG(kLogDebug, "Audit API failed (cURL): %s: %s",
             HttpLib::CurlErrorText(raw.transportCode).c_str(), raw.errorText.c_str());
    }
    if (client->NextHostIndex() == first) return TK_FAIL(kStatusUnreachable);
  }
}

}  // namespace Audit
