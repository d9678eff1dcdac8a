// The attribution of events to processes outside the process cache itself:
// the delayed-events list of the plugin state (events parked by the queue
// entry until their process, or their target process, is in the process
// cache), and the ordering of the start-up process list so that parents come before their children.
//
// Callers: the queue entry (IsPidReady), the process event source after it
// added a process (ReleaseDelayedEvents with its pid, under the
// delayed-events lock; or HoldEventsUntilStart, then ReleaseAfterStart once
// the creation record is queued), the queue thread every 5 s (ReleaseDelayedEvents
// with 0, expiry only) and at its end (DropDelayedEventsAtStop), and the
// start-up report of running processes (OrderByStartTime).
//
// Thread-safety: the delayed-events lock guards the list and is re-entrant,
// so re-enqueueing under it is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/status.h"
#include "events/state/events_plugin_state.h"
#include "platform/process/process_info.h"

namespace EventsCache {

// Events older than this (seconds, by their creation time) are dropped.
inline constexpr uint64_t kDelayedEventMaxAgeSeconds = 20;
// The expiry pass asks the host for the process of events waiting this
// long (seconds): a creation reported late (the exec feed's) comes sooner.
inline constexpr uint64_t kAttributeAfterSeconds = 2;

// The longest a process's events wait for its creation record once the
// process cache took the process (a record the kernel-message queue
// refused never comes); then they go on without it.
inline constexpr uint64_t kPendingStartWaitMs = 10000;

// The process cache (live, and retired entries whose expiry has not passed)
// holds an entry for pid.
bool IsPidKnown(Events::EventsPluginState& state, uint32_t pid);

// The events of pid may enter the queue: the process cache knows it and
// no creation record of it is still on its way (HoldEventsUntilStart).
// REQUIRES: the delayed-events lock.
bool IsPidReady(Events::EventsPluginState& state, uint32_t pid)
    TK_REQUIRES(state.delayedEventsLock);

// The process cache took the process (pid, creation_time) before its
// creation record went to the queue: until ReleaseAfterStart (or
// kPendingStartWaitMs), its events and its end wait among the delayed
// events instead of overtaking its start.
void HoldEventsUntilStart(Events::EventsPluginState& state, uint32_t pid, uint64_t creation_time);

// The creation record of (pid, creation_time) went to the queue: the hold
// of that image ends and the events that waited for it follow it. A hold
// of a later image of the pid (an exec without a fork) stays.
void ReleaseAfterStart(Events::EventsPluginState& state, uint32_t pid, uint64_t creation_time);

// With a non-zero pid, re-enqueues the parked events of that new process
// (and of events that target it); with 0, expires old events, ends the
// holds of HoldEventsUntilStart whose wait is over, releasing their
// events, and re-enqueues those waiting kAttributeAfterSeconds whose process
// the state's attributeProcess can enter. An
// inconsistent entry (a process event, or one without Pid) is dropped on
// its own and the rest of the list is handled. 0; kStatusInvalidParameter when the system clock
// is before 1970 (the list is left alone); kStatusUnexpectedFailure when an inconsistent entry
// was dropped.
NimboStatus ReleaseDelayedEvents(Events::EventsPluginState& state, uint32_t pid);

// True when `pid` is known, or was made known through the state's
// attributeProcess (tried once per pid that failed; `report` queues the
// process's "already running" event). REQUIRES: delayedEventsLock held.
bool KnownOrAttributed(Events::EventsPluginState& state, uint32_t pid, bool report)
    TK_REQUIRES(state.delayedEventsLock);

// At the stop, after the queue thread's last pass: the events still parked
// whose process (and target) can be attributed now are handed back in
// `attributed` for a last pass; the others will find no process any more:
// each is counted as unattributed (the source counts) and let go, with one
// warning that says why. Returns how many were let go.
size_t DropDelayedEventsAtStop(Events::EventsPluginState& state,
                               std::vector<std::shared_ptr<Event>>& attributed);

// The port's suppression check: IsMessageFromTrustedProcess
// (events/queue/trusted_process_messages.h) over the state's process cache;
// false without one. `body`: the message body (first word its type), as the
// port holds it.
bool IsKernelMessageSuppressed(Events::EventsPluginState& state, const uint8_t* body);
// The same over the state that UseStateForKernelMessages named (false
// without one): the port's suppression check.
bool IsKernelMessageSuppressed(const uint8_t* body);
// Names the state whose process cache answers the port's check (null: none;
// the caller withdraws the check from the port first).
void UseStateForKernelMessages(Events::EventsPluginState* state);

}  // namespace EventsCache

namespace EventsUtilities {

// Reorders a list already sorted by creation time so that a parent listed
// after its child with the same creation time comes first. kStatusInvalidInput for an empty
// list.
NimboStatus OrderByStartTime(std::vector<ProcessInfo>& processes);

}  // namespace EventsUtilities
