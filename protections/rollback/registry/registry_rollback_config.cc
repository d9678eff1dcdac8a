// The registry filter lists of a rollback mode and the registry entries of
// an alert's rollback report.
#include "protections/rollback/registry/registry_rollback_config.h"

#include "core/logging/unit_trace.h"
#include "protections/rollback/registry/registry_rollback.h"
#include "winemu/base/utf_codec.h"

namespace Rollback {
namespace {

constexpr char kUnit[] = "Rollback";
constexpr char kEntries[] = "entries";

// HasKey is asked first so that a missing list and an unreadable one stay apart: the first
// succeeds with nothing added, the second returns the reading's status. Texts are converted only
// after the whole list was read, so a failed read leaves `out` as it was.
NimboStatus ReadList(const Quorvel::QuorvelMap& map, std::string_view key,
                     std::vector<WString>& out) {
  std::vector<std::string> texts;
  if (!map.HasKey(key)) return kStatusSuccess;  // absent means empty
  const NimboStatus rc = map.GetStringList(key, texts);
  if (rc != kStatusSuccess) return rc;
  for (const std::string& t : texts) out.push_back(winemu::Utf8ToUtf16(t));
  return kStatusSuccess;
}

}  // namespace

// All four lists are built in locals and moved out at the end, so each failure return leaves the
// caller's lists exactly as they were passed in.
NimboStatus BuildRegistryFilters(const Quorvel::QuorvelMap* registry_exclude,
                                 const Quorvel::QuorvelMap* registry_include,
                                 RollbackRegistry::KeyPatterns& exclude_keys,
                                 RollbackRegistry::KeyPatterns& include_keys,
                                 RollbackRegistry::ValuePatternLists& exclude_values,
                                 RollbackRegistry::ValuePatternLists& include_values) {
  RollbackRegistry::KeyPatterns excludes;
  RollbackRegistry::KeyPatterns includes;
  RollbackRegistry::ValuePatternLists excluded;
  RollbackRegistry::ValuePatternLists included;
  if (registry_exclude != nullptr) {
    std::vector<std::string> patterns;
    const NimboStatus rc = registry_exclude->GetStringList(kEntries, patterns);
    if (rc != kStatusSuccess) return TK_UNIT_FAIL(kUnit, rc);
    for (const std::string& p : patterns) {
      excludes.push_back(RollbackRegistry::SplitKeyPath(winemu::Utf8ToUtf16(p)));
    }
  }
  // Runs outside the null check, so these patterns are excluded even with no exclude document, and
  // after the loop, so they follow the configured ones.
  RollbackRegistry::AppendOwnServiceExclusions(excludes);
  if (registry_include != nullptr) {
    uint64_t count = 0;
    NimboStatus rc = registry_include->GetVectorSize(kEntries, count);
    if (rc != kStatusSuccess) return TK_UNIT_FAIL(kUnit, rc);
    // Index i of the key list and of both value lists must speak of the same entry, so the three
    // are appended together once the entry is fully read. Entry 0 with include_values ["*"] and
    // entry 1 with exclude_values ["Cache"] give {{"*"}, {}} and {{}, {"Cache"}}: an absent list
    // still takes its slot.
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap entry;
      rc = registry_include->GetMapAt(kEntries, i, entry);
      WString key;
      // From here a failure skips the remaining reads and falls through to the one check below,
      // which reports the first bad status.
      if (rc == kStatusSuccess) rc = entry.GetWideString("key", key);
      std::vector<WString> include;
      std::vector<WString> exclude;
      if (rc == kStatusSuccess) rc = ReadList(entry, "include_values", include);
      if (rc == kStatusSuccess) rc = ReadList(entry, "exclude_values", exclude);
      if (rc != kStatusSuccess) return TK_UNIT_FAIL(kUnit, rc);
      includes.push_back(RollbackRegistry::SplitKeyPath(key));
      included.push_back(std::move(include));
      excluded.push_back(std::move(exclude));
    }
  }
  exclude_keys = std::move(excludes);
  include_keys = std::move(includes);
  exclude_values = std::move(excluded);
  include_values = std::move(included);
  return kStatusSuccess;
}

// The bits are tested one by one, so they combine: 3 gives ["Created", "Deleted"], and 0 leaves
// the empty array made first.
void AddChangeActions(Quorvel::QuorvelMap& document, int32_t flags) {
  (void)document.EnsureVector("action");
  if (flags & RollbackRegistry::SKeyChangeDescriptor::KeyCreated) {
    (void)document.AppendString("action", "Created");
  }
  if (flags & RollbackRegistry::SKeyChangeDescriptor::KeyModified) {
    (void)document.AppendString("action", "Modified");
  }
  if (flags & RollbackRegistry::SKeyChangeDescriptor::KeyDeleted) {
    (void)document.AppendString("action", "Deleted");
  }
}

// Each response is built from the inside out, a level being filled before it is attached to the
// one above. Responses keep the order of `changes`, and `production` selects nothing but the
// message.
void AppendRegistryRollbackResponses(
    Quorvel::QuorvelMap& alert, const std::vector<RollbackRegistry::SKeyChangeDescriptor>& changes,
    bool production, int64_t request_time) {
  for (const auto& change : changes) {
    Quorvel::QuorvelMap key;
    (void)key.SetStringFromWide("path", change.keyPath);
    AddChangeActions(key, change.flags);
    (void)key.EnsureVector("values");
    // A value's kind uses the same bits as a key's flags, so both go through AddChangeActions.
    for (const auto& value : change.values) {
      Quorvel::QuorvelMap entry;
      (void)entry.SetStringFromWide("name", value.name);
      AddChangeActions(entry, value.kind);
      (void)key.AppendMap("values", entry);
    }
    Quorvel::QuorvelMap action;
    (void)action.SetMap("key", key);
    (void)action.SetString("action", "registry_rollback");
    Quorvel::QuorvelMap response;
    (void)response.SetMap("action", action);
    (void)response.SetString("message", production ? "Successful production registry rollback"
                                                   : "Successful registry rollback simulation");
    (void)response.SetValue("result", Quorvel::MakeS64(0));
    (void)response.SetValue("@timestamp", Quorvel::MakeS64(request_time));
    (void)alert.EnsureVector("Responses");
    (void)alert.AppendMap("Responses", response);
  }
}

}  // namespace Rollback
