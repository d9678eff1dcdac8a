// The event and file field helpers: one writer for each classification key
// of a document's "event" object (action, category, code, created, id,
// outcome, severity, risk score, type), the top-level "message", and a
// file's "hash" and "code_signature" fields, so that every producer writes
// them with the same names, value kinds and list rules. event.category and
// event.type are ordered sets: a value is appended only when absent, and the
// values present keep their places.
//
// The event helpers get or add the document's "event" map first; when that
// key holds something else they trace and return kStatusInvalidType. Text setters come as a
// copying (const&) and a moving (&&) overload where both exist.
//
// Callers: the alert builders, the rule alerts and responses, the malware,
// memory and ransomware alerts, the document skeletons.
// Thread-safety: no state; the map belongs to the caller.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "platform/hashing/file_hashes.h"
#include "platform/security/signature_info.h"

namespace Orx {
// message = text (moved in).
NimboStatus SetMessage(Quorvel::QuorvelMap& document, std::string&& text);
// Appends to event.category when absent; 0 once "event" is a map.
NimboStatus AddEventCategory(Quorvel::QuorvelMap& document, const std::string& category);
NimboStatus AddEventCategory(Quorvel::QuorvelMap& document, std::string&& category);
// event.code = text.
NimboStatus SetEventCode(Quorvel::QuorvelMap& document, const std::string& code);
NimboStatus SetEventCode(Quorvel::QuorvelMap& document, std::string&& code);
}  // namespace Orx

namespace OrxEvent {
// event.action = text.
NimboStatus SetAction(Quorvel::QuorvelMap& document, const std::string& action);
NimboStatus SetAction(Quorvel::QuorvelMap& document, std::string&& action);
// event.created = the timestamp text of `time` (empty when it cannot be
// formatted).
NimboStatus SetCreated(Quorvel::QuorvelMap& document, const timespec& time);
// event.id = a new unique identifier.
NimboStatus SetId(Quorvel::QuorvelMap& document);
// event.outcome = text (moved in).
NimboStatus SetOutcome(Quorvel::QuorvelMap& document, std::string&& outcome);
// event.severity / event.risk_score as unsigned numbers.
NimboStatus SetSeverity(Quorvel::QuorvelMap& document, uint32_t severity);
NimboStatus SetRiskScore(Quorvel::QuorvelMap& document, uint32_t risk_score);
// Appends to event.type when absent.
NimboStatus AddType(Quorvel::QuorvelMap& document, std::string&& type);
// Removes every occurrence of `type` from event.type (written back only when
// something was removed).
NimboStatus RemoveType(Quorvel::QuorvelMap& document, const std::string& type);
}  // namespace OrxEvent

namespace OrxFile {
// hash.sha256 (when not empty), hash.sha1 (when asked for and not empty) and
// hash.md5 (likewise) under `map`; a digest not written is removed from an
// older "hash". The status of the first failing write.
NimboStatus AddHashes(Quorvel::QuorvelMap& map, const FileHashes& hashes, bool include_md5,
                      bool include_sha1);
// Replaces "code_signature" under `map` with one entry per signer of
// `signature` ({subject_name, trusted, status, exists}), or, for a record
// without signers, one entry {exists false, status}. A null `signature`
// (the file's information carries no signature data) describes the default
// record: no signers and the initial status text.
NimboStatus AddCodeSignatures(Quorvel::QuorvelMap& map, const SignatureInfo* signature);
}  // namespace OrxFile
