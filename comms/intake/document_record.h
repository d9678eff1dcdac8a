// The record layout of an output document in the on-disk document log: the
// intake encodes every logs document before handing it to the log, the
// replay decodes each stored record back into a document. The log treats
// the record as opaque bytes.
//
// Layout 2 (written): eleven MessagePack items back to back, no enclosing
// array or map: fixint 2, index, body, id, isLogs, isAlert, rejected,
// kafkaTopic, kafkaKey, kafkaPartition (its 32-bit pattern as unsigned),
// brokerChoosesPartition. Records written before the Kafka fields existed
// end after item 7. Layout 1 (read only): one map with "version" 1,
// "index", "document", "id", "is_event", "is_alert" and "rejected".
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comms/intake/data_stream_document.h"
#include "core/status.h"

namespace Comms {

inline constexpr const char* kDefaultKafkaTopic = "tarnvik-kovagard-default-topic";
inline constexpr const char* kDefaultKafkaKey = "tarnvik-kovagard-default-key";

// Writes layout 2 of `document` into `out` (replacing its contents, keeping
// its buffer). 0, or kStatusUnexpectedFailure when the buffer cannot grow
// (`out` then holds part of the record).
NimboStatus EncodeDocumentRecord(const DataStreamDocument& document, std::string& out);
// The size EncodeDocumentRecord writes for `document`, or a little more.
size_t EncodedRecordSizeBound(const DataStreamDocument& document);

// Always returns a document; a record that does not decode leaves it
// rejected (traced), unless the record's own "rejected" item was read.
DocumentHandle DecodeDocumentRecord(const uint8_t* bytes, size_t size);

}  // namespace Comms
