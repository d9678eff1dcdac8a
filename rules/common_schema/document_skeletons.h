// The document skeletons: the common base every outgoing document carries
// (which agent made it, which host it describes, the schema version, the
// data stream it belongs to and the classification fields of its "event"
// object), chosen by the document's kind (Orx::EventDocType,
// policy/interfaces/document_builders.h).
//
// Per kind, beyond what every kind gets:
//   1, 13   alerts: event.kind "alert", event.type [info], event.category
//           [malware, intrusion_detection], rule.ruleset "production" /
//           "diagnostic", agent.build.original, the full host facts;
//   2-7, 9, 16  events: event.kind "event"; the full host facts only with the
//           policy's extended-host switch;
//   10, 12  metadata and metrics: event.kind "metric", type [info], category
//           [host], an action and a message, agent.build.original, full host;
//   11      policy response: event.kind "state", type [change], category
//           [host], action "endpoint_policy_response", its message, build,
//           full host;
//   15      heartbeat: event.kind "state", type [info], its action and
//           message, full host;
//   8, 14, any other value: no skeleton of their own (full host facts).
// Every kind: the enrichment fields (added only where the document lacks a
// key), agent.id/type/version, tarnvik.agent.id, orx.version "8.10.0",
// data_stream.type/dataset/namespace, event.dataset/module/sequence and
// host.id, host.name (lower case; the FQDN when the FQDN switch is on) and
// host.os.type "windows". Lists keep what they hold and get the skeleton's
// values appended once. Until the output configuration has published its
// data-stream table, every kind gets the table a policy without data-stream
// settings gives.
//
// Event documents are initialised after their own fields are written,
// alerts and status documents first and filled afterwards.
//
// Thread-safety: called from many threads at once; each thread reads the
// shared inputs (the builder in use, the host facts, the identity, the
// data-stream table and the enrichment fields as shared, never-again-written
// records, and the FQDN switch) again only once their publishers have moved
// Orx::SkeletonInputsGeneration on, each under its own lock, no two locks at
// once; the document belongs to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/interfaces/document_builders.h"

namespace TyqLib {
struct DataEntry;
}

namespace Orx {

// Adds the base of `kind` to `document` (empty or already holding fields).
// kStatusUnexpectedFailure (traced) for kind 0, which writes nothing and takes no sequence
// number; 0 otherwise: a key that holds a value of the wrong kind only skips
// its own part.
NimboStatus BuildDocumentSkeleton(Quorvel::QuorvelMap& document, int32_t kind);

// As BuildDocumentSkeleton, for a document that is only read once built (a
// trust check's): the sections it lacks but "event" are the skeleton's own,
// shared with every such document, so nothing may be written below them.
// The same document as BuildDocumentSkeleton makes, at a fraction of its
// cost, but for the sequence number: a document that is never sent takes
// none (it has no "event.sequence").
NimboStatus BuildReadOnlyDocumentSkeleton(Quorvel::QuorvelMap& document, int32_t kind);

// As BuildDocumentSkeleton without the sequence number, which it takes
// none of: for a document whose send numbers it (an event's).
NimboStatus BuildUnsentDocumentSkeleton(Quorvel::QuorvelMap& document, int32_t kind);

// The document builder of the skeletons: BuildDocumentSkeleton for
// InitDocument, BuildReadOnlyDocumentSkeleton for InitReadOnlyDocument and
// BuildUnsentDocumentSkeleton for InitUnsentDocument, and
// Vodazere::BuildPolicyApplied for the policy manager's applied-policy
// document. Stateless. A test
// may derive from it to change how one use is built; the text skeletons
// (SkeletonTextOf) serve any builder of this class.
class SkeletonDocumentBuilder : public DocumentBuilder {
 public:
  NimboStatus InitDocument(Quorvel::QuorvelMap& document, int32_t kind) override;
  NimboStatus InitReadOnlyDocument(Quorvel::QuorvelMap& document, int32_t kind) override;
  NimboStatus InitUnsentDocument(Quorvel::QuorvelMap& document, int32_t kind) override;
  // Vodazere::BuildPolicyApplied: the identity and the artifacts.
  NimboStatus BuildPolicyApplied(const std::string& id, const std::string& name,
                                 const std::string& version,
                                 const std::string& endpoint_policy_version,
                                 Quorvel::QuorvelMap& out) override;
};

// Installs a SkeletonDocumentBuilder as the process's builder
// (Orx::UseDocumentBuilder): the core run's, once at start-up.
void InstallDocumentSkeletons();

// A kind's skeleton for the writers that render an event document's JSON
// text straight from its record instead of building its map: the sections
// BuildDocumentSkeleton overlays, in key order, each with its JSON text made
// once. Never written again once published; shared by any number of
// threads.
struct SkeletonText {
  struct Node {
    enum class Type : uint8_t { kMap, kList, kValue, kSequence };
    std::string key;
    // The quoted key and the colon.
    std::string keyJson;
    Type type = Type::kValue;
    // The value's text as a document lacking the section gets it (empty for
    // the sequence number, which is every document's own).
    std::string json;
    // A map holding the sequence number: written member by member.
    bool dynamic = false;
    // kMap: the members in key order.
    std::vector<Node> members;
    // kList: each element's text (as a list the document holds compares
    // them) and JSON text; kValue: the text of a text value, if it is one.
    std::vector<std::string> texts;
    std::vector<std::string> elementJson;
  };
  std::vector<Node> members;
};

// The text skeleton of kind as BuildDocumentSkeleton would overlay it now
// (the sequence number under "event" left to the writer, one
// Agent::NextDocumentSequence per document); built with the kind's skeleton
// and for as long as its inputs stay the same. Null when a document of kind
// cannot be written from it: the builder in use is no
// SkeletonDocumentBuilder, the policy's custom fields are set (they are
// merged into each document), or kind is 0. Thread-safe.
std::shared_ptr<const SkeletonText> SkeletonTextOf(int32_t kind);

// Appends the host entries of a rule document to `host` (the object's
// entries; the caller makes the object), in name order: architecture,
// hostname, id, ip, mac, name (the host name as stored, not lower-cased)
// and os {Ext {variant}, family, full, kernel, name "Windows", platform,
// type "windows", version}, from the identity and host facts as they are
// now. Thread-safe: each thread copies the entries it made last while
// neither record has been replaced since.
void BuildHostRuleObject(std::vector<TyqLib::DataEntry>& host);

}  // namespace Orx
