// Comms::DataStreamDocument: one outgoing document as the output pipeline
// carries it from the intake to an output client, and its builder from a
// document map. The document is held by shared handle from creation until a
// client has sent it or given up on it; the intake and the replay create
// it, the clients read it (and the document-store client counts `retries`).
//
// Thread-safety: a document is built by one thread and then only read,
// except `retries` and the Kafka fields, which the one client that holds
// the batch writes. MakeDataStreamDocument may run on any thread; it reads
// the output client under the output state's client lock (shared).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "document/values/quorvel_map.h"

namespace Comms {

struct CommsContext;

struct DataStreamDocument {
  // Data stream name: type, dataset and namespace of `data_stream` joined
  // by "-".
  std::string index;
  // The document as JSON text.
  std::string body;
  // 24-character identifier; identifiers sort by creation.
  std::string id;
  // Stays true until the document was built completely.
  bool rejected = true;
  // Server-error answers already received (kept by the document-store
  // client).
  uint32_t retries = 0;
  // The data stream type is "logs" or ".logs": events and alerts, which
  // travel through the on-disk document log.
  bool isLogs = false;
  // `event.kind` is "alert".
  bool isAlert = false;
  // Set for the Kafka output.
  std::string kafkaTopic;
  std::string kafkaKey;
  int32_t kafkaPartition = 0;
  // Cleared when a partition was chosen.
  bool brokerChoosesPartition = true;
};

using DocumentHandle = std::shared_ptr<DataStreamDocument>;

// Builds a document from the map: index from `data_stream`, JSON body,
// logs/alert flags and a new identifier. Never fails; a document without
// complete data stream information or that cannot be turned into JSON comes
// back with `rejected` set (and the reason logged). When the installed
// client of `context` is the Kafka output, it prepares the Kafka fields.
DocumentHandle MakeDataStreamDocument(CommsContext& context, const Quorvel::QuorvelMap& map);
// The same with the map's JSON text already made by the caller (the map's
// own SerializeJson as it is now), which becomes the body; empty or null:
// the map is serialised here.
DocumentHandle MakeDataStreamDocument(CommsContext& context, const Quorvel::QuorvelMap& map,
                                      std::string* json);
// The same with the process-wide output state.
DocumentHandle MakeDataStreamDocument(const Quorvel::QuorvelMap& map);

}  // namespace Comms
