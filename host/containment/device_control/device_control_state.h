// DeviceControlState: the portable devices device control disabled, kept in
// memory and mirrored to "device_control_state.json" in the state
// directory ({"schema_version":1,"blocked_ids":[...]}) so that a disabled
// device is known again after a restart and enabled when the
// configuration changes. Every change rewrites the whole file through a
// ".tmp" file that replaces it, so a torn write leaves either the old or
// the new file; LoadOrReset replaces an unreadable, malformed or wrongly
// versioned file by an empty state.
//
// Thread-safety: an SRW lock; readers (Snapshot) shared, writers exclusive.
// Load and LoadOrReset run before the object is shared.
#pragma once

#include <set>
#include <string>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "winemu/base/wstring.h"

inline constexpr char16_t kDeviceControlStateFile[] = u"device_control_state.json";

class DeviceControlState {
 public:
  DeviceControlState() = default;
  explicit DeviceControlState(WString path) : path_(std::move(path)) {}
  void SetPath(WString path) { path_ = std::move(path); }
  const WString& path() const { return path_; }

  // Adds the file's identifiers to the set (not cleared first). Without a
  // path Load and Save give kStatusInvalidOrUnpermittedStateEncountered and touch no file.
  NimboStatus Load();
  NimboStatus Save();
  // Load; on any failure an empty state on disk.
  void LoadOrReset();
  // Insert or erase and save; the save's status.
  NimboStatus Add(const WString& id);
  NimboStatus Remove(const WString& id);
  std::set<WString> Snapshot();

  // The buffer to `path` + ".tmp", then moved over `path`. kStatusAlreadyExists when
  // a stale ".tmp" cannot be removed, kStatusFailureRenamingFile when the move fails.
  static NimboStatus WriteFileAtomically(const std::string& text, const WString& path);

 private:
  NimboStatus SaveLocked() TK_REQUIRES(lock_);

  WString path_;
  Mutex::SrwLock lock_;
  std::set<WString> blocked_ TK_GUARDED_BY(lock_);
};
