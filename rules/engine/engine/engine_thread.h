// The rules engine's evaluation thread, "RulesEngineThread": the event
// callback pushes every event of the events queue into the engine's bounded
// queue (1000 events; what does not fit is counted and dropped), and the
// thread evaluates the events one at a time against the installed behaviour
// rules (evaluation.h), then releases a held image load. The configuration
// step starts the thread once a ruleset is loaded and stops it with the
// feature.
//
// Thread-safety: Start and Stop are called from the configuration path (one
// caller at a time); IsStarted, OnEvent and RefusedEvents from any thread.
// The queue, the thread and the counters of the engine state carry their own
// locks or are atomics.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"
#include "rules/engine/rules/engine_state.h"

class Event;

namespace RulesEngine {

// Capacity of the engine's event queue.
inline constexpr uint64_t kEngineQueueCapacity = 1000;

// Resets the event queue, starts "RulesEngineThread" and registers the event
// callback. kStatusInvalidOrUnpermittedStateEncountered when the thread is
// not in its created state; a failed thread start gives its status. A failed
// callback registration is only traced (the result stays 0).
NimboStatus Start(EngineState& state);

// Stops the queue (dropping what it holds), removes the event callback and
// joins the thread, which can then be started again. 0 for a thread that was
// never started; stopping twice is harmless.
NimboStatus Stop(EngineState& state);

// True when the thread is not in its created state.
bool IsStarted(EngineState& state);

// The event callback: queues the event for the engine, never waiting. `context` is the engine state
// (null: the process-wide one). An event of a type no installed rule can match
// (the state's admittedTypes) is counted as skipped and not queued. A refused
// event is counted and logged at most once a minute.
// Within the events queue's pass (Events::Callbacks::InPass) the event is
// queued without waking the engine thread; OnPassEnd, the end-of-pass
// callback, wakes it once for the pass.
void OnEvent(const std::shared_ptr<Event>& event, void* context);
void OnPassEnd(void* context);
// OnEvent's work: true when the event was queued; false when it was
// skipped or refused (each counted as by OnEvent).
bool QueueEvent(EngineState& state, const std::shared_ptr<Event>& event);

// The thread routine; `context` is the engine state. Returns
// kStatusShuttingDown.
uint32_t ThreadMain(void* context);

// How many events the callback could not queue since the program started.
uint64_t RefusedEvents(EngineState& state);

// The engine queue's figures for the status and the metrics.
struct QueueFigures {
  bool running = false;   // the thread is started
  uint64_t depth = 0;     // events waiting now
  uint64_t capacity = 0;  // kEngineQueueCapacity while it runs
  uint64_t refused = 0;   // not queued for a full or stopped queue, since the program started
  uint64_t skipped = 0;   // left out as no installed rule can match them
};
QueueFigures GetQueueFigures(EngineState& state);

}  // namespace RulesEngine
