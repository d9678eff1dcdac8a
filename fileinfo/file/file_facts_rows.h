// The two groups of a FILE row of "cache.db". The verdict group: the
// malware-scoring feature's production and diagnostic verdicts with the
// artifact hashes they were reached under (FileCache::Database::
// SaveFileVerdict / GetFileVerdict). The facts group: the file object's
// digests, PE facts (import hash, original name, version strings, .NET
// hashes) and signing facts, with the lists kept as JSON texts of one
// "values" array, written and read by the cache-backed file object through
// the file cache feature (SaveFileFacts / GetFileFacts). Both groups belong
// to the row's MODIFIED_TS: a save for another time drops the whole row first.
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fileinfo/pe/pe_records.h"
#include "platform/hashing/file_hashes.h"
#include "winemu/base/wstring.h"

namespace FileCache {

struct CachedVersionEntry {
  int32_t language = 0;
  int32_t codePage = 0;
  WString key;
  WString value;
  friend bool operator==(const CachedVersionEntry&, const CachedVersionEntry&) = default;
};

struct CachedSignature {
  int32_t id = 0;
  uint32_t status = 0;
  WString subjectName;
  std::string thumbprintSha256;
  friend bool operator==(const CachedSignature&, const CachedSignature&) = default;
};

struct PeFacts {
  std::string importHash;
  WString originalFileName;
  std::vector<CachedVersionEntry> versionInfo;
  std::optional<bool> isDotNet;  // IS_DOTNET 0 empty, 1 true, 2 false
  std::vector<NamedHashes> sectionHashes;
  std::vector<NamedHashes> streamHashes;
};

struct SigningFacts {
  bool hasEmbeddedSignature = false;
  bool hasCatalogSignature = false;
  std::string sha1Authentihash;
  std::string sha256Authentihash;
  WString catalogFilePath;
  std::string catalogModifiedTs;
  std::vector<CachedSignature> signatures;
};

struct FileVerdictRow {
  WString path;  // on read: the stored key, lower-cased
  std::string modifiedTs;
  bool productionKnownBenign = false;
  bool productionUserBlocklistWasOn = false;
  bool productionResultIsValid = false;
  std::string productionArtifactsHash;
  bool diagnosticKnownBenign = false;
  bool diagnosticResultIsValid = false;
  std::string diagnosticArtifactsHash;
  friend bool operator==(const FileVerdictRow&, const FileVerdictRow&) = default;
};

struct FileFactsRow {
  WString path;  // on read: the stored key, lower-cased
  std::string modifiedTs;
  FileHashes hashes;
  PeFacts pe;
  SigningFacts signing;
};

// One FEATURES row: the model's feature vector of a path.
struct FeatureRow {
  WString path;            // on read: the stored key, lower-cased
  std::string modifiedTs;  // on save: empty takes the file's last-write time
  std::string featuresetHash;
  std::string featureVector;         // the bytes as read
  const void* vectorData = nullptr;  // the bytes to save (not owned)
  uint32_t vectorSize = 0;
};

}  // namespace FileCache
