// The two passes of a hive restore and the hive collector.
#include "protections/rollback/registry/key_restore.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "core/logging/unit_trace.h"
#include "winemu/base/errors.h"
#include "winemu/registry/registry_native.h"
#include "winemu/security/security.h"

namespace RollbackRegistry {
namespace {

using winemu::DWORD;
using winemu::ERROR_SUCCESS;
using winemu::HKEY;

// Rolls a live registry subtree back to its snapshot copy in two walks. RollbackKeys first runs a
// walk over the live tree that deletes keys the copy lacks, then a walk over the copy that creates
// lost keys and restores security, values and write times. Each walk keeps a stack with one frame
// for each key between its pre and post visit: pre decides and pushes, post pops and finishes the
// key once its subtree is done. Both walks append to the same change list. A dry run writes
// nothing to the registry, and the deletion set tells its second walk which live keys the first
// would have removed.
constexpr char kUnit[] = "RollbackRegistry";

// Rights of the two passes.
constexpr uint32_t kDeleteWalkAccess = 0x30007;      // DELETE, READ_CONTROL, query, set, create
constexpr uint32_t kDeleteSnapshotRootAccess = 0x8;  // enumerate
constexpr uint32_t kDeleteSnapshotKeyAccess = 0x9;   // query, enumerate
constexpr uint32_t kRestoreSnapshotRootAccess = 0x1020009;
constexpr uint32_t kRestoreWalkAccess = 0x1020001;
constexpr uint32_t kRestoreLiveAccess = 0x10F003F;  // ACCESS_SYSTEM_SECURITY, KEY_ALL_ACCESS

// Just these two codes prove absence. Another error, such as denied access, has to stay a failure,
// because a missing counterpart can lead to a deletion in one walk and a creation in the other.
bool IsMissing(uint32_t rc) {
  return rc == winemu::ERROR_FILE_NOT_FOUND || rc == winemu::ERROR_PATH_NOT_FOUND;
}

bool LastWrite(HKEY key, uint64_t* time, DWORD* rc) {
  *rc = winemu::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, time);
  return *rc == ERROR_SUCCESS;
}

// An exclude match wins over an include match, and an empty include list covers nothing. With
// include "*" and exclude "Tmp*", "Size" is covered and "TmpA" is not.
bool Covered(const WString& name, const std::vector<WString>& exclude,
             const std::vector<WString>& include) {
  const auto matches = [&name](const WString& p) { return PathMatchSpec(name, p); };
  return std::any_of(include.begin(), include.end(), matches) &&
         std::none_of(exclude.begin(), exclude.end(), matches);
}

void Record(SKeyChangeDescriptor& descriptor, const WString& name, int32_t kind) {
  descriptor.flags |= SKeyChangeDescriptor::KeyModified;
  descriptor.values.push_back({name, kind});
}

// The stack size a visit must leave, given the action it set.
bool StackMatches(size_t before, size_t after, bool is_pre, TTraverseKeyAction action) {
  // With 3 frames before the visit, Continue must leave 4 after pre and 2 after post. SkipSubkeys
  // must leave 3, as no frame was pushed for the key. The remaining case, Stop, requires that the
  // visitor has closed and dropped all frames itself.
  if (action == Continue) return is_pre ? after == before + 1 : after + 1 == before;
  if (action == SkipSubkeys) return after == before;
  return after == 0;
}

NimboStatus Inconsistent() {
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  TK_UNIT_TRACE_SET(kUnit, kStatusUnexpectedFailure);
  return kStatusUnexpectedFailure;
}

// State of one live key between pre and post. A null snapshotKey means that the copy has no such
// key, which then holds for its whole subtree. scheduled is the decision taken in pre; post
// carries it out only if allChildrenDeleted is still true, and a child that stays clears that flag
// in its parent's frame.
struct SKeyDeleteFrame {
  HKEY snapshotKey = nullptr;  // owned
  HKEY liveKey = nullptr;      // the walk's
  bool scheduled = false;
  bool addToDeletionSet = false;
  bool allChildrenDeleted = true;
};

// State of one snapshot key between pre and post. liveKey is null when a dry run meets a key that
// a real run would create. changed permits work on the key and the creation of its missing
// children, and allValuesCovered permits setting the write time.
struct SKeyRestoreFrame {
  HKEY liveKey = nullptr;  // owned
  SKeyChangeDescriptor descriptor;
  bool changed = false;
  bool allValuesCovered = false;
};

bool ReadFlags(HKEY key, bool* is_link, bool* is_volatile, NimboStatus* status) {
  *status = QueryKeyFlags(key, is_link, is_volatile);
  return *status == kStatusSuccess;
}

}  // namespace

