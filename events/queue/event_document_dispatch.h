// The last step of an event on "EventsQueueThread": QueueThread::SendEventDocument
// decides whether the event's kind is sent at all (the emit word), turns the
// record into its output document, applies the event filter lists and the
// uniqueness rules, hands the document to the output intake, and reports
// every event, sent or suppressed, to the document-volume monitor with its
// kind, size and source name. Diagnostic security events that are not sent
// are measured on one event in 100 per source name.
//
// Thread-safety: the events queue thread alone (the sampling map of the
// plugin state has no lock for that reason); the filter lists are read under
// their own shared lock.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"
#include "eventlib/event.h"
#include "events/state/events_plugin_state.h"

namespace QueueThread {

// The document-volume monitor's kinds.
enum VolumeKind : int {
  kVolumeFileEvents = 1,
  kVolumeRegistryEvents = 2,
  kVolumeNetworkEvents = 3,
  kVolumeProcessEvents = 4,
  kVolumeLibraryEvents = 5,
  kVolumeVolumeDeviceEvents = 6,
  kVolumeDnsEvents = 7,
  kVolumeSecurityEvents = 8,
  kVolumeApiEvents = 11,
};

// 0 when the event was handled (sent or suppressed); kStatusUnexpectedFailure for a missing
// required field or an unknown type; kStatusAlertIsWhitelisted (filtered) or kStatusAlreadyExists
// (repeated) on the measuring path of a suppressed event; the status of the uniqueness check or of
// the intake when those fail (nothing is reported then).
NimboStatus SendEventDocument(Events::EventsPluginState& state,
                              const std::shared_ptr<Event>& event);

// Whether the send reads an event's document map (an event filter or a
// uniqueness rule is in force, or the output takes maps) rather than text
// written from the record alone.
bool SendReadsDocumentMap(Events::EventsPluginState& state);

}  // namespace QueueThread
