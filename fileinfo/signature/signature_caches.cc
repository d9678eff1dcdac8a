#include "fileinfo/signature/signature_caches.h"

namespace Authenticode {

WString CatalogVerdictKey(const char16_t* hash_algorithm, const WString& path) {
  WString key = hash_algorithm != nullptr ? WString(hash_algorithm) : WString(u"DEFAULT");
  key += u':';
  key += path;
  return key;
}

CatalogVerdictCache& CatalogVerdicts() {
  // Built on first use (a function-local static: concurrent first users
  // wait for the one that constructs it) and destroyed at exit.
  static CatalogVerdictCache cache;
  return cache;
}

size_t ChainKeyHash::operator()(const ChainKey& key) const {
  const uint64_t serial = LruCacheDetail::Fnv1a64(key.serialNumber.data(), key.serialNumber.size());
  const uint64_t issuer =
      LruCacheDetail::Fnv1a64(key.issuerName.data(), key.issuerName.size() * sizeof(char16_t));
  return static_cast<size_t>(serial ^ (issuer << 1));
}

bool ChainFetchFailureCache::Contains(const ChainKey& key) const {
  Mutex::LockGuard hold(lock_);
  return index_.find(key) != index_.end();
}

ChainFetchFailureCache& ChainFetchFailures() {
  static ChainFetchFailureCache cache;
  return cache;
}

}  // namespace Authenticode