// Merges the value patterns of the candidate key patterns into one sorted list without duplicates.
// Candidates are indexes into include_keys, and value_lists runs parallel to it; an index beyond
// either list is skipped.
std::vector<WString> CollectValuePatterns(const PatternCandidates& candidates, const KeyPath& path,
                                          const KeyPatterns& include_keys,
                                          const ValuePatternLists& value_lists) {
  std::vector<WString> out;
  for (const uint64_t i : candidates) {
    if (i >= include_keys.size() || i >= value_lists.size()) continue;
    // A pattern with more components than the path can't name this key yet, only something below
    // it. For a path of 3 components, a pattern of 2 contributes its values and one of 4 does not.
    if (include_keys[i].size() > path.size()) continue;
    out.insert(out.end(), value_lists[i].begin(), value_lists[i].end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// True when no exclude pattern applies and the literal "*" is among the includes; a set such as
// "A*" and "B*" does not count, whatever values the key has. The delete walk requires this before
// it schedules a key, since deleting a key also removes values that the patterns leave out.
bool AllValuesCovered(const PatternCandidates& candidates, const KeyPath& path,
                      const KeyPatterns& include_keys, const ValuePatternLists& exclude_values,
                      const ValuePatternLists& include_values) {
  const auto include = CollectValuePatterns(candidates, path, include_keys, include_values);
  return CollectValuePatterns(candidates, path, include_keys, exclude_values).empty() &&
         std::find(include.begin(), include.end(), WString(u"*")) != include.end();
}

// Works in two steps: remove covered live values that the copy lacks, then write covered values of
// the copy that are absent or differ. An error on one value does not end the work; the last error
// is returned while the other values are still handled. A null live key is accepted in a dry run
// only, where each covered value of the copy is reported as created.
NimboStatus RestoreKeyValues(HKEY snapshot, HKEY live, const std::vector<WString>& exclude,
                             const std::vector<WString>& include, SKeyChangeDescriptor& descriptor,
                             bool dry_run) {
  if (live == nullptr && !dry_run) return Inconsistent();
  NimboStatus status = kStatusSuccess;
  const auto fail = [&status](NimboStatus rc) {
    status = rc;
    TK_UNIT_TRACE_SET(kUnit, rc);
  };
  // Values added to the live key since the snapshot.
  if (live != nullptr) {
    DWORD count = 0;
    DWORD longest = 0;
    const DWORD rc = winemu::RegQueryInfoKeyW(live, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, &count, &longest, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
      TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW failed: %d for key: %S", static_cast<int>(rc),
                  GetKeyName(live).c_str());
      fail(kStatusRegistryKeyQueryFailed);
    } else {
      std::vector<char16_t> name(longest + 1);
      for (DWORD i = 0; i < count; ++i) {
        DWORD length = static_cast<DWORD>(name.size());
        const DWORD rc_enum = winemu::RegEnumValueW(live, i, name.data(), &length, nullptr, nullptr,
                                                    nullptr, nullptr);
        if (rc_enum == winemu::ERROR_NO_MORE_ITEMS) break;
        if (rc_enum != ERROR_SUCCESS) {
          TK_UNIT_LOG(kUnit, kLogDebug, "RegEnumValueW failed: %d for key: %S",
                      static_cast<int>(rc_enum), GetKeyName(live).c_str());
          fail(kStatusRegistryKeyQueryFailed);
          continue;
        }
        const WString value(name.data(), length);
        if (!Covered(value, exclude, include)) continue;
        // Null buffers make this a pure test for existence; the contents are compared in the
        // second step.
        const DWORD rc_query =
            winemu::RegQueryValueExW(snapshot, value.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (IsMissing(rc_query)) {
          if (!dry_run) {
            const DWORD rc_delete = winemu::RegDeleteValueW(live, value.c_str());
            if (rc_delete != ERROR_SUCCESS) {
              TK_UNIT_LOG(kUnit, kLogDebug, "RegDeleteValueW failed: %d for key: %S and value: %S",
                          static_cast<int>(rc_delete), GetKeyName(live).c_str(), value.c_str());
              fail(kStatusRegistryDeleteValueFailed);
              continue;
            }
            // Index and count shrink together, or the next value would be skipped. With 3 values
            // and the second deleted, i goes 1, 0 and back to 1, where the former third value now
            // is. At i = 0 the unsigned decrement wraps and ++i returns it to 0. A dry run removes
            // nothing, so it must not adjust them.
            --i;  // the values after it moved down
            --count;
          }
          Record(descriptor, value, SValueChange::Deleted);
        } else if (rc_query != ERROR_SUCCESS) {
          TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryValueExW failed: %d for key: %S and value: %S",
                      static_cast<int>(rc_query), GetKeyName(snapshot).c_str(), value.c_str());
          fail(kStatusFailedToGetRegistryValue);
        }
      }
    }
  }
  // Values of the copy that are missing or different.
  DWORD count = 0;
  DWORD longest = 0;
  DWORD largest = 0;
  DWORD rc = winemu::RegQueryInfoKeyW(snapshot, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, &count, &longest, &largest, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW failed: %d for key: %S", static_cast<int>(rc),
                GetKeyName(snapshot).c_str());
    fail(kStatusRegistryKeyQueryFailed);
    return status;
  }
  // All three buffers are sized from the snapshot key, whose values are the ones enumerated.
  // RegEnumValueW counts the terminating null in the name buffer, hence the extra character.
  std::vector<char16_t> name(longest + 1);
  std::vector<uint8_t> data(largest);
  // The extra byte gives the query a real buffer even when largest is 0, so that a longer live
  // value is still answered with ERROR_MORE_DATA.
  std::vector<uint8_t> current(largest + 1);
  for (DWORD i = 0; i < count; ++i) {
    DWORD length = static_cast<DWORD>(name.size());
    DWORD type = 0;
    // Reset for each value, because the call replaces the capacity with the actual size of the
    // data.
    DWORD size = largest;
    rc = winemu::RegEnumValueW(snapshot, i, name.data(), &length, nullptr, &type, data.data(),
                               &size);
    if (rc == winemu::ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      TK_UNIT_LOG(kUnit, kLogDebug, "RegEnumValueW failed: %d for keys: %S", static_cast<int>(rc),
                  GetKeyName(snapshot).c_str());
      fail(kStatusRegistryKeyQueryFailed);
      continue;
    }
    const WString value(name.data(), length);
    if (!Covered(value, exclude, include)) continue;
    int32_t kind = 0;
    if (live == nullptr) {
      kind = SValueChange::Created;
    } else {
      DWORD live_type = 0;
      // The size of the copy's value serves as the capacity, which settles most size differences
      // without reading further. For a copy of 4 bytes, a live value of 8 gives ERROR_MORE_DATA
      // and one of 2 succeeds with live_size 2; both count as modified. Only equal sizes reach the
      // byte comparison.
      DWORD live_size = size;
      const DWORD rc_live = winemu::RegQueryValueExW(live, value.c_str(), nullptr, &live_type,
                                                     current.data(), &live_size);
      if (rc_live == winemu::ERROR_MORE_DATA) {
        kind = SValueChange::Modified;
      } else if (IsMissing(rc_live)) {
        kind = SValueChange::Created;
      } else if (rc_live != ERROR_SUCCESS) {
        TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryValueExW failed: %d for key: %S and value: %S",
                    static_cast<int>(rc_live), GetKeyName(live).c_str(), value.c_str());
        fail(kStatusFailedToGetRegistryValue);
        continue;
      } else if (live_type != type || live_size != size ||
                 (size && std::memcmp(current.data(), data.data(), size) != 0)) {
        kind = SValueChange::Modified;
      }
    }
    // An identical value is neither written nor recorded, so it does not move the key's write
    // time.
    if (kind == 0) continue;
    if (!dry_run) {
      const DWORD rc_set = winemu::RegSetValueExW(live, value.c_str(), 0, type, data.data(), size);
      if (rc_set != ERROR_SUCCESS) {
        TK_UNIT_LOG(kUnit, kLogDebug, "RegSetValueExW failed: %d for key: %S and value: %S",
                    static_cast<int>(rc_set), GetKeyName(live).c_str(), value.c_str());
        fail(kStatusFailedToSetRegistryValue);
        continue;
      }
    }
    // Reached after a successful write or in a dry run; a value that could not be written is left
    // out of the change record.
    Record(descriptor, value, kind);
  }
  return status;
}

