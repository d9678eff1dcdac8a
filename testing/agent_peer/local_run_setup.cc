#include "testing/agent_peer/local_run_setup.h"

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "testing/local_run_rules.h"
#include "winemu/files/volumes.h"

namespace tktest {
namespace {

constexpr char kGlobalDirectory[] =
    "C:\\Program Files\\Tarnvik\\Vodazere\\state\\artifacts\\global";
constexpr char kUserDirectory[] =
    "C:\\Program Files\\Tarnvik\\Vodazere\\cache\\artifacts\\user-artifacts";
constexpr char kEmptyList[] = R"({"entries":[]})";

// The user lists the endpoint reads; all empty in a local run.
constexpr const char* kUserArtifacts[] = {
    "endpoint-exceptionlist-windows-v1",
    "endpoint-trustlist-windows-v1",
    "endpoint-eventfilterlist-windows-v1",
    "endpoint-blocklist-windows-v1",
    "endpoint-hostisolationexceptionlist-windows-v1",
    "endpoint-trusteddevicelist-windows-v1",
};

std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The PEM text of the signer's public key, as a JSON string's contents.
std::string PublicKeyPemJson(const PolicySigner& signer) {
  const std::vector<uint8_t> der = signer.PublicKeyDer();
  const std::string body = PolicySigner::Base64(std::string(der.begin(), der.end()));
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

// The Linux directory of a Windows path of the sandbox, created; empty when
// it cannot be had.
std::string MadeDirectory(const char* windows_path) {
  std::string directory;
  if (!winemu::DosPathToLinux(winemu::Utf8ToUtf16(windows_path), &directory)) return {};
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  return error ? std::string() : directory;
}

// The global baseline: the artifacts and a manifest signed with the key
// whose public half the policy names as the global artifacts' key. Without
// it the endpoint has no global artifacts (there is no artifact server
// here) and configures no feature that needs them.
bool InstallGlobalBaseline(const PolicySigner& signer, const std::string& rules_artifact) {
  const std::string directory = MadeDirectory(kGlobalDirectory);
  if (directory.empty()) return false;
  const std::pair<const char*, std::string> artifacts[] = {
      // The global configuration is YAML; an empty map changes no default.
      {"global-configuration-v1", "{}\n"},
      {"global-eventfilterlist-windows-v1", kEmptyList},
      {"global-exceptionlist-windows", kEmptyList},
      {"global-trustlist-windows-v1", kEmptyList},
      {"production-rules-windows-v1", rules_artifact},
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

// Lays `overlay` over `base`: a map merges key by key, anything else
// replaces.
void Overlay(google::protobuf::Struct& base, const google::protobuf::Struct& overlay) {
  for (const auto& [key, value] : overlay.fields()) {
    google::protobuf::Value& into = (*base.mutable_fields())[key];
    if (value.kind_case() == google::protobuf::Value::kStructValue &&
        into.kind_case() == google::protobuf::Value::kStructValue) {
      Overlay(*into.mutable_struct_value(), value.struct_value());
    } else {
      into = value;
    }
  }
}

}  // namespace

bool InstallLocalRunArtifacts(const PolicySigner& signer) {
  return InstallLocalRunArtifacts(signer, LocalRunRulesArtifact());
}

bool InstallLocalRunArtifacts(const PolicySigner& signer, const std::string& rules_artifact) {
  if (!InstallGlobalBaseline(signer, rules_artifact)) return false;
  const std::string directory = MadeDirectory(kUserDirectory);
  if (directory.empty()) return false;
  for (const char* identifier : kUserArtifacts) {
    if (!WriteFile(directory + "/" + identifier, kEmptyList)) return false;
  }
  return true;
}

std::string LocalRunUserManifestJson() {
  const std::string digest = Sha256Hex(kEmptyList);
  const std::string size = std::to_string(sizeof(kEmptyList) - 1);
  std::string json =
      R"({"manifest_version": "1.0.0-local", "schema_version": "v1", "artifacts": {)";
  bool first = true;
  for (const char* identifier : kUserArtifacts) {
    json += std::string(first ? "" : ", ") + "\"" + identifier + "\": {\"relative_url\": \"/api/" +
            "maristo/artifacts/" + identifier + "/" + digest + "\", \"decoded_sha256\": \"" +
            digest + "\", \"decoded_size\": " + size + ", \"encoded_sha256\": \"" + digest +
            "\", \"encoded_size\": " + size +
            ", \"compression_algorithm\": \"none\", \"encryption_algorithm\": \"none\"}";
    first = false;
  }
  return json + "}}";
}

proto::CheckinExpected LocalRunExpected(const PolicySigner& signer, const std::string& output_path,
                                        proto::UnitLogLevel level) {
  return LocalRunExpected(signer, output_path, level, LocalRunOverlay());
}

proto::CheckinExpected LocalRunExpected(const PolicySigner& signer, const std::string& output_path,
                                        proto::UnitLogLevel level, const LocalRunOverlay& overlay) {
  const std::string input_json = R"({
    "id": "local-run-policy", "name": "Local Run Policy", "revision": 1, "type": "endpoint",
    "artifact_manifest": )" + LocalRunUserManifestJson() +
                                 R"(,
    "policy": {
      "revision": 1,
      "meta": {"license": "platinum", "cloud": false, "serverless": false},
      "windows": {
        "events": {"process": true, "file": true, "network": true, "registry": true,
                   "dns": true, "security": true, "credential_access": true},
        "behavior_protection": {"mode": "prevent", "supported": true},
        "device_control": {"enabled": false, "usb_storage": "audit"},
        "advanced": {"agent": {"connection_delay": 0},
                     "logging": {"file": "info", "stderr": "notice"},
                     "policy": {"unread_keys": "warning"},
                     "flags": ")" +
                                 std::string(kLocalRunFeatureFlags) + R"(",
                     "allow_cloud_features": "none",
                     "events": {"image_load": {"dll_hijack_detection": false},
                                "callstacks": {"emit_in_events": true},
                                "api_verbose": true,
                                "enforce_registry_filters": false},
                     "kernel": {"file_watch_paths": ")" +
                                 std::string(kLocalRunFileWatchPaths) + R"("},
                     "artifacts": {"global": {"public_key": ")" +
                                 PublicKeyPemJson(signer) + R"("}}}
      }
    },
    "maristo": {"agent": {"id": ")" +
                                 std::string(kLocalRunAgentId) +
                                 R"("}, "host": {"id": "local-run-host"},
                "protocol": "https", "hosts": ["localhost"]}
  })";
  proto::CheckinExpected expected;
  proto::UnitExpected* input = expected.add_units();
  input->set_id("endpoint-local-run");
  input->set_type(proto::INPUT);
  input->set_state(proto::HEALTHY);
  input->set_config_state_idx(1);
  input->set_log_level(level);
  google::protobuf::Struct source = StructFromJson(input_json);
  if (!overlay.windowsJson.empty()) {
    google::protobuf::Value& policy = (*source.mutable_fields())["policy"];
    google::protobuf::Value& windows =
        (*policy.mutable_struct_value()->mutable_fields())["windows"];
    Overlay(*windows.mutable_struct_value(), StructFromJson(overlay.windowsJson));
  }
  signer.SignInput(source);
  *input->mutable_config()->mutable_source() = source;
  proto::UnitExpected* output = expected.add_units();
  output->set_id("output-local-file");
  output->set_type(proto::OUTPUT);
  output->set_state(proto::HEALTHY);
  output->set_config_state_idx(1);
  if (overlay.outputType.empty()) {
    output->mutable_config()->set_type("file");
    *output->mutable_config()->mutable_source() =
        StructFromJson(R"({"path": ")" + JsonEscaped(output_path) + R"("})");
  } else {
    output->mutable_config()->set_type(overlay.outputType);
    *output->mutable_config()->mutable_source() = StructFromJson(overlay.outputJson);
  }
  expected.set_features_idx(1);
  return expected;
}

}  // namespace tktest
