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

bool EndsWithStar(const KeyPath& pattern) {
  return !pattern.empty() && !pattern.back().empty() && pattern.back().back() == u'*';
}

PatternCandidates AllIndices(const KeyPatterns& patterns) {
  PatternCandidates all(patterns.size());
  std::iota(all.begin(), all.end(), 0);
  return all;
}

// The state one walk shares between its levels.
struct Walk {
  winemu::HKEY root;
  uint32_t access;
  const KeyPatterns& excludeKeys;
  const KeyPatterns& includeKeys;
  bool postVisit;
  const TraverseKeyVisit& visit;
  KeyPath path;
  TTraverseKeyAction action = Continue;
  NimboStatus status = kStatusSuccess;

  bool Step(winemu::HKEY key, const PatternCandidates& excludes, const PatternCandidates& includes,
            bool isIncluded);
};

bool Walk::Step(winemu::HKEY key, const PatternCandidates& excludes,
                const PatternCandidates& includes, bool isIncluded) {
  bool deleted = false;
  if (path.size() > kMaxTraverseDepth) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Key depth exceeded: %S", JoinKeyPath(path).c_str());
  } else {
    NimboStatus rc = visit(key, path, includes, true, isIncluded, deleted, action);
    if (rc != kStatusSuccess) status = rc;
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
        count = 0;
      }
      std::vector<char16_t> name(longest + 1);
      for (int64_t i = 0; action == Continue && i < static_cast<int64_t>(count); ++i) {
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
        bool coversSubtree = false;
        const PatternCandidates childExcludes =
            FilterKeyPatterns(excludes, excludeKeys, path, level, &covers, &coversSubtree);
        if (!coversSubtree) {
          const bool childExcluded = covers;
          bool childIncluded = false;
          bool unused = false;
          const PatternCandidates childIncludes =
              FilterKeyPatterns(includes, includeKeys, path, level, &childIncluded, &unused);
          if (!childIncludes.empty()) {
            winemu::HKEY sub = nullptr;
            const uint32_t opened = OpenKeyIterative(
                key, KeyPath{child},
                access | winemu::KEY_QUERY_VALUE | winemu::KEY_ENUMERATE_SUB_KEYS, &sub);
            if (opened != winemu::ERROR_SUCCESS) {
              TK_UNIT_LOG(kUnit, kLogDebug, "OpenKeyIterative failed: %d for key: %S\\%S",
                          static_cast<int>(opened), GetKeyName(key).c_str(), child.c_str());
              status = kStatusFailedToOpenRegistryKey;
            } else if (Step(sub, childExcludes, childIncludes, childIncluded && !childExcluded)) {
              --i;  // the next subkey moved into this index
            }
          }
        }
        path.pop_back();
      }
      if (postVisit && action == Continue) {
        rc = visit(key, path, includes, false, isIncluded, deleted, action);
        if (rc != kStatusSuccess) status = rc;
      }
    }
  }
  if (key != root) CloseKey(key);
  return deleted;
}

}  // namespace

PatternCandidates FilterKeyPatterns(const PatternCandidates& candidates,
                                    const KeyPatterns& patterns, const KeyPath& path, size_t level,
                                    bool* covers, bool* coversSubtree) {
  *covers = false;
  *coversSubtree = false;
  PatternCandidates kept;
  kept.reserve(candidates.size());
  for (const uint64_t i : candidates) {
    const KeyPath& p = patterns[i];
    if (level < p.size()) {
      if (!PathMatchSpec(path[level], p[level])) continue;
      kept.push_back(i);
      if (level + 1 == p.size()) {
        *covers = true;
        if (EndsWithStar(p)) *coversSubtree = true;
      }
    } else if (EndsWithStar(p)) {
      kept.push_back(i);
      *covers = true;
      *coversSubtree = true;
    }
  }
  return kept;
}

NimboStatus TraverseKey(winemu::HKEY root, WStringView startPath, uint32_t access,
                        const KeyPatterns& excludeKeys, const KeyPatterns& includeKeys,
                        bool postVisit, const TraverseKeyVisit& visit) {
  Walk walk{root, access, excludeKeys, includeKeys, postVisit, visit, SplitKeyPath(startPath)};
  PatternCandidates excludes = AllIndices(excludeKeys);
  bool startExcluded = false;
  for (size_t level = 0; level < walk.path.size() && !excludes.empty(); ++level) {
    bool coversSubtree = false;
    excludes =
        FilterKeyPatterns(excludes, excludeKeys, walk.path, level, &startExcluded, &coversSubtree);
    if (coversSubtree) return kStatusSuccess;
  }
  PatternCandidates includes = AllIndices(includeKeys);
  bool startIncluded = false;
  for (size_t level = 0; level < walk.path.size(); ++level) {
    bool unused = false;
    includes = FilterKeyPatterns(includes, includeKeys, walk.path, level, &startIncluded, &unused);
    if (includes.empty()) return kStatusSuccess;
  }
  if (includes.empty()) return kStatusSuccess;
  // The walk reads the live registry as of its first read.
  winemu::RegistryReadBatch batch;
  winemu::HKEY start = root;
  if (start == nullptr) {
    const uint32_t opened =
        OpenKeyIterative(nullptr, walk.path,
                         access | winemu::KEY_QUERY_VALUE | winemu::KEY_ENUMERATE_SUB_KEYS, &start);
    if (opened == winemu::ERROR_FILE_NOT_FOUND || opened == winemu::ERROR_PATH_NOT_FOUND) {
      return kStatusNotFound;
    }
    if (opened != winemu::ERROR_SUCCESS) {
      TK_UNIT_LOG(kUnit, kLogDebug, "OpenKeyIterative failed: %d for key: %S",
                  static_cast<int>(opened), WString(startPath).c_str());
      return TK_UNIT_FAIL(kUnit, kStatusFailedToOpenRegistryKey);
    }
  }
  (void)walk.Step(start, excludes, includes, startIncluded && !startExcluded);
  return walk.status;
}

}  // namespace RollbackRegistry