// Compares the two descriptors byte for byte and replaces the live one as a whole when they
// differ. In a dry run a null live key stands for one that would be created, so there is nothing
// to compare.
NimboStatus RestoreKeySecurity(HKEY snapshot, HKEY live, SKeyChangeDescriptor& descriptor,
                               bool dry_run) {
  if (live == nullptr && dry_run) return kStatusSuccess;
  std::vector<uint8_t> wanted;
  std::vector<uint8_t> present;
  NimboStatus rc = GetKeySecurity(snapshot, wanted);
  if (rc == kStatusSuccess) rc = GetKeySecurity(live, present);
  if (rc != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, rc);
    return rc;
  }
  if (wanted == present) return kStatusSuccess;
  if (dry_run) {
    descriptor.flags |= SKeyChangeDescriptor::KeyModified;
    return kStatusSuccess;
  }
  // A self-relative descriptor: revision, padding, then the control word.
  if (wanted.size() < sizeof(winemu::SECURITY_DESCRIPTOR_RELATIVE) ||
      !winemu::IsValidSecurityDescriptor(wanted.data())) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::ERROR_INVALID_SECURITY_DESCR);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  winemu::WORD control = 0;
  std::memcpy(&control, wanted.data() + 2, 2);
  // When a descriptor is set, the system keeps an AUTO_INHERITED mark only if the matching
  // AUTO_INHERIT_REQ bit is set too. Without these lines the mark would be lost and the live
  // descriptor would differ from the copy again.
  if (control & winemu::SE_DACL_AUTO_INHERITED) control |= winemu::SE_DACL_AUTO_INHERIT_REQ;
  if (control & winemu::SE_SACL_AUTO_INHERITED) control |= winemu::SE_SACL_AUTO_INHERIT_REQ;
  std::memcpy(wanted.data() + 2, &control, 2);
  const DWORD set =
      winemu::RegSetKeySecurity(live, winemu::BACKUP_SECURITY_INFORMATION, wanted.data());
  if (set != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegSetKeySecurity failed: %d for key: %S", static_cast<int>(set),
                GetKeyName(live).c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToSetRegistryValue);
  }
  descriptor.flags |= SKeyChangeDescriptor::KeyModified;
  return kStatusSuccess;
}

