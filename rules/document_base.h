// The common base of an outgoing document (the builder behind
// Orx::InitDocument): the fields that every document of one kind carries
// whatever produced it.
//
// For every kind: "agent" (type "endpoint", the product version and the
// agent id of the last applied policy), "host.hostname" and "data_stream"
// (type, dataset and namespace of the kind, as the output section of the
// policy published them, its defaults before any policy). For the event
// kinds (a dataset under "endpoint.events."): "event.kind" "event",
// "event.module" "endpoint", "event.dataset" and a process-wide
// "event.sequence". The custom fields of the policy are merged in last.
// Values already under those keys are replaced; other keys stay.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "document/quorvel_map.h"

namespace Orx {

// Fills the base of a document of `kind`; -37 for kind 0 or a kind without
// a data stream; a map write's failure otherwise.
NimboStatus BuildDocumentBase(Quorvel::QuorvelMap& document, int32_t kind);

// Installs BuildDocumentBase as the process's Orx::InitDocument.
void InstallDocumentBase();

}  // namespace Orx
