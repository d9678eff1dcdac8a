#include "platform/security/sid_cache.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "winemu/base/clock.h"
#include "winemu/registry/registry.h"
#include "winemu/security/accounts.h"
#include "winemu/security/security.h"

namespace WinApi {
namespace {

constexpr size_t kAccountChars = 257;
constexpr size_t kDomainChars = 33;

std::atomic<int64_t> g_lifetime{-1};
std::mutex g_lifetime_lock;

NimboStatus SystemFailure(NimboStatus status, uint32_t code) {
  TK_TRACE_SYSTEM_ERROR(status, code);
  return status;
}

// Copies a valid SID into a key; -3 for 69 bytes or more, -5 when the copy
// fails.
NimboStatus MakeKey(const void* sid, SidKey& key) {
  const winemu::DWORD length = winemu::GetLengthSid(sid);
  if (length >= 69) return TK_FAIL(kStatusInvalidInput);
  if (!winemu::CopySid(sizeof(key.bytes), key.bytes, sid)) {
    return SystemFailure(kStatusExternalFailure, winemu::GetLastError());
  }
  key.length = length;
  return kStatusSuccess;
}

void InsertEntry(const SidKey& key, const SidCacheEntry& entry) {
  Mutex::SrwLockGuard exclusive(SidCacheOuterLock(), Mutex::SrwMode::kExclusive);
  (void)GetSidCache().Insert(key, entry);
}

}  // namespace

bool SidKey::operator==(const SidKey& other) const {
  return length == other.length && std::memcmp(bytes, other.bytes, length) == 0;
}

size_t SidKeyHash::operator()(const SidKey& key) const {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint32_t i = 0; i < key.length && i < sizeof(key.bytes); ++i) {
    hash ^= key.bytes[i];
    hash *= 0x100000001B3ull;
  }
  return static_cast<size_t>(hash);
}

SidCache::~SidCache() {
  TK_LOG(kLogDebug, "Cache statistics: %lld Hits %lld Misses", static_cast<long long>(hits_),
         static_cast<long long>(misses_));
}

void SidCache::Clear() {
  Mutex::LockGuard hold(lock_);
  list_.clear();
  index_.clear();
  hits_ = 0;
  misses_ = 0;
}

NimboStatus SidCache::Find(const SidKey& key, SidCacheEntry& out) {
  Mutex::LockGuard hold(lock_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    ++misses_;
    return kStatusNotFound;
  }
  ++hits_;
  if (it->second != list_.begin()) list_.splice(list_.begin(), list_, it->second);
  out = it->second->second;
  return kStatusSuccess;
}

NimboStatus SidCache::Insert(const SidKey& key, const SidCacheEntry& entry) {
  Mutex::LockGuard hold(lock_);
  auto inconsistent = [this] {
    Clear();
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  };
  auto it = index_.find(key);
  if (it != index_.end()) {
    if (it->second == list_.end()) return inconsistent();
    list_.erase(it->second);
    index_.erase(it);
  }
  list_.emplace_front(key, entry);
  index_.emplace(key, list_.begin());
  if (index_.size() > kCapacity) {
    if (list_.empty()) return inconsistent();
    auto last = index_.find(list_.back().first);
    if (last == index_.end()) return inconsistent();
    index_.erase(last);
    list_.pop_back();
  }
  return kStatusSuccess;
}

std::vector<SidKey> SidCache::KeysNamed(const WString& account, const WString& domain) {
  Mutex::LockGuard hold(lock_);
  std::vector<SidKey> keys;
  for (const Item& item : list_) {
    if (item.second.account == account && item.second.domain == domain) keys.push_back(item.first);
  }
  return keys;
}

size_t SidCache::size() {
  Mutex::LockGuard hold(lock_);
  return list_.size();
}

int64_t SidCache::hits() {
  Mutex::LockGuard hold(lock_);
  return hits_;
}

int64_t SidCache::misses() {
  Mutex::LockGuard hold(lock_);
  return misses_;
}

SidCache& GetSidCache() {
  static SidCache cache;
  return cache;
}

Mutex::SrwLock& SidCacheOuterLock() {
  static Mutex::SrwLock lock;
  return lock;
}

uint64_t SidCacheLifetime() {
  int64_t value = g_lifetime.load(std::memory_order_acquire);
  if (value >= 0) return static_cast<uint64_t>(value);
  std::lock_guard<std::mutex> hold(g_lifetime_lock);
  value = g_lifetime.load(std::memory_order_relaxed);
  if (value < 0) {
    value = static_cast<int64_t>(RegistryLib::GetLsaLookupCacheLifetime());
    g_lifetime.store(value, std::memory_order_release);
  }
  return static_cast<uint64_t>(value);
}

void TEST_ResetSidCacheLifetime() { g_lifetime.store(-1, std::memory_order_release); }

