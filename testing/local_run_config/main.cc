// tarnvik-agent-peer: the local management agent that `make run` starts
// beside the endpoint. It serves the bootstrap pipe of the sandbox in force
// (TARNVIK_SANDBOX_ROOT) and the agent's gRPC service, and hands the
// endpoint one policy, signed with a key it keeps in the sandbox
// ("agent-peer/signing-key.pem"), that turns on every event source, sends
// every document to the local output file, sets the agent's own logging and
// puts behaviour protection in prevent mode over the rules it installs
// (testing/local_run_rules.h). It serves the run's artifacts over HTTPS as
// the artifact server and the management server would, signing the global
// manifest with an RSA key it keeps in the sandbox
// ("agent-peer/artifact-key.pem"), and lays down the installer's baseline
// first (testing/agent_peer/local_run_artifacts.h). A person's own rules and settings
// (testing/local_run_config/own_config.h) go into that artifact and that
// policy, signed alike. It runs until SIGINT or SIGTERM.
//
//   tarnvik-agent-peer [--output <Windows path of the output file>]
//                      [--log-level error|warning|info|debug|trace]
//                      [--rules <rule file or directory>] [--rules-only]
//                      [--config <settings file>] [--uninstall-token <token>]
//                      [--check]
//   tarnvik-agent-peer action <command> [<parameters JSON object>]
//   tarnvik-agent-peer allow <SHA-256>
//
// --uninstall-token turns tamper protection on in the policy's signed
// section with that token's digest listed: the installed agent's uninstall
// (and stop command) then goes through only with the token.
// --check reads the rules and settings, compiles the rules it would serve
// and reads the policy the settings make as the endpoint does, says what it
// found and ends (0, or 2 with the fault, naming each rule that does not
// compile and each warning the endpoint would answer of the settings), so
// that `make run` stops before it starts anything. --help (-h) prints the usage, --version the
// version.
// "action" asks the peer that serves the sandbox to send the endpoint one
// response action ("metadata", say, or "scan" with {"path": "C:\\dir"}),
// signed with the peer's key, and prints the endpoint's acknowledgement and
// then its response document from the output file (exit code 0 when both
// say success). The command must be one word and the parameters one JSON
// object: both are checked before anything is sent.
// "allow" has the running peer add an exception entry for files of that
// SHA-256 to the user exception list and send the endpoint its policy again
// (a new revision naming the new user lists): a file quarantined for that
// content is restored and reported by an "endpoint_unquarantine" event.
// --rules adds the rules beside the run's own; with --rules-only they
// take the place of the run's five (the reputation rule stays).
//
// The peer also serves the cloud services (testing/cloud_peer.h): the
// policy names its reputation endpoint, and it answers "block" for the run's
// reputation rule (testing/local_run_rules.h, a program started as
// /tmp/cloud-*), "none" for every other lookup, and "stable" with the served
// manifest to the cloud manifest API. Its CA goes into the sandbox's machine
// root store, as an enterprise would deploy its own.
//
//   tarnvik-agent-peer publish <version>
//
// asks the running peer to publish the global artifacts under a new
// manifest version; the endpoint's "ArtifactManifestDownload" thread
// installs it at its next check (at most 300 s later) and re-applies the
// policy, whose response then shows the new version.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/environment.h"
#include "testing/agent_peer.h"
#include "testing/agent_peer/local_run_setup.h"
#include "testing/cloud_peer.h"
#include "testing/local_run_config/own_config.h"
#include "testing/local_run_rules.h"
#include "testing/policy_signer.h"
#include "testing/test_certificates.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/cert_stores.h"

