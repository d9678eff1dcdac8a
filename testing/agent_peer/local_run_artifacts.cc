#include "testing/agent_peer/local_run_artifacts.h"

#include <ctime>
#include <filesystem>
#include <fstream>

#include "testing/local_run_rules.h"
#include "testing/ransomware_fixture.h"
#include "testing/test_certificates.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace tktest {
namespace {

constexpr char kBaselineDirectory[] =
    "C:\\Program Files\\Tarnvik\\Vodazere\\state\\artifacts\\global-artifacts";
constexpr char kEmptyList[] = R"({"entries":[]})";

// The run's signature artifact (production and diagnostic alike): a file
// rule and a memory rule of ours that match the standard anti-malware test
// file by the name it carries. The name is written in hex, so that no
// program holds it in one piece: the scan of running processes' images
// would convict the peer and every test program that links this rule.
constexpr char kSignatureArtifact[] = R"({"version": "1.0.0-local", "yara_rules": [
  {"scan_context": ["file"], "arch_context": ["arm64", "aarch64", "x86_64"],
   "yara_rule_data": "rule Local_Test_File { meta: id = \"local-1\" threat_name = \"Test.File\" severity = 10 strings: $t = { 53 54 41 4E 44 41 52 44 2D 41 4E 54 49 56 49 52 55 53 2D 54 45 53 54 2D 46 49 4C 45 } condition: $t }"},
  {"scan_context": ["memory"], "arch_context": ["arm64", "aarch64"],
   "yara_rule_data": "rule Local_Test_Memory { meta: id = \"local-2\" threat_name = \"Test.Memory\" severity = 10 strings: $t = { 53 54 41 4E 44 41 52 44 2D 41 4E 54 49 56 49 52 55 53 2D 54 45 53 54 2D 46 49 4C 45 } condition: $t }"}]})";

// The run's malware model (production and diagnostic alike): one tree of
// one leaf, so every file scores about 0.018, below both thresholds; files
// are convicted by the signatures alone.
constexpr char kModelArtifact[] =
    R"({"identifier": "local-run-model", "version": "1.0.0-local",
  "model_data": "AQAAABEREREiIiIiMzMzMwEAAABEREREREREREREREREREREAAAAAP//////////AAAAAAAAgMA=",
  "ngram_model": {"model_data": "bG9jYWwtcGF0dGVybg=="},
  "thresholds": {"normal": 0.9, "aggressive": 0.8}})";

constexpr char kGlobalConfiguration[] = R"({"windows": {"remediation_filters": {
  "file": {"include_filters": {"entries": [{"type": "simple", "entries": [
    {"operator": "included", "field": "file.path", "type": "regex_caseless",
     "value": "^\\\\Users\\\\.*$"},
    {"type": "exists", "operator": "exists", "field": "file.path"}]}]}},
  "process": {"include_filters": {"entries": [{"type": "simple", "entries": [
    {"operator": "included", "field": "process.executable", "type": "regex_caseless",
     "value": "^C:\\\\Users\\\\Public\\\\rollback-demo-shell$"},
    {"type": "exists", "operator": "exists", "field": "process.executable"}]}]}},
  "registry": {"include_filters": {"entries": [{"key": "\\Registry\\Machine\\SOFTWARE\\Vendor*",
                                                "include_values": ["*"]}]},
               "exclude_filters": {"entries": []}}}}}
)";

// The run's own user exception: no alert for a program that descends from a
// process whose command line ends in the word "tk-excepted-tree", so
// `sh -c /tmp/x tk-excepted-tree` runs what `sh -c /tmp/x` alerts on (the
// descendant test of the process cache at work). The word names no program
// of the host: nothing else the run watches is excepted.
constexpr char kDescendantException[] =
    R"({"type":"simple","id":"run-descendants-of-excepted-tree","entries":[{"type":"descendent_of",)"
    R"("value":{"entries":[{"type":"simple","id":"excepted-tree","entries":[{"type":"wildcard_caseless",)"
    R"("field":"process.command_line","operator":"included","value":"* tk-excepted-tree"}]}]}}]})";

// The user exception list: the run's own entry and then `entries` (each an
// entry's JSON text, comma-separated).
std::string UserExceptionList(const std::string& entries) {
  return std::string(R"({"entries":[)") + kDescendantException +
         (entries.empty() ? "" : "," + entries) + "]}";
}

constexpr const char* kGlobalIdentifiers[] = {
    "endpointpe-v4-model",
    "endpointpe-v4-exceptionlist",
    "endpointpe-v4-blocklist",
    "diagnostic-endpointpe-v4-model",
    "diagnostic-endpointpe-v4-exceptionlist",
    "diagnostic-endpointpe-v4-blocklist",
    "global-trustlist-windows-v1",
    "global-exceptionlist-windows",
    "global-configuration-v1",
    "tamper-protection-config-v1",
    "diagnostic-malware-signature-v1-windows",
    "production-malware-signature-v1-windows",
    "global-eventfilterlist-windows-v1",
    "production-ransomware-v1-windows",
    "diagnostic-ransomware-v1-windows",
    "diagnostic-rules-windows-v1",
    "production-rules-windows-v1",
};

constexpr const char* kUserIdentifiers[] = {
    "endpoint-exceptionlist-windows-v1",
    "endpoint-trustlist-windows-v1",
    "endpoint-eventfilterlist-windows-v1",
    "endpoint-blocklist-windows-v1",
    "endpoint-hostisolationexceptionlist-windows-v1",
    "endpoint-trusteddevicelist-windows-v1",
};

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

