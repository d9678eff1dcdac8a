// The event subscriber registry: features that want to see every event the
// events queue passes on (the rules engine, ransomware protection, memory
// scanning) register a named callback here from their plugin's start and
// remove it from their stop. "EventsQueueThread" dispatches each event to
// every registered callback in byte-wise order of the names; the events
// plugin empties the registry when it stops.
//
// `Events::CallbackRegistry` is the registry itself (tests build their own);
// the functions of `Events::Callbacks` work on the one process-wide
// instance, which lives from program start to program exit independent of
// the events plugin, so a subscriber may register before the queue thread
// runs.
//
// "EventsQueueThread" dispatches a pass's events (one batch taken from the
// queue, and the aggregated events it releases) within a `PassScope`: a
// subscriber registered with an end-of-pass callback may hold its
// consumer's wake-up back while `InPass()` says so, and the pass's end calls
// every entry's end-of-pass callback, so the consumer wakes once per pass
// rather than once per event.
//
// Thread-safety: Register, Unregister, Clear and Dispatch all run under the
// registry's one re-entrant mutex, so a callback never runs while another
// thread changes the registry, and callbacks run one after the other. A
// callback blocks the dispatching thread, and every Register or Unregister
// of another thread, for as long as it runs. A callback may itself register
// or unregister names (the walk stays valid); it runs with the mutex held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"

class Event;

namespace Events {

// A subscriber: receives the event's shared pointer (the same record every
// subscriber sees) and the context given at registration.
using EventCallback = void (*)(const std::shared_ptr<Event>& event, void* context);
// A subscriber's end of a pass: called with its context.
using PassEndCallback = void (*)(void* context);

// The subscriber names in use.
inline constexpr const char* kRulesEngineSubscriber = "RulesEngineEvent_Callback";
inline constexpr const char* kRansomwareSubscriber = "RansomwareEvent_Callback";
inline constexpr const char* kMemoryProtectionSubscriber = "memoryProtection";

class CallbackRegistry {
 public:
  CallbackRegistry() = default;
  CallbackRegistry(const CallbackRegistry&) = delete;
  CallbackRegistry& operator=(const CallbackRegistry&) = delete;

  // Enters {callback, context} under `name`. 0; kStatusAlreadyExists "Already exists"
  // (traced) when the name is present, the existing entry left as it was.
  // The registry does not own `context`. A null callback is accepted and
  // skipped at dispatch. `pass_end`, when given, is called at the end of
  // every pass (see PassScope). `prompt_types` (bits 1 << (EventType % 64))
  // are the types the subscriber judges as they come: while it is
  // registered, the queue thread's idle pause ends soon after one is queued
  // (PromptTypes).
  NimboStatus Register(const std::string& name, EventCallback callback, void* context,
                       PassEndCallback pass_end = nullptr, uint64_t prompt_types = 0);
  // Removes the entry of `name`. 0, also when the registry holds no entries
  // at all; kStatusNotFound "Not found" (traced) when other entries exist but not this
  // one. A dispatch in progress finishes with its own reference.
  NimboStatus Unregister(const std::string& name);
  // Removes every entry.
  void Clear();
  // Calls every entry's callback with `event`, smallest name first
  // (byte-wise, a shorter name first when it is a prefix of the other).
  void Dispatch(const std::shared_ptr<Event>& event);
  size_t Size();
  // The prompt types of every registered entry, joined (any thread, no lock).
  uint64_t PromptTypes() const { return prompt_types_.load(std::memory_order_relaxed); }

  // The calling thread's pass over a batch of events: from construction to
  // destruction this registry's dispatches tell their callbacks whether
  // they are in a pass (InPass), and the destruction calls every entry's
  // end-of-pass callback (also when the pass dispatched nothing). Passes do
  // not nest.
  class PassScope {
   public:
    explicit PassScope(CallbackRegistry& registry);
    ~PassScope();
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

   private:
    CallbackRegistry& registry_;
  };

 private:
  struct Entry {
    std::string name;
    EventCallback callback = nullptr;
    void* context = nullptr;
    PassEndCallback passEnd = nullptr;
    uint64_t promptTypes = 0;
  };

  // Joins the entries' prompt types into prompt_types_.
  void JoinPromptTypes() TK_REQUIRES(lock_);

  void EndPass();
  // Calls call(entry) for every entry in name order under the lock; a
  // change of the registry by a call finds its place again.
  template <typename Call>
  void WalkEntries(Call call);

  Mutex::MutexLock lock_;
  std::map<std::string, std::shared_ptr<const Entry>> entries_ TK_GUARDED_BY(lock_);
  // Counts changes of entries_, so a dispatch notices a change made by a
  // callback and finds its place again.
  uint64_t generation_ TK_GUARDED_BY(lock_) = 0;
  std::atomic<uint64_t> prompt_types_{0};
};

namespace Callbacks {

// The process-wide registry.
CallbackRegistry& Registry();

// The registry operations on the process-wide registry.
NimboStatus Register(const std::string& name, EventCallback callback, void* context,
                     PassEndCallback pass_end = nullptr, uint64_t prompt_types = 0);
NimboStatus Unregister(const std::string& name);
void Clear();
void Dispatch(const std::shared_ptr<Event>& event);
// True while the calling thread runs, within a pass, the callback of an
// entry whose end-of-pass callback that pass calls: the callback may leave
// the waking to it. False outside a pass, and for the callback of an entry
// without one (a forwarder, say), wherever it is called from.
bool InPass();

}  // namespace Callbacks
}  // namespace Events
