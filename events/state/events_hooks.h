// What the events queue calls of the other parts of the events feature and
// of the features above it. The parts of this library are reached through
// members of the plugin state that the plugin sets at its start
// (events/queue/queue_hooks.h): the process cache and its lineage through
// `QueueCacheSteps`, the native enrichment through `EventEnrichment`, the
// subscribers through their registry, image facts through `ImageFacts`.
// What the features above the events layer provide (the CPU limit, the
// document-volume monitor) is one interface, `UpperLayer`, which the host
// layer implements.
//
// Thread-safety: everything is set before the queue thread starts and
// cleared after it is joined; the calls themselves run on the queue thread
// and on the producers of the queue entry, and each part makes its own
// calls safe for that.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "events/cache/process_cache_type.h"
#include "events/state/image_information.h"
#include "winemu/base/wstring.h"

class Event;

namespace Events {

namespace Cache {
class ProcessCache;
}

// Process-cache look-up flags: bit 0 also searches the retired entries
// whose expiry has not passed.
inline constexpr uint32_t kLookupLiveAndRetired = 1;

// A process-cache entry: a ProcessEvent extended by the per-process state
// (trust marks, uniqueness and connection counters...).
using CachedProcess = Cache::ProcessCachePtr;

// The steps of the queue that the process cache and the lineage take, over
// one process cache. Each step calls the cache (or the lineage over it)
// directly; a test that must watch or steer one step derives from this
// class and overrides that step, every other step still reaching the cache.
// Thread-safety: as the cache's own operations.
class QueueCacheSteps {
 public:
  using EventRef = std::shared_ptr<Event>;

  explicit QueueCacheSteps(Cache::ProcessCache& cache) : cache_(cache) {}
  virtual ~QueueCacheSteps() = default;
  QueueCacheSteps(const QueueCacheSteps&) = delete;
  QueueCacheSteps& operator=(const QueueCacheSteps&) = delete;

  Cache::ProcessCache& cache() { return cache_; }

  // The entry of `pid` (flags as kLookupLiveAndRetired), or the look-up's
  // failure.
  virtual NimboStatus GetProcess(uint32_t pid, uint32_t flags, CachedProcess& out);
  // Whether the event's process or its parent is already a trusted ancestor
  // or descendant; with `mark`, a new process of a trusted parent is
  // recorded as a trusted descendant.
  virtual bool IsTrustedDescendant(const EventRef& event, bool mark);
  // Records the event's process as trusted (ancestor, or descendant with
  // `as_descendant`); the cache traces its failures.
  virtual void SetTrustedForEvent(const EventRef& event, bool as_descendant);
  // Counts the event for its process and the process's ancestors;
  // kStatusAnInvalidOrCorruptedEventWasFound for an event without a unique pid.
  virtual NimboStatus CountEvent(const EventRef& event);
  // Retires a process from the live cache at once.
  virtual NimboStatus RetireProcess(uint32_t pid);
  // Sets or clears the trusted mark of a cached process (and its pid in the
  // ETW trusted-pid set).
  virtual void SetProcessTrusted(const CachedProcess& process, bool trusted);
  // Takes the descendant-filter matches of a process event from its
  // document.
  virtual void InheritDescendantMatches(const EventRef& event, const Quorvel::QuorvelMap& document);
  // Whether InheritDescendantMatches reads the event's document (it gets an
  // empty one otherwise).
  virtual bool DescendantMatchesReadDocument(const EventRef& event);

 private:
  Cache::ProcessCache& cache_;
};

// Where the queue's cache steps are found, read from any thread: set when
// the events plugin starts and cleared when it stops, while the rules
// engine, the port readers and the measurements may still be looking. A
// cleared slot keeps the steps it held (they only refer to the cache, which
// outlives the plugin), so a reader that found it set a moment before still
// holds a valid object; each set adds one small object kept to the end.
class CacheStepsSlot {
 public:
  CacheStepsSlot() = default;
  CacheStepsSlot(const CacheStepsSlot&) = delete;
  CacheStepsSlot& operator=(const CacheStepsSlot&) = delete;

  CacheStepsSlot& operator=(std::unique_ptr<QueueCacheSteps> steps) {
    QueueCacheSteps* const raw = steps.get();
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (steps != nullptr) kept_.push_back(std::move(steps));
    }
    steps_.store(raw, std::memory_order_release);
    set_.store(raw != nullptr, std::memory_order_release);
    return *this;
  }
  void reset() { set_.store(false, std::memory_order_release); }

  explicit operator bool() const { return set_.load(std::memory_order_acquire); }
  // The steps while set, else null.
  QueueCacheSteps* get() const {
    return set_.load(std::memory_order_acquire) ? steps_.load(std::memory_order_acquire) : nullptr;
  }
  // The steps last set (valid after a clear too); callers test the slot
  // first.
  QueueCacheSteps* operator->() const { return steps_.load(std::memory_order_acquire); }
  friend bool operator==(const CacheStepsSlot& slot, std::nullptr_t) { return !slot; }

 private:
  std::atomic<bool> set_{false};
  std::atomic<QueueCacheSteps*> steps_{nullptr};
  std::mutex lock_;
  std::vector<std::unique_ptr<QueueCacheSteps>> kept_;
};

// The native enrichment of an event's kind (events/cache/native_enrichment.h
// is the feature's own; a test may give a simpler one).
class EventEnrichment {
 public:
  virtual ~EventEnrichment() = default;
  // 0, or the status for which the queue drops the event.
  [[nodiscard]] virtual NimboStatus EnrichNatively(const std::shared_ptr<Event>& event) = 0;

 protected:
  EventEnrichment() = default;
};

// The facts of image files (the kinds of image_information.h). The events
// plugin reads them from the shared file objects
// (EventsCache::ReadImageFileObjectInformation); a state without a reader
// has no facts, and a test may give its own.
class ImageFacts {
 public:
  virtual ~ImageFacts() = default;
  [[nodiscard]] virtual NimboStatus Read(const WString& path, uint32_t kinds,
                                         ImageInformation& out) const = 0;

 protected:
  ImageFacts() = default;
};

// What the events queue asks of the features above the events layer: the
// host layer implements it once (host/events_services.h) and installs it
// before the queue starts. Without one the queue runs as with no CPU limit
// and no document-volume monitor.
class UpperLayer {
 public:
  virtual ~UpperLayer() = default;
  // True while a CPU limit is in force: the queue thread then skips its
  // idle pause.
  virtual bool CpuLimitInForce() = 0;
  // Reports one document, sent or suppressed, to the document-volume
  // monitor.
  virtual void RecordDocumentVolume(int kind, uint64_t size, bool suppressed,
                                    const std::string& source_name, bool diagnostic) = 0;

 protected:
  UpperLayer() = default;
};

}  // namespace Events