namespace {

std::atomic<bool> g_stop{false};

constexpr const char kUsage[] =
    "Usage:\n"
    "  tarnvik-agent-peer [--output <Windows path of the output file>]\n"
    "                     [--log-level error|warning|info|debug|trace]\n"
    "                     [--rules <rule file or directory>] [--rules-only]\n"
    "                     [--config <settings file>] [--uninstall-token <token>] [--check]\n"
    "      serve the sandbox in TARNVIK_SANDBOX_ROOT as its local management agent until\n"
    "      SIGINT or SIGTERM; --check reads and compiles the rules and settings and ends\n"
    "  tarnvik-agent-peer action <command> [<parameters JSON object>]\n"
    "      send the running agent one signed response action and print its answer\n"
    "  tarnvik-agent-peer allow <SHA-256>\n"
    "      add a user exception for that content (a quarantined file comes back)\n"
    "  tarnvik-agent-peer publish <version>\n"
    "      publish the global artifacts under a new manifest version\n"
    "  tarnvik-agent-peer qa-digest\n"
    "      print the digest of the run's test credential (make run hands it to the agent)\n"
    "  tarnvik-agent-peer --help | -h | --version\n";

constexpr const char kActionUsage[] =
    "Usage: tarnvik-agent-peer action <command> [<parameters JSON object>]\n"
    "  sends the agent of the sandbox in TARNVIK_SANDBOX_ROOT (which `make run` serves) one\n"
    "  response action, signed with the peer's key, and prints the agent's acknowledgement\n"
    "  and then its response document (exit code 0 when both say success)\n"
    "  commands: isolate, release, unisolate, running-processes, kill-process,\n"
    "    suspend-process, memory-dump, get-file, upload, execute, runscript, cancel,\n"
    "    scan, metadata\n"
    "  example: tarnvik-agent-peer action scan '{\"path\":\"Z:\\\\dev\\\\shm\\\\scan\"}'\n";

// The run's test credential for the policy's QA hooks, in the peer's
// directory of the sandbox.
constexpr char kQaCredentialFile[] = "qa-credential";
// What the peer keeps per sandbox beside its keys, so that an agent started
// again finds its stored policy's servers where they were, with the same
// CA: the TLS certificates of its servers, and the ports of the artifact
// server and the cloud services ("<artifact> <cloud>").
constexpr char kCertificatesFile[] = "tls-certificates.pem";
constexpr char kPortsFile[] = "ports";

// How long `tarnvik-agent-peer action` waits for the endpoint's response.
constexpr int kActionWaitMs = 60000;

void OnSignal(int) { g_stop.store(true); }

proto::UnitLogLevel LevelOf(const std::string& name) {
  if (name == "error") return proto::ERROR;
  if (name == "warning") return proto::WARN;
  if (name == "debug") return proto::DEBUG;
  if (name == "trace") return proto::TRACE;
  return proto::INFO;
}

}  // namespace

// The directory through which `tarnvik-agent-peer action` hands a running
// peer its requests: "<id>.request" holds the command; the peer renames it
// "<id>.sent" once sent and writes "<id>.response" with the outcome.
std::string ActionsDirectory() { return winemu::SandboxRoot() + "/agent-peer/actions"; }

