/*
 * Builds JSON reports about a staged artifact rollout and posts them to the telemetry service.
 * SendBegin, SendHealthPing and SendAbort follow one path: NewDocument fills in time, cluster,
 * agent and host, AddCandidate adds the message and the candidate version, and LogAndSend hands
 * the result to Send. Send picks the address and the certificate, requires a cluster id and an
 * agent id, and returns the outcome as a status without retrying. The alert counters are
 * process-wide atomics; BuildAlertCounters reads them for a report and zeroes the interval values
 * as it goes.
 */
#include "artifacts/cloud/endpoint_health.h"

#include <ctime>

#include "artifacts/cloud/cloud_endpoints.h"
#include "artifacts/manifest_entry.h"
#include "core/environment.h"
#include "core/logging/logging.h"
#include "foundation/http/http_client.h"
#include "foundation/http/http_client_factory.h"
#include "host/metrics/document_volume_monitor.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/lists/artifact_lists.h"
#include "policy/sections/operation/qa_section.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/common_schema_fields.h"
#include "rules/common_schema/orx_utilities.h"
#include "winemu/base/clock.h"

namespace EndpointHealth {
namespace {

constexpr uint64_t kConnectionKind = 3;
constexpr uint64_t kClientTimeoutSeconds = 300;
constexpr uint32_t kRequestTimeoutMs = 60000;
// 10 MiB (10 * 1024 * 1024), the most that Send accepts as a response body.
constexpr uint64_t kResponseLimit = 10485760;

// The "Vodazere" map of a document, shared into `out` (empty when absent or
// not a map).
void ShareVodazere(const Quorvel::QuorvelMap& document, Quorvel::QuorvelMap& out) {
  Quorvel::QuorvelMap found;
  if (document.GetMap("Vodazere", found) == kStatusSuccess) out.ShareFrom(found);
}

// Adds the four fields that every report carries. It stops at the first failure, and the callers
// then send nothing.
NimboStatus AddCandidate(Quorvel::QuorvelMap& document, const char* message, const char* code,
                         const std::string& candidate_version, const std::string& channel) {
  TK_RETURN_IF_ERROR(document.SetString("message", message));
  TK_RETURN_IF_ERROR(document.SetString("code", code));
  TK_RETURN_IF_ERROR(document.SetString("candidate_manifest_version", candidate_version));
  return document.SetString("rollout_channel", channel);
}

NimboStatus LogAndSend(const Quorvel::QuorvelMap& document, const char* message,
                       const std::string& candidate_version) {
  TK_LOG(kLogDebug, "Sending telemetry: %s, candidate manifest version: %s", message,
         candidate_version.c_str());
  return Send(document);
}

// The statuses are dropped on purpose: a counter that can't be stored leaves a gap in the report
// but does not stop it.
void SetPair(Quorvel::QuorvelMap& out, const char* key, uint64_t sent_interval, uint64_t sent_total,
             uint64_t suppressed_interval, uint64_t suppressed_total) {
  Quorvel::QuorvelMap pair;
  (void)pair.SetU64("sent_last_interval", sent_interval);
  (void)pair.SetU64("sent_cumulative", sent_total);
  (void)pair.SetU64("suppressed_last_interval", suppressed_interval);
  (void)pair.SetU64("suppressed_cumulative", suppressed_total);
  (void)out.SetMap(key, pair);
}

}  // namespace

// The position in the table is the reason number, so the order is part of the meaning: 0 is
// "system_crash" and 7 is "telemetry_unreachable". From 8 on the bounds check gives "unknown". A
// new reason belongs at the end.
const char* AbortReasonText(uint32_t reason) {
  static const char* const kTexts[] = {
      "system_crash",  "endpoint_crash", "reboot", "endpoint_restart",
      "policy_change", "policy_failure", "cloud",  "telemetry_unreachable"};
  return reason < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[reason] : "unknown";
}

// Adds to `out` step by step, so after a failure the document is incomplete and the callers drop
// it.
NimboStatus NewDocument(Quorvel::QuorvelMap& out) {
  // The installed clock's wall time.
  const uint64_t file_time = winemu::GetSystemTimeAsFileTime();
  // File time counts 100 ns units from 1601. A clock set before 1970 gives 0 here, where the
  // unsigned subtraction would otherwise wrap to a huge value.
  const uint64_t since_1970 =
      file_time > 116444736000000000ull ? file_time - 116444736000000000ull : 0;
  timespec now{};
  // Splits the units into seconds and nanoseconds: 15000000 units give 1 s, and the remaining
  // 5000000 times 100 give 500000000 ns.
  now.tv_sec = static_cast<time_t>(since_1970 / 10000000ull);
  now.tv_nsec = static_cast<long>((since_1970 % 10000000ull) * 100);
  TK_RETURN_IF_ERROR(Timestamp::SetTimestampField(out, now));
  Quorvel::QuorvelMap cluster;
  TK_RETURN_IF_ERROR(cluster.SetString("id", AppliedPolicyInfo::Get().clusterUuid));
  TK_RETURN_IF_ERROR(out.SetMap("cluster", cluster));
  Quorvel::QuorvelMap agent;
  TK_RETURN_IF_ERROR(agent.SetString("build", Environment::GetVersionDescription()));
  TK_RETURN_IF_ERROR(agent.SetString("type", "endpoint"));
  TK_RETURN_IF_ERROR(agent.SetString("version", Environment::GetVersion()));
  TK_RETURN_IF_ERROR(agent.SetString("id", ProcessIdentity::GetAgentId()));
  TK_RETURN_IF_ERROR(out.SetMap("agent", agent));
  // `facts` holds the shared object for as long as `f` refers to it. When no facts have been
  // published, `f` refers to the default-constructed `empty`, and the report is still built.
  const std::shared_ptr<const Agent::HostFacts> facts = Agent::GetHostFacts();
  Agent::HostFacts empty;
  const Agent::HostFacts& f = facts ? *facts : empty;
  Quorvel::QuorvelMap os;
  TK_RETURN_IF_ERROR(os.SetString("type", "windows"));
  TK_RETURN_IF_ERROR(os.SetString("variant", f.osName));
  TK_RETURN_IF_ERROR(os.SetString("family", f.osPlatform));
  TK_RETURN_IF_ERROR(os.SetString("platform", f.osPlatform));
  TK_RETURN_IF_ERROR(os.SetString("full", f.osFull));
  TK_RETURN_IF_ERROR(os.SetString("kernel", f.osKernel));
  TK_RETURN_IF_ERROR(os.SetString("name", "Windows"));
  TK_RETURN_IF_ERROR(os.SetString("version", f.osVersion));
  Quorvel::QuorvelMap host;
  TK_RETURN_IF_ERROR(host.SetString("architecture", Host::GetArchitecture()));
  TK_RETURN_IF_ERROR(host.SetMap("os", os));
  return out.SetMap("host", host);
}

// Reading uses up the interval values, so call this once for each report: with 5 sent in the
// interval and 20 in total, the first call reports 5 and 20, and a second call right after it
// reports 0 and 20.
void BuildAlertCounters(Quorvel::QuorvelMap& out) {
  out = Quorvel::QuorvelMap();
  const std::string type = AppliedArtifacts::GetGlobalManifestType();
  // With no manifest type, or with "stable", `out` stays empty and the counters are left
  // untouched, so their interval values go on growing.
  if (type.empty() || type == "stable") {
    TK_TRACE_CLEANUP(kStatusNotPermitted);
    return;
  }
  StagedRolloutAlertCounters& counters = StagedRolloutAlertCounters::Instance();
  auto& p = counters.production;
  auto& d = counters.diagnostic;
  // exchange(0) reads and clears in one atomic step; a separate load and store could lose an alert
  // counted in between.
  SetPair(out, "production", p.sentLastInterval.exchange(0), p.sentCumulative.load(),
          p.suppressedLastInterval.exchange(0), p.suppressedCumulative.load());
  SetPair(out, "diagnostic", d.sentLastInterval.exchange(0), d.sentCumulative.load(),
          d.suppressedLastInterval.exchange(0), d.suppressedCumulative.load());
}

void ResetAlertCounters() {
  StagedRolloutAlertCounters& counters = StagedRolloutAlertCounters::Instance();
  // The list holds pointers, so the loop clears the shared counters themselves. Each store stands
  // alone: an alert counted during the loop may be kept in one field and cleared in another.
  for (auto* pair : {&counters.production, &counters.diagnostic}) {
    pair->sentLastInterval.store(0);
    pair->sentCumulative.store(0);
    pair->suppressedLastInterval.store(0);
    pair->suppressedCumulative.store(0);
  }
}

NimboStatus SendBegin(const std::string& candidate_version, const std::string& channel) {
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(NewDocument(document));
  TK_RETURN_IF_ERROR(
      AddCandidate(document, "applying staged artifacts", "begin", candidate_version, channel));
  return LogAndSend(document, "applying staged artifacts", candidate_version);
}

// `reason` decides the eligibility: empty text reports the endpoint as eligible, and any other
// text is sent as the explanation with `eligible` false.
NimboStatus SendHealthPing(const Quorvel::QuorvelMap& policy_response,
                           const Quorvel::QuorvelMap& metrics, Quorvel::QuorvelMap& alerts,
                           const std::string& reason, const std::string& candidate_version,
                           const std::string& channel) {
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(NewDocument(document));
  TK_RETURN_IF_ERROR(AddCandidate(document, "health ping", "health", candidate_version, channel));
  Quorvel::QuorvelMap response;
  // Only the "Vodazere" part of the policy response and of the metrics is sent. Without it the key
  // is still present, holding an empty map.
  ShareVodazere(policy_response, response);
  TK_RETURN_IF_ERROR(document.SetMap("policy_response", response));
  Quorvel::QuorvelMap metric;
  ShareVodazere(metrics, metric);
  TK_RETURN_IF_ERROR(document.SetMap("metrics", metric));
  // Unlike the two maps above, an empty alerts map leaves its key out, which is the case after
  // BuildAlertCounters ran with the "stable" type.
  if (!alerts.IsEmpty()) TK_RETURN_IF_ERROR(document.SetMap("alerts", alerts));
  if (reason.empty()) {
    TK_RETURN_IF_ERROR(
        document.SetString("eligibility", "Vodazere eligible for staged artifacts rollout"));
    TK_RETURN_IF_ERROR(document.SetBool("eligible", true));
  } else {
    TK_RETURN_IF_ERROR(document.SetString("eligibility", reason));
    TK_RETURN_IF_ERROR(document.SetBool("eligible", false));
  }
  return LogAndSend(document, "health ping", candidate_version);
}

NimboStatus SendAbort(uint32_t reason, const std::string& candidate_version,
                      const std::string& channel) {
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(NewDocument(document));
  TK_RETURN_IF_ERROR(AddCandidate(document, "aborted testing staged artifacts", "abort",
                                  candidate_version, channel));
  TK_RETURN_IF_ERROR(document.SetString("abort_reason", AbortReasonText(reason)));
  return LogAndSend(document, "aborted testing staged artifacts", candidate_version);
}

// The status is carried through the steps instead of being returned early, so each failure skips
// the remaining work and still reaches the one log line at the end.
NimboStatus Send(const Quorvel::QuorvelMap& document) {
  NimboStatus status = kStatusSuccess;
  std::string url = CloudEndpoints::EndpointHealthUrl();
  const std::string override_url = QA::GetTelemetryUrl();
  // The override replaces the complete URL, so it has to include the request path itself.
  if (!override_url.empty()) url = override_url;
  std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
  if (!client) status = kStatusAnExpectedGoodPointerWasInvalid;
  TlsConfig tls;
  const std::string certificate = QA::GetTelemetryTlsCertificate();
  if (status == kStatusSuccess && !certificate.empty()) {
    // The configured certificate is added to the TLS settings before Configure receives them. If
    // it can't be added, nothing is sent.
    status = TlsConfig::AppendConfiguredCaCertificate(tls, certificate);
  }
  std::map<std::string, std::string> headers;
  if (status == kStatusSuccess) {
    const std::string cluster = AppliedPolicyInfo::Get().clusterUuid;
    // A report without both ids could not be tied to an endpoint, so this fails before the client
    // is configured, and it does so for an override URL too.
    if (cluster.empty() || ProcessIdentity::GetAgentId().empty()) {
      status = kStatusRequestedFeatureIsNotConfigured;
    } else {
      headers["X-Tarnvik-Cluster-ID"] = cluster;
      headers["X-Tarnvik-Stack-Version"] = Environment::GetVersion();
    }
  }
  if (status == kStatusSuccess) {
    status = client->Configure({url}, tls, HttpClient::Credentials{}, kConnectionKind, headers, "",
                               kClientTimeoutSeconds);
  }
  HttpClient::RawResponse raw;
  if (status == kStatusSuccess) {
    HttpClient::Request request =
        client->NewRequestWithDescription("Sending endpoint health telemetry", 1);
    // This request gets 60 s, while the client itself is configured with 300 s above.
    request.options.timeoutMs = kRequestTimeoutMs;
    request.options.maxResponseBytes = kResponseLimit;
    status = request.Perform(HttpMethod::Post,
                             {"", "", document.ToJsonString(), "application/json"}, raw);
  }
  if (status == kStatusSuccess) {
    raw.body = Artifacts::SanitizeText(raw.body);
    // Every 2xx code counts as delivered, so 204 succeeds, while 301 or 404 turns into an error
    // after the answer is logged.
    if (raw.status < 200 || raw.status > 299) {
      TK_LOG(kLogError, "Failure HTTP code: %ld", static_cast<long>(raw.status));
      if (!raw.headerText.empty() || !raw.body.empty()) {
        TK_LOG(kLogError, "Message: [%s] %s", raw.headerText.c_str(), raw.body.c_str());
      }
      status = kStatusHTTPNon200CodeReceived;
    }
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to send endpoint health telemetry: %s", NimboStatusToString(status));
  }
  return status;
}

}  // namespace EndpointHealth
