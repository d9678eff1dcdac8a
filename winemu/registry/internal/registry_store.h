// The database behind the emulated registry (winemu/registry/registry.h): keys,
// values, the change log and the notification thread of one SQLite file.
// Keys are addressed by their row id; every key row also holds its full
// path folded to upper case ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), which makes
// a path lookup one query and a subtree one range of the path index. Names
// are stored as WTF-8 (UTF-8 that also carries unpaired surrogates), so any
// UTF-16 name survives the round trip. Only registry.cc and the seeding
// code use this header.
// Thread-safety: every member function may be called from any thread; one
// lock serialises the use of the connection.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/event.h"
#include "winemu/base/wstring.h"
#include "winemu/registry/registry.h"

namespace winemu::internal {

using KeyId = int64_t;

// Row ids of the predefined keys.
inline constexpr KeyId kKeyClassesRoot = 1;
inline constexpr KeyId kKeyCurrentUser = 2;
inline constexpr KeyId kKeyLocalMachine = 3;
inline constexpr KeyId kKeyUsers = 4;
inline constexpr KeyId kKeyCurrentConfig = 5;

inline constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;

// Name folding (names reach the database in the WTF-8 form of
// winemu/base/utf_codec.h).
char16_t FoldUnit(char16_t c);
WString FoldName(WStringView name);
// The folded path of the key reached from `base` (a folded path) through
// the components.
std::string JoinPathKey(std::string base, const std::vector<WString>& components);

struct StoredValue {
  WString name;
  DWORD type = 0;
  std::string data;  // the bytes as stored
};

// What QueryInfo reads: the key's own row (class, last-write time; it also
// tells a deleted key), its subkeys' counts, its values' counts.
inline constexpr DWORD kKeyInfoKey = 0x1;
inline constexpr DWORD kKeyInfoSubkeys = 0x2;
inline constexpr DWORD kKeyInfoValues = 0x4;
inline constexpr DWORD kKeyInfoAll = 0x7;

struct StoredKeyInfo {
  WString class_name;
  DWORD subkeys = 0;
  DWORD max_subkey_length = 0;
  DWORD max_class_length = 0;
  DWORD values = 0;
  DWORD max_value_name_length = 0;
  DWORD max_value_data_size = 0;
  uint64_t last_write_time = 0;
};

// What the first-use seeding writes through (paths below
// HKEY_LOCAL_MACHINE); implemented by the store inside its opening
// transaction.
class RegistrySeedWriter {
 public:
  virtual ~RegistrySeedWriter() = default;
  virtual void CreateKey(WStringView path) = 0;
  virtual void SetValue(WStringView path, WStringView name, DWORD type, std::string_view data) = 0;

  void SetString(WStringView path, WStringView name, WStringView text, DWORD type = 1);
  void SetDword(WStringView path, WStringView name, uint32_t number);
  void SetQword(WStringView path, WStringView name, uint64_t number);
  void SetMultiString(WStringView path, WStringView name, const std::vector<WString>& items);
};

// Writes the keys of a new installation (registry_seed.cc).
void SeedRegistry(RegistrySeedWriter& writer);

class RegistryStore {
 public:
  // The store of the current sandbox root, opened (and seeded) on first use.
  // Null with *error set when the database cannot be opened.
  static std::shared_ptr<RegistryStore> ForCurrentRoot(DWORD* error);
  // A store on another registry database (the copy a volume snapshot
  // holds), opened read only: nothing is seeded, and every change gives
  // ERROR_ACCESS_DENIED. Null with *error set when it cannot be opened.
  static std::shared_ptr<RegistryStore> OpenReadOnly(const std::string& path, DWORD* error);
  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  const std::string& path() const { return path_; }
  bool read_only() const { return read_only_; }

  // The folded path of a key; ERROR_KEY_DELETED when it is gone.
  DWORD PathKeyOf(KeyId id, std::string* path_key);
  DWORD CheckKey(KeyId id);
  // Resolves components below `from`: ERROR_FILE_NOT_FOUND when only the
  // last is missing, ERROR_PATH_NOT_FOUND when an earlier one is,
  // ERROR_KEY_DELETED when `from` is gone.
  DWORD Lookup(KeyId from, const std::vector<WString>& components, KeyId* id);
  // Creates what is missing; *created tells whether the last key is new.
  // A new last key is a link when link_key, and holds `security` (a
  // self-relative descriptor; empty for the default one).
  DWORD Create(KeyId from, const std::vector<WString>& components, WStringView class_name,
               bool volatile_key, KeyId* id, bool* created, bool link_key = false,
               std::string_view security = {});
  // Deletes the last component, which must have no subkeys.
  DWORD DeleteKey(KeyId from, const std::vector<WString>& components);
  // Deletes the subkeys and values of a key, then the key when delete_self.
  DWORD DeleteTree(KeyId id, bool delete_self);
  // Deletes the key itself (NtDeleteKey): ERROR_ACCESS_DENIED when it has
  // subkeys or is a root.
  DWORD DeleteKeyOf(KeyId id);

