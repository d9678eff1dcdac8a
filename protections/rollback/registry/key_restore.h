// The restore of one registry hive from its snapshot copy: the live keys
// changed within a time window are put back to the state the copy holds,
// and every key deleted, re-created or modified is reported as a
// SKeyChangeDescriptor. Two walks (TraverseKey) run over the hive:
// 1. RollbackKeysDeleteAdded walks the live hive and deletes, children
//    first, the keys the copy lacks (added after the snapshot) or that
//    must be re-created as another kind of key (link or volatile);
// 2. RollbackKeysAddDeleted walks the copy and re-creates the live keys
//    that are missing (with the copy's security and link flag), and
//    restores security, values and last-write time of changed ones.
// A dry run computes and reports the same changes and writes nothing.
// Also here: the hive collector that gathers the hives of a rollback.
//
// Failures are logged under the unit "RollbackRegistry".
// Thread-safety: both passes run on the caller's thread; the only lock
// taken is the store's, inside IsKeyChangedSince.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "core/status.h"
#include "protections/rollback/registry/key_traversal.h"
#include "protections/rollback/registry/keys_metadata_store.h"

namespace RollbackRegistry {

// What the restore did to one value.
struct SValueChange {
  enum Kind : int32_t { Deleted = 1, Created = 2, Modified = 4 };
  WString name;
  int32_t kind = 0;
};

// One key the restore changed; keyPath is the live key's path.
struct SKeyChangeDescriptor {
  enum Flags : int32_t { KeyDeleted = 1, KeyCreated = 2, KeyModified = 4 };
  WString keyPath;
  std::vector<SValueChange> values;
  int32_t flags = 0;
};

// The live paths that a dry run's first pass would delete although the
// copy has them, so that the second pass treats them as missing.
using KeyDeletionSet = std::set<WString>;

// Value-name patterns for each include key pattern (entry i belongs to
// include pattern i).
using ValuePatternLists = std::vector<std::vector<WString>>;

// Everything both passes are given.
struct KeyRestoreRequest {
  WString livePath;      // "\Registry\Machine\SOFTWARE"
  WString snapshotPath;  // where the copy is mounted: "\REGISTRY\USER\<mount>"
  IKeysMetatadataStore* store = nullptr;
  uint64_t windowEnd = 0;  // FILETIME
  int64_t window = 0;      // nanoseconds
  const KeyPatterns* excludeKeys = nullptr;
  const KeyPatterns* includeKeys = nullptr;
  const ValuePatternLists* excludeValues = nullptr;
  const ValuePatternLists* includeValues = nullptr;
  bool dryRun = false;
  uint64_t maxChanges = 100;  // counts the entries of `changes` of earlier hives too
};

// Both passes; the second runs whatever the first returned. The result is
// the last failure of either (0 when both succeeded). Descriptors are
// appended to `changes`: pass 1's deepest first, pass 2's parents first.
// Outside a dry run, reaching maxChanges stops reporting but not restoring;
// in a dry run it stops the pass.
[[nodiscard]] NimboStatus RollbackKeys(const KeyRestoreRequest& request,
                                       std::vector<SKeyChangeDescriptor>& changes);
[[nodiscard]] NimboStatus RollbackKeysDeleteAdded(const KeyRestoreRequest& request,
                                                  std::vector<SKeyChangeDescriptor>& changes,
                                                  KeyDeletionSet& deletion_set);
[[nodiscard]] NimboStatus RollbackKeysAddDeleted(const KeyRestoreRequest& request,
                                                 std::vector<SKeyChangeDescriptor>& changes,
                                                 const KeyDeletionSet& deletion_set);

// Puts back the values of `live` that `include` and not `exclude` cover
// (by name): deletes those the copy lacks, sets those missing or different.
[[nodiscard]] NimboStatus RestoreKeyValues(winemu::HKEY snapshot, winemu::HKEY live,
                                           const std::vector<WString>& exclude,
                                           const std::vector<WString>& include,
                                           SKeyChangeDescriptor& descriptor, bool dry_run);
[[nodiscard]] NimboStatus RestoreKeySecurity(winemu::HKEY snapshot, winemu::HKEY live,
                                             SKeyChangeDescriptor& descriptor, bool dry_run);
[[nodiscard]] NimboStatus RestoreKeyWriteTime(winemu::HKEY snapshot, winemu::HKEY live,
                                              SKeyChangeDescriptor& descriptor, bool dry_run);

// The value patterns of the candidates whose include pattern covers the
// key (no more components than the key, or a final "*"), sorted, unique.
std::vector<WString> CollectValuePatterns(const PatternCandidates& candidates, const KeyPath& path,
                                          const KeyPatterns& include_keys,
                                          const ValuePatternLists& value_lists);
// True when the collected exclude list is empty and the include list holds "*".
bool AllValuesCovered(const PatternCandidates& candidates, const KeyPath& path,
                      const KeyPatterns& include_keys, const ValuePatternLists& exclude_values,
                      const ValuePatternLists& include_values);

// A rollback keeps at most this many hives.
inline constexpr size_t kMaxHives = 100;
using HiveMap = std::map<WString, WString>;  // hive key path -> hive file path
using HiveCollector = std::function<NimboStatus(const WString& hive_key, const WString& hive_file)>;
// Stores the hives `filter` accepts into `hives`; kStatusCanceled once it
// holds kMaxHives (even for a hive already present).
HiveCollector MakeHiveCollector(HiveMap& hives, std::function<bool(const WString&)> filter);

}  // namespace RollbackRegistry
