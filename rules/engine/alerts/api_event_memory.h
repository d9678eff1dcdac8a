// The API-event memory populator of a behaviour-rule alert: when the event
// that completed a match is an API event, the alert carries the memory
// region at the event's acting address (under process.Ext.memory_region)
// and the one at its target address (under Target.process.Ext.memory_region):
// the region facts, the SHA-256 of the region's bytes and, in a diagnostic
// alert, the bytes themselves compressed, but only the first time that
// content goes out (MemoryContentCache). Raw region bytes never leave the
// agent. A process is read only while its start key is still the one the
// event recorded, so a reused pid is never read in the event's name.
//
// Callers: the rules engine's handling of a match (the second populator of
// the alert's builder, on "RulesEngineThread").
//
// Thread-safety: the populator is a plain value of one build on one thread;
// it reads the event through the record's own lock. MemoryContentCache is
// safe from any thread: the lookup and the insertion are two separate locked
// steps, so two alerts carrying the same new content at the same moment may
// both carry it compressed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/handles.h"

class Buffer;
class Event;

namespace RulesEngine {

// The raw SHA-256 digest of one region content.
using ContentDigest = std::array<uint8_t, 32>;

// Which region contents went out compressed already: the digests of the
// 16384 most recently sent, the oldest forgotten first. The program's one
// lives from its first use to exit and is never cleared; tests build their
// own.
class MemoryContentCache : public LruCache<ContentDigest, bool> {
 public:
  static constexpr uint64_t kCapacity = 16384;

  explicit MemoryContentCache(uint64_t capacity = kCapacity,
                              const char* owner_file = __builtin_FILE(),
                              unsigned owner_line = __builtin_LINE())
      : LruCache<ContentDigest, bool>(capacity, owner_file, owner_line) {}

  // The program's one.
  static MemoryContentCache& Instance();

  // Whether the digest is held, without making it the most recently used.
  bool Contains(const ContentDigest& digest);
};

// The address (and, for the target, process) the populator reads follow
// from the event; `cache` null means MemoryContentCache::Instance().
struct ApiEventMemoryContentPopulator {
  std::shared_ptr<Event> event;
  MemoryContentCache* cache = nullptr;

  // For an API event (type 14): the acting region into the alert itself
  // when the event has an acting address and a process start key that the
  // event's process still has; the target region into the alert's "Target"
  // when the event has a target address, read through the same handle when
  // the target is the event's own process, else through a handle of the
  // target process (which must still have the event's target start key).
  // Then, whatever happened, "bytes" is removed from both regions. Failures
  // of a region are traced and do not fail the alert. 0;
  // kStatusInvalidParameter for a null alert; kStatusObjectIsNotInitialized
  // for a null event (the removal of "bytes" still runs).
  [[nodiscard]] NimboStatus Populate(std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                     bool production) const;
  NimboStatus operator()(std::shared_ptr<Quorvel::QuorvelMap>& alert, bool production) const {
    return Populate(alert, production);
  }
};

// Writes the region holding `address` of the process `process` (query and
// read access) under process.Ext.memory_region of `target` (replacing an
// earlier region): the region facts without "bytes" (an empty map when the
// facts cannot be read), "hash.sha256" (lower-case hex) of the bytes, and,
// for a diagnostic alert (`production` false) whose content `cache` has not
// seen, "bytes_compressed" (base64 of the zlib stream, level 6) with
// "bytes_compressed_present" true, the digest then entered in `cache`.
// kStatusUnexpectedFailure for a null event or an invalid handle; the
// region writer's failure; kStatusFailedToInitialize when no digest can be
// made; a hashing, compression or store failure. Nothing is added on
// failure.
[[nodiscard]] NimboStatus AddMemoryRegionContent(const std::shared_ptr<Event>& event,
                                                 winemu::HANDLE process, uint64_t address,
                                                 Quorvel::QuorvelMap& target, bool production,
                                                 MemoryContentCache& cache);
// The same with the program's cache.
[[nodiscard]] NimboStatus AddMemoryRegionContent(const std::shared_ptr<Event>& event,
                                                 winemu::HANDLE process, uint64_t address,
                                                 Quorvel::QuorvelMap& target, bool production);

// The signature matches of a region's bytes, written into `region`
// ("malware_signature") with the matching rule named in `scratch`: the bytes
// are scanned (fast mode, the engine's default time-out, no result cache)
// with the memory-signature rule set of the alert's kind from the alerts
// settings. kStatusObjectIsNotInitialized without a signature engine,
// kStatusNotFound when that rule set is not loaded, the scan's failure
// otherwise; 0 and nothing written when no rule matches.
[[nodiscard]] NimboStatus PopulateYaraInfo(Quorvel::QuorvelMap& scratch,
                                           Quorvel::QuorvelMap& region, const Buffer& bytes,
                                           bool production);

}  // namespace RulesEngine