// Gives the live key the write time of the copy. Equal times return early without marking a
// change, so an untouched key yields no record. A null live key in a dry run has no time to
// compare and is marked as modified.
NimboStatus RestoreKeyWriteTime(HKEY snapshot, HKEY live, SKeyChangeDescriptor& descriptor,
                                bool dry_run) {
  if (live == nullptr && !dry_run) return Inconsistent();
  uint64_t wanted = 0;
  DWORD rc = 0;
  if (!LastWrite(snapshot, &wanted, &rc)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW failed: %d for key: %S", static_cast<int>(rc),
                GetKeyName(snapshot).c_str());
    return TK_UNIT_FAIL(kUnit, kStatusRegistryKeyQueryFailed);
  }
  if (live != nullptr) {
    uint64_t present = 0;
    if (!LastWrite(live, &present, &rc)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW failed: %d for key: %S", static_cast<int>(rc),
                  GetKeyName(live).c_str());
      return TK_UNIT_FAIL(kUnit, kStatusRegistryKeyQueryFailed);
    }
    if (present == wanted) return kStatusSuccess;
    if (!dry_run) {
      const winemu::NTSTATUS status =
          winemu::NtSetInformationKey(live, winemu::KeyWriteTimeInformation, &wanted, 8);
      if (status < 0) {
        TK_UNIT_LOG(kUnit, kLogDebug, "NtSetInformationKey failed: %08x for key: %S", status,
                    GetKeyName(live).c_str());
        return TK_UNIT_FAIL(kUnit, kStatusFailedToSetRegistryValue);
      }
    }
  }
  descriptor.flags |= SKeyChangeDescriptor::KeyModified;
  return kStatusSuccess;
}

