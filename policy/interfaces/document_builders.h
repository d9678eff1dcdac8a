// The common-schema document builders as the policy manager reaches them:
// InitDocument fills the skeleton of an outgoing document of one kind (the
// endpoint metadata document, kind 10, is the reference document against
// which the filters of the dynamic global configuration are tested), and the
// process-wide custom fields (the policy's document enrichment fields) that
// the builders merge into every document they make.
//
// The builders belong to the rules engine and alerts subsystem, which
// installs its InitDocument with SetInitDocumentHook at start-up. Until it
// does, InitDocument answers -4 and builds nothing: no code here pretends to
// describe the endpoint. The custom-fields holder is complete: the policy
// parse replaces the set, the builders take shared copies.
//
// Thread-safety: the hook is an atomic pointer, set at start-up or by a
// test. The custom fields are swapped under their own reader/writer lock, so
// a builder sees either the old or the new set, never a mix.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "document/quorvel_map.h"

namespace Orx {

// Kinds of outgoing documents used by the policy manager.
enum EventDocType : uint32_t {
  kDocMetadata = 10,
  kDocPolicyResponse = 11,
};

// Fills `document` with the common skeleton of a document of that kind,
// custom fields merged in, replacing values under the same keys. 0 or a
// failure.
using InitDocumentHook = NimboStatus (*)(Quorvel::QuorvelMap& document, uint32_t kind);

// Installs the builder (null removes it); returns the one it replaced.
InitDocumentHook SetInitDocumentHook(InitDocumentHook hook);

// The installed builder's answer; -4 (traced) when none is installed, and
// `document` is left as it was.
NimboStatus InitDocument(Quorvel::QuorvelMap& document, uint32_t kind);

// Replaces the process-wide custom fields by a copy of `fields` (also when
// it is empty, which removes them).
void SetCustomFields(const Quorvel::QuorvelMap& fields);

// out := a copy of the current custom fields (empty map when none).
void GetCustomFields(Quorvel::QuorvelMap& out);

}  // namespace Orx