// A command is one word of letters, digits, '-' and '_'.
bool IsCommandWord(const std::string& command) {
  if (command.empty()) return false;
  for (char c : command) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// A manifest version is one word of letters, digits, '.', '-' and '_'.
bool IsVersionWord(const std::string& version) {
  if (version.empty()) return false;
  for (char c : version) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// The parameters as the JSON object text the action carries, written anew
// from the parsed object so that nothing but an object reaches the signed
// text; false when `text` is no JSON object.
bool CanonicalParameters(const std::string& text, std::string& out) {
  google::protobuf::Struct parsed;
  if (!google::protobuf::util::JsonStringToMessage(text, &parsed).ok()) return false;
  // The printer appends to the string it is given.
  std::string printed;
  if (!google::protobuf::util::MessageToJsonString(parsed, &printed).ok()) return false;
  out = std::move(printed);
  return true;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Commands the endpoint carries out as it acknowledges them, writing no
// response document: the metadata request (its answer is a metadata
// document) and the seals of the stored configuration.
bool WritesNoResponseDocument(const std::string& command) {
  return command == "metadata" || command == "unenroll" || command == "upgrade" ||
         command == "migrate";
}

// The size of the output file now (0 when there is none yet).
uint64_t OutputSize(const std::string& output_file) {
  std::error_code failure;
  const uintmax_t size = std::filesystem::file_size(output_file, failure);
  return failure ? 0 : static_cast<uint64_t>(size);
}

// The first line of the output file past byte `from` that holds every one
// of `needles` (empty when none does yet).
std::string LineAfter(const std::string& output_file, uint64_t from,
                      std::initializer_list<std::string_view> needles) {
  // A file that was started again since (its log turned over) is read whole.
  if (OutputSize(output_file) < from) from = 0;
  std::ifstream in(output_file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string line;
  while (std::getline(in, line)) {
    bool all = true;
    for (std::string_view needle : needles) all = all && line.find(needle) != std::string::npos;
    if (all) return line;
  }
  return "";
}

// Prints what the endpoint wrote for action `id` of `command` once it is in
// the output file (written from byte `from` on): the response document,
// then 0 when its result code says success ("..._success_..."), else 1; for
// the metadata request a line saying its metadata document came; for a seal
// nothing (it writes no document). Waits kResponseWaitMs at most.
constexpr int kResponseWaitMs = 30000;
int PrintResponseDocument(const std::string& output_file, const std::string& command,
                          const std::string& id, uint64_t from) {
  if (output_file.empty()) return 0;
  if (WritesNoResponseDocument(command) && command != "metadata") return 0;
  const std::string key = "\"action_id\":\"" + id + "\"";
  for (int waited = 0; waited < kResponseWaitMs; waited += 100) {
    if (command == "metadata") {
      const std::string line = LineAfter(output_file, from, {"\"dataset\":\"endpoint.metadata\""});
      if (!line.empty()) {
        std::printf("agent peer: a metadata document followed (%zu bytes)\n", line.size());
        return 0;
      }
    } else {
      const std::string line = LineAfter(output_file, from, {"\"EndpointActions\"", key});
      if (!line.empty()) {
        std::printf("%s\n", line.c_str());
        const size_t code = line.find("\"code\":\"");
        const size_t end = code == std::string::npos ? code : line.find('"', code + 8);
        const std::string result =
            code == std::string::npos ? "" : line.substr(code + 8, end - code - 8);
        return result.find("_success") != std::string::npos ? 0 : 1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("agent peer: no %s document for %s within %d s\n",
              command == "metadata" ? "metadata" : "response", id.c_str(), kResponseWaitMs / 1000);
  return 0;
}

// `tarnvik-agent-peer action <command>`: asks the running peer of the
// sandbox to send one signed response action and prints its response.
int RequestAction(const std::string& command, const std::string& parameters_text) {
  std::string parameters;
  if (!IsCommandWord(command) || !CanonicalParameters(parameters_text, parameters)) {
    std::fprintf(stderr,
                 "agent peer: the command must be one word and the parameters one JSON "
                 "object\n");
    return 2;
  }
  const std::string directory = ActionsDirectory();
  struct stat facts {};
  if (::stat(directory.c_str(), &facts) != 0) {
    std::fprintf(stderr, "agent peer: no peer serves %s (is `make run` running?)\n",
                 winemu::SandboxRoot().c_str());
    return 1;
  }
  const std::string id =
      "local-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string output_file = ReadText(directory + "/output.path");
  const uint64_t from = OutputSize(output_file);
  {
    std::ofstream request(directory + "/" + id + ".request.part");
    request << command << "\n" << parameters;
  }
  std::filesystem::rename(directory + "/" + id + ".request.part",
                          directory + "/" + id + ".request");
  const std::string response = directory + "/" + id + ".response";
  for (int waited = 0; waited < kActionWaitMs; waited += 100) {
    if (std::filesystem::exists(response)) {
      const std::string text = ReadText(response);
      std::printf("%s\n", text.c_str());
      std::error_code ignored;
      std::filesystem::remove(response, ignored);
      std::filesystem::remove(directory + "/" + id + ".sent", ignored);
      if (text.rfind("SUCCESS", 0) != 0) return 1;
      return PrintResponseDocument(output_file, command, id, from);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "agent peer: no response to action %s within %d s\n", id.c_str(),
               kActionWaitMs / 1000);
  return 1;
}

// Sends the requests waiting in the actions directory and answers those
// whose response came; `pending` holds the ids sent and not answered.
void ServeActions(tktest::AgentPeer& peer, const tktest::PolicySigner& signer,
                  std::set<std::string>& pending) {
  const std::string directory = ActionsDirectory();
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator(directory, failure)) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view kSuffix = ".request";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kSuffix.size());
    const std::string text = ReadText(entry.path().string());
    const size_t newline = text.find('\n');
    const std::string command = text.substr(0, newline);
    std::string parameters = "{}";
    if (!IsCommandWord(command) || (newline != std::string::npos &&
                                    !CanonicalParameters(text.substr(newline + 1), parameters))) {
      std::ofstream(directory + "/" + id + ".response") << "FAILED invalid request";
      std::filesystem::rename(entry.path(), directory + "/" + id + ".sent", failure);
      continue;
    }
    proto::ActionRequest request;
    request.set_id(id);
    request.set_name("local action");
    request.set_params(
        signer.SignedAction(id, command, {tktest::kLocalRunAgentId}, "", parameters));
    peer.SendAction(request);
    pending.insert(id);
    std::filesystem::rename(entry.path(), directory + "/" + id + ".sent", failure);
    std::printf("agent peer: action %s sent: %s\n", id.c_str(), command.c_str());
  }
  if (pending.empty()) return;
  for (const proto::ActionResponse& response : peer.ActionResponses()) {
    if (pending.count(response.id()) == 0) continue;
    const std::string text =
        std::string(response.status() == proto::ActionResponse::SUCCESS ? "SUCCESS " : "FAILED ") +
        response.result();
    std::ofstream(directory + "/" + response.id() + ".response") << text;
    std::printf("agent peer: action %s answered: %s\n", response.id().c_str(), text.c_str());
    pending.erase(response.id());
  }
}

bool IsSha256Text(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) ||
        std::isupper(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// `tarnvik-agent-peer allow <SHA-256>`: hands the running peer the digest
// and waits until it sent the policy again.
int RequestAllow(const std::string& sha256) {
  if (!IsSha256Text(sha256)) {
    std::fprintf(stderr, "agent peer: a SHA-256 is 64 lower-case hexadecimal digits\n");
    return 2;
  }
  const std::string directory = ActionsDirectory();
  struct stat facts {};
  if (::stat(directory.c_str(), &facts) != 0) {
    std::fprintf(stderr, "agent peer: no peer serves %s (is `make run` running?)\n",
                 winemu::SandboxRoot().c_str());
    return 1;
  }
  const std::string id =
      "allow-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  {
    std::ofstream request(directory + "/" + id + ".allow.part");
    request << sha256;
  }
  std::filesystem::rename(directory + "/" + id + ".allow.part", directory + "/" + id + ".allow");
  const std::string answer = directory + "/" + id + ".allowed";
  for (int waited = 0; waited < kActionWaitMs; waited += 100) {
    if (std::filesystem::exists(answer)) {
      std::printf("%s\n", ReadText(answer).c_str());
      std::error_code ignored;
      std::filesystem::remove(answer, ignored);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "agent peer: the policy was not sent again within %d s\n",
               kActionWaitMs / 1000);
  return 1;
}

// Takes the digests waiting in the actions directory into the user
// exception list and sends the policy again for each.
void ServeAllows(tktest::AgentPeer& peer, const tktest::PolicySigner& signer,
                 tktest::LocalRunArtifacts& artifacts, const std::string& output,
                 proto::UnitLogLevel level, tktest::OwnSettings& settings) {
  const std::string directory = ActionsDirectory();
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator(directory, failure)) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view kSuffix = ".allow";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kSuffix.size());
    const std::string sha256 = ReadText(entry.path().string());
    std::filesystem::remove(entry.path(), failure);
    if (!IsSha256Text(sha256)) {
      std::ofstream(directory + "/" + id + ".allowed") << "FAILED not a SHA-256";
      continue;
    }
    artifacts.AllowSha256(sha256);
    ++settings.revision;
    peer.SetExpected(tktest::LocalRunExpected(signer, artifacts, output, level, settings));
    std::ofstream(directory + "/" + id + ".allowed")
        << "SUCCESS policy revision " << settings.revision << " allows " << sha256;
    std::printf("agent peer: policy revision %u sent, allowing %s\n", settings.revision,
                sha256.c_str());
  }
}

// Says on the console what the endpoint asked of the cloud peer since the
// last look: the staged rollout's manifest questions and its health and
// candidate reports (each by its message, a health report with the
// endpoint's eligibility).
void ReportCloudActivity(const tktest::CloudPeer& cloud, const std::string& candidate,
                         size_t& manifest_asks, size_t& health) {
  const size_t asks = cloud.ManifestRequestCount();
  if (asks > manifest_asks) {
    std::printf("agent peer: cloud manifest API asked (%zu), assigned the candidate manifest %s\n",
                asks, candidate.c_str());
    manifest_asks = asks;
  }
  const std::vector<std::string> reports = cloud.TelemetryReports();
  for (; health < reports.size(); ++health) {
    google::protobuf::Struct report;
    std::string message = "?";
    std::string eligibility;
    if (google::protobuf::util::JsonStringToMessage(reports[health], &report).ok()) {
      const auto found = report.fields().find("message");
      if (found != report.fields().end()) message = found->second.string_value();
      const auto why = report.fields().find("eligibility");
      if (why != report.fields().end()) eligibility = " (" + why->second.string_value() + ")";
    }
    std::printf("agent peer: cloud telemetry report: %s%s\n", message.c_str(), eligibility.c_str());
  }
}

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tarnvik-agent-peer %s\n", Environment::GetVersion());
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "action") == 0) {
    if (argc == 3 && (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0)) {
      std::fputs(kActionUsage, stdout);
      return 0;
    }
    if (argc != 3 && argc != 4) {
      std::fprintf(stderr, "usage: tarnvik-agent-peer action <command> [<parameters JSON>]\n");
      return 2;
    }
    return RequestAction(argv[2], argc >= 4 ? argv[3] : "{}");
  }
  if (argc >= 2 && std::strcmp(argv[1], "allow") == 0) {
    if (argc != 3) {
      std::fprintf(stderr, "usage: tarnvik-agent-peer allow <SHA-256>\n");
      return 2;
    }
    return RequestAllow(argv[2]);
  }
  if (argc >= 2 && std::strcmp(argv[1], "qa-digest") == 0) {
    const std::string directory = winemu::SandboxRoot() + "/agent-peer";
    ::mkdir(directory.c_str(), 0700);
    const std::string credential =
        tktest::LoadOrCreateQaCredential(directory + "/" + kQaCredentialFile);
    if (argc != 2 || credential.empty()) {
      std::fprintf(stderr, "usage: tarnvik-agent-peer qa-digest (in a writable sandbox)\n");
      return 2;
    }
    std::printf("%s\n", tktest::Sha256Hex(credential).c_str());
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "publish") == 0) {
    if (argc != 3 || !IsVersionWord(argv[2])) {
      std::fprintf(stderr, "usage: tarnvik-agent-peer publish <version>\n");
      return 2;
    }
    std::ofstream(ActionsDirectory() + "/publish.part") << argv[2];
    std::filesystem::rename(ActionsDirectory() + "/publish.part",
                            ActionsDirectory() + "/publish.request");
    std::printf("agent peer: asked to publish %s\n", argv[2]);
    return 0;
  }
  std::string output = tktest::kLocalRunOutputPath;
  std::string level = "info";
  std::string rules_path;
  std::string config_path;
  std::string uninstall_token;
  bool built_in_rules = true;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rules-only") == 0) {
      built_in_rules = false;
      continue;
    }
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "unknown option or missing value: %s\n%s", argv[i], kUsage);
      return 2;
    }
    if (std::strcmp(argv[i], "--output") == 0) {
      output = argv[++i];
    } else if (std::strcmp(argv[i], "--log-level") == 0) {
      level = argv[++i];
    } else if (std::strcmp(argv[i], "--rules") == 0) {
      rules_path = argv[++i];
    } else if (std::strcmp(argv[i], "--config") == 0) {
      config_path = argv[++i];
    } else if (std::strcmp(argv[i], "--uninstall-token") == 0) {
      uninstall_token = argv[++i];
      if (uninstall_token.empty() || uninstall_token.find(',') != std::string::npos) {
        std::fprintf(stderr, "agent peer: the uninstall token is one word without commas\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  std::vector<std::string> own_rules;
  tktest::OwnSettings settings;
  std::string error;
  std::vector<std::string> rule_files;
  if (!rules_path.empty() && !tktest::ReadOwnRules(rules_path, own_rules, error, &rule_files)) {
    std::fprintf(stderr, "agent peer: rules: %s\n", error.c_str());
    return 2;
  }
  if (!config_path.empty() && !tktest::ReadOwnSettings(config_path, settings, error)) {
    std::fprintf(stderr, "agent peer: settings: %s\n", error.c_str());
    return 2;
  }
  settings.uninstallToken = uninstall_token;
  std::vector<std::string> served_rules = own_rules;
  served_rules.push_back(tktest::LocalRunReputationRule());
  const std::string rules_artifact = tktest::LocalRunRulesArtifact(served_rules, built_in_rules);
  if (check) {
    std::string compiled;
    if (!tktest::CompileServedRules(rules_artifact, compiled)) {
      std::fprintf(stderr, "agent peer: rules: %s\n", compiled.c_str());
      for (const std::string& fault : tktest::PlaceRuleFaults(own_rules, rule_files)) {
        std::fprintf(stderr, "agent peer: rules: %s\n", fault.c_str());
      }
      return 2;
    }
    if (!config_path.empty()) {
      // The policy the run would serve, with and without the settings, read
      // as the endpoint reads it: what the settings make it warn about
      // stops the run here.
      tktest::PolicySigner signer;
      tktest::LocalRunArtifacts artifacts;
      std::string findings;
      if (!tktest::CheckServedSettings(
              tktest::LocalRunExpected(signer, artifacts, output, LevelOf(level), settings),
              tktest::LocalRunExpected(signer, artifacts, output, LevelOf(level)),
              settings.windowsJson, findings)) {
        std::fprintf(stderr, "agent peer: settings: %s: %s\n", config_path.c_str(),
                     findings.c_str());
        return 2;
      }
    }
    if (!rules_path.empty()) std::printf("agent peer: %zu rules read\n", own_rules.size());
    std::printf("agent peer: %s\n", compiled.c_str());
    if (!config_path.empty()) {
      std::printf("agent peer: settings read (output %s)\n",
                  settings.outputType.empty() ? "the run's file" : settings.outputType.c_str());
    }
    return 0;
  }
  const std::string directory = winemu::SandboxRoot() + "/agent-peer";
  ::mkdir(directory.c_str(), 0700);
  if (!tktest::TestCertificates::KeepIn(directory + "/" + kCertificatesFile)) {
    std::fprintf(stderr, "agent peer: cannot keep the TLS certificates under %s\n",
                 directory.c_str());
  }
  unsigned artifact_port = 0;
  unsigned cloud_port = 0;
  if (std::sscanf(ReadText(directory + "/" + kPortsFile).c_str(), "%u %u", &artifact_port,
                  &cloud_port) != 2 ||
      artifact_port > 65535 || cloud_port > 65535) {
    artifact_port = cloud_port = 0;
  }
  auto signer = tktest::PolicySigner::LoadOrCreate(directory + "/signing-key.pem");
  if (signer == nullptr) {
    std::fprintf(stderr, "cannot read or write the signing key under %s\n", directory.c_str());
    return 1;
  }
  tktest::LocalRunArtifacts artifacts(directory + "/artifact-key.pem", rules_artifact,
                                      static_cast<uint16_t>(artifact_port));
  if (!artifacts.ok() || !tktest::InstallLocalRunArtifacts(artifacts)) {
    std::fprintf(stderr, "cannot install the local run's artifacts in the sandbox\n");
    return 1;
  }
  // The cloud services: the reputation lookups and the manifest API.
  tktest::HttpsTestServer::Options cloud_options;
  cloud_options.port = static_cast<uint16_t>(cloud_port);
  tktest::CloudPeer cloud(cloud_options);
  if (!cloud.ok()) {
    std::fprintf(stderr, "cannot start the cloud services peer\n");
    return 1;
  }
  std::ofstream(directory + "/" + kPortsFile)
      << artifacts.server().server().port() << " " << cloud.server().port() << "\n";
  // The staged rollout assigns the candidate manifest to an endpoint that
  // takes part; one that does not never asks.
  cloud.SetManifestAnswer("candidate", artifacts.CandidateManifestUrl());
  cloud.SetReputationAnswer(
      "rules/" + std::string(tktest::kRuleCloudReputation),
      tktest::CloudPeer::Json(tktest::CloudPeer::ReputationBody("block", {"process.executable"})));
  cloud.server().SetFallbackResponse(tktest::CloudPeer::Json(R"({"conclusion": "none"})"));
  {
    // Opened once first, so that the store is seeded with the host's roots.
    winemu::HCERTSTORE store = winemu::CertOpenStore(
        winemu::CERT_STORE_PROV_SYSTEM_W, 0, 0, winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT");
    if (store != nullptr) (void)winemu::CertCloseStore(store, 0);
    const std::string& der = tktest::TestCertificates::Get().ca.der;
    if (!winemu::AddCertificateToSystemStore(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT",
                                             std::vector<uint8_t>(der.begin(), der.end()),
                                             "tarnvik-local-run-ca.pem")) {
      std::fprintf(stderr, "cannot add the run's CA to the sandbox's root store\n");
      return 1;
    }
  }
  artifacts.SetCloudServicesUrl(cloud.BaseUrl());
  artifacts.SetQaCredential(tktest::LoadOrCreateQaCredential(directory + "/" + kQaCredentialFile));
  tktest::AgentPeer peer;
  if (!peer.Start()) {
    std::fprintf(stderr, "cannot start the agent peer (is another one running?)\n");
    return 1;
  }
  peer.SetExpected(tktest::LocalRunExpected(*signer, artifacts, output, LevelOf(level), settings));
  std::printf("agent peer: serving 127.0.0.1:%d, policy output %s\n", peer.port(),
              settings.outputType.empty() ? output.c_str() : settings.outputType.c_str());
  if (!uninstall_token.empty()) {
    std::printf("agent peer: tamper protection on, uninstalls need the uninstall token\n");
  }
  if (!rules_path.empty()) {
    if (built_in_rules) {
      std::printf("agent peer: %zu rules of %s beside the run's %zu\n", own_rules.size(),
                  rules_path.c_str(), tktest::LocalRunRuleCount());
    } else {
      std::printf("agent peer: %zu rules of %s in place of the run's own\n", own_rules.size(),
                  rules_path.c_str());
    }
  }
  std::fflush(stdout);
  ::signal(SIGINT, &OnSignal);
  ::signal(SIGTERM, &OnSignal);
  ::mkdir(ActionsDirectory().c_str(), 0700);
  // Where `action` finds the endpoint's response documents: the policy's
  // output file (none when the settings send documents elsewhere).
  std::string output_file;
  if (settings.outputType.empty() &&
      winemu::DosPathToLinux(winemu::Utf8ToUtf16(output), &output_file)) {
    std::ofstream(ActionsDirectory() + "/output.path") << output_file;
  }
  std::set<std::string> pending_actions;
  size_t reported = 0;
  size_t reported_manifest_asks = 0;
  size_t reported_health = 0;
  while (!g_stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ServeActions(peer, *signer, pending_actions);
    ServeAllows(peer, *signer, artifacts, output, LevelOf(level), settings);
    const std::string publish = ActionsDirectory() + "/publish.request";
    if (std::filesystem::exists(publish)) {
      const std::string version = ReadText(publish);
      std::filesystem::remove(publish);
      if (IsVersionWord(version)) {
        artifacts.PublishGlobalVersion(version);
        std::printf("agent peer: published global manifest %s\n", version.c_str());
      }
    }
    ReportCloudActivity(cloud, artifacts.candidate_version(), reported_manifest_asks,
                        reported_health);
    const auto observed = peer.Observed();
    for (; reported < observed.size(); ++reported) {
      const proto::CheckinObserved& report = observed[reported];
      if (report.units_size() == 0) continue;
      // The state's name: the message says what was applied, the state
      // whether the endpoint is healthy with it.
      std::printf("agent peer: check-in, %s: %s\n",
                  proto::State_Name(report.units(0).state()).c_str(),
                  report.units(0).message().c_str());
    }
    std::fflush(stdout);
  }
  peer.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(ActionsDirectory(), ignored);
  return 0;
}
