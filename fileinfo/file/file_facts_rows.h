// The facts group of a FILE row of "cache.db": the file object's digests,
// PE facts (import hash, original name, version strings, .NET hashes) and
// signing facts, with the lists kept as JSON texts of one "values" array.
// Written and read by the cache-backed file object through the file cache
// feature (FileCache::Database::SaveFileFacts / GetFileFacts).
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
