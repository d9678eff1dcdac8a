#include "testing/agent_peer/local_run_setup.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/modules/modules.h"

namespace tktest {
namespace {

std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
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

std::string LoadOrCreateQaCredential(const std::string& path) {
  std::string credential;
  if (std::ifstream in(path); in && std::getline(in, credential) && credential.size() == 64) {
    return credential;
  }
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  // 64 hexadecimal characters of random text.
  credential = Sha256Hex(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  const bool written =
      ::write(fd, credential.data(), credential.size()) == static_cast<ssize_t>(credential.size());
  ::close(fd);
  return written ? credential : "";
}

// The system folders Windows has, System32 with the libraries the emulation
// provides (its own table of them) under the names Windows keeps them by: the DLL hijacking
// detector learns the system's DLL names from these folders. The system's
// temporary folder is the one the service's TMP names (the file-score
// thread's temporary copies go there).
bool LaySystemFolders() {
  static constexpr const char* kFolders[] = {"C:\\Windows\\System32", "C:\\Windows\\SysWOW64",
                                             "C:\\Windows\\system", "C:\\Windows\\TEMP"};
  std::string system32;
  for (const char* folder : kFolders) {
    std::string directory;
    if (!winemu::DosPathToLinux(winemu::Utf8ToUtf16(folder), &directory)) return false;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return false;
    if (system32.empty()) system32 = directory;
  }
  // Windows names its folders without regard to case and the detector asks
  // for "system32"; the sandbox's names are case-sensitive.
  const std::string lower = system32.substr(0, system32.size() - 8) + "system32";
  std::error_code linked;
  if (!std::filesystem::exists(std::filesystem::symlink_status(lower))) {
    std::filesystem::create_directory_symlink("System32", lower, linked);
    if (linked) return false;
  }
  for (const WString& library : winemu::SystemModuleNames()) {
    const std::string path = system32 + "/" + winemu::Utf16ToUtf8(library);
    if (std::filesystem::exists(path)) continue;
    std::ofstream created(path, std::ios::binary);
    if (!created) return false;
  }
  return true;
}

bool InstallLocalRunArtifacts(const LocalRunArtifacts& artifacts) {
  return LaySystemFolders() && artifacts.InstallBaseline();
}

proto::CheckinExpected LocalRunExpected(const PolicySigner& signer,
                                        const LocalRunArtifacts& artifacts,
                                        const std::string& output_path, proto::UnitLogLevel level) {
  return LocalRunExpected(signer, artifacts, output_path, level, LocalRunOverlay());
}

proto::CheckinExpected LocalRunExpected(const PolicySigner& signer,
                                        const LocalRunArtifacts& artifacts,
                                        const std::string& output_path, proto::UnitLogLevel level,
                                        const LocalRunOverlay& overlay) {
  // The agent's connection delay is left at its default: a restart's first
  // apply, of the policy stored by the run before, waits for this peer to
  // connect instead of answering agent_connectivity with a warning.
  const std::string input_json = R"({
    "id": "local-run-policy", "name": "Local Run Policy", "revision": )" +
                                 std::to_string(overlay.revision) + R"(, "type": "endpoint",
    "artifact_manifest": )" + artifacts.UserManifestJson() +
                                 R"(,
    "policy": {
      "revision": )" + std::to_string(overlay.revision) +
                                 R"(,
      "meta": {"license": "platinum", "cloud": false, "serverless": false},
      "windows": {
        "events": {"process": true, "file": true, "network": true, "registry": true,
                   "dll_and_driver_load": true,
                   "dns": true, "security": true, "credential_access": true},
        "behavior_protection": {"mode": "prevent", "supported": true},
        "memory_protection": {"mode": "prevent", "supported": true},
        "ransomware": {"mode": "prevent", "supported": true},
        "malware": {"mode": "prevent"},
        "device_control": {"enabled": false, "usb_storage": "audit"},
        "antivirus_registration": {"enabled": true},
        "attack_surface_reduction": {"credential_hardening": {"enabled": true}},
        "advanced": {"malware": {"quarantine": true},
                     "alerts": {"rollback": {"self_healing": {"enabled": true}}},
                     "logging": {"file": "info", "stderr": "notice"},
                     "policy": {"unread_keys": "warning"},
                     "flags": ")" +
                                 std::string(kLocalRunFeatureFlags) + R"(",
                     "allow_cloud_features": "artifacts-update",
                     "events": {"image_load": {"dll_hijack_detection": true},
                                "callstacks": {"emit_in_events": true},
                                "api_verbose": true,
                                "enforce_registry_filters": false},
                     "kernel": {"file_watch_paths": ")" +
                                 std::string(kLocalRunFileWatchPaths) + R"("},
                     "artifacts": {)" +
                                 artifacts.AdvancedArtifactsJson() + R"(}}
      }
    },
    "maristo": {"agent": {"id": ")" +
                                 std::string(kLocalRunAgentId) +
                                 R"("}, "host": {"id": "local-run-host"},
                )" + artifacts.ManagementServerJson() +
                                 R"(}
  })";
  google::protobuf::Struct source = StructFromJson(input_json);
  if (!artifacts.cloud_services_url().empty()) {
    // The run's cloud peer: reputation lookups of behaviour rules.
    google::protobuf::Value& policy = (*source.mutable_fields())["policy"];
    (*policy.mutable_struct_value()->mutable_fields())["meta"]
        .mutable_struct_value()
        ->mutable_fields()
        ->
        operator[]("cloud")
        .set_bool_value(true);
    // The cloud services know the endpoint by its cluster.
    (*(*policy.mutable_struct_value()->mutable_fields())["meta"]
          .mutable_struct_value()
          ->mutable_fields())["cluster_uuid"]
        .set_string_value("local-run-cluster");
    google::protobuf::Value& windows =
        (*policy.mutable_struct_value()->mutable_fields())["windows"];
    Overlay(*windows.mutable_struct_value(),
            StructFromJson(R"({"behavior_protection": {"reputation_service": true},
                "advanced": {"allow_cloud_features": "artifacts-update,reputation-lookup",
                             "artifacts": {"global": {"interval": 300}},
                             "alerts": {"reputation_url": ")" +
                           JsonEscaped(artifacts.cloud_services_url() + "/v1/alerts-lookup/") +
                           R"("}}})"));
    if (!artifacts.qa_credential().empty()) {
      // The staged rollout at the cloud peer: its manifest API and health
      // reports, every cloud feature the rollout needs, global telemetry,
      // and the run's own artifact server allowed to take part; the QA
      // hooks let the manifest be checked every minute.
      (*policy.mutable_struct_value()->mutable_fields())["global_telemetry_enabled"].set_bool_value(
          true);
      const std::string cloud = artifacts.cloud_services_url();
      Overlay(
          *windows.mutable_struct_value(),
          StructFromJson(
              R"({"advanced": {"artifacts": {"global": {"interval": 60}},
                  "allow_cloud_features": "artifacts-update,malware-lookup,)"
              R"(reputation-lookup,sample-collection,staged-artifacts-rollout",
                  "alerts": {"cloud_lookup_url": ")" +
              JsonEscaped(cloud + "/v1/lookup") + R"("},
                  "qa": {"cred": ")" +
              JsonEscaped(artifacts.qa_credential()) +
              R"(", "staged_artifacts_rollout_api_url": ")" + JsonEscaped(cloud + "/v1/manifest") +
              R"(", "telemetry_url": ")" + JsonEscaped(cloud + "/v3/send/endpoint-health") +
              R"(", "staged_artifacts_rollout_allow_manifest_config_override": true}}})"));
    }
  }
  proto::CheckinExpected expected;
  proto::UnitExpected* input = expected.add_units();
  input->set_id("endpoint-local-run");
  input->set_type(proto::INPUT);
  input->set_state(proto::HEALTHY);
  input->set_config_state_idx(overlay.revision);
  input->set_log_level(level);
  if (!overlay.windowsJson.empty()) {
    google::protobuf::Value& policy = (*source.mutable_fields())["policy"];
    google::protobuf::Value& windows =
        (*policy.mutable_struct_value()->mutable_fields())["windows"];
    const google::protobuf::Struct own = StructFromJson(overlay.windowsJson);
    Overlay(*windows.mutable_struct_value(), own);
    // The run's own switch of the registry filters counts only beside
    // registry events: once the person's settings turn those off, it goes
    // (unless they set it too), so that the unread-key warning names only
    // keys the person wrote.
    const auto at = [](const google::protobuf::Struct& map,
                       std::initializer_list<const char*> path) {
      const google::protobuf::Value* value = nullptr;
      const google::protobuf::Struct* within = &map;
      for (const char* key : path) {
        if (within == nullptr) return value = nullptr;
        const auto found = within->fields().find(key);
        if (found == within->fields().end()) return value = nullptr;
        value = &found->second;
        within = value->has_struct_value() ? &value->struct_value() : nullptr;
      }
      return value;
    };
    const google::protobuf::Value* registry = at(windows.struct_value(), {"events", "registry"});
    if (registry != nullptr && registry->kind_case() == google::protobuf::Value::kBoolValue &&
        !registry->bool_value() &&
        at(own, {"advanced", "events", "enforce_registry_filters"}) == nullptr) {
      auto& advanced = *(*windows.mutable_struct_value()->mutable_fields())["advanced"]
                            .mutable_struct_value()
                            ->mutable_fields();
      advanced["events"].mutable_struct_value()->mutable_fields()->erase(
          "enforce_registry_filters");
    }
  }
  signer.SignInput(source, overlay.uninstallToken.empty()
                               ? std::string()
                               : signer.ProtectedPolicySignedData(overlay.uninstallToken));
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
