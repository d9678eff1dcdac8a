// tarnvik-agent-peer: the local management agent that `make run` starts
// beside the endpoint. It serves the bootstrap pipe of the sandbox in force
// (TARNVIK_SANDBOX_ROOT) and the agent's gRPC service, and hands the
// endpoint one policy, signed with a key it keeps in the sandbox
// ("agent-peer/signing-key.pem"), that turns on every event source, sends
// every document to the local output file, sets the agent's own logging and
// puts behaviour protection in prevent mode over the rules it installs
// (testing/local_run_rules.h). It runs until SIGINT or SIGTERM.
//
//   tarnvik-agent-peer [--output <Windows path of the output file>]
//                      [--log-level error|warning|info|debug|trace]
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/agent_peer.h"
#include "testing/local_run_rules.h"
#include "testing/policy_signer.h"
#include "winemu/files/volumes.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

proto::UnitLogLevel LevelOf(const std::string& name) {
  if (name == "error") return proto::ERROR;
  if (name == "warning") return proto::WARN;
  if (name == "debug") return proto::DEBUG;
  if (name == "trace") return proto::TRACE;
  return proto::INFO;
}

// The PEM text of the signer's public key, as a JSON string's contents.
std::string PublicKeyPemJson(const tktest::PolicySigner& signer) {
  const std::vector<uint8_t> der = signer.PublicKeyDer();
  const std::string body = tktest::PolicySigner::Base64(std::string(der.begin(), der.end()));
  std::string pem = "-----BEGIN PUBLIC KEY-----\\n";
  for (size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\\n";
  return pem + "-----END PUBLIC KEY-----\\n";
}

bool WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
  return static_cast<bool>(file);
}

std::string Sha256Hex(const std::string& contents) {
  unsigned char bytes[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(contents.data()), contents.size(), bytes);
  std::string digest;
  for (unsigned char byte : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    digest += kHex[byte >> 4];
    digest += kHex[byte & 15];
  }
  return digest;
}

// The baseline of global artifacts an installer lays down: empty lists and
// the production behaviour rules of the local run, listed in a manifest
// signed with the key whose public half the policy names as the global
// artifacts' key. Without it the endpoint has no global artifacts (there is
// no artifact server here) and configures no feature that needs them.
bool InstallGlobalBaseline(const tktest::PolicySigner& signer) {
  std::string directory;
  if (!winemu::DosPathToLinux(u"C:\\Program Files\\Tarnvik\\Vodazere\\state\\artifacts\\global",
                              &directory)) {
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return false;
  const std::string empty_list = R"({"entries":[]})";
  const std::pair<const char*, std::string> artifacts[] = {
      {"global-eventfilterlist-windows-v1", empty_list},
      {"global-exceptionlist-windows", empty_list},
      {"global-trustlist-windows-v1", empty_list},
      {"production-rules-windows-v1", tktest::LocalRunRulesArtifact()},
  };
  std::string manifest = R"({"manifest_version":"1.0.0-local","snapshot":"local","artifacts":{)";
  bool first = true;
  for (const auto& [identifier, contents] : artifacts) {
    if (!WriteFile(directory + "/" + identifier, contents)) return false;
    manifest += std::string(first ? "" : ",") + "\"" + identifier + "\":{\"sha256\":\"" +
                Sha256Hex(contents) + "\"}";
    first = false;
  }
  manifest += "}}";
  return WriteFile(directory + "/manifest.json", manifest) &&
         WriteFile(directory + "/manifest.json.sig", signer.SignBase64(manifest));
}

proto::CheckinExpected LocalRunPolicy(const tktest::PolicySigner& signer,
                                      const std::string& output_path, proto::UnitLogLevel level) {
  const std::string input_json = R"({
    "id": "local-run-policy", "name": "Local Run Policy", "revision": 1, "type": "endpoint",
    "artifact_manifest": {"manifest_version": "1.0.0", "schema_version": "v1", "artifacts": {}},
    "policy": {
      "revision": 1,
      "meta": {"license": "platinum", "cloud": false, "serverless": false},
      "windows": {
        "events": {"process": true, "file": true, "network": true, "registry": true,
                   "dns": true, "security": true, "credential_access": true,
                   "image_load": true, "api": true},
        "behavior_protection": {"mode": "prevent", "supported": true},
        "logging": {"file": "info", "stdout": "info"},
        "advanced": {"agent": {"connection_delay": 0},
                     "alerts": {"require_user_artifacts": false},
                     "artifacts": {"global": {"public_key": ")" +
                                 PublicKeyPemJson(signer) + R"("}}}
      }
    },
    "maristo": {"agent": {"id": "local-run-agent"}, "host": {"id": "local-run-host"},
                "protocol": "https", "hosts": ["localhost"]}
  })";
  proto::CheckinExpected expected;
  proto::UnitExpected* input = expected.add_units();
  input->set_id("endpoint-local-run");
  input->set_type(proto::INPUT);
  input->set_state(proto::HEALTHY);
  input->set_config_state_idx(1);
  input->set_log_level(level);
  google::protobuf::Struct source = tktest::StructFromJson(input_json);
  signer.SignInput(source);
  *input->mutable_config()->mutable_source() = source;
  proto::UnitExpected* output = expected.add_units();
  output->set_id("output-local-file");
  output->set_type(proto::OUTPUT);
  output->set_state(proto::HEALTHY);
  output->set_config_state_idx(1);
  output->mutable_config()->set_type("file");
  *output->mutable_config()->mutable_source() =
      tktest::StructFromJson(R"({"path": ")" + JsonEscaped(output_path) + R"("})");
  expected.set_features_idx(1);
  return expected;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output = "C:\\Program Files\\Tarnvik\\Vodazere\\state\\local-output.ndjson";
  std::string level = "info";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--output") == 0) {
      output = argv[i + 1];
    } else if (std::strcmp(argv[i], "--log-level") == 0) {
      level = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const std::string directory = winemu::SandboxRoot() + "/agent-peer";
  ::mkdir(directory.c_str(), 0700);
  auto signer = tktest::PolicySigner::LoadOrCreate(directory + "/signing-key.pem");
  if (signer == nullptr) {
    std::fprintf(stderr, "cannot read or write the signing key under %s\n", directory.c_str());
    return 1;
  }
  if (!InstallGlobalBaseline(*signer)) {
    std::fprintf(stderr, "cannot install the global artifacts baseline in the sandbox\n");
    return 1;
  }
  tktest::AgentPeer peer;
  if (!peer.Start()) {
    std::fprintf(stderr, "cannot start the agent peer (is another one running?)\n");
    return 1;
  }
  peer.SetExpected(LocalRunPolicy(*signer, output, LevelOf(level)));
  std::printf("agent peer: serving 127.0.0.1:%d, policy output %s\n", peer.port(), output.c_str());
  std::fflush(stdout);
  ::signal(SIGINT, &OnSignal);
  ::signal(SIGTERM, &OnSignal);
  size_t reported = 0;
  while (!g_stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto observed = peer.Observed();
    for (; reported < observed.size(); ++reported) {
      const proto::CheckinObserved& report = observed[reported];
      if (report.units_size() == 0) continue;
      std::printf("agent peer: check-in, state %d: %s\n", report.units(0).state(),
                  report.units(0).message().c_str());
    }
    std::fflush(stdout);
  }
  peer.Stop();
  return 0;
}