NimboStatus GetSidAccountNames(const void* sid, std::string& sid_text, WString& account,
                               WString& domain) {
  const uint64_t now = winemu::GetTickCount64();
  if (sid == nullptr) return TK_FAIL(kStatusInvalidParameter);
  if (!winemu::IsValidSid(sid)) return SystemFailure(kStatusInvalidInput, winemu::GetLastError());
  SidKey key;
  NimboStatus status = MakeKey(sid, key);
  if (status != kStatusSuccess) return status;

  SidCacheEntry cached;
  if (GetSidCache().Find(key, cached) == kStatusSuccess && cached.expiry >= now) {
    sid_text = cached.sidText;
    account = cached.account;
    domain = cached.domain;
    return kStatusSuccess;
  }

  char16_t name[kAccountChars] = {};
  char16_t domain_name[kDomainChars] = {};
  winemu::DWORD name_chars = kAccountChars;
  winemu::DWORD domain_chars = kDomainChars;
  winemu::SID_NAME_USE use;
  if (!winemu::LookupAccountSidW(nullptr, sid, name, &name_chars, domain_name, &domain_chars,
                                 &use)) {
    const uint32_t code = winemu::GetLastError();
    return SystemFailure(
        code == winemu::ERROR_NONE_MAPPED ? kStatusNoNameMapping : kStatusExternalFailure, code);
  }
  account.assign(name, name_chars);
  domain.assign(domain_name, domain_chars);

  std::string text;
  if (!winemu::ConvertSidToStringSidA(sid, &text)) {
    return SystemFailure(kStatusExternalFailure, winemu::GetLastError());
  }
  sid_text = text;
  InsertEntry(key, SidCacheEntry{now + SidCacheLifetime(), text, account, domain});
  return kStatusSuccess;
}

NimboStatus GetAccountSid(std::string& sid_text, const WString& domain, const WString& account) {
  const uint64_t now = winemu::GetTickCount64();
  if (account.empty() || domain.empty()) return TK_FAIL(kStatusInvalidParameter);
  {
    Mutex::SrwLockGuard shared(SidCacheOuterLock(), Mutex::SrwMode::kShared);
    SidCache& cache = GetSidCache();
    Mutex::LockGuard inner(cache.inner_lock());
    const std::vector<SidKey> keys = cache.KeysNamed(account, domain);
    if (keys.size() > 1) return TK_FAIL(kStatusExternalFailure);
    SidCacheEntry cached;
    if (keys.size() == 1 && cache.Find(keys[0], cached) == kStatusSuccess && cached.expiry >= now) {
      sid_text = cached.sidText;
      return kStatusSuccess;
    }
  }

  const WString full = domain + u"\\" + account;
  uint8_t sid[68] = {};
  winemu::DWORD sid_size = sizeof(sid);
  char16_t domain_name[kDomainChars] = {};
  winemu::DWORD domain_chars = kDomainChars;
  winemu::SID_NAME_USE use;
  if (!winemu::LookupAccountNameW(nullptr, full.c_str(), sid, &sid_size, domain_name, &domain_chars,
                                  &use)) {
    TK_TRACE_SYSTEM_ERROR(kStatusNotFound, winemu::GetLastError());
    return kStatusNotFound;
  }
  WString wide_text;
  if (!winemu::ConvertSidToStringSidW(sid, &wide_text)) {
    return SystemFailure(kStatusUnexpectedFailure, winemu::GetLastError());
  }
  std::string text;
  NimboStatus status = StringLib::WideToUtf8(wide_text, text);
  if (status != kStatusSuccess) return TK_FAIL(status);
  SidKey key;
  status = MakeKey(sid, key);
  if (status != kStatusSuccess) return status;
  sid_text = text;
  InsertEntry(key, SidCacheEntry{now + SidCacheLifetime(), text, account, domain});
  return kStatusSuccess;
}

}  // namespace WinApi

namespace RegistryLib {
namespace {

constexpr char16_t kLsaKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Lsa";

// One 32-bit value under HKEY_LOCAL_MACHINE in the 64-bit view: -53 when
// the key cannot be opened, -14 for a missing key or value, -182 for any
// other failure (with the system status).
NimboStatus ReadLsaDword(const char16_t* value_name, uint32_t& out) {
  winemu::HKEY key = nullptr;
  winemu::LSTATUS rc = winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, kLsaKey, 0,
                                             winemu::KEY_READ | winemu::KEY_WOW64_64KEY, &key);
  if (rc == winemu::ERROR_FILE_NOT_FOUND || rc == winemu::ERROR_PATH_NOT_FOUND) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return kStatusInvalidFile;
  }
  if (rc != winemu::ERROR_SUCCESS) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToOpenRegistryKey, rc);
    return kStatusFailedToOpenRegistryKey;
  }
  uint32_t value = 0;
  winemu::DWORD size = sizeof(value);
  winemu::DWORD type = 0;
  rc = winemu::RegQueryValueExW(key, value_name, nullptr, &type, &value, &size);
  winemu::RegCloseKey(key);
  if (rc == winemu::ERROR_FILE_NOT_FOUND) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return kStatusInvalidFile;
  }
  if (rc != winemu::ERROR_SUCCESS) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToGetRegistryValue, rc);
    return kStatusFailedToGetRegistryValue;
  }
  out = value;
  return kStatusSuccess;
}

}  // namespace

uint64_t GetLsaLookupCacheLifetime() {
  uint32_t max_size = 0;
  if (ReadLsaDword(u"LsaLookupCacheMaxSize", max_size) == kStatusSuccess && max_size == 0) {
    return 60000;
  }
  uint32_t expire = 0;
  if (ReadLsaDword(u"LsaLookupCacheExpireTime", expire) != kStatusSuccess) return 604800000;
  return expire == 0 ? 0 : 60000;
}

}  // namespace RegistryLib