// Decides in pre, on the way down, whether a live key has to go, and deletes in post, on the way
// up, because NtDeleteKey refuses a key that still has subkeys. The root of the walk is pushed
// unscheduled and so is never deleted.
NimboStatus RollbackKeysDeleteAdded(const KeyRestoreRequest& request,
                                    std::vector<SKeyChangeDescriptor>& changes,
                                    KeyDeletionSet& deletion_set) {
  std::deque<SKeyDeleteFrame> stack;
  const auto changed = [&request](HKEY key, const WString& path) {
    return IsKeyChangedSince(key, path, *request.store, request.windowEnd, request.window);
  };
  const auto covered = [&request](const PatternCandidates& candidates, const KeyPath& path) {
    return AllValuesCovered(candidates, path, *request.includeKeys, *request.excludeValues,
                            *request.includeValues);
  };
  const auto pre = [&](HKEY key, const KeyPath& path, const PatternCandidates& candidates,
                       bool included, TTraverseKeyAction& action) -> NimboStatus {
    // The default for every early return below: those paths push no frame, and StackMatches
    // accepts that only with SkipSubkeys. A path that pushes a frame must set Continue.
    action = SkipSubkeys;
    const WString live_path = JoinKeyPath(path);
    // An empty stack marks the root of the walk. Its counterpart is opened by full path; deeper
    // keys are opened by their last component from the parent's snapshot handle.
    if (stack.empty()) {
      HKEY snapshot_root = nullptr;
      const uint32_t rc = OpenKeyIterative(nullptr, SplitKeyPath(request.snapshotPath),
                                           kDeleteSnapshotRootAccess, &snapshot_root);
      if (rc != ERROR_SUCCESS) {
        TK_UNIT_LOG(kUnit, kLogDebug, "OpenKeyIterative failed: %d for key: %S",
                    static_cast<int>(rc), request.snapshotPath.c_str());
        return kStatusFailedToOpenRegistryKey;
      }
      stack.push_back({snapshot_root, key, false, false, true});
      action = Continue;
      return kStatusSuccess;
    }
    const SKeyDeleteFrame& parent = stack.back();
    // Below a key that the copy lacks no lookup is needed. A scheduled parent carries the decision
    // down, so the key need not have changed itself, but it must still be included and have all
    // its values covered. The frame is pushed even when the key is not scheduled, because its post
    // then tells the parent that a child stays.
    if (parent.snapshotKey == nullptr) {
      const bool scheduled =
          included && covered(candidates, path) && (parent.scheduled || changed(key, live_path));
      stack.push_back({nullptr, key, scheduled, false, true});
      action = Continue;
      return kStatusSuccess;
    }
    if (path.empty()) return kStatusUnexpectedFailure;
    HKEY counterpart = nullptr;
    const uint32_t rc = OpenKeyIterative(parent.snapshotKey, KeyPath{path.back()},
                                         kDeleteSnapshotKeyAccess, &counterpart);
    if (IsMissing(rc)) {
      // Added after the snapshot. A volatile key under a parent that stays
      // belongs to the running system and is left with its subtree.
      if (included && !parent.scheduled) {
        bool is_volatile = false;
        NimboStatus flags = kStatusSuccess;
        if (!ReadFlags(key, nullptr, &is_volatile, &flags)) return flags;
        // Returns without a frame. The parent is not scheduled, so it does not need to hear that
        // this child stays.
        if (is_volatile) return kStatusSuccess;
      }
      const bool scheduled = included && covered(candidates, path) && changed(key, live_path);
      stack.push_back({nullptr, key, scheduled, false, true});
      action = Continue;
      return kStatusSuccess;
    }
    if (rc != ERROR_SUCCESS) {
      TK_UNIT_LOG(kUnit, kLogDebug, "OpenKeyIterative failed: %d for key: %S\\%S",
                  static_cast<int>(rc), GetKeyName(parent.snapshotKey).c_str(),
                  path.back().c_str());
      return kStatusFailedToOpenRegistryKey;
    }
    bool scheduled = false;
    NimboStatus status = kStatusSuccess;
    if (included && covered(candidates, path)) {
      // The parent can be deleted only when it is empty, so a key that exists in the copy goes
      // with it. The second walk creates it again from the copy.
      if (parent.scheduled) {
        scheduled = true;
      } else {
        // A key deleted and created again as another kind of key.
        bool live_link = false, live_volatile = false, copy_link = false, copy_volatile = false;
        if (ReadFlags(key, &live_link, &live_volatile, &status) &&
            ReadFlags(counterpart, &copy_link, &copy_volatile, &status)) {
          // Link and volatile are fixed when a key is created and can't be changed in place. Such
          // a key is deleted here, and the second walk creates it anew.
          if (live_link != copy_link || live_volatile != copy_volatile) {
            scheduled = changed(key, live_path);
          }
        } else {
          TK_UNIT_TRACE_SET(kUnit, status);
        }
      }
    }
    // The deletion set is filled in a dry run alone, and only for keys that have a counterpart.
    // The second walk follows the copy, so it never meets a key that the copy lacks and needs no
    // note of it.
    stack.push_back({counterpart, key, scheduled, request.dryRun && scheduled, true});
    action = Continue;
    return status;
  };
  const auto post = [&](HKEY key, const KeyPath& path, bool& deleted,
                        TTraverseKeyAction& action) -> NimboStatus {
    if (stack.empty()) return Inconsistent();
    SKeyDeleteFrame frame = stack.back();
    stack.pop_back();
    // Closes the snapshot handle at whichever return ends this visit. The live handle belongs to
    // the walk and is left open.
    struct CloseFrame {
      HKEY key;
      ~CloseFrame() { CloseKey(key); }
    } close_frame{frame.snapshotKey};
    const WString live_path = JoinKeyPath(path);
    NimboStatus status = kStatusSuccess;
    bool keep = !frame.scheduled;
    // If A\B\C stays, its post clears the flag of B; B is then kept and clears the flag of A. One
    // blocked key thus keeps its whole chain of ancestors.
    if (!keep && !frame.allChildrenDeleted) {
      TK_UNIT_LOG(kUnit, kLogDebug,
                  "Key: %S scheduled for deletion but one of it's child was blocked from "
                  "deletion. Skipping.",
                  live_path.c_str());
      keep = true;
    }
    bool parent_time_read = false;
    uint64_t parent_time = 0;
    // Deleting a subkey updates the parent's write time, so the time is read first and put back
    // afterwards. This is skipped for a parent that is scheduled to go as well. If the time can't
    // be read, the key is kept, since the parent could not be put back.
    if (!keep && !request.dryRun && !stack.empty() && !stack.back().scheduled) {
      DWORD rc = 0;
      if (!LastWrite(stack.back().liveKey, &parent_time, &rc)) {
        TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW failed: %d for key: %S",
                    static_cast<int>(rc), GetKeyName(stack.back().liveKey).c_str());
        status = kStatusRegistryKeyQueryFailed;
        keep = true;
      } else {
        parent_time_read = true;
      }
    }
    if (!keep && !request.dryRun) {
      const winemu::NTSTATUS nt = winemu::NtDeleteKey(key);
      const DWORD rc = winemu::Win32ErrorFromNtStatus(nt);
      if (nt < 0) {
        TK_UNIT_LOG(kUnit, kLogDebug, "DeleteKey failed: %d for key: %S", static_cast<int>(rc),
                    live_path.c_str());
        status = kStatusFailedToDeleteRegistryKey;
        keep = true;
      } else {
        deleted = true;
      }
    }
    if (keep) {
      if (!stack.empty()) stack.back().allChildrenDeleted = false;
      return status;
    }
    if (frame.addToDeletionSet && deletion_set.size() < request.maxChanges) {
      deletion_set.insert(live_path);
    }
    // The limit caps the records, not the work: a real run goes on deleting without recording,
    // while a dry run has nothing more to report and stops. With maxChanges 2 and an empty list,
    // the third deletion ends a dry run.
    if (changes.size() < request.maxChanges) {
      changes.push_back({live_path, {}, SKeyChangeDescriptor::KeyDeleted});
    } else if (request.dryRun) {
      action = Stop;
      // Stop requires an empty stack, so the snapshot handles of the remaining ancestors are
      // closed here. The handle of this key is closed by close_frame.
      while (!stack.empty()) {
        CloseKey(stack.back().snapshotKey);
        stack.pop_back();
      }
    }
    if (parent_time_read && !stack.empty()) {
      // The deletion moved the parent's time; the parent stays as it was.
      const winemu::NTSTATUS nt = winemu::NtSetInformationKey(
          stack.back().liveKey, winemu::KeyWriteTimeInformation, &parent_time, 8);
      if (nt < 0) {
        TK_UNIT_LOG(kUnit, kLogDebug, "NtSetInformationKey failed: %x for key: %S", nt,
                    GetKeyName(stack.back().liveKey).c_str());
        status = kStatusFailedToSetRegistryValue;
      }
    }
    return status;
  };
  const TraverseKeyVisit visit =
      [&](HKEY key, const KeyPath& path, const PatternCandidates& candidates, bool is_pre,
          bool included, bool& deleted, TTraverseKeyAction& action) -> NimboStatus {
    const size_t before = stack.size();
    NimboStatus status =
        is_pre ? pre(key, path, candidates, included, action) : post(key, path, deleted, action);
    // Checked after every visit, failed ones included, so that a frame can't be attributed to the
    // wrong key further on. A mismatch replaces the visitor's own status.
    if (!StackMatches(before, stack.size(), is_pre, action)) status = Inconsistent();
    return status;
  };
  NimboStatus status = TraverseKey(nullptr, request.livePath, kDeleteWalkAccess,
                                   *request.excludeKeys, *request.includeKeys, true, visit);
  // Frames are left over when the walk ended without the matching post visits. Their snapshot
  // handles are closed here, and the result becomes an unexpected failure even if the walk
  // reported another status.
  if (!stack.empty()) {
    for (const SKeyDeleteFrame& frame : stack) CloseKey(frame.snapshotKey);
    status = kStatusUnexpectedFailure;
  }
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

