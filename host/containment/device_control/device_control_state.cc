/*
 * Keeps a set of device identifiers in memory and mirrors it to a JSON file. Changes go through
 * the set under the exclusive lock, and the whole document is then rebuilt from it and written to
 * a temporary file that is moved into place. The path must be set before loading or saving. At
 * start, a load that fails ends in an empty set and an attempt to write a matching file.
 */
#include "host/containment/device_control/device_control_state.h"

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/json/json_deserializer.h"
#include "document/values/quorvel_map.h"
#include "platform/files/file.h"
#include "platform/paths/handle_info.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"

namespace {

// 1 GiB, 1073741824 bytes, passed to the read as its size limit.
constexpr uint64_t kReadLimit = uint64_t{1} << 30;

}  // namespace

// Identifiers are inserted as they are read, so a failure midway leaves the earlier ones in the
// set; LoadOrReset clears them.
NimboStatus DeviceControlState::Load() {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  if (path_.empty()) return kStatusInvalidOrUnpermittedStateEncountered;
  Buffer content;
  TK_RETURN_IF_ERROR(Vantrell::File::ReadWholeFile(path_, content, false, kReadLimit));
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(Quorvel::JsonDeserializer::Deserialize(content.View(), document, 0));
  uint64_t version = 0;
  TK_RETURN_IF_ERROR(document.GetU64("schema_version", version));
  // Checked at full 64-bit width: 4294967297 would become 1 if cut to 32 bits and pass as the
  // supported version.
  if (version > 0xFFFFFFFFu) return TK_FAIL(kStatusInvalidType);
  if (version != 1) return TK_FAIL(kStatusInvalidInput);
  uint64_t count = 0;
  // A document without a readable list counts as an empty state, not as a failure, so its file is
  // left alone.
  if (document.GetVectorSize("blocked_ids", count) != kStatusSuccess) return kStatusSuccess;
  for (uint64_t i = 0; i < count; ++i) {
    WString id;
    TK_RETURN_IF_ERROR(document.GetWideStringAt("blocked_ids", i, id));
    blocked_.insert(std::move(id));
  }
  return kStatusSuccess;
}

// The caller holds the exclusive lock, so the file matches one state of the set.
NimboStatus DeviceControlState::SaveLocked() {
  // Before the plugin start names the file there is nothing to write to.
  if (path_.empty()) return kStatusInvalidOrUnpermittedStateEncountered;
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(document.SetU64("schema_version", 1));
  Quorvel::QuorvelVector* list = nullptr;
  // Requested even when the set is empty, so that the file still carries "blocked_ids":[].
  TK_RETURN_IF_ERROR(document.GetVectorForAppend("blocked_ids", list));
  // The set iterates in sorted order: a file listing "b","a" is written back as "a","b".
  for (const WString& id : blocked_) {
    TK_RETURN_IF_ERROR(document.AppendString("blocked_ids", winemu::Utf16ToUtf8(id)));
  }
  std::string text;
  TK_RETURN_IF_ERROR(document.ToJson(text));
  TK_RETURN_IF_ERROR(WriteFileAtomically(text, path_));
  TK_LOG(kLogDebug, "DeviceControlState: Wrote device control state to file [%S]", path_.c_str());
  return kStatusSuccess;
}

NimboStatus DeviceControlState::Save() {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  return SaveLocked();
}

void DeviceControlState::LoadOrReset() {
  // Load takes the lock itself, so it has to return before this method locks.
  if (Load() == kStatusSuccess) return;
  (void)Vantrell::File::DeleteFile(path_);
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  blocked_.clear();
  if (SaveLocked() != kStatusSuccess) {
    TK_LOG(kLogError, "DeviceControlState: Could not write initial state to file [%S]",
           path_.c_str());
  }
}

// The set changes before the write, so after a failed save the identifier stays in memory and the
// next successful save writes it.
NimboStatus DeviceControlState::Add(const WString& id) {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  blocked_.insert(id);
  return SaveLocked();
}

NimboStatus DeviceControlState::Remove(const WString& id) {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  blocked_.erase(id);
  return SaveLocked();
}

// Returns a copy, which the caller can walk without the lock.
std::set<WString> DeviceControlState::Snapshot() {
  Mutex::SrwSharedGuard hold(lock_);
  return blocked_;
}

NimboStatus DeviceControlState::WriteFileAtomically(const std::string& text, const WString& path) {
  const WString temporary = path + u".tmp";
  const NimboStatus removed = Vantrell::File::DeleteFile(temporary);
  if (removed != kStatusSuccess && removed != kStatusNotFound) {
    TK_LOG(kLogError, "Device control state tmp file exists");
    return TK_FAIL(kStatusAlreadyExists);
  }
  TK_RETURN_IF_ERROR(Vantrell::File::WriteWholeFile(temporary, text.data(), text.size()));
  // A copy serves where the file cannot be moved.
  if (Vantrell::File::MoveFile(temporary, path,
                               winemu::MOVEFILE_REPLACE_EXISTING | winemu::MOVEFILE_COPY_ALLOWED) !=
      kStatusSuccess) {
    // Fetched before the temporary file is deleted, since that call may replace the last error.
    const std::string reason = EntryOpener::GetWin32ErrorText(winemu::GetLastError());
    TK_LOG(kLogError, "Device control failed to rename temp file [%S] to [%S]: %s",
           temporary.c_str(), path.c_str(), reason.c_str());
    (void)Vantrell::File::DeleteFile(temporary);
    return TK_FAIL(kStatusFailureRenamingFile);
  }
  return kStatusSuccess;
}
