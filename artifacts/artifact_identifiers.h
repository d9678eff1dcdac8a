// The artifact identifiers of the whole system: which artifacts exist, and
// whether each is a global (artifact server, signed manifest) or a user
// (management server) artifact and whether it is required. Only these
// identifiers ever name an artifact file: processing walks this table, so
// no manifest entry names a path. The identifier lists whose artifacts a
// feature hashes together are not here but in the policy layer
// (policy/interfaces/artifacts.h), where the features reach them.
// Thread-safety: immutable after static initialisation; read without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy/interfaces/artifacts.h"

namespace Artifacts {

// 0 invalid, 1 global, 2 user (the values of ManifestKind).
enum ArtifactKind : uint32_t {
  kArtifactInvalid = 0,
  kArtifactGlobal = 1,
  kArtifactUser = 2,
};

struct ArtifactInfo {
  ArtifactKind kind;
  bool required;
};

// The 25 rows; byte-wise, case-sensitive identifiers.
const std::unordered_map<std::string, ArtifactInfo>& KnownArtifacts();

// The table's flag; false for an identifier not in the table.
bool IsArtifactRequired(std::string_view identifier);
// The negated flag; true for an identifier not in the table.
bool IsArtifactOptional(std::string_view identifier);
// The kind of an identifier; kArtifactInvalid when it is not in the table.
ArtifactKind KindOfArtifact(std::string_view identifier);
// Appends every identifier of the kind, in the table's iteration order.
void GetArtifactIdentifiers(std::vector<std::string>& out, ArtifactKind kind);

}  // namespace Artifacts