// Walks the copy and brings the live tree in line with it. Missing keys are created in pre, before
// their children, which need the parent's live handle. Security and values also follow in pre, but
// the write time waits for post, when the subtree is finished.
NimboStatus RollbackKeysAddDeleted(const KeyRestoreRequest& request,
                                   std::vector<SKeyChangeDescriptor>& changes,
                                   const KeyDeletionSet& deletion_set) {
  // The three lists are parallel: the value lists at index i belong to key pattern i. Unequal
  // lengths would pair patterns with the wrong values, so nothing is started.
  if (request.includeKeys->size() != request.excludeValues->size() ||
      request.includeKeys->size() != request.includeValues->size()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  HKEY snapshot_root = nullptr;
  const uint32_t opened = OpenKeyIterative(nullptr, SplitKeyPath(request.snapshotPath),
                                           kRestoreSnapshotRootAccess, &snapshot_root);
  if (opened != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "OpenKeyIterative failed: %d for key: %S",
                static_cast<int>(opened), request.snapshotPath.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToOpenRegistryKey);
  }
  // Marks where this walk's records begin, so that the reversal at the end leaves the deletions
  // before it in their order.
  const size_t first_appended = changes.size();
  std::deque<SKeyRestoreFrame> stack;
  const auto pre = [&](HKEY snapshot, const KeyPath& path, const PatternCandidates& candidates,
                       bool included, TTraverseKeyAction& action) -> NimboStatus {
    action = SkipSubkeys;
    int32_t own = 0;
    HKEY live = nullptr;
    const WString live_path = JoinKeyPath(path);
    // The live root must exist already. It is opened by its full path and is not created when
    // absent, unlike the keys below it.
    if (stack.empty()) {
      const uint32_t rc = OpenKeyIterative(nullptr, path, kRestoreLiveAccess, &live);
      if (rc != ERROR_SUCCESS) {
        TK_UNIT_LOG(kUnit, kLogDebug, "OpenKeyIterative failed: %d for key: %S",
                    static_cast<int>(rc), live_path.c_str());
        return kStatusFailedToOpenRegistryKey;
      }
    } else {
      if (path.empty()) return kStatusUnexpectedFailure;
      SKeyRestoreFrame& parent = stack.back();
      bool missing = true;
      // In a dry run a key in the deletion set is still present but counts as missing, as it would
      // be after a real first walk. A null parent handle means that the parent itself would be
      // created, so its children are missing too.
      if (parent.liveKey != nullptr && !(request.dryRun && deletion_set.count(live_path))) {
        const uint32_t rc =
            OpenKeyIterative(parent.liveKey, KeyPath{path.back()}, kRestoreLiveAccess, &live);
        if (rc == ERROR_SUCCESS) {
          missing = false;
        } else if (!IsMissing(rc)) {
          TK_UNIT_LOG(kUnit, kLogDebug, "OpenKeyIterative failed: %d for key: %S\\%S",
                      static_cast<int>(rc), GetKeyName(parent.liveKey).c_str(),
                      path.back().c_str());
          return kStatusFailedToOpenRegistryKey;
        }
      }
      // A parent that was just created counts as changed, so a lost subtree is created level by
      // level. If the key is not to be created, the return without a frame skips its subtree.
      if (missing) {
        // Only a parent written in the window can have lost children.
        if (!included || !parent.changed) return kStatusSuccess;
        if (!request.dryRun) {
          bool is_link = false;
          NimboStatus status = QueryKeyFlags(snapshot, &is_link, nullptr);
          std::vector<uint8_t> security;
          if (status == kStatusSuccess) status = GetKeySecurity(snapshot, security);
          if (status != kStatusSuccess) {
            TK_UNIT_TRACE_CLEANUP(kUnit, status);
            return status;
          }
          winemu::SECURITY_ATTRIBUTES attributes;
          // The copy's descriptor is applied at creation, so the key does not exist for a time
          // with default rights.
          attributes.lpSecurityDescriptor = security.empty() ? nullptr : security.data();
          DWORD disposition = 0;
          const DWORD rc = winemu::RegCreateKeyExW(
              parent.liveKey, path.back().c_str(), 0, nullptr,
              winemu::REG_OPTION_BACKUP_RESTORE | (is_link ? winemu::REG_OPTION_CREATE_LINK : 0),
              kRestoreLiveAccess, &attributes, &live, &disposition);
          if (rc != ERROR_SUCCESS) {
            TK_UNIT_LOG(kUnit, kLogDebug, "RegCreateKeyExW failed: %d for key: %S\\%S",
                        static_cast<int>(rc), GetKeyName(parent.liveKey).c_str(),
                        path.back().c_str());
            return kStatusFailedToOpenOrCreateRegistryKey;
          }
          // The key was absent a moment ago, so another writer has created it since. The handle is
          // closed here because no frame owns it yet, and the subtree is skipped instead of merged
          // with the other writer's key.
          if (disposition == winemu::REG_OPENED_EXISTING_KEY) {
            TK_UNIT_LOG(kUnit, kLogDebug, "Someone created concurrently key: %S\\%S",
                        GetKeyName(parent.liveKey).c_str(), path.back().c_str());
            CloseKey(live);
            return kStatusThreadingErrorEncountered;
          }
        }
        // Gaining a subkey is a change of the parent, so its post emits a record even when its
        // values and security are equal.
        parent.descriptor.flags |= SKeyChangeDescriptor::KeyModified;
        own |= SKeyChangeDescriptor::KeyCreated;
      }
    }
    const bool changed =
        (own & SKeyChangeDescriptor::KeyCreated) ||
        (included && live != nullptr &&
         IsKeyChangedSince(live, live_path, *request.store, request.windowEnd, request.window));
    // Pushed before the restore steps, so that post closes the live handle even if one of them
    // fails. Continue is set for unchanged keys too, because a key below may have changed when its
    // parent has not.
    stack.push_back({live, {live_path, {}, own}, changed, false});
    action = Continue;
    if (!changed) return kStatusSuccess;
    SKeyRestoreFrame& frame = stack.back();
    NimboStatus status = RestoreKeySecurity(snapshot, live, frame.descriptor, request.dryRun);
    if (status != kStatusSuccess) TK_UNIT_TRACE_SET(kUnit, status);
    const auto exclude =
        CollectValuePatterns(candidates, path, *request.includeKeys, *request.excludeValues);
    const auto include =
        CollectValuePatterns(candidates, path, *request.includeKeys, *request.includeValues);
    frame.allValuesCovered = exclude.empty() && std::find(include.begin(), include.end(),
                                                          WString(u"*")) != include.end();
    const NimboStatus values =
        RestoreKeyValues(snapshot, live, exclude, include, frame.descriptor, request.dryRun);
    // A failure on the values does not undo the security restored above, and its status takes
    // precedence over an earlier security failure.
    if (values != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kUnit, values);
      status = values;
    }
    return status;
  };
  const auto post = [&](HKEY snapshot, TTraverseKeyAction& action) -> NimboStatus {
    if (stack.empty()) return Inconsistent();
    SKeyRestoreFrame frame = std::move(stack.back());
    stack.pop_back();
    NimboStatus status = kStatusSuccess;
    if (frame.changed) {
      // A key whose values were only partly restored keeps its own time.
      if (frame.allValuesCovered) {
        // Has to be the last write to the key: setting values and creating subkeys both move its
        // time, and by now the subtree is done.
        status = RestoreKeyWriteTime(snapshot, frame.liveKey, frame.descriptor, request.dryRun);
        if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
      }
      // Flags of 0 mean that the key was examined and nothing differed, so it gives no record.
      if (frame.descriptor.flags != 0) {
        if (changes.size() < request.maxChanges) {
          changes.push_back(std::move(frame.descriptor));
        } else if (request.dryRun) {
          action = Stop;
          // Closes the live handles of the ancestors only. The handle of this key has left the
          // stack with its frame and is closed at the end of the visit.
          while (!stack.empty()) {
            CloseKey(stack.back().liveKey);
            stack.pop_back();
          }
        }
      }
    }
    CloseKey(frame.liveKey);
    return status;
  };
  const TraverseKeyVisit visit =
      [&](HKEY key, const KeyPath& path, const PatternCandidates& candidates, bool is_pre,
          bool included, bool&, TTraverseKeyAction& action) -> NimboStatus {
    const size_t before = stack.size();
    NimboStatus status = is_pre ? pre(key, path, candidates, included, action) : post(key, action);
    if (!StackMatches(before, stack.size(), is_pre, action)) status = Inconsistent();
    return status;
  };
  // The walk reads from the snapshot root but is given the live path, so the key patterns, the
  // live opens and the change records all work with live names.
  NimboStatus status = TraverseKey(snapshot_root, request.livePath, kRestoreWalkAccess,
                                   *request.excludeKeys, *request.includeKeys, true, visit);
  if (!stack.empty()) {
    for (const SKeyRestoreFrame& frame : stack) CloseKey(frame.liveKey);
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    status = kStatusUnexpectedFailure;
  } else if (status != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, status);
  }
  // Closed after the walk, which reads its keys through this handle.
  CloseKey(snapshot_root);
  // Post visits record children before parents, and the reversal puts parents first. Records A\B,
  // A\C, A become A, A\C, A\B.
  std::reverse(changes.begin() + static_cast<std::ptrdiff_t>(first_appended), changes.end());
  return status;
}

