// The common-schema document builders as the policy manager reaches them:
// InitDocument fills the skeleton of an outgoing document of one kind (the
// endpoint metadata document, kind 10, is the reference document against
// which the filters of the dynamic global configuration are tested), and the
// process-wide custom fields (the policy's document enrichment fields) that
// the builders merge into every document they make.
//
// The builders belong to the rules engine and alerts subsystem, whose
// DocumentBuilder the program installs once at start-up with
// UseDocumentBuilder (a test installs a double of its own for its scope).
// Until one is installed, InitDocument answers
// kStatusInvalidOrUnpermittedStateEncountered and builds nothing: no code
// here pretends to describe the endpoint. The custom-fields holder is
// complete: the policy parse replaces the set, the builders take shared
// copies.
//
// Thread-safety: the builder in use is handed out shared; UseDocumentBuilder
// replaces it whole (a build already running keeps the builder it took). A
// builder is called from any thread at once. The custom fields are swapped
// under their own reader/writer lock, so a builder sees either the old or
// the new set, never a mix.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace Orx {

// The kind of an outgoing document: it selects the document's skeleton and
// the data stream it is sent to. 0 is no kind and is refused; 8 has neither
// skeleton nor data stream; 14 has a data stream and no skeleton of its own.
// The values are part of the output's data-stream table; never renumber.
enum EventDocType : int32_t {
  kDocInvalid = 0,
  kDocAlert = 1,
  kDocFileEvent = 2,
  kDocLibraryEvent = 3,
  kDocNetworkEvent = 4,
  kDocProcessEvent = 5,
  kDocRegistryEvent = 6,
  kDocSecurityEvent = 7,
  kDocUnused = 8,
  kDocApiEvent = 9,
  kDocMetadata = 10,
  kDocPolicyResponse = 11,
  kDocMetrics = 12,
  kDocDiagnosticAlert = 13,
  kDocActionResponse = 14,
  kDocHeartbeat = 15,
  kDocDeviceEvent = 16,
};

// The builders of the document bases, one per use of a document.
class DocumentBuilder {
 public:
  virtual ~DocumentBuilder() = default;

  // Fills `document` with the common skeleton of a document of that kind
  // (any int32 value; see the builder for what each gives). 0 or a failure.
  [[nodiscard]] virtual NimboStatus InitDocument(Quorvel::QuorvelMap& document, int32_t kind) = 0;

  // As InitDocument, for a document that is only read once filled (a trust
  // check's): the builder may share the skeleton's sections with other
  // documents, so nothing may be written below a section the document
  // lacked; such a document is never sent, and takes no sequence number.
  // By default InitDocument's answer.
  [[nodiscard]] virtual NimboStatus InitReadOnlyDocument(Quorvel::QuorvelMap& document,
                                                         int32_t kind) {
    return InitDocument(document, kind);
  }

  // As InitDocument, for a document of its own that is not sent as it is
  // built (an event's document, which its readers match and its send takes
  // away): the base without the sequence number, taking none; the send
  // gives the document its number. By default InitDocument's answer.
  [[nodiscard]] virtual NimboStatus InitUnsentDocument(Quorvel::QuorvelMap& document,
                                                       int32_t kind) {
    return InitDocument(document, kind);
  }  // Puts the applied-policy document {policy {applied {id, name, version,
  // endpoint_policy_version, artifacts}}} into `out` (its "policy" replaced
  // as a whole): what every behaviour, malware, memory and ransomware alert
  // carries under "Vodazere". By default the identity alone, without the
  // artifacts the builder knows of.
  [[nodiscard]] virtual NimboStatus BuildPolicyApplied(const std::string& id,
                                                       const std::string& name,
                                                       const std::string& version,
                                                       const std::string& endpoint_policy_version,
                                                       Quorvel::QuorvelMap& out);
};

// The builder in use, or null when none is installed.
std::shared_ptr<DocumentBuilder> GetDocumentBuilder();
// Replaces the builder in use (null: none); returns the previous one, so a
// test can put it back.
std::shared_ptr<DocumentBuilder> UseDocumentBuilder(std::shared_ptr<DocumentBuilder> builder);

// The installed builder's answers; kStatusInvalidOrUnpermittedStateEncountered (traced) when none
// is installed, and `document` is left as it was.
NimboStatus InitDocument(Quorvel::QuorvelMap& document, int32_t kind);
NimboStatus InitReadOnlyDocument(Quorvel::QuorvelMap& document, int32_t kind);
NimboStatus InitUnsentDocument(Quorvel::QuorvelMap& document, int32_t kind);
// The installed builder's applied-policy document, or the default's (the
// identity alone) when none is installed.
NimboStatus BuildPolicyApplied(const std::string& id, const std::string& name,
                               const std::string& version,
                               const std::string& endpoint_policy_version,
                               Quorvel::QuorvelMap& out);

// Replaces the process-wide custom fields by a copy of `fields` (also when
// it is empty, which removes them).
void SetCustomFields(const Quorvel::QuorvelMap& fields);

// out := a copy of the current custom fields (empty map when none).
void GetCustomFields(Quorvel::QuorvelMap& out);
// The current custom fields themselves, shared and never written again (null
// before the first set); for builders that merge them into every document.
std::shared_ptr<const Quorvel::QuorvelMap> GetCustomFieldsShared();

// The generation of what the document skeletons are made of: the builder in
// use, the custom fields, the data-stream table, the process identity, the
// host facts and the FQDN switch. Each of their publishers calls
// NoteSkeletonInputPublished once its new record is in place, so a reader
// that took its copies of them after reading a generation has current
// copies for as long as the generation reads the same (a publish moves it
// on before its publisher returns). Starts at 1; thread-safe.
uint64_t SkeletonInputsGeneration();
void NoteSkeletonInputPublished();

}  // namespace Orx
