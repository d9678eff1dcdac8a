// The pattern walk of registry rollback.
#include "protections/rollback/registry/key_traversal.h"

#include <numeric>

#include "core/logging/unit_trace.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/registry/registry_native.h"

namespace RollbackRegistry {
namespace {

constexpr char kUnit[] = "RollbackRegistryUtils";

// Only the last character of the last component counts. Such a pattern also covers everything
// below the keys it matches.
bool EndsWithStar(const KeyPath& pattern) {
  return !pattern.empty() && !pattern.back().empty() && pattern.back().back() == u'*';
}

// Candidates are indices into the pattern list; a walk starts with all of them and narrows the set
// one path component at a time.
PatternCandidates AllIndices(const KeyPatterns& patterns) {
  PatternCandidates all(patterns.size());
  std::iota(all.begin(), all.end(), 0);
  return all;
}

// The state one walk shares between its levels.
struct Walk {
  // The caller's handle, or null when TraverseKey opened the start key itself. Step closes every
  // handle that differs from it, so a caller's root stays open.
  winemu::HKEY root;
  uint32_t access;
  const KeyPatterns& excludeKeys;
  const KeyPatterns& includeKeys;
  bool postVisit;
  const TraverseKeyVisit& visit;
  // Path of the key being visited; each level pushes one component and pops it again before the
  // next sibling.
  KeyPath path;
  // Shared by all levels, so a value other than Continue that is left here ends the enclosing
  // loops too.
  TTraverseKeyAction action = Continue;
  // Keeps the last failure. Later successes do not clear it, and a failure alone does not stop the
  // walk.
  NimboStatus status = kStatusSuccess;

  bool Step(winemu::HKEY key, const PatternCandidates& excludes, const PatternCandidates& includes,
            bool is_included);
};

// Visits one key and recurses into its subkeys, then closes the key. The result tells the parent
// whether the visitor deleted it, which decides the next index to enumerate.
bool Walk::Step(winemu::HKEY key, const PatternCandidates& excludes,
                const PatternCandidates& includes, bool is_included) {
  bool deleted = false;
  // The start path's components count towards this limit. A key that is too deep is neither
  // visited nor recorded as a failure, but its handle is still closed below.
  if (path.size() > kMaxTraverseDepth) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Key depth exceeded: %S", JoinKeyPath(path).c_str());
  } else {
    NimboStatus rc = visit(key, path, includes, true, is_included, deleted, action);
    if (rc != kStatusSuccess) status = rc;
    // Consumed here so that siblings go on; the post-order visit of this key is skipped along with
    // its subkeys.
    if (action == SkipSubkeys) {
      action = Continue;
    } else if (action == Continue) {
      winemu::DWORD count = 0;
      winemu::DWORD longest = 0;
      const winemu::LSTATUS info =
          winemu::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
      if (info != winemu::ERROR_SUCCESS) {
        TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW failed: %d for %S", static_cast<int>(info),
                    GetKeyName(key).c_str());
        status = kStatusRegistryKeyQueryFailed;
        // With no subkeys to enumerate, the post-order visit still takes place.
        count = 0;
      }
      // The reported length leaves out the terminating null.
      std::vector<char16_t> name(longest + 1);
      // The index is signed because deleting subkey 0 takes it to -1 before the increment. The
      // count is not refreshed: if the first of three subkeys goes, the others are read at 0 and
      // 1, and index 2 ends the loop with ERROR_NO_MORE_ITEMS.
      for (int64_t i = 0; action == Continue && i < static_cast<int64_t>(count); ++i) {
        // RegEnumKeyExW overwrites the length with that of the name, so it is reset for each call.
        winemu::DWORD length = static_cast<winemu::DWORD>(name.size());
        const winemu::LSTATUS rc_enum =
            winemu::RegEnumKeyExW(key, static_cast<winemu::DWORD>(i), name.data(), &length, nullptr,
                                  nullptr, nullptr, nullptr);
        if (rc_enum == winemu::ERROR_NO_MORE_ITEMS) break;
        if (rc_enum != winemu::ERROR_SUCCESS) {
          TK_UNIT_LOG(kUnit, kLogDebug, "RegEnumKeyExW failed: %d for %S",
                      static_cast<int>(rc_enum), GetKeyName(key).c_str());
          status = kStatusRegistryKeyQueryFailed;
          continue;
        }
        const WString child(name.data(), length);
        path.push_back(child);
        const size_t level = path.size() - 1;
        bool covers = false;
        bool covers_subtree = false;
        const PatternCandidates child_excludes =
            FilterKeyPatterns(excludes, excludeKeys, path, level, &covers, &covers_subtree);
        // Only an exclude pattern ending in a star prunes the subtree. One that matches just this
        // key still lets the walk descend, with the key marked as not included.
        if (!covers_subtree) {
          const bool child_excluded = covers;
          bool child_included = false;
          bool unused = false;
          const PatternCandidates child_includes =
              FilterKeyPatterns(includes, includeKeys, path, level, &child_included, &unused);
          // An empty set means that no include pattern can match this key or anything below it, so
          // it is not even opened.
          if (!child_includes.empty()) {
            winemu::HKEY sub = nullptr;
            const uint32_t opened = OpenKeyIterative(
                key, KeyPath{child},
                access | winemu::KEY_QUERY_VALUE | winemu::KEY_ENUMERATE_SUB_KEYS, &sub);
            if (opened != winemu::ERROR_SUCCESS) {
              TK_UNIT_LOG(kUnit, kLogDebug, "OpenKeyIterative failed: %d for key: %S\\%S",
                          static_cast<int>(opened), GetKeyName(key).c_str(), child.c_str());
              status = kStatusFailedToOpenRegistryKey;
            } else if (Step(sub, child_excludes, child_includes,
                            child_included && !child_excluded)) {
              --i;  // the next subkey moved into this index
            }
          }
        }
        path.pop_back();
      }
      if (postVisit && action == Continue) {
        rc = visit(key, path, includes, false, is_included, deleted, action);
        if (rc != kStatusSuccess) status = rc;
      }
    }
  }
  if (key != root) CloseKey(key);
  return deleted;
}

}  // namespace

