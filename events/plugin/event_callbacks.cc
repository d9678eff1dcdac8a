// The event subscriber registry.
#include "events/plugin/event_callbacks.h"

#include <utility>

#include "core/logging/unit_trace.h"

namespace Events {
namespace {
constexpr const char* kUnit = "Callback";

// The registry whose pass the calling thread is in, if any.
thread_local const CallbackRegistry* t_pass_registry = nullptr;
// True while a callback runs whose end-of-pass callback this pass calls.
thread_local bool t_deferrable = false;
}  // namespace

NimboStatus CallbackRegistry::Register(const std::string& name, EventCallback callback,
                                       void* context, PassEndCallback pass_end,
                                       uint64_t prompt_types) {
  // Built before the lock is taken, so the hold covers only the map.
  auto entry =
      std::make_shared<const Entry>(Entry{name, callback, context, pass_end, prompt_types});
  Mutex::LockGuard hold(lock_);
  if (!entries_.try_emplace(name, std::move(entry)).second) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusAlreadyExists);
    return kStatusAlreadyExists;
  }
  ++generation_;
  JoinPromptTypes();
  return kStatusSuccess;
}

void CallbackRegistry::JoinPromptTypes() {
  uint64_t joined = 0;
  for (const auto& [name, entry] : entries_) joined |= entry->promptTypes;
  prompt_types_.store(joined, std::memory_order_relaxed);
}

NimboStatus CallbackRegistry::Unregister(const std::string& name) {
  std::shared_ptr<const Entry> removed;  // released after the lock
  Mutex::LockGuard hold(lock_);
  if (entries_.empty()) return kStatusSuccess;
  auto found = entries_.find(name);
  if (found == entries_.end()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return kStatusNotFound;
  }
  removed = std::move(found->second);
  entries_.erase(found);
  ++generation_;
  JoinPromptTypes();
  return kStatusSuccess;
}

void CallbackRegistry::Clear() {
  std::map<std::string, std::shared_ptr<const Entry>> removed;
  Mutex::LockGuard hold(lock_);
  removed.swap(entries_);
  ++generation_;
  JoinPromptTypes();
}

template <typename Call>
void CallbackRegistry::WalkEntries(Call call) {
  Mutex::LockGuard hold(lock_);
  auto at = entries_.begin();
  while (at != entries_.end()) {
    // The walk's own reference: the entry outlives an Unregister that its
    // callback (or a callback it calls) makes.
    std::shared_ptr<const Entry> entry = at->second;
    const uint64_t seen = generation_;
    call(*entry);
    if (generation_ == seen) {
      ++at;
    } else {
      at = entries_.upper_bound(entry->name);
    }
  }
}

void CallbackRegistry::Dispatch(const std::shared_ptr<Event>& event) {
  WalkEntries([&](const Entry& entry) {
    if (entry.callback == nullptr) return;
    // Only a callback whose end of pass comes may hold its wake-ups back.
    const bool outer = t_deferrable;
    t_deferrable = t_pass_registry == this && entry.passEnd != nullptr;
    entry.callback(event, entry.context);
    t_deferrable = outer;
  });
}

void CallbackRegistry::EndPass() {
  WalkEntries([](const Entry& entry) {
    if (entry.passEnd != nullptr) entry.passEnd(entry.context);
  });
}

CallbackRegistry::PassScope::PassScope(CallbackRegistry& registry) : registry_(registry) {
  t_pass_registry = &registry;
}

CallbackRegistry::PassScope::~PassScope() {
  // Out of the pass first: a consumer woken here is woken for good.
  t_pass_registry = nullptr;
  registry_.EndPass();
}

size_t CallbackRegistry::Size() {
  Mutex::LockGuard hold(lock_);
  return entries_.size();
}

namespace Callbacks {

CallbackRegistry& Registry() {
  static CallbackRegistry registry;
  return registry;
}

NimboStatus Register(const std::string& name, EventCallback callback, void* context,
                     PassEndCallback pass_end, uint64_t prompt_types) {
  return Registry().Register(name, callback, context, pass_end, prompt_types);
}

NimboStatus Unregister(const std::string& name) { return Registry().Unregister(name); }

void Clear() { Registry().Clear(); }

void Dispatch(const std::shared_ptr<Event>& event) { Registry().Dispatch(event); }

bool InPass() { return t_deferrable; }

}  // namespace Callbacks
}  // namespace Events
