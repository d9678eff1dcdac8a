#include "artifacts/artifact_identifiers.h"

namespace Artifacts {
namespace {

std::unordered_map<std::string, ArtifactInfo> BuildTable() {
  struct Row {
    const char* identifier;
    ArtifactKind kind;
    bool required;
  };
  static constexpr Row kRows[] = {
      {"endpointpe-v4-model", kArtifactGlobal, true},
      {"endpointpe-v4-exceptionlist", kArtifactGlobal, true},
      {"endpointpe-v4-blocklist", kArtifactGlobal, true},
      {"diagnostic-endpointpe-v4-model", kArtifactGlobal, true},
      {"diagnostic-endpointpe-v4-exceptionlist", kArtifactGlobal, true},
      {"diagnostic-endpointpe-v4-blocklist", kArtifactGlobal, true},
      {"global-trustlist-windows-v1", kArtifactGlobal, true},
      {"global-exceptionlist-windows", kArtifactGlobal, true},
      {"global-configuration-v1", kArtifactGlobal, true},
      {"tamper-protection-config-v1", kArtifactGlobal, true},
      {"diagnostic-malware-signature-v1-windows", kArtifactGlobal, true},
      {"production-malware-signature-v1-windows", kArtifactGlobal, true},
      {"global-eventfilterlist-windows-v1", kArtifactGlobal, true},
      {"diagnostic-configuration-v1", kArtifactGlobal, false},
      {"production-ransomware-v1-windows", kArtifactGlobal, true},
      {"diagnostic-ransomware-v1-windows", kArtifactGlobal, true},
      {"diagnostic-rules-windows-v1", kArtifactGlobal, true},
      {"production-rules-windows-v1", kArtifactGlobal, true},
      {"endpoint-exceptionlist-windows-v1", kArtifactUser, true},
      {"endpoint-trustlist-windows-v1", kArtifactUser, true},
      {"endpoint-eventfilterlist-windows-v1", kArtifactUser, true},
      {"endpoint-blocklist-windows-v1", kArtifactUser, true},
      {"endpoint-hostisolationexceptionlist-windows-v1", kArtifactUser, true},
      {"endpoint-trusteddevicelist-windows-v1", kArtifactUser, true},
      {"invalid-artifact-identifier", kArtifactInvalid, true},
  };
  std::unordered_map<std::string, ArtifactInfo> table;
  table.max_load_factor(1.0f);
  for (const Row& row : kRows) table.emplace(row.identifier, ArtifactInfo{row.kind, row.required});
  return table;
}

// Built before main runs, so that no reader races its construction.
const std::unordered_map<std::string, ArtifactInfo>& kTable = KnownArtifacts();

}  // namespace

const std::unordered_map<std::string, ArtifactInfo>& KnownArtifacts() {
  static const std::unordered_map<std::string, ArtifactInfo> table = BuildTable();
  return table;
}

bool IsArtifactRequired(std::string_view identifier) {
  const auto& table = KnownArtifacts();
  const auto found = table.find(std::string(identifier));
  return found != table.end() && found->second.required;
}

bool IsArtifactOptional(std::string_view identifier) { return !IsArtifactRequired(identifier); }

ArtifactKind KindOfArtifact(std::string_view identifier) {
  const auto& table = KnownArtifacts();
  const auto found = table.find(std::string(identifier));
  return found == table.end() ? kArtifactInvalid : found->second.kind;
}

void GetArtifactIdentifiers(std::vector<std::string>& out, ArtifactKind kind) {
  for (const auto& [identifier, info] : KnownArtifacts()) {
    if (info.kind == kind) out.push_back(identifier);
  }
}

}  // namespace Artifacts
