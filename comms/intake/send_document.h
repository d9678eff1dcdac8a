// Comms::SendDocument: the single intake of outgoing documents. Every
// feature hands its documents (events, alerts, policy and action
// responses, metadata, heartbeat, metrics) here. Logs documents (events and
// alerts) are encoded and handed to the on-disk document log, from which
// the replay consumer brings them to the output; all other documents go
// straight to the direct queue of the bulk consumer. Diagnostic alerts pass
// the diagnostic-alert limit first.
//
// The intake never waits for the network: it builds, encodes and pushes.
// Any thread may call it; everything after the shutdown check runs under
// the output state's sendSignal lock, so documents enter the log in the
// order of their identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "comms/comms_context.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace Comms {

// Flag bit 0: the document is a flush point; the bulk consumer reports its
// delivery through EndpointCore::FlushWaitState.
inline constexpr uint32_t kSendFlushPoint = 1;
// Encoded logs documents of this size or more are refused.
inline constexpr uint64_t kMaxRecordSize = 4294967296ull;

// 0 taken; kStatusCanceled the pipeline was shut down; kStatusUnexpectedFailure the document was
// not built or not encoded, or a diagnostic alert lacks event.code; kStatusTooBig a diagnostic
// alert over its limit, a record of 4 GiB or more, or the document log is
// over its size limit; kStatusQueueIsFullEventWasDropped the document log's queue is full. A
// document of the direct road that finds its queue full is dropped and still answers 0. The map may
// gain the diagnostic-alert counters.
NimboStatus SendDocument(CommsContext& context, Quorvel::QuorvelMap& document, uint32_t flags);
// The same with the document's JSON text already made by the caller (its
// own SerializeJson as it is now), taken as the body instead of serialising
// the document again; empty or null: serialised here.
NimboStatus SendDocument(CommsContext& context, Quorvel::QuorvelMap& document, uint32_t flags,
                         std::string* json);
// The same into the process-wide output state.
NimboStatus SendDocument(Quorvel::QuorvelMap& document, uint32_t flags);

// A document given as its JSON text alone (taken over; json is left
// unspecified), with what the intake would read from its map: the data
// stream's type, dataset and namespace and event.kind. For callers that
// write the text without building the map; the answers are SendDocument's.
// A diagnostic alert (its limit counts into the map) and a document for an
// output that reads maps (NeedsDocumentMap) are refused with kStatusNotSupported, the text left
// as it was and nothing counted: the caller sends the document's map through SendDocument, with
// the text as its body, instead of having the text parsed back into a map.
NimboStatus SendDocumentText(CommsContext& context, std::string& json, std::string_view type,
                             std::string_view dataset, std::string_view name_space,
                             std::string_view kind, uint32_t flags);
// True while the installed output reads each document's map (the Kafka
// output's topic and key), so its documents must come through SendDocument.
bool NeedsDocumentMap(CommsContext& context);

}  // namespace Comms
