/*
 * Turns a path's bytes into a 64-bit key and keeps the text in a list, newest first, until it is
 * asked for by that key. Insert moves a known text to the front or adds it there, and drops the
 * last entry beyond the limit; Lookup scans the same list. Both return STATUS_NOT_READY_YET until
 * Initialize has run and again after Release.
 */
#include "Kernel/WinDriver/process/long_path_cache.h"

#include <cstring>

namespace windriver {

using namespace kernelemu;

LongPathCache g_long_paths;

namespace {
// `r` must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t Fmix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}
}  // namespace

// Full 16-byte blocks go first, then the rest: 20 bytes make one block and a 4-byte tail. Empty
// input gives 0.
uint64_t MurmurHash3Low64(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t blocks = length / 16;
  uint64_t h1 = 0, h2 = 0;
  const uint64_t c1 = 0x87c37b91114253d5ull, c2 = 0x4cf5ad432745937full;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k1, k2;
    std::memcpy(&k1, bytes + i * 16, 8);
    std::memcpy(&k2, bytes + i * 16 + 8, 8);
    k1 *= c1;
    k1 = Rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = Rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = Rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = Rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  const uint8_t* tail = bytes + blocks * 16;
  uint64_t k1 = 0, k2 = 0;
  const size_t rest = length & 15;
  // Tail bytes from the ninth on fill k2 from its low end: with rest 11, bytes 10, 9 and 8 are
  // shifted by 16, 8 and 0.
  for (size_t i = rest; i > 8; --i) k2 ^= static_cast<uint64_t>(tail[i - 1]) << ((i - 9) * 8);
  if (rest > 8) {
    k2 *= c2;
    k2 = Rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
  }
  for (size_t i = rest < 8 ? rest : 8; i > 0; --i) {
    k1 ^= static_cast<uint64_t>(tail[i - 1]) << ((i - 1) * 8);
  }
  if (rest > 0) {
    k1 *= c1;
    k1 = Rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
  }
  h1 ^= length;
  h2 ^= length;
  h1 += h2;
  h2 += h1;
  h1 = Fmix(h1);
  h2 = Fmix(h2);
  h1 += h2;
  return h1;
}

void LongPathCache::Initialize() {
  ExclusivePushLockGuard guard(lock_);
  entries_.clear();
  ready_ = true;
}

void LongPathCache::Release() {
  ExclusivePushLockGuard guard(lock_);
  entries_.clear();
  ready_ = false;
}

NTSTATUS LongPathCache::Insert(const void* bytes, uint16_t length, uint64_t* key) {
  if (!ready_) return STATUS_NOT_READY_YET;
  if (bytes == nullptr || key == nullptr) return STATUS_INVALID_PARAMETER;
  const uint64_t k = MurmurHash3Low64(bytes, length);
  std::string text(static_cast<const char*>(bytes), length);
  ExclusivePushLockGuard guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Comparing the text too keeps two paths with equal hashes from being taken for one.
    if (it->key == k && it->bytes == text) {
      entries_.splice(entries_.begin(), entries_, it);
      *key = k;
      return STATUS_SUCCESS;
    }
  }
  entries_.push_front({k, 1, std::move(text)});
  if (entries_.size() > kMaxEntries) entries_.pop_back();
  *key = k;
  return STATUS_SUCCESS;
}

// Does not move the entry to the front, so the shared lock is enough; being looked up does not
// save an entry from being dropped.
NTSTATUS LongPathCache::Lookup(uint64_t key, void* out, uint32_t capacity, uint16_t* length,
                               uint16_t* use_count) {
  if (!ready_) return STATUS_NOT_READY_YET;
  SharedPushLockGuard guard(lock_);
  for (const Entry& entry : entries_) {
    if (entry.key != key) continue;
    if (entry.bytes.size() > capacity) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, entry.bytes.data(), entry.bytes.size());
    *length = static_cast<uint16_t>(entry.bytes.size());
    if (use_count != nullptr) *use_count = entry.use_count;
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_FOUND;
}

size_t LongPathCache::size() {
  SharedPushLockGuard guard(lock_);
  return entries_.size();
}

}  // namespace windriver
