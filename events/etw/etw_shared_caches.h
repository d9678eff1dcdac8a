// Shared cache instances of the ETW handlers and event sources, and two
// small functions. The thread-pool verdict cache keeps a verdict per
// {process start key, callback address} for the Thread Pool handler (the
// Kernel-Process handler forgets a process's entries when it stops); the
// process event text cache keeps one word per wide text for the process
// event source. Both are LruCache instances (core/caches/lru_cache.h) with
// their own index hash.
//
// Callers: the Thread Pool and Kernel-Process handlers; the process event
// source (its signature recency, and with the image-load source the
// Zone.Identifier stream of an image). Thread-safety: every member takes the instance's
// lock for its whole work.
#pragma once

#include <cstdint>

#include "core/caches/lru_cache.h"
#include "winemu/base/wstring.h"

namespace ETW {

struct ThreadPoolVerdictKey {
  uint64_t startKey = 0;
  uint64_t callback = 0;
  bool operator==(const ThreadPoolVerdictKey& other) const {
    return startKey == other.startKey && callback == other.callback;
  }
};

struct ThreadPoolVerdict {
  uint64_t words[3] = {};
  uint8_t flag = 0;
};

// h1 = FNV-1a over the first word's bytes, h2 over the second's; h1 XOR
// (h2 + 0x9E3779B97F4A7C15 + (h1 << 6) + (h1 >> 2)).
struct ThreadPoolVerdictHash {
  size_t operator()(const ThreadPoolVerdictKey& key) const;
};

class ThreadPoolVerdictCache
    : public LruCache<ThreadPoolVerdictKey, ThreadPoolVerdict, ThreadPoolVerdictHash> {
 public:
  static constexpr uint64_t kCapacity = 8192;
  ThreadPoolVerdictCache();
  // Forgets every entry of one process.
  void RemoveProcess(uint64_t start_key);
  // A lookup that counts a hit or miss but leaves the recency order alone.
  NimboStatus Peek(const ThreadPoolVerdictKey& key, ThreadPoolVerdict& out);
};
ThreadPoolVerdictCache& ThreadPoolVerdicts();

// FNV-1a over the UTF-16 code units, low byte first.
struct WideTextHash {
  size_t operator()(const WString& key) const;
};

class ProcessEventTextCache : public LruCache<WString, uint64_t, WideTextHash> {
 public:
  static constexpr uint64_t kCapacity = 256;
  ProcessEventTextCache();
  void Remove(const WString& key);
};
// Made on first use.
ProcessEventTextCache& ProcessEventTexts();

// Appends ":Zone.Identifier" to a path in place and returns it.
WString& AppendZoneIdentifierStream(WString& path);

}  // namespace ETW
