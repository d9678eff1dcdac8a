#include "service/commands/test_output_command.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "artifacts/artifact_manager.h"
#include "comms/outputs/lodestack_client.h"
#include "comms/outputs/pipewell_client.h"
#include "core/environment.h"
#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "foundation/http/http_client.h"
#include "foundation/http/http_client_factory.h"
#include "foundation/http/http_lib.h"
#include "foundation/http/message_helpers.h"
#include "foundation/http/proxy.h"
#include "foundation/storage/vault_config.h"
#include "policy/lists/artifact_lists.h"
#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"
#include "service/commands/local_commands.h"

namespace TestOutput {
namespace {

constexpr const char* kConfigHelp =
    "        Help: Use inspect command to examine the configuration\n";
constexpr uint64_t kPipewellMonitoringResponseLimit = 10485760;
constexpr uint64_t kPipewellMonitoringTimeoutSeconds = 300;

// One report line, flushed at once.
[[gnu::format(printf, 2, 3)]] void Print(FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stream, format, arguments);
  va_end(arguments);
  std::fflush(stream);
}

// The status line, the help line when there is one, and an empty line.
void PrintBlockEnd(const std::string& status_text, const char* help) {
  Print(stdout, "\tStatus: %s\n", status_text.c_str());
  if (help != nullptr) Print(stdout, "\tHelp: %s\n", help);
  Print(stdout, "\n");
}

void PrintNoValidHosts(const char* name) {
  Print(stdout, "%s server:\n", name);
  Print(stdout, "        Status: No valid hosts\n");
  Print(stdout, "%s", kConfigHelp);
  Print(stdout, "\n");
}

std::string ProxyText(const std::string& proxy) {
  return proxy.empty() ? std::string("none") : Proxy::MaskCredentials(proxy);
}

// Runs `attempt` once per usable proxy of the output kind, first with the
// current one, then after each SelectNext; the kind starts again afterwards.
template <typename Attempt>
void ForEachOutputProxy(Attempt attempt) {
  Proxy& proxy = Proxy::Instance();
  do {
    attempt(ProxyText(proxy.GetCurrentProxy(kProxyKindOutput)));
  } while (proxy.SelectNext(kProxyKindOutput));
  proxy.Reset(kProxyKindOutput);
}

void WarnOnUncleanLoad(const Quorvel::QuorvelMap& response) {
  Quorvel::QuorvelMap first;
  if (response.GetMapAt("actions", 0, first) != kStatusSuccess) {
    TK_LOG(kLogError, "Comms config read returned no vaild actions result message: %s",
           response.ToJsonString().c_str());
    return;
  }
  std::string status;
  std::string message;
  (void)first.GetString("status", status);
  (void)first.GetString("message", message);
  if (status == "success") return;
  Print(stdout, "Warning: output configuration did not load cleanly\n");
  Print(stdout, "        Status: %s\n", status.c_str());
  Print(stdout, "        Message: %s\n", message.c_str());
  Print(stdout, "%s", kConfigHelp);
  Print(stdout, "\n");
}

void TestLodestack(const PolicyComms::LodestackConfig& config) {
  if (config.hosts.empty()) {
    PrintNoValidHosts("Lodestack");
    return;
  }
  for (const std::string& host : config.hosts) {
    ForEachOutputProxy([&](const std::string& proxy) {
      Print(stdout, "Lodestack server: %s\n", host.c_str());
      Print(stdout, "With proxy: %s\n\n", proxy.c_str());
      PolicyComms::LodestackConfig single = config;
      single.hosts = {host};
      Comms::LodestackClient client(single);
      uint32_t http_status = 0;
      int32_t transport_error = 0;
      std::string detail;
      const NimboStatus status = client.CheckAlive(http_status, transport_error, detail, true);
      PrintHttpResult(status, http_status, transport_error, detail);
      // The report's status says that the check failed; the log says why.
      if (status != kStatusSuccess && !client.FailureReason().empty()) {
        TK_LOG(kLogError, "Lodestack at %s: %s", Comms::DisplayAddress(host).c_str(),
               client.FailureReason().c_str());
      }
    });
  }
}

void TestPipewell(const PolicyComms::PipewellConfig& config) {
  if (config.hosts.empty()) {
    PrintNoValidHosts("Pipewell");
    return;
  }
  for (const std::string& host : config.hosts) {
    ForEachOutputProxy([&](const std::string& proxy) {
      Print(stdout, "Pipewell server: %s\n", host.c_str());
      Print(stdout, "With proxy: %s\n\n", proxy.c_str());
      PolicyComms::PipewellConfig single = config;
      single.hosts = {host};
      Comms::PipewellClient::PipewellClientSession session(single);
      int32_t status = kStatusSuccess;
      std::string detail;
      if (!session.CheckAlive(status, detail)) {
        PrintPipewellResult(static_cast<NimboStatus>(status), true, detail);
        return;
      }
      const NimboStatus api = CheckPipewellMonitoringApi(host, config.tls);
      PrintPipewellResult(api, api != kStatusSuccess, std::string());
    });
  }
}

}  // namespace

