#include "rules/engine/engine/engine_thread.h"

#include "core/logging/unit_trace.h"
#include "eventlib/event.h"
#include "eventlib/image_load_event.h"
#include "events/plugin/event_callbacks.h"
#include "events/state/events_plugin_state.h"
#include "rules/engine/engine/evaluation.h"

namespace RulesEngine {
namespace {

constexpr char kUnit[] = "RulesEngine";

// At most one line about refused events per minute (the state's limiter):
// a flood of events is exactly when a line per event would hurt.
void LogRefusal(EngineState& state, uint64_t total) {
  RateLimitResult result;
  if (state.refusalLog.Take(result, 1).allowed) {
    TK_UNIT_LOG(kUnit, kLogInfo, "Rules engine queue refused an event (%llu refused so far)",
                static_cast<unsigned long long>(total));
  }
}

// A driver load the driver holds until the engine is done with its record
// goes on: after the evaluation, or at once when the engine will not
// evaluate it.
void ReleaseHeldLoad(const Event& event) {
  if (event.EventType != ImageLoadEvent::kEventType) return;
  const auto& load = static_cast<const ImageLoadEvent&>(event);
  if (!load.HasProceedEvent()) return;
  const ProceedEventRef proceed = load.GetProceedEvent();
  if (proceed != nullptr) proceed->Set();
}

}  // namespace

bool QueueEvent(EngineState& state, const std::shared_ptr<Event>& event) {
  if (event == nullptr) return false;
  // An event no installed rule can match takes no room in the queue: the
  // feature's own load cannot crowd out the events that matter.
  if ((state.admittedTypes.load(std::memory_order_relaxed) & EventTypeBit(event->EventType)) == 0) {
    state.skippedEvents.fetch_add(1, std::memory_order_relaxed);
    ReleaseHeldLoad(*event);
    return false;
  }
  std::shared_ptr<Event> copy = event;
  // Within the events queue's pass the engine thread is woken once, at the
  // pass's end (OnPassEnd), not for every event of it.
  const bool pushed = Events::Callbacks::InPass() ? state.eventQueue.TryPushQuietly(copy)
                                                  : state.eventQueue.TryPush(copy);
  if (!pushed) {
    LogRefusal(state, state.refusedEvents.fetch_add(1) + 1);
    ReleaseHeldLoad(*event);
  }
  return pushed;
}

void OnEvent(const std::shared_ptr<Event>& event, void* context) {
  (void)QueueEvent(context ? *static_cast<EngineState*>(context) : GetEngineState(), event);
}

void OnPassEnd(void* context) {
  EngineState& state = context ? *static_cast<EngineState*>(context) : GetEngineState();
  state.eventQueue.WakeWaiters();
}

uint64_t RefusedEvents(EngineState& state) { return state.refusedEvents.load(); }

QueueFigures GetQueueFigures(EngineState& state) {
  QueueFigures figures;
  figures.running = IsStarted(state);
  figures.depth = state.eventQueue.Size();
  figures.capacity = state.eventQueue.MaxSize();
  figures.refused = state.refusedEvents.load();
  figures.skipped = state.skippedEvents.load();
  return figures;
}

uint32_t ThreadMain(void* context) {
  EngineState& state = *static_cast<EngineState*>(context);
  TK_UNIT_LOG(kUnit, kLogInfo, "Rules engine thread started");
  for (;;) {
    std::shared_ptr<Event> event;
    if (!state.eventQueue.WaitPop(event) || event == nullptr) break;
    (void)EvaluateEvent(state, event);
    ReleaseHeldLoad(*event);
  }
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusShuttingDown);
  TK_UNIT_LOG(kUnit, kLogInfo, "Rules engine thread ended");
  return static_cast<uint32_t>(kStatusShuttingDown);
}

NimboStatus Start(EngineState& state) {
  if (state.engineThread.GetState() != ThreadState::kCreated) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  }
  state.eventQueue.Reset();
  TK_UNIT_RETURN_IF_ERROR(kUnit, state.engineThread.Start(&ThreadMain, &state));
  const NimboStatus registered =
      Events::Callbacks::Register(Events::kRulesEngineSubscriber, &OnEvent, &state, &OnPassEnd);
  if (registered != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, registered);
  } else {
    state.callbackRegistered.store(true);
    // The events queue hands on the events the rules can match without
    // sleeping out its idle pause.
    Events::PluginState().promptTypes.store(state.admittedTypes.load());
    TK_UNIT_LOG(kUnit, kLogDebug, "Successfully registered rules engine events callback");
  }
  return kStatusSuccess;
}

bool IsStarted(EngineState& state) {
  return state.engineThread.GetState() != ThreadState::kCreated;
}

NimboStatus Stop(EngineState& state) {
  state.eventQueue.Stop(true);
  if (state.callbackRegistered.load()) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, Events::Callbacks::Unregister(Events::kRulesEngineSubscriber));
    state.callbackRegistered.store(false);
    Events::PluginState().promptTypes.store(0);
    TK_UNIT_LOG(kUnit, kLogDebug, "Successfully deregistered rules engine events callback");
  }
  if (state.engineThread.GetState() == ThreadState::kCreated) return kStatusSuccess;
  TK_UNIT_LOG(kUnit, kLogDebug, "Joining Rules engine thread");
  TK_UNIT_RETURN_IF_ERROR(kUnit, state.engineThread.Join());
  const ThreadState after = state.engineThread.GetState();
  if (after != ThreadState::kCreated && after != ThreadState::kJoined) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, state.engineThread.Rearm());
  TK_UNIT_LOG(kUnit, kLogInfo, "Rules engine thread stopped");
  return kStatusSuccess;
}

}  // namespace RulesEngine
