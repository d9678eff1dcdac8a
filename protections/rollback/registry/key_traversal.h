// TraverseKey: the one registry walk under every registry rollback
// activity (the key metadata store's baseline and clock-change updates and
// both passes of a hive restore). It walks a subtree depth first and calls
// a visit for every key that the exclude and include key patterns let
// through, before its subkeys and, when asked, after them; it opens only
// the subkeys that can still lead to an included key.
//
// Patterns are key paths split like SplitKeyPath whose components may hold
// "*" and "?". For a key of d components and a pattern of n components
// whose first min(n, d) components match the key's:
// - the pattern reaches the key when n >= d, or n < d and its last
//   component ends with "*" (it may still match the key or a descendant);
// - it covers the key when n = d, or n < d and its last component ends
//   with "*";
// - it covers the key's subtree when it covers the key and its last
//   component ends with "*".
// A key is included when an include pattern covers it and no exclude
// pattern does; an exclude pattern covering a key's subtree keeps the walk
// out of that key altogether.
//
// Failures are logged under the unit "RollbackRegistryUtils".
// Thread-safety: the walk runs on its caller's thread and takes no lock;
// callers that share what the visit touches lock around it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/status.h"
#include "protections/rollback/registry/registry_utils.h"

namespace RollbackRegistry {

// How the visit steers the walk (shared by the whole walk). Any value other
// than Continue and SkipSubkeys acts as Stop.
using TTraverseKeyAction = int32_t;
inline constexpr TTraverseKeyAction Continue = 0;
inline constexpr TTraverseKeyAction SkipSubkeys = 1;  // no subkeys, no post-visit
inline constexpr TTraverseKeyAction Stop = 2;         // no further visits

// Keys whose path has more components than this are not visited.
inline constexpr size_t kMaxTraverseDepth = 512;

using KeyPatterns = std::vector<KeyPath>;
using PatternCandidates = std::vector<uint64_t>;

// The visit: (key, path components, include candidates still matching,
// is_pre, is_included, deleted, action). `deleted` is false on entry; a
// visit that deleted the key sets it, so that the parent reads the same
// subkey index again. A non-zero status is kept as the walk's status and
// does not stop the walk.
using TraverseKeyVisit = std::function<NimboStatus(
    winemu::HKEY key, const KeyPath& path, const PatternCandidates& include_candidates, bool is_pre,
    bool is_included, bool& deleted, TTraverseKeyAction& action)>;

// Walks the subtree of `start_path`. With a `root` handle the handle is
// taken as the key at start_path (which is then used for pattern matching
// only) and is never closed; without one the walk opens the start key.
// Keys are opened with `access` plus KEY_QUERY_VALUE and
// KEY_ENUMERATE_SUB_KEYS. Returns 0, kStatusNotFound when the start key
// does not exist (not logged), kStatusFailedToOpenRegistryKey when it
// cannot be opened, or the last non-zero status of the walk (a visit's,
// kStatusRegistryKeyQueryFailed for a failed subkey count or enumeration,
// kStatusFailedToOpenRegistryKey for a subkey that could not be opened).
[[nodiscard]] NimboStatus TraverseKey(winemu::HKEY root, WStringView start_path, uint32_t access,
                                      const KeyPatterns& exclude_keys,
                                      const KeyPatterns& include_keys, bool post_visit,
                                      const TraverseKeyVisit& visit);

// The candidates that reach the key at depth level + 1 (path[level] being
// its last component), in their order; *covers tells whether one covers
// the key, *covers_subtree whether one covers its subtree.
PatternCandidates FilterKeyPatterns(const PatternCandidates& candidates,
                                    const KeyPatterns& patterns, const KeyPath& path, size_t level,
                                    bool* covers, bool* covers_subtree);

}  // namespace RollbackRegistry
