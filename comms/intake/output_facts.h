// The output pipeline's figures for the status command: what it delivered,
// what it refused or dropped (by cause), and the depth of its queues.
//
// The document (WriteOutputFacts):
//   {"sent", "sent_to": [{"output", "count"}] (by output, DescribeClient),
//    "kept" (in the document log, not acknowledged; absent when it cannot be
//    counted), "dropped", "direct_full", "log_full", "storage_full", "too_big",
//    "rejected", "given_up_by_output", "log_writer_dropped", "log_damaged",
//    "log_damaged_stores",
//    "queues": {"memory", "memory_capacity", "direct", "document_log"},
//    "state": "HEALTHY" or "DEGRADED", "degraded": [reasons] (only while DEGRADED)}
// "dropped" is the sum of the eight causes after it ("log_damaged": the
// documents lost in damaged stores of the document log, a lower bound;
// "log_damaged_stores" counts those stores); "degraded" says what
// keeps the document log or the output from writing (comms/output_health.h).
//
// Thread-safety: reads atomics and takes the queues' own locks; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "comms/comms_context.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace Comms {

// Writes the figures of `context` (and of the document log's writer) into
// `out`; the first failure of the document library, else 0.
NimboStatus WriteOutputFacts(CommsContext& context, Quorvel::QuorvelMap& out);

// Where the documents of `context` go, for a person: "the file <path>" (the
// host's own path of the file output), "the <Name> output" for the other
// outputs, or "no output" while none is configured.
std::string DescribeOutput(CommsContext& context);
// The same for one client, with the address it sends to when it has one
// ("the Lodestack output at http://host:9200").
std::string DescribeClient(ClientIface& client);

// "0 dropped", or "5 dropped (log queue full 3, given up by the output 2)":
// the documents lost since the context was made, with each cause that lost
// any.
std::string DescribeDropped(CommsContext& context);

// "2568 documents acknowledged by the Lodestack output at http://h:9200;
// 12 kept in the document log; 0 dropped": the figures of the status page
// (the kept ones walk the document log; "kept" is left out when it cannot).
std::string DescribeOutputFigures(CommsContext& context);

// Adds `count` documents that `output` (DescribeClient) acknowledged.
void NoteAcknowledged(CommsContext& context, const std::string& output, uint64_t count);
// What each output acknowledged, in the order of first delivery.
std::vector<std::pair<std::string, uint64_t>> AcknowledgedBy(CommsContext& context);
// "2568 documents acknowledged by the Lodestack output at http://h:9200, 15
// by the file /x": what the outputs acknowledged; "0 documents acknowledged
// by <output_if_none>" when none did.
std::string DescribeAcknowledged(const std::vector<std::pair<std::string, uint64_t>>& by,
                                 const std::string& output_if_none);

}  // namespace Comms