PublishedArtifact Plain(const std::string& content) {
  PublishedArtifact artifact;
  artifact.content = content;
  artifact.encoded = content;
  return artifact;
}

PublishedArtifact Zlib(const std::string& content) {
  PublishedArtifact artifact;
  artifact.content = content;
  artifact.encoded = ZlibCompressed(content);
  artifact.compression = "zlib";
  return artifact;
}

bool WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
  return static_cast<bool>(file);
}

}  // namespace

LocalRunArtifacts::LocalRunArtifacts(const std::string& key_pem_path,
                                     const std::string& rules_artifact, uint16_t port)
    : key_(key_pem_path.empty() ? std::make_unique<ManifestSigningKey>()
                                : ManifestSigningKey::LoadOrCreate(key_pem_path)),
      server_(std::make_unique<ArtifactServer>("local-run-api-key", port)) {
  for (const char* identifier : kGlobalIdentifiers) {
    const std::string name = identifier;
    if (name == "production-rules-windows-v1") {
      global_[name] = Zlib(rules_artifact.empty() ? LocalRunRulesArtifact() : rules_artifact);
    } else if (name == "diagnostic-rules-windows-v1") {
      global_[name] = Zlib(R"({"manifest": {"version": "1.0.0-local"}, "rules": []})");
    } else if (name.ends_with("endpointpe-v4-model")) {
      global_[name] = Plain(kModelArtifact);
    } else if (name.find("malware-signature") != std::string::npos) {
      global_[name] = Plain(kSignatureArtifact);
    } else if (name.find("ransomware") != std::string::npos) {
      global_[name] = Plain(RansomwareFixtureArtifact());
    } else if (name == "global-configuration-v1") {
      // YAML (JSON is YAML): the remediation filters of rollback, which
      // restores the files below C:\Users and the keys below
      // HKLM\SOFTWARE\Vendor, and ends only the demonstration's shells:
      // process rollback ends every process of the alert's user in its
      // window that the list allows, and on a shared host no other.
      global_[name] = Plain(kGlobalConfiguration);
    } else if (name.find("list") != std::string::npos) {
      global_[name] = Zlib(kEmptyList);
    } else {
      global_[name] = Plain(kEmptyList);
    }
  }
  std::map<std::string, PublishedArtifact> user;
  for (const char* identifier : kUserIdentifiers) user[identifier] = Plain(kEmptyList);
  user["endpoint-exceptionlist-windows-v1"] = Plain(UserExceptionList(""));
  if (!ok()) return;
  server_->PublishGlobal(kManifestPath, global_, kServedVersion, "local-etag-1", *key_);
  candidate_version_ = kCandidateVersionPrefix + std::to_string(std::time(nullptr));
  server_->PublishGlobal(kCandidateManifestPath, global_, candidate_version_,
                         "local-etag-" + candidate_version_, *key_);
  user_manifest_ = server_->PublishUser(user, "1.0.0-local");
}

void LocalRunArtifacts::AllowSha256(const std::string& sha256) {
  allowed_.push_back(sha256);
  std::string entries;
  for (size_t i = 0; i < allowed_.size(); ++i) {
    if (i != 0) entries += ",";
    entries += R"({"type":"simple","id":"allow-)" + allowed_[i] +
               R"(","entries":[{"type":"exact","field":"file.hash.sha256","operator":"included",)"
               R"("value":")" +
               allowed_[i] + R"("}]})";
  }
  std::map<std::string, PublishedArtifact> user;
  for (const char* identifier : kUserIdentifiers) user[identifier] = Plain(kEmptyList);
  user["endpoint-exceptionlist-windows-v1"] = Plain(UserExceptionList(entries));
  if (!ok()) return;
  user_manifest_ = server_->PublishUser(user, "1.0.0-local-" + std::to_string(allowed_.size() + 1));
}

bool LocalRunArtifacts::ok() const { return key_ != nullptr && server_ && server_->ok(); }

bool LocalRunArtifacts::InstallBaseline() const {
  if (!ok()) return false;
  std::string directory;
  if (!winemu::DosPathToLinux(winemu::Utf8ToUtf16(kBaselineDirectory), &directory)) return false;
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return false;
  for (const auto& [identifier, artifact] : global_) {
    if (!WriteFile(directory + "/" + identifier, artifact.encoded)) return false;
  }
  const std::string manifest = ManifestJson(global_, kBaselineVersion, "/artifacts/");
  return WriteFile(directory + "/manifest.json", manifest) &&
         WriteFile(directory + "/manifest.sig", key_->Sign(manifest)) &&
         WriteFile(directory + "/manifest.snapshot", "latest");
}

void LocalRunArtifacts::PublishGlobalVersion(const std::string& version) {
  if (!ok()) return;
  server_->PublishGlobal(kManifestPath, global_, version, "local-etag-" + version, *key_);
}

std::string LocalRunArtifacts::AdvancedArtifactsJson() const {
  const std::string ca = TestCertificates::Get().ca.cert_pem;
  return "\"global\": {\"base_url\": " + JsonString(server_->BaseUrl()) +
         ", \"manifest_relative_url\": " + JsonString(kManifestPath) +
         ", \"ca_cert\": " + JsonString(ca) + ", \"public_key\": " + JsonString(key_->PublicPem()) +
         "}, \"user\": {\"ca_cert\": " + JsonString(ca) + "}";
}

std::string LocalRunArtifacts::ManagementServerJson() const {
  return "\"protocol\": \"https\", \"hosts\": [" +
         JsonString("localhost:" + std::to_string(server_->server().port())) +
         "], \"access_api_key\": " + JsonString(server_->api_key());
}

}  // namespace tktest