// Narrows the candidates by the component at `level` alone, so they must be the ones kept for the
// level above. For \R\A at level 1, pattern \R\A is kept and covers the key, \R\A\B is kept
// without covering it, and \R* covers the whole subtree. One level deeper, \R\A drops out.
PatternCandidates FilterKeyPatterns(const PatternCandidates& candidates,
                                    const KeyPatterns& patterns, const KeyPath& path, size_t level,
                                    bool* covers, bool* covers_subtree) {
  *covers = false;
  *covers_subtree = false;
  PatternCandidates kept;
  kept.reserve(candidates.size());
  for (const uint64_t i : candidates) {
    const KeyPath& p = patterns[i];
    if (level < p.size()) {
      if (!PathMatchSpec(path[level], p[level])) continue;
      kept.push_back(i);
      if (level + 1 == p.size()) {
        *covers = true;
        if (EndsWithStar(p)) *covers_subtree = true;
      }
    } else if (EndsWithStar(p)) {
      kept.push_back(i);
      *covers = true;
      *covers_subtree = true;
    }
  }
  return kept;
}

// With a root given, start_path is not opened but only used for matching and for the paths passed
// to the visitor, so a key can be walked under another path than its own.
NimboStatus TraverseKey(winemu::HKEY root, WStringView start_path, uint32_t access,
                        const KeyPatterns& exclude_keys, const KeyPatterns& include_keys,
                        bool post_visit, const TraverseKeyVisit& visit) {
  Walk walk{root, access, exclude_keys, include_keys, post_visit, visit, SplitKeyPath(start_path)};
  PatternCandidates excludes = AllIndices(exclude_keys);
  bool start_excluded = false;
  for (size_t level = 0; level < walk.path.size() && !excludes.empty(); ++level) {
    bool covers_subtree = false;
    excludes = FilterKeyPatterns(excludes, exclude_keys, walk.path, level, &start_excluded,
                                 &covers_subtree);
    if (covers_subtree) return kStatusSuccess;
  }
  PatternCandidates includes = AllIndices(include_keys);
  bool start_included = false;
  for (size_t level = 0; level < walk.path.size(); ++level) {
    bool unused = false;
    includes =
        FilterKeyPatterns(includes, include_keys, walk.path, level, &start_included, &unused);
    // No include pattern can match at or below the start key, which counts as success without a
    // visit.
    if (includes.empty()) return kStatusSuccess;
  }
  // Reached with an empty set only when the start path has no components and there are no include
  // patterns.
  if (includes.empty()) return kStatusSuccess;
  // The walk reads the live registry as of its first read.
  winemu::RegistryReadBatch batch;
  winemu::HKEY start = root;
  if (start == nullptr) {
    const uint32_t opened =
        OpenKeyIterative(nullptr, walk.path,
                         access | winemu::KEY_QUERY_VALUE | winemu::KEY_ENUMERATE_SUB_KEYS, &start);
    // A missing start key gets its own status and no log entry, so callers can tell it from a
    // failed open.
    if (opened == winemu::ERROR_FILE_NOT_FOUND || opened == winemu::ERROR_PATH_NOT_FOUND) {
      return kStatusNotFound;
    }
    if (opened != winemu::ERROR_SUCCESS) {
      TK_UNIT_LOG(kUnit, kLogDebug, "OpenKeyIterative failed: %d for key: %S",
                  static_cast<int>(opened), WString(start_path).c_str());
      return TK_UNIT_FAIL(kUnit, kStatusFailedToOpenRegistryKey);
    }
  }
  (void)walk.Step(start, excludes, includes, start_included && !start_excluded);
  return walk.status;
}

}  // namespace RollbackRegistry
