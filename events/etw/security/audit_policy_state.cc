// The audit-policy state file: its store, its JSON form, and the recovery
// run that restores the machine from it.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/logging/logging.h"
#include "document/values/quorvel_map.h"
#include "events/etw/security/audit_policy_manager.h"
#include "platform/files/file.h"
#include "platform/generic_utils.h"
#include "platform/install_layout.h"
#include "platform/paths/handle_info.h"
#include "winemu/files/file_api.h"

namespace AuditPolicy {
namespace {

// Turns the manager's tracker into a versioned JSON document on disk, reads it back, and undoes
// audit changes an earlier run left behind. PersistState serializes tracker_ and hands the bytes
// to store_. RecoverFromStateFile goes the other way: LoadState fills tracker_ from the file, the
// result is checked, and RestoreAllPolicies puts the settings back. recoveryState_ limits how
// often that is tried, and preserveStateFile_ marks a file that could not be used. The Manager
// functions here take no lock, so mutex_ must already be held when they run.
constexpr uint32_t kSchemaVersion = 1;

// Every failure of the attribute query counts as absent, so a file that exists but cannot be
// queried looks missing to the callers.
bool PathExists(const WString& path) {
  return winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
}

// Does no bounds check: the caller must know that from + digits lies within text. Callers ask for
// at most 8 digits, so out cannot overflow; "1f" gives 1 * 16 + 15 = 31. After a false return out
// holds only the digits read so far.
bool ReadHex(std::string_view text, size_t from, size_t digits, uint64_t& out) {
  out = 0;
  for (size_t i = from; i < from + digits; ++i) {
    const char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    out = out * 16 +
          static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                    ? c - '0'
                                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  return true;
}

// A number below 2^32 under `key`.
bool ReadU32(const Quorvel::QuorvelMap& map, std::string_view key, uint32_t& out) {
  uint64_t value = 0;
  // The range check comes before the cast, so 4294967296 is refused instead of turning into 0.
  if (map.GetU64(key, value) != kStatusSuccess || value > UINT32_MAX) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// The path without touching the disk: most calls only ask whether the file
// is there; a write makes the directory first.
WString GetStateFilePath() {
  return InstallLib::GetStateDirectoryPath() + u"audit_policy_state.json";
}

WString GetKeptAsideStateFilePath() { return GetStateFilePath() + u".rejected"; }

std::string GuidToText(const winemu::GUID& g) {
  return GenericUtils::GuidToString(g).value_or(std::string());
}

NimboStatus ParseGuid(std::string_view text, winemu::GUID& out) {
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  // The length test comes first and short-circuits the rest, so no index runs past the text. The
  // layout is 8, 4, 4 and 16 digits with dashes at 8, 13 and 18: 8 + 4 + 4 + 16 + 3 = 35. The
  // usual 36-character form with a fourth dash is refused.
  bool ok = text.size() == 35 && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
            ReadHex(text, 0, 8, a) && ReadHex(text, 9, 4, b) && ReadHex(text, 14, 4, c);
  winemu::GUID guid{
      static_cast<uint32_t>(a), static_cast<uint16_t>(b), static_cast<uint16_t>(c), {}};
  for (size_t i = 0; ok && i < 8; ++i) {
    uint64_t byte = 0;
    // Byte i starts at 19 + 2 * i, so byte 0 is at 19 and byte 7 takes characters 33 and 34, the
    // last two.
    ok = ReadHex(text, 19 + 2 * i, 2, byte);
    guid.Data4[i] = static_cast<uint8_t>(byte);
  }
  if (!ok) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  out = guid;
  return kStatusSuccess;
}

bool FileStateStore::Exists() { return PathExists(GetStateFilePath()); }

NimboStatus FileStateStore::Read(Buffer& out) {
  const WString path = GetStateFilePath();
  if (!PathExists(path)) return kStatusFailedToReadFile;
  return Vantrell::File::ReadWholeFile(path, out, false, 0x40000000);
}

// The data goes to a temporary name first and is then renamed over the real one, so a failed write
// of the data leaves the previous state file as it was.
NimboStatus FileStateStore::Write(const Buffer& data) {
  (void)InstallLib::GetStateDirectory();
  const WString path = GetStateFilePath();
  const WString temp = path + u".tmp";
  if (PathExists(temp)) (void)Vantrell::File::DeleteFile(temp);
  bool moved = false;
  // Removes the temporary file on each return before the rename has succeeded. It holds
  // references, so it sees the final value of moved, and it must be declared after temp and moved
  // because locals are destroyed in reverse order.
  struct TempGuard {
    const WString& temp;
    const bool& moved;
    ~TempGuard() {
      if (!moved && PathExists(temp)) (void)Vantrell::File::DeleteFile(temp);
    }
  } guard{temp, moved};
  const NimboStatus written = Vantrell::File::WriteWholeFile(temp, data);
  if (written != kStatusSuccess) {
    TK_LOG(kLogError, "AuditPolicy: failed to write state tmp file [%S]", temp.c_str());
    return written;
  }
  if (!winemu::MoveFileExW(temp.c_str(), path.c_str(),
                           winemu::MOVEFILE_REPLACE_EXISTING | winemu::MOVEFILE_COPY_ALLOWED)) {
    const uint32_t error = winemu::GetLastError();
    TK_LOG(kLogError, "AuditPolicy: failed to rename state tmp file [%S] to [%S]: %s", temp.c_str(),
           path.c_str(), EntryOpener::GetWin32ErrorText(error).c_str());
    return kStatusFailureRenamingFile;
  }
  moved = true;
  return kStatusSuccess;
}

void FileStateStore::Remove() {
  const WString path = GetStateFilePath();
  if (!PathExists(path)) return;
  if (Vantrell::File::DeleteFile(path) != kStatusSuccess) {
    TK_LOG(kLogWarning, "AuditPolicy: failed to remove state file [%S]", path.c_str());
  } else {
    TK_LOG(kLogDebug, "AuditPolicy: removed state file [%S]", path.c_str());
  }
}

void FileStateStore::KeepAside() {
  const WString path = GetStateFilePath();
  const WString kept = GetKeptAsideStateFilePath();
  if (!PathExists(path)) return;
  // Replaces an earlier file of that name, so only the latest one is kept. When the move fails,
  // Remove is the fallback that clears the state path.
  if (winemu::MoveFileExW(path.c_str(), kept.c_str(), winemu::MOVEFILE_REPLACE_EXISTING)) {
    TK_LOG(kLogWarning, "AuditPolicy: kept unusable state file as [%S]", kept.c_str());
  } else {
    TK_LOG(kLogWarning, "AuditPolicy: failed to keep unusable state file [%S] aside; removing it",
           path.c_str());
    Remove();
  }
}

// An inactive tracker has nothing to restore, so persisting it means deleting the file. For an
// active one, the first failed step stops the rest through status, and nothing reaches the store
// unless the whole document was built.
NimboStatus Manager::PersistState() {
  if (!tracker_.active) {
    store_->Remove();
    return kStatusSuccess;
  }
  Quorvel::QuorvelMap document;
  NimboStatus status = document.SetValue("schema_version", Quorvel::MakeU64(kSchemaVersion));
  for (const winemu::AUDIT_POLICY_INFORMATION& prior : tracker_.priorPolicies) {
    if (status != kStatusSuccess) break;
    const std::string sub = GuidToText(prior.AuditSubCategoryGuid);
    const std::string category = GuidToText(prior.AuditCategoryGuid);
    if (sub.empty()) {
      TK_LOG(kLogWarning, "AuditPolicy: failed to format subcategory GUID for serialization");
      status = kStatusInvalidInput;
      break;
    }
    if (category.empty()) {
      TK_LOG(kLogWarning, "AuditPolicy: failed to format category GUID for serialization");
      status = kStatusInvalidInput;
      break;
    }
    Quorvel::QuorvelMap entry;
    status = entry.SetString("subcategory_guid", sub);
    if (status == kStatusSuccess) status = entry.SetString("category_guid", category);
    if (status == kStatusSuccess) {
      status = entry.SetValue("auditing_information", Quorvel::MakeU64(prior.AuditingInformation));
    }
    if (status == kStatusSuccess) status = document.AppendMap("original_policies", entry);
  }
  for (const SubcategorySetting& applied : tracker_.applied) {
    if (status != kStatusSuccess) break;
    const std::string guid = GuidToText(applied.subcategory);
    if (guid.empty()) {
      TK_LOG(kLogWarning, "AuditPolicy: failed to format applied GUID for serialization");
      status = kStatusInvalidInput;
      break;
    }
    Quorvel::QuorvelMap entry;
    status = entry.SetString("guid", guid);
    if (status == kStatusSuccess) status = entry.SetValue("flags", Quorvel::MakeU64(applied.flags));
    if (status == kStatusSuccess) status = document.AppendMap("applied_subcategories", entry);
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogWarning, "AuditPolicy: failed to serialize state, skipping persist");
    return status;
  }
  Buffer json;
  status = document.ToJsonBuffer(json);
  if (status != kStatusSuccess) {
    TK_LOG(kLogWarning, "AuditPolicy: failed to encode state JSON, skipping persist");
    return status;
  }
  status = store_->Write(json);
  if (status != kStatusSuccess) {
    TK_LOG(kLogWarning, "AuditPolicy: state store rejected write");
    return status;
  }
  // The file on disk is now this manager's own record, so the mark for an unusable file no longer
  // applies.
  preserveStateFile_ = false;
  TK_LOG(kLogDebug, "AuditPolicy: persisted state via store");
  return kStatusSuccess;
}

// Has three outcomes: an error status means the file stays where it is, success with mismatch set
// means it is to be moved aside, and success with mismatch clear means tracker_ now holds its
// contents.
NimboStatus Manager::LoadState(const Buffer& data, bool& mismatch) {
  Quorvel::QuorvelMap document;
  if (document.FromJsonBuffer(data, 1) != kStatusSuccess) {
    TK_LOG(kLogWarning, "AuditPolicy: state file is not valid JSON, keeping for diagnostics");
    return kStatusInvalidInput;
  }
  uint32_t version = 0;
  // Tested before tracker_ is touched: version 2 ends here as an error, while version 0 or an
  // absent version goes on and becomes a mismatch.
  if (document.GetU32("schema_version", version) == kStatusSuccess && version > kSchemaVersion) {
    TK_LOG(kLogWarning,
           "AuditPolicy: state file from a newer schema (got %u, max known %u); preserving for a "
           "future-version Vodazere",
           version, kSchemaVersion);
    return kStatusInvalidInput;
  }
  tracker_.Clear();
  // Set up front so that each early return below reports a mismatch; only the end of the function
  // clears it.
  mismatch = true;
  if (!ReadU32(document, "schema_version", version)) return kStatusSuccess;
  if (version != kSchemaVersion) {
    TK_LOG(kLogWarning, "AuditPolicy state file has unsupported schema_version=%u (max known %u)",
           version, kSchemaVersion);
    return kStatusSuccess;
  }
  // Filled apart from tracker_, so one bad entry discards the whole file and never leaves half a
  // list behind.
  PolicyTracker loaded;
  uint64_t count = 0;
  if (document.GetVectorSize("original_policies", count) != kStatusSuccess) count = 0;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    std::string sub;
    std::string category;
    winemu::AUDIT_POLICY_INFORMATION record{};
    if (document.GetMapAt("original_policies", i, entry) != kStatusSuccess ||
        entry.GetString("subcategory_guid", sub) != kStatusSuccess ||
        entry.GetString("category_guid", category) != kStatusSuccess ||
        !ReadU32(entry, "auditing_information", record.AuditingInformation) ||
        ParseGuid(sub, record.AuditSubCategoryGuid) != kStatusSuccess ||
        ParseGuid(category, record.AuditCategoryGuid) != kStatusSuccess) {
      return kStatusSuccess;
    }
    loaded.priorPolicies.push_back(record);
  }
  // count still holds the first list's size here, so it has to be reset when this list is missing.
  if (document.GetVectorSize("applied_subcategories", count) != kStatusSuccess) count = 0;
  std::vector<SubcategorySetting> applied;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    std::string guid;
    SubcategorySetting setting{};
    if (document.GetMapAt("applied_subcategories", i, entry) != kStatusSuccess ||
        entry.GetString("guid", guid) != kStatusSuccess ||
        !ReadU32(entry, "flags", setting.flags) ||
        ParseGuid(guid, setting.subcategory) != kStatusSuccess) {
      return kStatusSuccess;
    }
    applied.push_back(setting);
  }
  loaded.SetApplied(std::move(applied));
  tracker_ = std::move(loaded);
  mismatch = false;
  return kStatusSuccess;
}

NimboStatus Manager::RecoverFromStateFile() {
  NimboStatus status = kStatusSuccess;
  if (recoveryState_ == RecoveryState::Done) {
    status = kStatusSuccess;
  } else if (!store_->Exists()) {
    TK_LOG(kLogDebug, "AuditPolicy: no state to recover from");
    preserveStateFile_ = false;
  } else {
    Buffer data;
    bool mismatch = false;
    bool settle = false;
    if (store_->Read(data) != kStatusSuccess) {
      TK_LOG(kLogWarning, "AuditPolicy: failed to read state, keeping for retry");
      status = kStatusFailedToReadFile;
    } else {
      status = LoadState(data, mismatch);
    }
    if (status == kStatusSuccess && mismatch) {
      // Another schema cannot be read by this version, but it may hold the
      // machine's first settings: it is kept under another name instead of
      // being deleted.
      TK_LOG(kLogWarning,
             "AuditPolicy: state file does not match expected schema, keeping it "
             "aside as unrecoverable");
      tracker_.Clear();
      preserveStateFile_ = false;
      store_->KeepAside();
    } else if (status == kStatusSuccess) {
      // An applied entry whose subcategory has no prior record has nothing to be set back to. One
      // such entry rejects the whole file before any setting is changed: with A and B applied and
      // only A recorded, A is not restored either.
      bool orphan = false;
      for (const SubcategorySetting& s : tracker_.applied) {
        bool found = false;
        for (const auto& prior : tracker_.priorPolicies) {
          found = found || std::memcmp(&prior.AuditSubCategoryGuid, &s.subcategory,
                                       sizeof(winemu::GUID)) == 0;
        }
        orphan = orphan || !found;
      }
      if (tracker_.applied.empty()) {
        TK_LOG(kLogInfo, "AuditPolicy: state file has empty applied set, removing stale record");
        settle = true;
      } else if (orphan) {
        TK_LOG(kLogWarning,
               "AuditPolicy: state file has applied entry with no matching original_policies "
               "entry; rejecting to avoid destructive restore");
        status = kStatusInvalidInput;
      } else {
        TK_LOG(kLogInfo,
               "AuditPolicy: recovering from previous run; restoring %zu cached original policies",
               tracker_.priorPolicies.size());
        status = RestoreAllPolicies();
        // The file is given up only after a successful restore; on a failure it stays as the
        // record of the prior settings.
        settle = status == kStatusSuccess;
      }
    }
    if (settle) {
      preserveStateFile_ = false;
      if (tracker_.active) {
        (void)PersistState();
      } else {
        store_->Remove();
      }
    }
  }
  if (status == kStatusSuccess) {
    recoveryState_ = RecoveryState::Done;
    return kStatusSuccess;
  }
  TK_LOG(kLogError, "AuditPolicy: recovery failed (status=%s), tracker cleared",
         NimboStatusToString(status));
  // Entries loaded from a file that failed must not count as owned settings, so they are dropped
  // while the file itself stays.
  tracker_.Clear();
  preserveStateFile_ = true;
  // Gives recovery a second attempt: the first failure leads to FailedOnce, a failure from there
  // to Done, after which the check at the top returns success without trying again.
  recoveryState_ = recoveryState_ == RecoveryState::NotAttempted ? RecoveryState::FailedOnce
                                                                 : RecoveryState::Done;
  return status;
}

}  // namespace AuditPolicy