void PrintHttpResult(NimboStatus status, uint32_t http_status, int32_t transport_error,
                     const std::string& error_detail) {
  std::string text;
  if (status == kStatusRequestedFeatureIsNotConfigured) {
    PrintBlockEnd("Skipped. Not configured or not allowed by policy", nullptr);
    return;
  }
  if (status == kStatusSuccess) {
    text = "Success";
  } else if (status == kStatusInvalidResponseBody) {
    text = "Invalid response body";
  } else if (status == kStatusHealthStatusError) {
    text = "Output reachable but unhealthy";
  } else if (transport_error != 0) {
    text = HttpLib::CurlErrorText(transport_error);
    if (!error_detail.empty()) text += " [" + error_detail + "]";
  } else if (http_status != 0) {
    text = MessageHelpers::HttpStatusText(static_cast<int32_t>(http_status));
  } else {
    char buffer[512];
    std::snprintf(buffer, sizeof(buffer), "error (%d): %s", static_cast<int>(status),
                  NimboStatusToString(status));
    text = buffer;
  }

  const char* help = nullptr;
  if (transport_error == 35 || transport_error == 60 || transport_error == 98) {
    help =
        "Host needs to trust server cert or server cert needs to be added to Lodestack/Maristo "
        "config";
  } else if (http_status == 400) {
    help = "Possibly an invalid or inactive API key";
  } else if (transport_error == 7) {
    help = "Make sure the server address is correct and that hosts can connect to it";
  } else if (status == kStatusInvalidResponseBody) {
    help = "Make sure the URL is pointing at the right resource";
  } else if (status == kStatusHealthStatusError) {
    help = "This might be only temporary state, suggested retry.";
  }
  PrintBlockEnd(text, help);
}

void PrintPipewellResult(NimboStatus status, bool failed, const std::string& error_detail) {
  std::string text;
  if (!failed) {
    text = "Success";
  } else {
    switch (status) {
      case kStatusOpenSSLLibraryCallFailed:
        text = "OpenSSL library call failed";
        break;
      case kStatusCertificateVerificationFailed:
        text = "Certificate verification failed";
        break;
      case kStatusCouldNotCreateAValidResponse:
        text = "ACK not received, invalid response";
        break;
      case kStatusInvalidVersion:
        text = "ACK not received, invalid ACK version";
        break;
      case kStatusSendFailure:
        text = "ACK not received, timeout";
        break;
      default: {
        char buffer[512];
        std::snprintf(buffer, sizeof(buffer), "error (%d): %s", static_cast<int>(status),
                      NimboStatusToString(status));
        text = buffer;
      }
    }
    if (!error_detail.empty()) text += " [" + error_detail + "]";
  }
  const char* help =
      failed && status == kStatusCertificateVerificationFailed
          ? "Host needs to trust server cert or server cert needs to be added to Pipewell config"
          : nullptr;
  PrintBlockEnd(text, help);
}

