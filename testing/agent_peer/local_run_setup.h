// What the local management agent of `make run` (tarnvik-agent-peer) hands
// the endpoint, for the program and for the tests that run the endpoint as
// `make run` does: the artifacts an installer and the management server
// would have put in the sandbox, and the signed policy that asks only for
// what this run can serve.
//
// The artifacts come from the peer's artifact server
// (testing/agent_peer/local_run_artifacts.h): the peer lays down the
// installer's baseline of global artifacts in the sandbox in force
// (TARNVIK_SANDBOX_ROOT) and the policy names the server (base URL, CA,
// public key, management host and API key) and lists its user lists, so the
// endpoint downloads the served global manifest and the user lists.
// The policy turns off what needs services the run lacks: without a cloud
// peer the cloud features but artifact updates (lookups, sample
// collection); with one, whatever the artifacts name of it
// (LocalRunArtifacts::SetCloudServicesUrl, SetQaCredential); and the DLL
// hijacking detector (a Linux host has no Windows system libraries). It
// watches the file systems of the places a user writes to
// (kLocalRunFileWatchPaths) and reports registry writes to every key (the
// run has no global configuration with registry patterns, and an enforced
// filter without patterns would report none). It turns the security-log
// events on and, through the advanced flags (kLocalRunFeatureFlags), lets
// the agent switch on the audit subcategories those events need: the
// host's logons, logoffs and failed logons (its login records) then arrive
// as security events.
//
// The policy's console and file logging are "advanced.logging" (warnings,
// errors and notices on standard error; info and above in the diagnostic
// log file), and "advanced.policy.unread_keys" asks the endpoint to warn of
// every policy key it does not read, so that a person's mistyped setting
// (testing/local_run_config/) is named in the policy response.
//
// Thread-safety: plain functions; the install writes files of the sandbox
// and is meant for one caller at a time.
#pragma once

#include <string>

#include "agent/proto/tarnvik-agent-client.pb.h"
#include "testing/agent_peer/local_run_artifacts.h"
#include "testing/policy_signer.h"

namespace tktest {

// The Windows path of the run's output file.
inline constexpr const char* kLocalRunOutputPath =
    "C:\\Program Files\\Tarnvik\\Vodazere\\state\\local-output.ndjson";

// The agent id the run's policy gives the endpoint (the addressee of the
// response actions the peer signs).
inline constexpr const char* kLocalRunAgentId = "local-run-agent";

// The places whose file systems the run's driver host watches for file
// events (the policy's `advanced.kernel.file_watch_paths`).
inline constexpr const char* kLocalRunFileWatchPaths = "/tmp,/var/tmp,/etc,/root,/home,/usr,/opt";

// The policy's `advanced.flags`: the token that lets the events feature
// enable the audit policy its security events need.
inline constexpr const char* kLocalRunFeatureFlags = "tk-events-feature-switch";

// The run's test credential for the policy's QA hooks, kept at `path`
// (mode 0600): read, or made of 64 random hexadecimal characters when the
// file is missing. Empty when it can be neither read nor written.
std::string LoadOrCreateQaCredential(const std::string& path);

// Lays down the global baseline in the sandbox in force; false when a
// directory or file cannot be written.
bool InstallLocalRunArtifacts(const LocalRunArtifacts& artifacts);

// What a person lays over the run's policy and output
// (testing/local_run_config/own_config.h reads it from a file).
struct LocalRunOverlay {
  // The output type ("file", "kafka", "lodestack", "pipewell") and its
  // settings as a JSON object's text; empty: the run's file output.
  std::string outputType;
  std::string outputJson;
  // Keys laid over the policy's "windows" section, as a JSON object's text
  // (maps are merged key by key, any other value replaces); empty: none.
  std::string windowsJson;
  // The policy's revision and the input's configuration index: a policy
  // sent again with new user lists carries a higher one.
  uint32_t revision = 1;
  // When not empty, the signed section turns tamper protection on with
  // this uninstall token (PolicySigner::ProtectedPolicySignedData).
  std::string uninstallToken;
};

// The agent's expected state for the endpoint: one input unit with the
// signed local-run policy naming the artifact server, one file output unit
// writing to `output_path`.
proto::CheckinExpected LocalRunExpected(const PolicySigner& signer,
                                        const LocalRunArtifacts& artifacts,
                                        const std::string& output_path, proto::UnitLogLevel level);
// The same with `overlay` laid over the policy and, when it names one, its
// output in place of the file at `output_path`.
proto::CheckinExpected LocalRunExpected(const PolicySigner& signer,
                                        const LocalRunArtifacts& artifacts,
                                        const std::string& output_path, proto::UnitLogLevel level,
                                        const LocalRunOverlay& overlay);

}  // namespace tktest
