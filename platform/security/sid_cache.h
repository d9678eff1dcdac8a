// The account and SID lookup cache: WinApi::GetSidAccountNames (a SID to
// its S-1-... text and its account and domain names) and
// WinApi::GetAccountSid (a domain and account name to the SID text) share
// one process-wide least-recently-used cache of 128 entries, so that the
// event sources, process records and file owners do not ask the local
// security authority for every SID they meet. Entries expire after a
// lifetime derived once per process from the system's own LSA lookup-cache
// settings (RegistryLib::GetLsaLookupCacheLifetime).
// Thread-safety: any thread may call the lookups. Every cache operation
// holds the cache's inner lock; insertions also hold the outer
// reader/writer lock exclusively, and GetAccountSid's search holds it
// shared (outer before inner). The system lookups run with neither lock
// held.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "winemu/base/wstring.h"

namespace WinApi {

// The SID's bytes (at most 68, the largest SID) and their count.
struct SidKey {
  uint8_t bytes[68] = {};
  uint32_t length = 0;
  bool operator==(const SidKey& other) const;
};

struct SidKeyHash {
  size_t operator()(const SidKey& key) const;
};

struct SidCacheEntry {
  uint64_t expiry = 0;  // GetTickCount64() value after which the entry is stale
  std::string sidText;
  WString account;
  WString domain;
};

// The cache itself: a recency list (most recent first) and a hash index.
// Expiry is the callers' business.
class SidCache {
 public:
  static constexpr size_t kCapacity = 128;

  SidCache() = default;
  SidCache(const SidCache&) = delete;
  SidCache& operator=(const SidCache&) = delete;
  // Logs "Cache statistics: <hits> Hits <misses> Misses" at level 7.
  virtual ~SidCache();

  // Empties the cache and resets both counters.
  virtual void Clear();

  // A hit counts, moves the entry to the front and copies it out (0); a
  // miss counts and gives kStatusNotFound.
  [[nodiscard]] NimboStatus Find(const SidKey& key, SidCacheEntry& out);
  // Replaces the key's entry or adds it at the front; beyond 128 entries the
  // least recently used one goes. 0, or kStatusUnexpectedFailure (traced) when the index and the
  // list disagree, after which the cache is empty.
  [[nodiscard]] NimboStatus Insert(const SidKey& key, const SidCacheEntry& entry);

  // The keys of the entries whose account and domain are exactly these.
  std::vector<SidKey> KeysNamed(const WString& account, const WString& domain);

  size_t size();
  int64_t hits();
  int64_t misses();

  // Taken by every operation above (re-entrant).
  Mutex::CriticalSectionLock& inner_lock() { return lock_; }

 private:
  using Item = std::pair<SidKey, SidCacheEntry>;
  Mutex::CriticalSectionLock lock_;
  std::list<Item> list_;
  std::unordered_map<SidKey, std::list<Item>::iterator, SidKeyHash> index_;
  int64_t hits_ = 0;
  int64_t misses_ = 0;
};

// The process-wide cache and its outer lock.
SidCache& GetSidCache();
Mutex::SrwLock& SidCacheOuterLock();

// The text, account and domain of a SID. kStatusInvalidParameter for a null SID,
// kStatusInvalidInput for an invalid one or one of 69 bytes or more, kStatusExternalFailure when
// the key cannot be made or the system fails, kStatusNoNameMapping "No Name Mapping" when the
// system has no name for it (nothing is cached then).
[[nodiscard]] NimboStatus GetSidAccountNames(const void* sid, std::string& sid_text,
                                             WString& account, WString& domain);
// The SID text of domain\account. kStatusInvalidParameter for an empty domain or account;
// kStatusExternalFailure when two cached SIDs carry the same names; kStatusNotFound when the system
// does not know the name; kStatusUnexpectedFailure when the SID cannot be put in text;
// kStatusInvalidInput for a SID of 69 bytes or more. The entry it adds keeps the names as the
// caller spelled them.
[[nodiscard]] NimboStatus GetAccountSid(std::string& sid_text, const WString& domain,
                                        const WString& account);

// The lifetime of new entries in milliseconds, computed on first use.
uint64_t SidCacheLifetime();
// For tests: forget the computed lifetime so that the next lookup reads
// the registry again.
void TEST_ResetSidCacheLifetime();

}  // namespace WinApi

namespace RegistryLib {

// The lifetime of account-cache entries from the LSA lookup-cache values
// under HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Control\Lsa" (64-bit
// view): 60000 when "LsaLookupCacheMaxSize" reads 0 (the system's cache is
// off); else from "LsaLookupCacheExpireTime": 604800000 (seven days) when it
// cannot be read, 0 when it is 0, 60000 when it is 1 or more.
uint64_t GetLsaLookupCacheLifetime();

}  // namespace RegistryLib