NimboStatus CheckPipewellMonitoringApi(const std::string& host, const TlsConfig& tls) {
  const size_t colon = host.find(':');
  if (host.empty() || colon == std::string::npos) {
    TK_LOG(kLogError, "Couldn't parse host:port sting: %s", host.c_str());
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  const std::string url =
      std::string(tls.enabled ? "https://" : "http://") + host.substr(0, colon) + ":9600";
  std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
  if (!client) return kStatusSuccess;  // no way to ask; the output itself answered
  (void)client->Configure({url}, tls, HttpClient::Credentials{}, kProxyKindOutput, {},
                          std::string(), kPipewellMonitoringTimeoutSeconds);
  HttpClient::RawResponse response;
  HttpClient::RequestTarget target;
  target.path = "/";
  target.query = "pretty";
  const NimboStatus status = client->NewRequest(kPipewellMonitoringResponseLimit)
                                 .Perform(HttpMethod::Get, target, response);
  // Only a request that got no answer is left at the output's own success;
  // an answer of any HTTP status is read for the pipeline's health.
  if (status != kStatusSuccess) {
    if (status == kStatusTooBig) TK_LOG(kLogError, "Pipewell status returned too much data");
    TK_LOG(kLogDebug, "Cannot reach Pipewell HTTP API at %s, error: %s", url.c_str(),
           NimboStatusToString(status));
    return kStatusSuccess;
  }
  TK_LOG(kLogDebug, "Pipewell health response:\n %s", response.body.c_str());
  Quorvel::QuorvelMap health;
  std::string health_status;
  if (health.FromJson(response.body, 0) != kStatusSuccess ||
      health.GetString("status", health_status) != kStatusSuccess || health_status == "red") {
    TK_LOG(kLogError, "Response from Pipewell doesn't match expected. Response:\n %s",
           response.body.c_str());
    return kStatusHealthStatusError;
  }
  return kStatusSuccess;
}

NimboStatus TestConfiguredOutput(const Quorvel::QuorvelMap& configuration,
                                 const std::string& proxy_description) {
  // Read before the enumeration loads the service's proxy sources: the
  // read sets the output's proxy from the stored configuration, and the
  // proxies tried are the service's.
  PolicyConfig::CommsSection section;
  Quorvel::QuorvelMap response;
  PolicyConfig::PolicyState parsed;
  PolicyConfig::ArtifactMap artifacts;
  if (section.Read(configuration, response, parsed, artifacts) != kStatusSuccess) {
    Print(stderr, "Error: Error parsing Lodestack output from config\n");
    return kStatusInvalidInput;
  }
  Proxy::TestOverride enumeration(proxy_description);
  WarnOnUncleanLoad(response);

  switch (section.outputType) {
    case PolicyComms::kOutputLodestack:
      TestLodestack(section.lodestack);
      break;
    case PolicyComms::kOutputPipewell:
      TestPipewell(section.pipewell);
      break;
    case PolicyComms::kOutputFile: {
      std::string path;
      (void)StringLib::WideToUtf8(section.filePath, path);
      Print(stdout, "File output: %s\n", path.c_str());
      break;
    }
    case PolicyComms::kOutputKafka:
      if (section.kafka.hosts.empty()) {
        PrintNoValidHosts("Kafka");
        break;
      }
      for (const std::string& host : section.kafka.hosts) {
        Print(stdout, "Kafka server: %s\n", host.c_str());
        Print(stdout, "        Status: N/A\n");
        Print(stdout, "        Help: Output test not implemented for Kafka\n");
        Print(stdout, "\n");
      }
      break;
    default:
      Print(stdout, "Output not configured:\n");
      Print(stdout, "        Status: Invalid configuration\n");
      Print(stdout, "%s", kConfigHelp);
      Print(stdout, "\n");
      break;
  }
  return kStatusSuccess;
}

NimboStatus TestArtifactServer(const Quorvel::QuorvelMap& configuration,
                               const std::string& proxy_description, uint32_t kind) {
  const uint64_t proxy_kind =
      kind == Artifacts::kManifestGlobal ? kProxyKindGlobalArtifacts : kProxyKindUserArtifacts;
  // The policy is parsed whole into a manager of this process's own, as the
  // service parses it: its manifest settings and cloud permissions are the
  // ones the service would download with. The parse comes before the
  // enumeration loads the service's proxy sources, so that the proxies
  // tried are the service's, not the ones the parse set from the stored
  // configuration.
  PolicyConfig policy;
  PolicyConfig::PolicyState& state = policy.state();
  state.Reset();
  NimboStatus read = policy.ParsePolicy(state, configuration);
  if (read != kStatusSuccess) {
    Print(stderr, "Error: Error parsing policy from config: [%s]\n", NimboStatusToString(read));
    return kStatusInvalidConfiguration;
  }
  Proxy::TestOverride enumeration(proxy_description);
  Artifacts::ManifestConfig config(kind);
  read = state.GetManifestConfig(kind, config);
  if (read != kStatusSuccess) {
    Print(stderr, "Error: Error retrieving manifest config from policy: [%s]\n",
          NimboStatusToString(read));
    return kStatusInvalidConfiguration;
  }
  const bool allowed = kind == Artifacts::kManifestUser || state.IsArtifactsUpdateAllowed();
  // The checks ask as the artifact manager does, with the agent's artifact
  // user agent of this policy.
  auto manager = std::make_shared<Artifacts::ArtifactManager>(Artifacts::SystemPolicyHost());
  ArtifactLists::SetArtifactsUserAgent(state, manager);
  Proxy& proxy = Proxy::Instance();
  for (uint64_t index = 0; index < config.baseUrls.size(); ++index) {
    do {
      Print(stdout, "%s server: %s\n",
            kind == Artifacts::kManifestGlobal ? "Global artifact" : "Maristo",
            Proxy::MaskCredentials(config.baseUrls[index]).c_str());
      Print(stdout, "With proxy: %s\n\n", ProxyText(proxy.GetCurrentProxy(proxy_kind)).c_str());
      NimboStatus status = kStatusRequestedFeatureIsNotConfigured;
      int http_status = 0;
      int transport = 0;
      std::string error;
      if (allowed) {
        Artifacts::ManifestConfig single = config;
        single.baseUrlIndex = index;
        bool failed = false;
        std::string headers;
        std::string body;
        status = manager->TestArtifactServer(configuration, single, http_status, transport, failed,
                                             headers, body, kind, error);
      }
      PrintHttpResult(status, static_cast<uint32_t>(http_status), transport, error);
    } while (proxy.SelectNext(proxy_kind));
    proxy.Reset(proxy_kind);
  }
  return kStatusSuccess;
}

bool HasSignedPolicy(const Quorvel::QuorvelMap& configuration) {
  Quorvel::QuorvelMap input;
  Quorvel::QuorvelMap signed_section;
  std::string data_text;
  if (configuration.GetMapAt("inputs", 0, input) != kStatusSuccess ||
      input.GetMap("signed", signed_section) != kStatusSuccess ||
      signed_section.GetString("data", data_text) != kStatusSuccess) {
    return false;
  }
  std::vector<uint8_t> data;
  return StringLib::Base64Decode(data_text.data(), data_text.size(), data) == kStatusSuccess &&
         !data.empty();
}

NimboStatus Run() {
  Print(stdout, "Tarnvik Vodazere %s\n", Environment::GetVersion());
  Print(stdout, "%s\n\n", kProductWebAddress);
  Print(stdout, "Testing connections\n\n");

  std::string proxy_description;
  if (ServiceComms::SendTestOutputCommand(proxy_description) != kStatusSuccess ||
      proxy_description.empty()) {
    Print(stdout, "Failed to retrieve proxy configuration from TarnvikEndpoint service\n");
    Print(stdout, "\tHelp: Check if TarnvikEndpoint service is running\n");
    return kStatusFailureInAnExternalSoftwareComponent;
  }

  std::string text;
  std::string timestamp;
  NimboStatus status = VaultConfig::ReadConfigFromVault(text, timestamp);
  Quorvel::QuorvelMap configuration;
  if (status == kStatusSuccess) {
    status = configuration.FromJson(text, 0);
    if (status != kStatusSuccess) TK_LOG(kLogError, "Failed to load Vodazere config");
  }
  if (status != kStatusSuccess) {
    Print(stdout, "Error reading Vodazere config from vault\n");
    return kStatusInvalidInput;
  }
  if (!HasSignedPolicy(configuration)) {
    Print(stdout, "Vodazere is not yet configured with a policy\n");
    return kStatusInvalidConfiguration;
  }

  (void)TestConfiguredOutput(configuration, proxy_description);
  (void)TestArtifactServer(configuration, proxy_description, Artifacts::kManifestGlobal);
  (void)TestArtifactServer(configuration, proxy_description, Artifacts::kManifestUser);
  return kStatusSuccess;
}

NimboStatus RunCommand(const Options::CommandOptions& /*options*/) { return Run(); }

}  // namespace TestOutput
