#include "rules/common_schema/event_fields.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "document/utf/unicode.h"
#include "foundation/unique_id.h"
#include "rules/common_schema/orx_utilities.h"

namespace {

NimboStatus EventMap(Quorvel::QuorvelMap& document, Quorvel::QuorvelMap& event) {
  const NimboStatus status = document.GetOrAddMap("event", event);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

template <typename Text>
NimboStatus SetEventText(Quorvel::QuorvelMap& document, const char* key, Text&& text) {
  Quorvel::QuorvelMap event;
  NimboStatus status = EventMap(document, event);
  if (status != kStatusSuccess) return status;
  if constexpr (std::is_same_v<std::decay_t<Text>, std::string> &&
                !std::is_lvalue_reference_v<Text>) {
    status = event.SetStringMoved(key, std::move(text));
  } else {
    status = event.SetString(key, text);
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// The ordered-set append of event.category and event.type.
template <typename Text>
NimboStatus AddToEventList(Quorvel::QuorvelMap& document, const char* key, Text&& text) {
  Quorvel::QuorvelMap event;
  const NimboStatus status = EventMap(document, event);
  if (status != kStatusSuccess) return status;
  std::set<std::string> present;
  (void)event.GetStringSet(key, present);  // absent or not a list: nothing present
  if (present.count(text) != 0) return kStatusSuccess;
  if constexpr (!std::is_lvalue_reference_v<Text>) {
    (void)event.AppendStringMoved(key, std::move(text));
  } else {
    (void)event.AppendString(key, text);
  }
  return kStatusSuccess;
}

NimboStatus SetEventNumber(Quorvel::QuorvelMap& document, const char* key, uint32_t value) {
  Quorvel::QuorvelMap event;
  const NimboStatus status = EventMap(document, event);
  if (status != kStatusSuccess) return status;
  (void)event.SetU64(key, static_cast<uint64_t>(value));
  return kStatusSuccess;
}

}  // namespace

namespace Orx {

NimboStatus SetMessage(Quorvel::QuorvelMap& document, std::string&& text) {
  const NimboStatus status = document.SetStringMoved("message", std::move(text));
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus AddEventCategory(Quorvel::QuorvelMap& document, const std::string& category) {
  return AddToEventList(document, "category", category);
}

NimboStatus AddEventCategory(Quorvel::QuorvelMap& document, std::string&& category) {
  return AddToEventList(document, "category", std::move(category));
}

NimboStatus SetEventCode(Quorvel::QuorvelMap& document, const std::string& code) {
  return SetEventText(document, "code", code);
}

NimboStatus SetEventCode(Quorvel::QuorvelMap& document, std::string&& code) {
  return SetEventText(document, "code", std::move(code));
}

}  // namespace Orx

namespace OrxEvent {

NimboStatus SetAction(Quorvel::QuorvelMap& document, const std::string& action) {
  return SetEventText(document, "action", action);
}

NimboStatus SetAction(Quorvel::QuorvelMap& document, std::string&& action) {
  return SetEventText(document, "action", std::move(action));
}

NimboStatus SetCreated(Quorvel::QuorvelMap& document, const timespec& time) {
  return SetEventText(document, "created", OrxUtilities::FormatTimestamp(time));
}

NimboStatus SetId(Quorvel::QuorvelMap& document) {
  const NimboStatus status = SetEventText(document, "id", UniqueId::Generate());
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus SetOutcome(Quorvel::QuorvelMap& document, std::string&& outcome) {
  return SetEventText(document, "outcome", std::move(outcome));
}

NimboStatus SetSeverity(Quorvel::QuorvelMap& document, uint32_t severity) {
  return SetEventNumber(document, "severity", severity);
}

NimboStatus SetRiskScore(Quorvel::QuorvelMap& document, uint32_t risk_score) {
  return SetEventNumber(document, "risk_score", risk_score);
}

NimboStatus AddType(Quorvel::QuorvelMap& document, std::string&& type) {
  return AddToEventList(document, "type", std::move(type));
}

NimboStatus RemoveType(Quorvel::QuorvelMap& document, const std::string& type) {
  Quorvel::QuorvelMap event;
  const NimboStatus status = EventMap(document, event);
  if (status != kStatusSuccess) return status;
  std::vector<std::string> types;
  if (event.GetStringList("type", types) != kStatusSuccess) return kStatusSuccess;
  const size_t before = types.size();
  std::erase(types, type);
  if (types.size() != before) (void)event.SetStringList("type", types);
  return kStatusSuccess;
}

}  // namespace OrxEvent

namespace OrxFile {
namespace {

NimboStatus SetOrRemove(Quorvel::QuorvelMap& hash, const char* key, bool write,
                        const std::string& digest) {
  if (!write || digest.empty()) {
    (void)hash.Remove(key);  // absent already: nothing to remove
    return kStatusSuccess;
  }
  const NimboStatus status = hash.SetString(key, digest);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

NimboStatus AddHashes(Quorvel::QuorvelMap& map, const FileHashes& hashes, bool include_md5,
                      bool include_sha1) {
  Quorvel::QuorvelMap hash;
  NimboStatus status = map.GetOrAddMap("hash", hash);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  TK_RETURN_IF_ERROR(SetOrRemove(hash, "sha256", true, hashes.sha256));
  TK_RETURN_IF_ERROR(SetOrRemove(hash, "sha1", include_sha1, hashes.sha1));
  return SetOrRemove(hash, "md5", include_md5, hashes.md5);
}

NimboStatus AddCodeSignatures(Quorvel::QuorvelMap& map, const SignatureInfo* signature) {
  if (map.HasKey("code_signature")) {
    const NimboStatus removed = map.Remove("code_signature");
    if (removed != kStatusSuccess) return TK_FAIL(removed);
  }
  const SignatureInfo fallback;
  const SignatureInfo& record = signature != nullptr ? *signature : fallback;
  if (record.signatures.empty()) {
    Quorvel::QuorvelMap entry;
    (void)entry.SetBool("exists", false);
    if (!record.statusText.empty()) {
      TK_RETURN_IF_ERROR(entry.SetWideString("status", record.statusText));
    }
    TK_RETURN_IF_ERROR(map.AppendMap("code_signature", entry));
    return kStatusSuccess;
  }
  for (const SignatureEntry& signer : record.signatures) {
    Quorvel::QuorvelMap entry;
    TK_RETURN_IF_ERROR(entry.SetUnicode(
        "subject_name", StringLib::Unicode(WStringView(signer.signer.subjectName))));
    (void)entry.SetBool("trusted", signer.hasSigner && signer.statusName == u"trusted");
    TK_RETURN_IF_ERROR(
        entry.SetUnicode("status", StringLib::Unicode(WStringView(signer.statusName))));
    (void)entry.SetBool("exists", signer.hasSigner && !signer.signer.subjectName.empty());
    TK_RETURN_IF_ERROR(map.AppendMap("code_signature", entry));
  }
  return kStatusSuccess;
}

}  // namespace OrxFile
