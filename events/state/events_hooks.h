// The steps of the events queue that other parts of the events feature own,
// as narrow slots in the plugin state: the process cache and its trust
// marks, the native enrichment, the lineage and trust marking, the
// subscriber registry, the ETW trusted-pid set, the image facts of the file
// information feature, the CPU limit and the document-volume monitor. Each owner installs its slot
// at start-up (the process cache and the plugin at their start, the host metrics feature at its
// start) and the queue calls only installed slots; an empty slot acts as the comment beside it
// says, so the queue runs, and is tested, before all owners have landed.
//
// Thread-safety: slots are installed before the queue thread starts and
// cleared after it is joined; the calls themselves run on the queue thread
// and on the producers of the queue entry, and each owner makes its own slot
// safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/quorvel_map.h"
#include "events/cache/process_cache_type.h"
#include "events/state/image_information.h"
#include "winemu/base/wstring.h"

class Event;

namespace Events {

// Process-cache look-up flags: bit 0 also searches the retired entries
// whose expiry has not passed.
inline constexpr uint32_t kLookupLiveAndRetired = 1;

// A process-cache entry: a ProcessEvent extended by the per-process state
// (trust marks, uniqueness and connection counters...).
using CachedProcess = Cache::ProcessCachePtr;

struct EventsHooks {
  using EventRef = std::shared_ptr<Event>;

  // The process cache. Empty: every pid is unknown (-199).
  std::function<NimboStatus(uint32_t pid, uint32_t flags, CachedProcess& out)> getProcess;
  // Whether the event's process or its parent is already a trusted ancestor
  // or descendant; with `mark`, a new process of a trusted parent is
  // recorded as a trusted descendant. Empty: false.
  std::function<bool(const EventRef& event, bool mark)> isTrustedDescendant;
  // Records the event's process as trusted (ancestor, or descendant with
  // `asDescendant`). Empty: nothing.
  std::function<void(const EventRef& event, bool asDescendant)> setTrustedForEvent;
  // Counts the event for its process and the process's ancestors. Empty: 0.
  std::function<NimboStatus(const EventRef& event)> countEvent;
  // Retires a process from the live cache at once. Empty: 0.
  std::function<NimboStatus(uint32_t pid)> retireProcess;

  // The native enrichment of the event's kind. Empty: 0 (nothing added).
  std::function<NimboStatus(const EventRef& event)> enrichNatively;
  // Sets or clears the trusted mark of a cached process (and its pid in the
  // ETW trusted-pid set). Empty: the mark alone is set on the record.
  std::function<void(const CachedProcess& process, bool trusted)> setProcessTrusted;
  // Takes the descendant-filter matches of a process event from its
  // document. Empty: nothing.
  std::function<void(const EventRef& event, const Quorvel::QuorvelMap& document)>
      inheritDescendantMatches;
  // Whether inheritDescendantMatches reads the event's document (it gets an
  // empty one otherwise). Empty: it always does.
  std::function<bool(const EventRef& event)> descendantMatchesReadDocument;
  // Adds a pid to the ETW trusted-pid set. Empty: nothing.
  std::function<void(uint32_t pid)> addEtwTrustedPid;

  // The file facts of an image (the kinds of image_information.h). Empty:
  // no facts (-106).
  std::function<NimboStatus(const WString& path, uint32_t kinds, ImageInformation& out)>
      getImageInformation;

  // Calls every registered subscriber with the event, in name order, under
  // the registry's mutex. Empty: no subscriber.
  std::function<void(const EventRef& event)> dispatchToSubscribers;

  // True while a CPU limit is in force (the queue thread then skips its
  // idle pause). Empty: no limit.
  std::function<bool()> cpuLimitInForce;
  // Reports one document, sent or suppressed, to the document-volume
  // monitor. Empty: nothing.
  std::function<void(int kind, uint64_t size, bool suppressed, const std::string& sourceName,
                     bool diagnostic)>
      recordDocumentVolume;
};

}  // namespace Events
