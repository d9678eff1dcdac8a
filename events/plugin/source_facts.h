// The events feature's figures for the status command: the events queue's
// depth, and per event source what was taken in and what was dropped
// (events/queue/source_counts.h), with what the driver link dropped before
// an event was made (its asynchronous queue, its kernel-message queue, the
// synchronous requests' queues) and the depth of its queues, the
// modified-file reports it dropped as repeats of a process's paths and the
// per-process path sets it emptied when full (kernel_messages.h).
//
// The document (WriteSourceFacts):
//   {"queue": {"depth", "capacity", "delayed"},
//    "dropped": <every drop of the sources>,
//    "sources": [{"name", "in", "dropped", "queue_full", "flood_limit",
//                 "unattributed", "window_full"}, ... one per row of the counts],
//    "driver_link": {"dropped", "async_queue_full", "kernel_queue_full",
//                    "sync_queue_full", "async_depth", "kernel_queue_depth",
//                    "file_modifications_repeated", "modified_path_sets_refilled"},
//    "driver": {"dropped", "pending", "last_drop_time"}}
// "driver" holds the driver's own queue statistics (its control request
// 0x222018): the reports it discarded, its full send queue's and those its
// host's live feeds lost (an overflowing eBPF ring buffer), and its
// reports not yet sent; it is absent while the driver does not answer.
//
// Thread-safety: reads atomics and takes the queues' own locks; any thread
// (the driver's figures take the device lock).
#pragma once

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "events/plugin/event_source.h"
#include "events/state/events_plugin_state.h"

namespace Events {

// A source's own refusals before any event exists (the credential-access
// monitor's window limits), counted by the source's owner, which installs
// this hook for its kind (null withdraws it): shown as the row's
// "window_full" and counted in its "dropped". Any thread.
using OwnRefusalCount = uint64_t (*)();
void SetOwnRefusalCount(SourceKind kind, OwnRefusalCount count);

// Writes the figures of `state` (and of the program's driver link) into
// `out`; the first failure of the document library, else 0.
NimboStatus WriteSourceFacts(EventsPluginState& state, Quorvel::QuorvelMap& out);

}  // namespace Events
