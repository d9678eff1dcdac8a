// The two process-wide result caches of the code-signature verification:
// the catalog verdict cache (the outcome of a catalog verification per hash
// algorithm and file path, with the file's last-write time and size so that
// a rewritten file is verified again) and the chain-fetch failure cache
// (signer certificates whose chain could not be completed, so that the
// embedded verification builds their chain once). Both are LruCache
// instances; the embedded and catalog verifications are their users.
// Thread-safety: any thread; each cache has its own lock, held for each
// operation only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/caches/lru_cache.h"
#include "platform/security/signature_info.h"
#include "winemu/base/wstring.h"

namespace Authenticode {

// The outcome of one catalog verification of one file.
struct CatalogVerdict {
  // The file's last-write time (FILETIME) and size when the verdict was
  // made; a verdict holds only while both are unchanged.
  uint64_t lastWriteTime = 0;
  uint64_t fileSize = 0;
  // The file's catalog hash for the key's algorithm.
  std::vector<uint8_t> fileHash;
  // GetTickCount64 at which the verdict goes stale.
  uint64_t expiresAt = 0;
  std::vector<SignatureEntry> signatures;
  uint32_t status = 0;
  WString catalogPath;
};

// The key: "<algorithm or DEFAULT>:<path as given>".
WString CatalogVerdictKey(const char16_t* hash_algorithm, const WString& path);

class CatalogVerdictCache : public LruCache<WString, CatalogVerdict> {
 public:
  static constexpr uint64_t kCapacity = 1024;
  CatalogVerdictCache() : LruCache(kCapacity) {}
};

// The process's verdict cache, built by its first user.
CatalogVerdictCache& CatalogVerdicts();

// A signer certificate: its serial-number text and issuer name.
struct ChainKey {
  std::string serialNumber;
  WString issuerName;
  friend bool operator==(const ChainKey&, const ChainKey&) = default;
};

struct ChainKeyHash {
  size_t operator()(const ChainKey& key) const;
};

class ChainFetchFailureCache : public LruCache<ChainKey, bool, ChainKeyHash> {
 public:
  static constexpr uint64_t kCapacity = 1000;
  ChainFetchFailureCache() : LruCache(kCapacity) {}
  // Whether the key is present; changes neither the counters nor recency.
  bool Contains(const ChainKey& key) const;
};

ChainFetchFailureCache& ChainFetchFailures();

}  // namespace Authenticode