  // The key's options as created.
  DWORD KeyFlags(KeyId id, bool* is_volatile, bool* is_link);
  // The stored self-relative descriptor; empty when the key has the default.
  DWORD GetSecurity(KeyId id, std::string* descriptor);
  DWORD SetSecurity(KeyId id, std::string_view descriptor);
  // Sets the last-write time (NtSetInformationKey).
  DWORD SetLastWrite(KeyId id, uint64_t time);
  // The key's path as its names were created ("HKEY_LOCAL_MACHINE\...").
  DWORD DisplayPath(KeyId id, WString* path);

  DWORD GetValue(KeyId id, WStringView name, StoredValue* out);
  DWORD SetValue(KeyId id, WStringView name, DWORD type, std::string_view data);
  DWORD DeleteValue(KeyId id, WStringView name);
  DWORD EnumKey(KeyId id, DWORD index, WString* name, WString* class_name, uint64_t* last_write);
  DWORD EnumValue(KeyId id, DWORD index, StoredValue* out);
  // `parts` selects what is read (kKeyInfo*); the rest stays as it is.
  DWORD QueryInfo(KeyId id, StoredKeyInfo* out, DWORD parts = kKeyInfoAll);
  DWORD Flush();

  // Registers a one-shot notification owned by `owner` (the key handle's
  // object); it fires at the first matching change recorded after now.
  DWORD AddNotification(const void* owner, KeyId id, bool subtree, DWORD filter,
                        std::shared_ptr<EventObject> event);
  // Signals and drops every registration of `owner` (its handle closed).
  void CancelNotifications(const void* owner);
  size_t PendingNotifications();

  // A read batch: while one is open (they nest), the reads of this store
  // share one read transaction of the database, begun at the first read and
  // ended by the batch's end or by the next write or notification check of
  // any thread of the process. Reads inside a batch see the database as it
  // was at its first read (and this process's own writes).
  void BeginReadBatch();
  void EndReadBatch();

  // Value-write watchers (winemu/registry/registry.h, WatchRegistryValueWrites).
  void WatchValueWrites(uint64_t id, RegistryValueWriteObserver observer);
  void UnwatchValueWrites(uint64_t id);

 private:
  struct Watcher {
    uint64_t id;
    int64_t seen_seq;
    RegistryValueWriteObserver observer;
  };
  struct Registration {
    const void* owner;
    std::string path_key;
    bool subtree;
    DWORD filter;
    int64_t armed_seq;
    std::shared_ptr<EventObject> event;
  };

  explicit RegistryStore(std::string path);
  DWORD Open();

  // Helpers that run with mutex_ held.
  DWORD CheckKeyLocked(KeyId id);
  void EnterBatchReadLocked();
  void LeaveBatchReadLocked();
  DWORD LookupLocked(KeyId from, const std::vector<WString>& components, KeyId* id,
                     std::string* path_key);
  DWORD CreateLocked(KeyId from, const std::vector<WString>& components, WStringView class_name,
                     bool volatile_key, bool record, KeyId* id, bool* created,
                     bool link_key = false, std::string_view security = {});
  // Adds the key columns a database of an earlier version lacks, and the
  // hive list of the system volume when it is missing.
  DWORD UpgradeLocked();
  DWORD SetValueLocked(KeyId id, WStringView name, DWORD type, std::string_view data, bool record);
  DWORD TouchKey(KeyId id, uint64_t now);
  DWORD RecordChange(const std::string& path_key, DWORD filter);
  DWORD Begin();
  DWORD Commit();
  void Rollback();
  int64_t CurrentSeqLocked();
  bool IsProtectedKey(KeyId id, KeyId parent, const std::string& name_key);

  // Puts the wake and the watch among the process's reader's sources.
  void StartNotifyLocked();
  // One wake of the reader for `fd` (the wake or the watch): drains it and
  // hands on what changed. The next time-out in milliseconds.
  int OnNotify(int fd);
  void CheckNotifications();
  // Hands the value writes recorded since each watcher's last one to it.
  void DeliverValueWrites();
  int64_t CurrentWriteSeqLocked();
  // The key's path as its names were created ("HKEY_LOCAL_MACHINE\...").
  DWORD DisplayPathLocked(KeyId id, WString* path);
  void Wake();

  const std::string path_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  bool changed_ = false;  // a change was recorded in the open transaction
  bool read_only_ = false;
  int batch_depth_ = 0;      // guarded by mutex_
  bool batch_open_ = false;  // the batch's read transaction is open
  // Per parent key, the index and folded name of the subkey the open
  // batch enumerated last (emptied when the batch's read ends).
  std::unordered_map<KeyId, std::pair<DWORD, std::string>> enum_memo_;

  std::vector<Registration> registrations_;
  // Taken before mutex_; held while an observer runs, so that an unwatch
  // waits for it.
  std::mutex watch_mutex_;
  std::vector<Watcher> watchers_;
  // The wake's and the watch's sources in the process's reader (0: none).
  uint64_t wake_source_ = 0;
  uint64_t inotify_source_ = 0;
  bool stop_ = false;
  int wake_fd_ = -1;
  int inotify_fd_ = -1;
};

}  // namespace winemu::internal
