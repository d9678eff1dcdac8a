// TestOutput: the "test output" command of the command-line tool. It asks
// the running service for its proxy sources (local command 10, which also
// cancels the service's output and management back-offs), reads the stored
// endpoint configuration and tries every configured output host with every
// proxy the service would use for it, printing one report block per host
// and proxy: a status line and, where a hint applies, a help line. Then it
// tries the global artifact server (when the policy allows artifact
// updates) and each management server with the artifact settings of the
// policy (Artifacts::ArtifactManager::TestArtifactServer).
//
// Thread-safety: single-threaded; the proxy test enumeration is
// process-wide and only this command uses it in the command-line process.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "foundation/http/tls_config.h"
#include "service/entry/command_options.h"

namespace TestOutput {

// The web address printed in the banner.
inline constexpr const char* kProductWebAddress = "https://www.tarnvik.example/kovagard";

// The whole command: 0 after the tests ran (whatever they found);
// kStatusFailureInAnExternalSoftwareComponent when the service gave no proxy description,
// kStatusInvalidInput when the stored configuration cannot be read, kStatusInvalidConfiguration
// when it holds no signed policy.
NimboStatus Run();
// Run, for the command dispatch.
NimboStatus RunCommand(const Options::CommandOptions& options);

// Tests the output configured in `configuration` under the proxy state
// `proxy_description` (Proxy::Serialize text). kStatusInvalidInput when the output
// configuration cannot be parsed, else 0.
NimboStatus TestConfiguredOutput(const Quorvel::QuorvelMap& configuration,
                                 const std::string& proxy_description);

// Tests each server of the artifact settings of `kind` (1 the global
// artifact server, 2 the management server) in `configuration`, with every
// proxy of its connection kind. The policy is parsed whole, as the service
// parses it: kStatusInvalidConfiguration when it does not parse (a missing
// identity key, invalid manifest settings) or the settings cannot be read,
// else 0.
NimboStatus TestArtifactServer(const Quorvel::QuorvelMap& configuration,
                               const std::string& proxy_description, uint32_t kind);

// True when inputs[0].signed.data of the configuration decodes to a
// non-empty byte sequence.
bool HasSignedPolicy(const Quorvel::QuorvelMap& configuration);

// The report of one document-store check.
void PrintHttpResult(NimboStatus status, uint32_t http_status, int32_t transport_error,
                     const std::string& error_detail);
// The report of one log-pipeline check; `failed` false prints "Success".
void PrintPipewellResult(NimboStatus status, bool failed, const std::string& error_detail);

// The log pipeline's monitoring API check after a successful probe of
// `host` ("host:port"): 0 also when the API cannot be reached;
// kStatusInvalidOrUnpermittedStateEncountered for a host text without a colon;
// kStatusHealthStatusError for an unreadable or "red" health answer, of
// whatever HTTP status.
NimboStatus CheckPipewellMonitoringApi(const std::string& host, const TlsConfig& tls);

}  // namespace TestOutput
