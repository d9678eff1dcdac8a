// The single entry of the events queue, Events::Internal::EnqueueEvent:
// every record that an event source, an ETW handler, the kernel-message
// thread or the delayed-events release produces goes through it. Per event
// it decides whether the event is queued for "EventsQueueThread", parked in
// the delayed-events list until its process is known to the process cache
// and its creation record is queued (a process's end waits for that
// record too), or discarded (API events while the sources are stopped, events of the
// agent's own process); it switches the event's measurement to queue wait
// and finishes the measurement of every event that does not reach the
// queue. A refusal by the queue (full or stopped) is counted in the plugin
// state's droppedEvents, which the metrics read, and in the source's row of
// its sourceCounts, which the status shows.
//
// Thread-safety: called from any producer thread and from the queue thread.
// The known-process check and the parking happen under one hold of the
// delayed-events lock, so a release that takes the same lock sees either
// the whole park or none of it.
#pragma once

#include <memory>

#include "eventlib/event.h"
#include "events/state/events_plugin_state.h"

namespace Events::Internal {

// True when the event was queued, parked or discarded by rule; false for an
// empty pointer or a refusal of the queue (the drop is then counted). Every
// event counts as taken in from its source (the state's sourceCounts).
bool EnqueueEvent(EventsPluginState& state, std::shared_ptr<Event> event);
// The same for a parked event that the delayed-events release hands on: it
// was counted as taken in when it was parked.
bool EnqueueReleasedEvent(EventsPluginState& state, std::shared_ptr<Event> event);
// The same into the program's one plugin state.
bool EnqueueEvent(std::shared_ptr<Event> event);

// Finishes and detaches the event's measurement, if it carries one; used on
// every path on which an event leaves the pipeline before the queue thread
// finished it.
void FinishEventMeasurement(const std::shared_ptr<Event>& event);

}  // namespace Events::Internal