// Deletion must come first, since a key recreated as another kind has to be gone before the second
// walk can create it from the copy. The second walk runs even if the first failed, so that as much
// as possible is restored. If both fail, the second status is returned.
NimboStatus RollbackKeys(const KeyRestoreRequest& request,
                         std::vector<SKeyChangeDescriptor>& changes) {
  KeyDeletionSet deletion_set;
  NimboStatus result = RollbackKeysDeleteAdded(request, changes, deletion_set);
  if (result != kStatusSuccess) TK_UNIT_TRACE_SET(kUnit, result);
  const NimboStatus added = RollbackKeysAddDeleted(request, changes, deletion_set);
  if (added != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, added);
    result = added;
  }
  return result;
}

// The collector refers to hives by reference, so the map must outlive it, while the filter is
// moved in and owned.
HiveCollector MakeHiveCollector(HiveMap& hives, std::function<bool(const WString&)> filter) {
  return [&hives, filter = std::move(filter)](const WString& hive_key,
                                              const WString& hive_file) -> NimboStatus {
    if (!filter(hive_key)) return kStatusSuccess;
    // Tested after the filter, so rejected hives still succeed when the map is full. A full map
    // also refuses a key that it already holds.
    if (hives.size() >= kMaxHives) {
      TK_UNIT_LOG(kUnit, kLogDebug, "HiveList size exceeded limit");
      return kStatusCanceled;
    }
    // A hive key reported again replaces the file stored for it.
    hives[hive_key] = hive_file;
    return kStatusSuccess;
  };
}

}  // namespace RollbackRegistry
