// The endpoint health reports of a staged-rollout test: the begin report
// when a candidate manifest is applied, a health report at every cycle of
// the artifact manifest monitor, and the abort report when a test ends
// early. Each report is a JSON document (the common part: time, cluster,
// agent and host facts) POSTed to the telemetry service's
// "/v3/send/endpoint-health" by a client of its own; nothing is queued or
// retried here (the staged rollout decides what is sent again).
// Callers: the manifest monitor and the staged rollout, one report at a time.
// Thread-safety: the alert counters are shared with the output pipeline
// (atomics); everything else is per call.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace EndpointHealth {

enum AbortReason : uint32_t {
  kAbortSystemCrash = 0,
  kAbortEndpointCrash = 1,
  kAbortReboot = 2,
  kAbortEndpointRestart = 3,
  kAbortPolicyChange = 4,
  kAbortPolicyFailure = 5,
  kAbortCloud = 6,
  kAbortTelemetryUnreachable = 7,
};

// "system_crash" ... "telemetry_unreachable"; "unknown" for other numbers.
const char* AbortReasonText(uint32_t reason);

// The common part of every report.
NimboStatus NewDocument(Quorvel::QuorvelMap& out);

// The alerts block ("production" and "diagnostic", four counters each);
// resets the last-interval counters. Empty while the applied global
// manifest is "stable".
void BuildAlertCounters(Quorvel::QuorvelMap& out);
// Sets all eight counters to 0 (before a begin report or the abort "cloud").
void ResetAlertCounters();

NimboStatus SendBegin(const std::string& candidate_version, const std::string& channel);
// An empty reason reports the endpoint eligible for staged rollouts.
NimboStatus SendHealthPing(const Quorvel::QuorvelMap& policy_response,
                           const Quorvel::QuorvelMap& metrics, Quorvel::QuorvelMap& alerts,
                           const std::string& reason, const std::string& candidate_version,
                           const std::string& channel);
NimboStatus SendAbort(uint32_t reason, const std::string& candidate_version,
                      const std::string& channel);

// Delivers one report: 0 for a 2xx answer; kStatusRequestedFeatureIsNotConfigured without a
// cluster id or agent id (nothing sent); kStatusHTTPNon200CodeReceived for another status; the
// transport's status (kStatusTooBig over 10 MiB).
NimboStatus Send(const Quorvel::QuorvelMap& document);

}  // namespace EndpointHealth
