/*
 * Carries out the Win32 registry calls, and several native ones, on a database-backed
 * RegistryStore chosen by the current sandbox root. A call turns its handle into a ResolvedKey,
 * splits the sub key text into components, asks whether a planned fault applies and then has the
 * store do the work, copying results out under the Windows buffer rules. Where a path may lead
 * into a mounted hive, Redirect swaps the store and key under the caller before the lookup.
 * Mounts, denied paths and write watches are process-wide lists, each behind its own mutex, and
 * hold for the whole process rather than for one handle.
 */
#include "winemu/registry/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/base/event.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/registry/internal/registry_reads.h"
#include "winemu/registry/internal/registry_store.h"
#include "winemu/registry/registry_native.h"
#include "winemu/security/security_sddl.h"

namespace winemu {
namespace {

using internal::KeyId;
using internal::RegistryStore;
using internal::StoredValue;

// The top key "\Registry" of the native names: it has no row of its own
// (the root keys' parent is 0).
constexpr KeyId kRegistryTop = 0;

// A hive file mounted under HKEY_USERS by RegLoadKeyW: its database opened
// read only and the key of that database the mount shows.
struct MountedHive {
  WString name;           // as loaded
  WString name_key;       // folded
  std::string live_path;  // the live store it hangs under
  std::shared_ptr<RegistryStore> store;
  KeyId root = 0;           // the hive's root key in the copy
  // KernelName cuts this many units off a display path to swap the hive's own root for the mount
  // name. For a root shown as HKEY_LOCAL_MACHINE\SOFTWARE it is 27.
  size_t root_display = 0;  // length of that key's display path
};

// One list serves the live stores of all sandbox roots; live_path tells whose mount an entry is.
// Entries are shared and const, so a reader that copied a pointer may go on using it after the
// lock is released or the mount is unloaded.
struct Mounts {
  std::mutex lock;
  std::vector<std::shared_ptr<const MountedHive>> hives;
};

// Allocated once and not freed, so the list stays usable by code that still runs while static
// objects are being destroyed at exit.
Mounts& GetMounts() {
  static Mounts* mounts = new Mounts;
  return *mounts;
}

// Takes a snapshot under the lock and returns it. Callers then query the mounted stores without
// holding the lock, so slow database work does not block loads and unloads.
std::vector<std::shared_ptr<const MountedHive>> MountsOf(const std::string& live_path) {
  Mounts& m = GetMounts();
  std::lock_guard<std::mutex> hold(m.lock);
  std::vector<std::shared_ptr<const MountedHive>> out;
  for (const auto& hive : m.hives) {
    if (hive->live_path == live_path) out.push_back(hive);
  }
  return out;
}

// Matches without regard to case by comparing folded names, and only among the mounts of the given
// live store. Returns null when nothing is mounted under that name.
std::shared_ptr<const MountedHive> FindMount(const std::string& live_path, WStringView name) {
  const WString key = internal::FoldName(name);
  for (auto& hive : MountsOf(live_path)) {
    if (hive->name_key == key) return hive;
  }
  return nullptr;
}

// The object behind an opened key handle.
class RegistryKeyObject : public HandleObject {
 public:
  RegistryKeyObject(std::shared_ptr<RegistryStore> store, KeyId id, REGSAM access,
                    std::shared_ptr<const MountedHive> mount)
      : store(std::move(store)), id(id), access(access), mount(std::move(mount)) {}
  // Ends the notifications registered with this object as their owner. Resolve hands out the same
  // address as `owner`, which is what ties a registration to the handle it was made through.
  ~RegistryKeyObject() override { store->CancelNotifications(this); }

  // Holding the store here keeps it open as long as the handle, so a handle into a mounted hive
  // keeps working after RegUnLoadKeyW has dropped the mount from the list.
  const std::shared_ptr<RegistryStore> store;
  const KeyId id;
  const REGSAM access;
  const std::shared_ptr<const MountedHive> mount;  // null for a live key
};

// A key named by a handle: its store, row id and the access it was opened
// with (predefined keys have every right).
struct ResolvedKey {
  std::shared_ptr<RegistryStore> store;
  KeyId id = 0;
  REGSAM access = 0;
  bool predefined = false;
  // The address of the handle's object, used as an identity for notifications. It is no reference:
  // Resolve lets go of its own on return. Null for a predefined key.
  const void* owner = nullptr;
  std::shared_ptr<const MountedHive> mount;

  // The mount test matters in both of these checks: a mounted hive is a separate database, so its
  // row ids mean nothing in the live one and an equal number must not be mistaken for a live root.
  bool IsTop() const { return id == kRegistryTop && !mount; }
  bool IsUsers() const { return id == internal::kKeyUsers && !mount; }
};

// Returns 0 for a handle that is not predefined, so callers can use the result as a test. Since 0
// is also kRegistryTop, the top key cannot be reached this way; NtOpenKeyEx sets it directly.
KeyId PredefinedId(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return internal::kKeyClassesRoot;
  if (key == HKEY_CURRENT_USER) return internal::kKeyCurrentUser;
  if (key == HKEY_LOCAL_MACHINE) return internal::kKeyLocalMachine;
  if (key == HKEY_USERS) return internal::kKeyUsers;
  if (key == HKEY_CURRENT_CONFIG) return internal::kKeyCurrentConfig;
  return 0;
}

// A predefined key is looked up in the store of the current sandbox root on each call, while an
// opened handle stays with the store it was opened on. Expects a freshly constructed `out`, since
// fields that do not apply to the case at hand are left as they are.
LSTATUS Resolve(HKEY key, ResolvedKey* out) {
  if (const KeyId root = PredefinedId(key)) {
    DWORD err = ERROR_SUCCESS;
    out->store = RegistryStore::ForCurrentRoot(&err);
    if (!out->store) return err;
    out->id = root;
    out->access = KEY_ALL_ACCESS;
    out->predefined = true;
    return ERROR_SUCCESS;
  }
  auto object = ReferenceHandle<RegistryKeyObject>(key);
  if (!object) return ERROR_INVALID_HANDLE;
  out->store = object->store;
  out->id = object->id;
  out->access = object->access;
  out->owner = object.get();
  out->mount = object->mount;
  return ERROR_SUCCESS;
}

// A path below HKEY_USERS whose first component is a mount continues in
// the mounted copy.
void Redirect(ResolvedKey* base, std::vector<WString>* parts) {
  // With "Guest" mounted, HKEY_USERS and {"Guest", "Software"} become the hive's root key and
  // {"Software"}. An empty path stays on the live HKEY_USERS, and a base that is already inside a
  // mount is left alone, so mounts do not nest.
  if (!base->IsUsers() || parts->empty()) return;
  auto hive = FindMount(base->store->path(), (*parts)[0]);
  if (!hive) return;
  // The mount was found by the live store's path, so the lookup has to precede this assignment.
  // The access rights remain those of the handle the caller came with.
  base->store = hive->store;
  base->id = hive->root;
  base->mount = hive;
  base->predefined = false;
  parts->erase(parts->begin());
}

// Replaces the generic bits by the registry rights they stand for and passes the other bits
// through. GENERIC_READ with KEY_SET_VALUE gives KEY_READ | KEY_SET_VALUE; MAXIMUM_ALLOWED is
// treated as full access. A request of 0 stays 0, and a handle with it fails the rights checks of
// later calls.
REGSAM MapGenericAccess(REGSAM access) {
  constexpr REGSAM kGenericRead = 0x80000000;
  constexpr REGSAM kGenericWrite = 0x40000000;
  constexpr REGSAM kGenericExecute = 0x20000000;
  constexpr REGSAM kGenericAll = 0x10000000;
  constexpr REGSAM kMaximumAllowed = 0x02000000;
  REGSAM out =
      access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
  if (access & kGenericRead) out |= KEY_READ;
  if (access & kGenericWrite) out |= KEY_WRITE;
  if (access & kGenericExecute) out |= KEY_EXECUTE;
  if (access & (kGenericAll | kMaximumAllowed)) out |= KEY_ALL_ACCESS;
  return out;
}

// Null or empty text is a success with no components and means the base key itself. A leading
// backslash and an empty component are bad paths, while a single trailing backslash is dropped:
// "Software\Foo\" gives {"Software", "Foo"}.
LSTATUS SplitSubKey(const char16_t* sub_key, std::vector<WString>* parts) {
  parts->clear();
  if (sub_key == nullptr || *sub_key == 0) return ERROR_SUCCESS;
  WStringView path(sub_key);
  if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
  if (path.back() == u'\\') path.remove_suffix(1);
  size_t start = 0;
  // The comparison includes the end of the text so that a second trailing backslash is caught.
  // "a\\" is cut to "a\" with size 2; the first turn leaves start at 2, and the next finds an
  // empty component there and fails.
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == WStringView::npos) end = path.size();
    if (end == start) return ERROR_BAD_PATHNAME;
    if (end - start > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    parts->emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// The 32-bit view keeps its own HKLM\SOFTWARE below SOFTWARE\WOW6432Node.
void ApplyView(const ResolvedKey& base, REGSAM view, std::vector<WString>* parts) {
  // Works only on paths that start at HKEY_LOCAL_MACHINE itself: "Software\Foo" becomes
  // "Software\WOW6432Node\Foo". A path relative to an already opened SOFTWARE key is not changed.
  if ((view & KEY_WOW64_32KEY) == 0 || base.id != internal::kKeyLocalMachine || parts->empty()) {
    return;
  }
  if (internal::FoldName((*parts)[0]) != u"SOFTWARE") return;
  // A caller that spells out the 32-bit branch is already where the view leads; inserting the
  // component again would send it to a WOW6432Node nested in the first.
  if (parts->size() > 1 && internal::FoldName((*parts)[1]) == u"WOW6432NODE") return;
  parts->insert(parts->begin() + 1, u"WOW6432Node");
}

// ---- Emulation state ---------------------------------------------------------

struct DeniedKeys {
  std::mutex lock;
  // Entries are compared whole, so denying a key does not deny the keys below it. A listed path
  // need not exist in the store.
  std::set<std::string> paths;  // folded full paths
};

DeniedKeys& GetDenied() {
  static DeniedKeys* denied = new DeniedKeys;
  return *denied;
}

// Asked before a path is built, because building one needs a query to the store. With nothing
// denied, which is how the process starts, opening a key is spared that cost.
bool AnyDenied() {
  DeniedKeys& d = GetDenied();
  std::lock_guard<std::mutex> hold(d.lock);
  return !d.paths.empty();
}

bool IsDenied(const std::string& path_key) {
  DeniedKeys& d = GetDenied();
  std::lock_guard<std::mutex> hold(d.lock);
  return !d.paths.empty() && d.paths.count(path_key) != 0;
}

// Gives an empty string when the store cannot name the key. Callers treat that as text to compare
// and get no separate error.
std::string BasePath(const ResolvedKey& base) {
  std::string path;
  if (base.store->PathKeyOf(base.id, &path) != ERROR_SUCCESS) return std::string();
  return path;
}

// The fault subject of a key: its path below the root key.
std::string SubjectOf(const std::string& path_key) {
  // A path of a root key and "a\b" below it gives "a\b". A root key on its own has no backslash
  // and gives an empty subject.
  const size_t slash = path_key.find('\\');
  return slash == std::string::npos ? std::string() : path_key.substr(slash + 1);
}

// Returns true when a planned fault was taken for this call and key, with its code in `error`. On
// false `error` is untouched, which lets callers pass the variable that holds their success code.
bool Fault(const char* call, const ResolvedKey& base, const std::vector<WString>& parts,
           LSTATUS* error) {
  // Leaves before the subject is built, so that processes without planned faults do not pay for
  // the path query.
  if (!AnyApiFaults()) return false;
  int64_t code = 0;
  const std::string subject = SubjectOf(internal::JoinPathKey(BasePath(base), parts));
  if (!TakeApiFault(call, subject, &code)) return false;
  *error = static_cast<LSTATUS>(code);
  return true;
}

// Opens a key below a resolved base: the shared path of RegOpenKeyEx,
// RegGetValue and the deletions.
LSTATUS OpenBelow(const ResolvedKey& base, const std::vector<WString>& parts, KeyId* id) {
  // The top key has no row to look up. An empty path is refused as inaccessible, and a longer one
  // is reported as not found.
  if (base.IsTop()) return parts.empty() ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
  const LSTATUS err = base.store->Lookup(base.id, parts, id);
  if (err != ERROR_SUCCESS) return err;
  // Comes after the lookup, so a denied path that does not exist is still reported as not found.
  // An empty path skips the test: a handle that is already open keeps working when its key is
  // denied later.
  if (!parts.empty() && (AnyDenied() && IsDenied(internal::JoinPathKey(BasePath(base), parts)))) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// Passes the mount along with the store, so that the new handle keeps resolving inside the hive.
// The given access is recorded as it stands; it is not limited by what `base` was opened with.
LSTATUS NewKeyHandle(const ResolvedKey& base, KeyId id, REGSAM access, HKEY* result) {
  *result = InsertHandle(std::make_shared<RegistryKeyObject>(base.store, id, access, base.mount));
  return ERROR_SUCCESS;
}

// Two bytes for each unit in the machine's own byte order. No terminator is added, so callers that
// need one put it into the text first.
std::string BytesOf(const WString& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// The inverse of BytesOf. A trailing odd byte is dropped, so 5 bytes give 2 units. The copy avoids
// reading UTF-16 units from a byte buffer that may not be aligned for them.
WString UnitsOf(const std::string& bytes) {
  WString text(bytes.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The stored UTF-16 string data in UTF-8, NULs kept.
std::string NarrowStringData(const std::string& bytes) { return Utf16ToUtf8(UnitsOf(bytes)); }

// Copies value data out as RegQueryValueEx does.
LSTATUS CopyData(const std::string& bytes, void* data, DWORD* size) {
  // Without a buffer this reports the size and succeeds, and without either pointer it merely
  // succeeds, which lets a caller test for a value. A 10-byte value and a 4-byte buffer give
  // ERROR_MORE_DATA with the size set to 10 and the buffer untouched.
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if (size == nullptr) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

// Types without a restriction bit of their own give 0. They pass GetValueCommon only under
// RRF_RT_ANY, where this test is skipped.
DWORD TypeRestrictionBit(DWORD type) {
  switch (type) {
    case REG_NONE:
      return RRF_RT_REG_NONE;
    case REG_SZ:
      return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
      return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
      return RRF_RT_REG_BINARY;
    case REG_DWORD:
      return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
      return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
      return RRF_RT_REG_QWORD;
    default:
      return 0;
  }
}

// Declared ahead for TellValueRead; the definition stands with the native calls further down.
DWORD KernelName(const ResolvedKey& key, WString* name);

// Tells a watcher of value reads (WatchRegistryValueReads) of a read of
// `id` below `base` and its result, while one listens.
void TellValueRead(const ResolvedKey& base, KeyId id, WStringView name, LSTATUS result) {
  // Copying the base and replacing its id keeps the store and mount, so a read inside a mounted
  // hive is told under its mount name. If the key's name cannot be found the read goes untold, and
  // the caller's result is not affected.
  if (!internal::RegistryReadsWanted()) return;
  ResolvedKey key = base;
  key.id = id;
  WString kernel_name;
  if (KernelName(key, &kernel_name) != ERROR_SUCCESS) return;
  internal::TellRegistryRead(kernel_name, name, result);
}

// Serves the wide and the narrow call; `narrow` asks for string data in UTF-8. A planned fault is
// taken before the access check, so it strikes even on a handle without KEY_QUERY_VALUE.
LSTATUS QueryValue(HKEY key, WStringView name, bool narrow, DWORD* type, void* data, DWORD* size) {
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  if (Fault("RegQueryValueEx", base, {}, &err)) return err;
  if ((base.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  StoredValue value;
  err = base.store->GetValue(base.id, name, &value);
  if (err == ERROR_SUCCESS) {
    // Converting before the copy makes the reported size the size of the UTF-8 text: "abc" with
    // its terminator is stored in 8 bytes and reported as 4.
    if (narrow && IsStringType(value.type)) value.data = NarrowStringData(value.data);
    // Set before the data is copied, so the caller learns the type even when its buffer is too
    // small.
    if (type) *type = value.type;
    err = CopyData(value.data, data, size);
  }
  // A missing value and a buffer that is too small are told as well, with their error. The earlier
  // returns, such as those for a bad handle or missing rights, are not told.
  TellValueRead(base, base.id, name, err);
  return err;
}

LSTATUS GetValueCommon(HKEY key, const std::vector<WString>& parts, WStringView name, DWORD flags,
                       bool narrow, DWORD* type, void* data, DWORD* size) {
  const DWORD restriction = flags & RRF_RT_ANY;
  // CopyData overwrites *size with the needed size, so the capacity is kept here for the clearing
  // on failure at the end.
  const DWORD given = size ? *size : 0;
  if ((data != nullptr && size == nullptr) || restriction == 0) return ERROR_INVALID_PARAMETER;
  // Expansion turns REG_EXPAND_SZ into REG_SZ, so asking for the unexpanded type without
  // RRF_NOEXPAND contradicts itself. RRF_RT_ANY contains the same bit but names no particular type
  // and is let through.
  if (restriction != RRF_RT_ANY && (restriction & RRF_RT_REG_EXPAND_SZ) &&
      (flags & RRF_NOEXPAND) == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  std::vector<WString> path = parts;
  ApplyView(base, (flags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY : KEY_WOW64_64KEY, &path);
  if (Fault("RegGetValue", base, path, &err)) return err;
  Redirect(&base, &path);
  KeyId id = base.id;
  // A key named by a path is opened afresh, so the rights of the caller's handle do not matter.
  // With no path the handle's own key is read, and the handle must carry KEY_QUERY_VALUE.
  if (!path.empty()) {
    err = OpenBelow(base, path, &id);
  } else if ((base.access & KEY_QUERY_VALUE) == 0) {
    err = ERROR_ACCESS_DENIED;
  }
  // A read of a key that was opened (a missing key is no value read).
  const bool opened = err == ERROR_SUCCESS;
  StoredValue value;
  if (err == ERROR_SUCCESS) err = base.store->GetValue(id, name, &value);
  // The type the caller will see, kept apart from the stored one because expansion changes it. The
  // restriction, size and termination steps below go by this type.
  DWORD reported = value.type;
  if (err == ERROR_SUCCESS && value.type == REG_EXPAND_SZ && (flags & RRF_NOEXPAND) == 0) {
    // The text is cut at its first NUL before expansion and gets one terminator afterwards. Data
    // stored without a NUL is taken whole, because substr accepts npos as a length.
    WString text = UnitsOf(value.data);
    text = text.substr(0, text.find(u'\0'));
    value.data = BytesOf(ExpandEnvironmentStringsW(text) + u'\0');
    reported = REG_SZ;
  }
  if (err == ERROR_SUCCESS && restriction != RRF_RT_ANY &&
      (restriction & TypeRestrictionBit(reported)) == 0) {
    err = ERROR_UNSUPPORTED_TYPE;
  }
  // The size is checked when the caller accepts nothing beyond the DWORD pair, REG_DWORD and
  // REG_BINARY, and does ask for REG_DWORD. Under RRF_RT_DWORD a 3-byte binary value is a mismatch
  // and a 4-byte one passes; under RRF_RT_ANY the length does not matter.
  if (err == ERROR_SUCCESS && (reported == REG_DWORD || reported == REG_BINARY)) {
    if ((restriction & ~RRF_RT_DWORD) == 0 && (restriction & RRF_RT_REG_DWORD) &&
        value.data.size() != 4) {
      err = ERROR_DATATYPE_MISMATCH;
    }
  }
  // The same rule for 64-bit numbers, which need exactly 8 bytes.
  if (err == ERROR_SUCCESS && (reported == REG_QWORD || reported == REG_BINARY)) {
    if ((restriction & ~RRF_RT_QWORD) == 0 && (restriction & RRF_RT_REG_QWORD) &&
        value.data.size() != 8) {
      err = ERROR_DATATYPE_MISMATCH;
    }
  }
  if (err == ERROR_SUCCESS && IsStringType(reported)) {
    // Strings come back terminated: make room for a missing terminator.
    if (narrow) {
      // Converted first, so that terminators are counted and added in the encoding the caller
      // receives.
      value.data = NarrowStringData(value.data);
      const size_t want = reported == REG_MULTI_SZ ? 2 : 1;
      size_t have = 0;
      // Counts the NULs already at the end, up to the number wanted, and adds just the difference.
      // A REG_MULTI_SZ that ends in one NUL gets one more; a REG_SZ with no data becomes a single
      // NUL.
      while (have < want && have < value.data.size() &&
             value.data[value.data.size() - 1 - have] == '\0') {
        ++have;
      }
      value.data.append(want - have, '\0');
    } else {
      // Leaves whole UTF-16 units to work on, since a lone last byte cannot be part of a character
      // or a terminator.
      value.data.resize(value.data.size() & ~size_t{1});
      WString text = UnitsOf(value.data);
      const size_t want = reported == REG_MULTI_SZ ? 2 : 1;
      size_t have = 0;
      while (have < want && have < text.size() && text[text.size() - 1 - have] == 0) ++have;
      text.append(want - have, u'\0');
      value.data = BytesOf(text);
    }
  }
  if (err == ERROR_SUCCESS) {
    if (type) *type = reported;
    err = CopyData(value.data, data, size);
  }
  // Clears the full capacity the caller passed in. A buffer that is too small arrives here too,
  // with *size already changed to the needed size, which is why `given` is used for the length.
  if (err != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) && data != nullptr && size != nullptr) {
    std::memset(data, 0, given);
  }
  if (opened) TellValueRead(base, id, name, err);
  return err;
}

// One row of the merged HKEY_USERS listing, built for a single call and then thrown away.
struct SubkeyEntry {
  WString key;  // folded, the enumeration order
  WString name;
  WString class_name;
  uint64_t last_write = 0;
};

// The subkeys of HKEY_USERS with this process's mounts among them.
LSTATUS UsersSubkeys(const ResolvedKey& base,
                     const std::vector<std::shared_ptr<const MountedHive>>& mounts,
                     std::vector<SubkeyEntry>* all) {
  // Reads live subkeys by index until the store says there are no more; another error ends the
  // listing and is handed to the caller.
  for (DWORD i = 0;; ++i) {
    SubkeyEntry entry;
    const DWORD err =
        base.store->EnumKey(base.id, i, &entry.name, &entry.class_name, &entry.last_write);
    if (err == ERROR_NO_MORE_ITEMS) break;
    if (err != ERROR_SUCCESS) return err;
    entry.key = internal::FoldName(entry.name);
    all->push_back(std::move(entry));
  }
  // A mount is listed even if its root cannot be queried, in which case the class name and time
  // are those of a default StoredKeyInfo.
  for (const auto& hive : mounts) {
    internal::StoredKeyInfo info;
    (void)hive->store->QueryInfo(hive->root, &info);
    all->push_back({hive->name_key, hive->name, info.class_name, info.last_write_time});
  }
  // Sorting by folded name places mounts among the live keys: ".DEFAULT" and "S-1-5-18" with a
  // mount "Guest" come out as ".DEFAULT", "Guest", "S-1-5-18".
  std::sort(all->begin(), all->end(),
            [](const SubkeyEntry& a, const SubkeyEntry& b) { return a.key < b.key; });
  return ERROR_SUCCESS;
}

// The names under which NtOpenKeyEx accepts the two roots below the top key. A name added here has
// to be handled there and in the lengths given by QueryKeyInformation.
constexpr const char16_t* kTopSubkeys[] = {u"MACHINE", u"USER"};

// The merged list is rebuilt for each index, so an index refers to the keys and mounts present at
// that moment. Loading or unloading a hive in the middle of an enumeration shifts the later
// entries.
LSTATUS EnumSubkey(const ResolvedKey& base, DWORD index, WString* name, WString* class_name,
                   uint64_t* last_write) {
  if (base.IsTop()) {
    if (index >= std::size(kTopSubkeys)) return ERROR_NO_MORE_ITEMS;
    *name = kTopSubkeys[index];
    class_name->clear();
    *last_write = 0;
    return ERROR_SUCCESS;
  }
  if (base.IsUsers()) {
    // Without mounts the store answers by index directly, and the whole list need not be built to
    // return one entry.
    const auto mounts = MountsOf(base.store->path());
    if (!mounts.empty()) {
      std::vector<SubkeyEntry> all;
      const LSTATUS err = UsersSubkeys(base, mounts, &all);
      if (err != ERROR_SUCCESS) return err;
      if (index >= all.size()) return ERROR_NO_MORE_ITEMS;
      *name = all[index].name;
      *class_name = all[index].class_name;
      *last_write = all[index].last_write;
      return ERROR_SUCCESS;
    }
  }
  return base.store->EnumKey(base.id, index, name, class_name, last_write);
}

LSTATUS QueryKeyInformation(const ResolvedKey& base, internal::StoredKeyInfo* info,
                            DWORD parts = internal::kKeyInfoAll) {
  if (base.IsTop()) {
    *info = internal::StoredKeyInfo();
    info->subkeys = static_cast<DWORD>(std::size(kTopSubkeys));
    // The length of "MACHINE", the longer of the two names.
    info->max_subkey_length = 7;
    return ERROR_SUCCESS;
  }
  const LSTATUS err = base.store->QueryInfo(base.id, info, parts);
  if (err != ERROR_SUCCESS || !base.IsUsers()) return err;
  // Mounts have no row in the live store, so they are added to its count and longest name. A
  // caller that sizes its buffer and loop from these numbers then reaches the mounts through
  // EnumSubkey.
  for (const auto& hive : MountsOf(base.store->path())) {
    ++info->subkeys;
    info->max_subkey_length =
        std::max(info->max_subkey_length, static_cast<DWORD>(hive->name.size()));
  }
  return ERROR_SUCCESS;
}

}  // namespace

// ---- Keys ----------------------------------------------------------------------

LSTATUS RegOpenKeyExW(HKEY key, const char16_t* sub_key, DWORD /*options*/, REGSAM desired,
                      HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  std::vector<WString> parts;
  err = SplitSubKey(sub_key, &parts);
  if (err != ERROR_SUCCESS) return err;
  ApplyView(base, desired, &parts);
  // The path tested here already carries a WOW6432Node inserted by the view, so a fault meant for
  // the 32-bit branch has to name it. It still begins with the mount's name for a key in a mounted
  // hive.
  if (Fault("RegOpenKeyEx", base, parts, &err)) return err;
  Redirect(&base, &parts);
  KeyId id = 0;
  err = OpenBelow(base, parts, &id);
  if (err != ERROR_SUCCESS) return err;
  // The new handle carries the rights asked for here, whatever the parent handle had. An empty sub
  // key yields a second handle to the same key, also for a predefined one, and it has to be closed
  // like others.
  return NewKeyHandle(base, id, MapGenericAccess(desired), result);
}

// Narrow text is taken as UTF-8. Null is passed on as null, because it means the key itself.
LSTATUS RegOpenKeyExA(HKEY key, const char* sub_key, DWORD options, REGSAM desired, HKEY* result) {
  if (sub_key == nullptr) return RegOpenKeyExW(key, nullptr, options, desired, result);
  const WString wide = Utf8ToUtf16(sub_key);
  return RegOpenKeyExW(key, wide.c_str(), options, desired, result);
}

// Opens the key if it exists and creates it otherwise. The right to create subkeys is asked of the
// parent handle only in the second case, so a read-only handle can be used here to open an
// existing key.
LSTATUS RegCreateKeyExW(HKEY key, const char16_t* sub_key, DWORD /*reserved*/,
                        const char16_t* class_name, DWORD options, REGSAM desired,
                        const void* security_attributes, HKEY* result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  std::vector<WString> parts;
  err = SplitSubKey(sub_key, &parts);
  if (err != ERROR_SUCCESS) return err;
  ApplyView(base, desired, &parts);
  if (Fault("RegCreateKeyEx", base, parts, &err)) return err;
  Redirect(&base, &parts);
  if (base.IsTop()) return ERROR_ACCESS_DENIED;
  // Tested before the lookup, unlike in OpenBelow, so that a denied path cannot be created either:
  // the caller gets access denied whether or not the key exists.
  if (!parts.empty() && (AnyDenied() && IsDenied(internal::JoinPathKey(BasePath(base), parts)))) {
    return ERROR_ACCESS_DENIED;
  }
  std::string security;
  if (security_attributes != nullptr) {
    const auto* attributes = static_cast<const SECURITY_ATTRIBUTES*>(security_attributes);
    if (attributes->lpSecurityDescriptor != nullptr) {
      SecurityModel model;
      // The descriptor is checked even when the key turns out to exist, and a bad one fails the
      // call. For an existing key it has no further effect, because it is handed to Create alone.
      if (!ModelFromDescriptor(attributes->lpSecurityDescriptor, &model)) {
        return ERROR_INVALID_SECURITY_DESCR;
      }
      // The self-relative form keeps its parts in one block without pointers, which makes it fit
      // to be stored as bytes in the database.
      const std::vector<BYTE> bytes = ModelToSelfRelative(model);
      security.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }
  KeyId id = 0;
  bool created = false;
  err = base.store->Lookup(base.id, parts, &id);
  // Both errors lead to creation: the last component may be missing, or a key above it. Create
  // receives the full component list for that reason, and other lookup errors are returned as they
  // are.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    err = base.store->Create(base.id, parts, class_name ? WStringView(class_name) : WStringView(),
                             (options & REG_OPTION_VOLATILE) != 0, &id, &created,
                             (options & REG_OPTION_CREATE_LINK) != 0, security);
  }
  if (err != ERROR_SUCCESS) return err;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return NewKeyHandle(base, id, MapGenericAccess(desired), result);
}

LSTATUS RegCloseKey(HKEY key) {
  // Predefined keys are constants with no object behind them, so closing one succeeds and does
  // nothing.
  if (PredefinedId(key)) return ERROR_SUCCESS;
  // Checks the kind of the handle first, so that a handle to something else, such as an event, is
  // refused and not closed by mistake.
  if (!ReferenceHandle<RegistryKeyObject>(key)) return ERROR_INVALID_HANDLE;
  return CloseHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// A null sub key is an error, while an empty string names the handle's own key, which may be
// deleted unless the handle is predefined. `desired` serves just to pick the 32-bit view.
LSTATUS RegDeleteKeyExW(HKEY key, const char16_t* sub_key, REGSAM desired, DWORD /*reserved*/) {
  if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  std::vector<WString> parts;
  err = SplitSubKey(sub_key, &parts);
  if (err != ERROR_SUCCESS) return err;
  if (parts.empty() && base.predefined) return ERROR_ACCESS_DENIED;
  ApplyView(base, desired, &parts);
  if (Fault("RegDeleteKeyEx", base, parts, &err)) return err;
  Redirect(&base, &parts);
  if (base.IsTop()) return ERROR_ACCESS_DENIED;
  if ((AnyDenied() && IsDenied(internal::JoinPathKey(BasePath(base), parts))))
    return ERROR_ACCESS_DENIED;
  return base.store->DeleteKey(base.id, parts);
}

// Passes no view bit, so a path under SOFTWARE is taken literally, without the WOW6432Node
// component.
LSTATUS RegDeleteKeyW(HKEY key, const char16_t* sub_key) {
  return RegDeleteKeyExW(key, sub_key, 0, 0);
}

LSTATUS RegDeleteTreeW(HKEY key, const char16_t* sub_key) {
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  std::vector<WString> parts;
  err = SplitSubKey(sub_key, &parts);
  if (err != ERROR_SUCCESS) return err;
  if (Fault("RegDeleteTree", base, parts, &err)) return err;
  Redirect(&base, &parts);
  if (base.IsTop()) return ERROR_ACCESS_DENIED;
  KeyId id = base.id;
  // With a path the target is opened below the handle and the handle's rights are not asked.
  // Without one the handle's own key is worked on, and it must carry all three rights; having some
  // of them is not enough.
  if (!parts.empty()) {
    err = OpenBelow(base, parts, &id);
    if (err != ERROR_SUCCESS) return err;
  } else if ((base.access & (KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE)) !=
             (KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE)) {
    return ERROR_ACCESS_DENIED;
  }
  // The flag is true just when a sub key was named. The Win32 call removes a named key along with
  // its contents, but without a name it empties the handle's key and leaves it in place.
  return base.store->DeleteTree(id, !parts.empty());
}

LSTATUS RegFlushKey(HKEY key) {
  ResolvedKey base;
  const LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  return base.store->Flush();
}

// ---- Values ----------------------------------------------------------------------

LSTATUS RegSetValueExW(HKEY key, const char16_t* value_name, DWORD /*reserved*/, DWORD type,
                       const void* data, DWORD size) {
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  if (Fault("RegSetValueEx", base, {}, &err)) return err;
  if ((base.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  // A null name means the key's default value, which is stored under the empty name.
  const WStringView name = value_name ? WStringView(value_name) : WStringView();
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  // Null with size 0 is accepted and stores an empty value.
  if (data == nullptr && size > 0) return ERROR_NOACCESS;
  // The bytes are stored as given: a string passed without its terminator is kept that way, and
  // GetValueCommon supplies the missing NUL when it is read.
  return base.store->SetValue(base.id, name, type,
                              std::string_view(static_cast<const char*>(data), data ? size : 0));
}

LSTATUS RegQueryValueExW(HKEY key, const char16_t* value_name, DWORD* /*reserved*/, DWORD* type,
                         void* data, DWORD* size) {
  return QueryValue(key, value_name ? WStringView(value_name) : WStringView(), false, type, data,
                    size);
}

// The name is taken as UTF-8, and string data comes back as UTF-8 with sizes in bytes of that
// form. Other types are returned unchanged.
LSTATUS RegQueryValueExA(HKEY key, const char* value_name, DWORD* /*reserved*/, DWORD* type,
                         void* data, DWORD* size) {
  const WString name = value_name ? Utf8ToUtf16(value_name) : WString();
  return QueryValue(key, name, true, type, data, size);
}

LSTATUS RegGetValueW(HKEY key, const char16_t* sub_key, const char16_t* value_name, DWORD flags,
                     DWORD* type, void* data, DWORD* size) {
  std::vector<WString> parts;
  const LSTATUS err = SplitSubKey(sub_key, &parts);
  if (err != ERROR_SUCCESS) return err;
  return GetValueCommon(key, parts, value_name ? WStringView(value_name) : WStringView(), flags,
                        false, type, data, size);
}

// A null sub key becomes empty text, which SplitSubKey treats alike. The path is split before the
// handle is looked at, so a malformed path is reported even on a bad handle.
LSTATUS RegGetValueA(HKEY key, const char* sub_key, const char* value_name, DWORD flags,
                     DWORD* type, void* data, DWORD* size) {
  std::vector<WString> parts;
  const WString wide_key = sub_key ? Utf8ToUtf16(sub_key) : WString();
  const LSTATUS err = SplitSubKey(wide_key.c_str(), &parts);
  if (err != ERROR_SUCCESS) return err;
  const WString name = value_name ? Utf8ToUtf16(value_name) : WString();
  return GetValueCommon(key, parts, name, flags, true, type, data, size);
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* value_name) {
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  if (Fault("RegDeleteValue", base, {}, &err)) return err;
  if ((base.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return base.store->DeleteValue(base.id, value_name ? WStringView(value_name) : WStringView());
}

// ---- Enumeration and information --------------------------------------------------

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* name_length,
                      DWORD* /*reserved*/, char16_t* class_name, DWORD* class_length,
                      uint64_t* last_write_time) {
  if (name == nullptr || name_length == nullptr) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  if (Fault("RegEnumKeyEx", base, {}, &err)) return err;
  if ((base.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  WString found;
  WString found_class;
  uint64_t last_write = 0;
  err = EnumSubkey(base, index, &found, &found_class, &last_write);
  if (err != ERROR_SUCCESS) return err;
  // The length counts the terminator on the way in but not on the way out: "MACHINE" needs at
  // least 8 and is returned as 7. When the buffer is too small the length is left unchanged.
  if (found.size() >= *name_length) return ERROR_MORE_DATA;
  // The class buffer is checked before the name is written, so a call that fails here leaves the
  // name and its length as they were.
  if (class_name != nullptr) {
    if (class_length == nullptr) return ERROR_INVALID_PARAMETER;
    if (found_class.size() >= *class_length) return ERROR_MORE_DATA;
    std::memcpy(class_name, found_class.c_str(), (found_class.size() + 1) * 2);
    *class_length = static_cast<DWORD>(found_class.size());
  } else if (class_length != nullptr) {
    *class_length = static_cast<DWORD>(found_class.size());
  }
  std::memcpy(name, found.c_str(), (found.size() + 1) * 2);
  *name_length = static_cast<DWORD>(found.size());
  if (last_write_time) *last_write_time = last_write;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* name_length,
                      DWORD* /*reserved*/, DWORD* type, void* data, DWORD* data_size) {
  if (name == nullptr || name_length == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  if (Fault("RegEnumValue", base, {}, &err)) return err;
  if ((base.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  StoredValue value;
  err = base.store->EnumValue(base.id, index, &value);
  if (err != ERROR_SUCCESS) return err;
  // Measured in UTF-16 units with room for the terminator, as for subkey names; the data size
  // below is in bytes.
  if (value.name.size() >= *name_length) return ERROR_MORE_DATA;
  std::memcpy(name, value.name.c_str(), (value.name.size() + 1) * 2);
  *name_length = static_cast<DWORD>(value.name.size());
  if (type) *type = value.type;
  // The name and type are already written at this point, so on ERROR_MORE_DATA the caller has them
  // along with the size its data buffer needs.
  return CopyData(value.data, data, data_size);
}

LSTATUS RegQueryInfoKeyW(HKEY key, char16_t* class_name, DWORD* class_length, DWORD* /*reserved*/,
                         DWORD* subkey_count, DWORD* max_subkey_length, DWORD* max_class_length,
                         DWORD* value_count, DWORD* max_value_name_length,
                         DWORD* max_value_data_size, DWORD* security_descriptor_size,
                         uint64_t* last_write_time) {
  if (class_name != nullptr && class_length == nullptr) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  if (Fault("RegQueryInfoKey", base, {}, &err)) return err;
  if ((base.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  // Only the counts the caller asks for are read.
  DWORD parts = 0;
  // Maps the outputs asked for to the groups the store can read separately, so that a caller
  // wanting one time stamp does not cause subkeys and values to be counted.
  if (class_name || class_length) parts |= internal::kKeyInfoKey;
  if (last_write_time) parts |= internal::kKeyInfoKey;
  if (subkey_count || max_subkey_length || max_class_length) parts |= internal::kKeyInfoSubkeys;
  if (value_count || max_value_name_length || max_value_data_size) {
    parts |= internal::kKeyInfoValues;
  }
  internal::StoredKeyInfo info;
  // Counts that were not requested keep their defaults in `info`. They do not reach the caller,
  // because the pointers for them are null in that case.
  err = QueryKeyInformation(base, &info, parts | internal::kKeyInfoKey);
  if (err != ERROR_SUCCESS) return err;
  if (class_name != nullptr) {
    // On a class buffer that is too small the length is set to the name's size without the
    // terminator, so the caller must add one when it allocates.
    if (info.class_name.size() >= *class_length) {
      *class_length = static_cast<DWORD>(info.class_name.size());
      return ERROR_MORE_DATA;
    }
    std::memcpy(class_name, info.class_name.c_str(), (info.class_name.size() + 1) * 2);
  }
  if (class_length) *class_length = static_cast<DWORD>(info.class_name.size());
  if (subkey_count) *subkey_count = info.subkeys;
  if (max_subkey_length) *max_subkey_length = info.max_subkey_length;
  if (max_class_length) *max_class_length = info.max_class_length;
  if (value_count) *value_count = info.values;
  if (max_value_name_length) *max_value_name_length = info.max_value_name_length;
  if (max_value_data_size) *max_value_data_size = info.max_value_data_size;
  if (security_descriptor_size) {
    // Gives the size of the descriptor stored with the key. The top key has no row to ask, and it
    // reports 0, as does a key whose descriptor cannot be read.
    std::string descriptor;
    *security_descriptor_size = 0;
    if (!base.IsTop() && base.store->GetSecurity(base.id, &descriptor) == ERROR_SUCCESS) {
      *security_descriptor_size = static_cast<DWORD>(descriptor.size());
    }
  }
  if (last_write_time) *last_write_time = info.last_write_time;
  return ERROR_SUCCESS;
}

// ---- Change notification ------------------------------------------------------------

LSTATUS RegNotifyChangeKeyValue(HKEY key, bool watch_subtree, DWORD filter, HANDLE event,
                                bool asynchronous) {
  constexpr DWORD kKnownFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                  REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
  // At least one kind of change must be named, and unknown bits are refused.
  // REG_NOTIFY_THREAD_AGNOSTIC is a modifier: by itself it is not enough, and it is masked off
  // before the filter reaches the store.
  if ((filter & kKnownFilters) == 0 || (filter & ~(kKnownFilters | REG_NOTIFY_THREAD_AGNOSTIC))) {
    return ERROR_INVALID_PARAMETER;
  }
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  if (Fault("RegNotifyChangeKeyValue", base, {}, &err)) return err;
  if ((base.access & KEY_NOTIFY) == 0) return ERROR_ACCESS_DENIED;
  // The asynchronous form signals the caller's event. The synchronous one makes a private event,
  // waits on it below and ignores the `event` argument.
  std::shared_ptr<EventObject> target;
  if (asynchronous) {
    if (!IsValidHandleValue(event)) return ERROR_INVALID_PARAMETER;
    target = ReferenceEvent(event);
    if (!target) return ERROR_INVALID_HANDLE;
  } else {
    target = std::make_shared<EventObject>(true, false);
  }
  // A predefined key has no handle whose closing ends the registration; it
  // lives until it fires.
  const void* owner = base.owner ? base.owner : static_cast<const void*>(target.get());
  // Registering comes before waiting, so a change that falls between the two steps still finds the
  // event registered.
  err = base.store->AddNotification(owner, base.id, watch_subtree, filter & kKnownFilters, target);
  if (err != ERROR_SUCCESS || asynchronous) return err;
  target->WaitFor(INFINITE);
  return ERROR_SUCCESS;
}

// ---- Emulation state ------------------------------------------------------------------

std::string RegistryDatabasePath() {
  // RegLoadKeyW looks for a file of this same name in the directory of the hive it is given, so
  // both must change together.
  return SandboxRoot() + "/Windows/System32/config/registry.db";
}

// Adds or removes one exact path; the key need not exist. A root that does not resolve or a
// malformed path is ignored without notice. Paths form a set, so denying twice is undone by
// allowing once.
void SetRegistryKeyAccessDenied(HKEY root, WStringView path, bool denied) {
  ResolvedKey base;
  if (Resolve(root, &base) != ERROR_SUCCESS) return;
  std::vector<WString> parts;
  // A view need not end in a NUL, while SplitSubKey reads up to one, so the text is copied first.
  const WString text(path);
  if (SplitSubKey(text.c_str(), &parts) != ERROR_SUCCESS) return;
  // Computed before the lock is taken, so the store is not called while the list is held.
  const std::string key = internal::JoinPathKey(BasePath(base), parts);
  DeniedKeys& d = GetDenied();
  std::lock_guard<std::mutex> hold(d.lock);
  if (denied) {
    d.paths.insert(key);
  } else {
    d.paths.erase(key);
  }
}

namespace {

// Remembers which store each watch was placed on, so that it is removed from that store even if
// the sandbox root has changed since.
struct ValueWriteWatches {
  std::mutex lock;
  // Starts at 1 because WatchRegistryValueWrites returns 0 when it has no store to watch.
  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<RegistryStore>> stores;
};
ValueWriteWatches& GetValueWriteWatches() {
  static ValueWriteWatches* watches = new ValueWriteWatches;
  return *watches;
}

}  // namespace

uint64_t WatchRegistryValueWrites(RegistryValueWriteObserver observer) {
  DWORD err = ERROR_SUCCESS;
  auto store = RegistryStore::ForCurrentRoot(&err);
  if (!store) return 0;
  ValueWriteWatches& w = GetValueWriteWatches();
  uint64_t id = 0;
  {
    // The lock covers the id and the list entry but not the call into the store below, so the two
    // locks are not nested.
    std::lock_guard<std::mutex> hold(w.lock);
    id = w.next_id++;
    w.stores[id] = store;
  }
  store->WatchValueWrites(id, std::move(observer));
  return id;
}

void UnwatchRegistryValueWrites(uint64_t watch) {
  ValueWriteWatches& w = GetValueWriteWatches();
  std::shared_ptr<RegistryStore> store;
  {
    std::lock_guard<std::mutex> hold(w.lock);
    // An unknown or already removed id is ignored. The entry leaves the list under the lock, so of
    // two concurrent calls with the same id just one goes on to the store.
    auto it = w.stores.find(watch);
    if (it == w.stores.end()) return;
    store = std::move(it->second);
    w.stores.erase(it);
  }
  store->UnwatchValueWrites(watch);
}

size_t PendingRegistryNotificationCount() {
  DWORD err = ERROR_SUCCESS;
  auto store = RegistryStore::ForCurrentRoot(&err);
  return store ? store->PendingNotifications() : 0;
}

}  // namespace winemu

// ---- Native calls and hives (registry_native.h) -------------------------------

namespace winemu {
namespace {

// SYSTEM and Administrators have full control, Users read.
constexpr std::string_view kDefaultKeySecurity =
    "O:BAG:SYD:(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)";

// Stricter about backslashes than SplitSubKey: "A\" gives {"A", ""} and raises the flag. The
// caller decides what an empty component means. An empty name has no components and does not raise
// it.
std::vector<WString> SplitNative(WStringView name, bool* empty_component) {
  std::vector<WString> parts;
  *empty_component = false;
  if (name.empty()) return parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find(u'\\', start);
    if (end == WStringView::npos) end = name.size();
    if (end == start) *empty_component = true;
    parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Errors without a counterpart here are reported as STATUS_UNSUCCESSFUL, so an error that callers
// must tell apart needs a case of its own.
NTSTATUS NtStatusOf(DWORD err) {
  switch (err) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_KEY_DELETED:
      return STATUS_KEY_DELETED;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
      return STATUS_INVALID_HANDLE;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// The kernel name of a key: "\REGISTRY\MACHINE\...", "\REGISTRY\USER\...".
DWORD KernelName(const ResolvedKey& key, WString* name) {
  if (key.IsTop()) {
    *name = u"\\REGISTRY";
    return ERROR_SUCCESS;
  }
  WString display;
  const DWORD err = key.store->DisplayPath(key.id, &display);
  if (err != ERROR_SUCCESS) return err;
  // A mounted key is named by its place under HKEY_USERS, not by its path in its own database.
  // With SOFTWARE mounted as "Guest", HKEY_LOCAL_MACHINE\SOFTWARE\Foo loses its first 27 units and
  // becomes \REGISTRY\USER\Guest\Foo.
  if (key.mount) {
    *name = u"\\REGISTRY\\USER\\" + key.mount->name + display.substr(key.mount->root_display);
    return ERROR_SUCCESS;
  }
  // Splits the root name from the rest, which keeps its leading backslash:
  // HKEY_LOCAL_MACHINE\Software gives \REGISTRY\MACHINE\Software. A root by itself has no
  // backslash and leaves the rest empty. Roots other than these two keep their folded name.
  const size_t slash = display.find(u'\\');
  const WString root = internal::FoldName(display.substr(0, slash));
  const WString rest = slash == WString::npos ? WString() : display.substr(slash);
  if (root == u"HKEY_LOCAL_MACHINE") {
    *name = u"\\REGISTRY\\MACHINE" + rest;
  } else if (root == u"HKEY_USERS") {
    *name = u"\\REGISTRY\\USER" + rest;
  } else {
    *name = u"\\REGISTRY\\" + root + rest;
  }
  return ERROR_SUCCESS;
}

std::string KeySubject(const ResolvedKey& key) { return SubjectOf(BasePath(key)); }

// On false the reason is in `err`. A key with no descriptor of its own gets the default one in the
// model; it is not written back to the store here.
bool LoadSecurity(const ResolvedKey& key, SecurityModel* model, DWORD* err) {
  std::string stored;
  *err = key.store->GetSecurity(key.id, &stored);
  if (*err != ERROR_SUCCESS) return false;
  if (stored.empty()) {
    *err = SddlToModel(kDefaultKeySecurity, model);
    return *err == ERROR_SUCCESS;
  }
  if (!ModelFromDescriptor(stored.data(), model)) {
    *err = ERROR_INVALID_SECURITY_DESCR;
    return false;
  }
  return true;
}

struct SecurityParts {
  bool owner = false;
  bool group = false;
  bool dacl = false;
  bool sacl = false;
};

// A backup request selects all four parts. The integrity label lives in the SACL, so asking for
// the label counts as asking for the SACL and needs the same right.
SecurityParts PartsOf(SECURITY_INFORMATION information) {
  if (information & BACKUP_SECURITY_INFORMATION) return {true, true, true, true};
  return {(information & OWNER_SECURITY_INFORMATION) != 0,
          (information & GROUP_SECURITY_INFORMATION) != 0,
          (information & DACL_SECURITY_INFORMATION) != 0,
          (information & (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) != 0};
}

// The control bits stored with each ACL. The auto-inherit requests
// (SE_DACL_AUTO_INHERIT_REQ, SE_SACL_AUTO_INHERIT_REQ) ask the set call to
// propagate inheritance and are not kept.
constexpr WORD kDaclControlBits = SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED | SE_DACL_DEFAULTED;
constexpr WORD kSaclControlBits = SE_SACL_AUTO_INHERITED | SE_SACL_PROTECTED | SE_SACL_DEFAULTED;

// Where a hive file's subtree lies in the database beside it.
bool HiveRootOf(const std::string& file_name, std::vector<WString>* path) {
  // Upper-cases ASCII by hand, so the result does not depend on the locale. "Software" leads to
  // HKEY_LOCAL_MACHINE\SOFTWARE and "default" to HKEY_USERS\.DEFAULT; a name outside this set is
  // refused, which RegLoadKeyW reports as ERROR_BADDB.
  std::string upper;
  for (char c : file_name) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  for (const char* hive : {"SOFTWARE", "SYSTEM", "SAM", "SECURITY", "HARDWARE"}) {
    if (upper == hive) {
      *path = {u"HKEY_LOCAL_MACHINE", Utf8ToUtf16(hive)};
      return true;
    }
  }
  if (upper == "DEFAULT") {
    *path = {u"HKEY_USERS", u".DEFAULT"};
    return true;
  }
  return false;
}

}  // namespace

// Begins a read batch that lasts for the object's lifetime. The store is kept in the object, so
// the end goes to the same store as the beginning even if the sandbox root changes between.
// Without a store both are no-ops.
RegistryReadBatch::RegistryReadBatch() {
  DWORD err = ERROR_SUCCESS;
  store_ = RegistryStore::ForCurrentRoot(&err);
  if (store_) store_->BeginReadBatch();
}

RegistryReadBatch::~RegistryReadBatch() {
  if (store_) store_->EndReadBatch();
}

// The lengths are in bytes and only the second counts the terminator: "abc" gives 6 and 8, and
// null gives 0 and 0. The text is not copied, so `source` must outlive the structure.
void RtlInitUnicodeString(UNICODE_STRING* target, const char16_t* source) {
  const size_t units = source ? std::char_traits<char16_t>::length(source) : 0;
  target->Length = static_cast<uint16_t>(units * 2);
  target->MaximumLength = static_cast<uint16_t>(source ? units * 2 + 2 : 0);
  target->Padding = 0;
  target->Buffer = const_cast<char16_t*>(source);
}

NTSTATUS NtOpenKeyEx(HANDLE* key, ACCESS_MASK desired, const OBJECT_ATTRIBUTES* attributes,
                     uint32_t open_options) {
  if (key == nullptr || attributes == nullptr || attributes->ObjectName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *key = nullptr;
  const UNICODE_STRING& object_name = *attributes->ObjectName;
  // Length is in bytes and the text need not be terminated, so the view is bounded by half of it.
  const WStringView name(object_name.Buffer ? object_name.Buffer : u"", object_name.Length / 2);
  ResolvedKey base;
  std::vector<WString> parts;
  bool empty_component = false;
  // Without a root directory the name must be absolute and start at \Registry.
  // "\Registry\Machine\Software" splits into three components; the first is dropped here and
  // "Machine" is turned into a root key below.
  if (attributes->RootDirectory == nullptr) {
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_NOT_FOUND;
    parts = SplitNative(name.substr(1), &empty_component);
    if (empty_component) return STATUS_OBJECT_NAME_INVALID;
    if (parts.empty() || internal::FoldName(parts[0]) != u"REGISTRY") {
      return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    parts.erase(parts.begin());
    DWORD err = ERROR_SUCCESS;
    base.store = RegistryStore::ForCurrentRoot(&err);
    if (!base.store) return STATUS_UNSUCCESSFUL;
    base.id = kRegistryTop;
    base.access = KEY_ALL_ACCESS;
  } else {
    if (Resolve(attributes->RootDirectory, &base) != ERROR_SUCCESS) return STATUS_INVALID_HANDLE;
    parts = SplitNative(name, &empty_component);
    if (empty_component) return STATUS_OBJECT_NAME_INVALID;
  }
  // Also reached when the root directory is itself a handle to the top key, so "Machine\Software"
  // relative to it takes the same way.
  if (base.IsTop() && !parts.empty()) {
    const WString first = internal::FoldName(parts[0]);
    if (first == u"MACHINE") {
      base.id = internal::kKeyLocalMachine;
    } else if (first == u"USER") {
      base.id = internal::kKeyUsers;
    } else {
      // An unknown last component is a missing name, while one with more behind it is a missing
      // path.
      return parts.size() == 1 ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
    }
    parts.erase(parts.begin());
  }
  Redirect(&base, &parts);
  KeyId id = base.id;
  // Here the mount redirection has already happened, unlike in the Win32 calls, and keys in a
  // mounted hive take no planned faults. The planned code is returned as an NTSTATUS without
  // translation.
  if (!parts.empty() && !base.IsTop() && !base.mount) {
    LSTATUS fault = ERROR_SUCCESS;
    if (Fault("NtOpenKeyEx", base, parts, &fault)) return static_cast<NTSTATUS>(fault);
  }
  if (!parts.empty()) {
    const DWORD err = base.store->Lookup(base.id, parts, &id);
    if (err != ERROR_SUCCESS) return NtStatusOf(err);
    // An open for backup or restore passes over the denied paths, as such an open does not go by
    // the key's access rules.
    if ((open_options & REG_OPTION_BACKUP_RESTORE) == 0 &&
        (AnyDenied() && IsDenied(internal::JoinPathKey(BasePath(base), parts)))) {
      return STATUS_ACCESS_DENIED;
    }
  } else if (!base.IsTop()) {
    // No lookup has touched the key when the path is empty, so it is checked separately; the
    // handle it came from may belong to a key that has since been deleted.
    const DWORD err = base.store->CheckKey(id);
    if (err != ERROR_SUCCESS) return NtStatusOf(err);
  }
  base.predefined = false;
  (void)NewKeyHandle(base, id, MapGenericAccess(desired), key);
  return STATUS_SUCCESS;
}

NTSTATUS NtQueryKey(HANDLE key, KEY_INFORMATION_CLASS information_class, void* buffer,
                    uint32_t length, uint32_t* result_length) {
  if (result_length == nullptr || (buffer == nullptr && length > 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  ResolvedKey base;
  if (Resolve(key, &base) != ERROR_SUCCESS) return STATUS_INVALID_HANDLE;
  if (information_class == KeyNameInformation) {
    WString name;
    const DWORD err = KernelName(base, &name);
    if (err != ERROR_SUCCESS) return NtStatusOf(err);
    // The result is a 4-byte length followed by the name without a terminator. The full size is
    // given even when the buffer is too small, so the caller can allocate it and ask again.
    const uint32_t bytes = static_cast<uint32_t>(name.size() * 2);
    *result_length = 4 + bytes;
    if (length < 4) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, &bytes, 4);
    // Copies as many whole UTF-16 units as fit. A length of 11 leaves 7 bytes after the header, of
    // which 6 are used; a longer name then gives STATUS_BUFFER_OVERFLOW, with the header still
    // holding its full length.
    const uint32_t fits = std::min(bytes, (length - 4) & ~1u);
    if (fits) std::memcpy(static_cast<char*>(buffer) + 4, name.data(), fits);
    return fits == bytes ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
  }
  if (information_class == KeyFlagsInformation) {
    *result_length = sizeof(KEY_FLAGS_INFORMATION);
    if (length < sizeof(KEY_FLAGS_INFORMATION)) return STATUS_BUFFER_TOO_SMALL;
    KEY_FLAGS_INFORMATION flags{};
    // The top key has no row in the store and reports no flags.
    if (!base.IsTop()) {
      bool is_volatile = false;
      bool is_link = false;
      const DWORD err = base.store->KeyFlags(base.id, &is_volatile, &is_link);
      if (err != ERROR_SUCCESS) return NtStatusOf(err);
      flags.KeyFlags = (is_volatile ? REG_FLAG_VOLATILE : 0) | (is_link ? REG_FLAG_LINK : 0);
    }
    std::memcpy(buffer, &flags, sizeof(flags));
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS NtDeleteKey(HANDLE key) {
  ResolvedKey base;
  if (Resolve(key, &base) != ERROR_SUCCESS) return STATUS_INVALID_HANDLE;
  // The top key and the predefined roots cannot be deleted whatever their rights. Others need the
  // delete right on the handle itself.
  if (base.IsTop() || base.predefined) return STATUS_CANNOT_DELETE;
  if ((base.access & KEY_DELETE_RIGHT) == 0) return STATUS_ACCESS_DENIED;
  if (AnyApiFaults()) {
    int64_t code = 0;
    if (TakeApiFault("NtDeleteKey", KeySubject(base), &code)) return static_cast<NTSTATUS>(code);
  }
  const DWORD err = base.store->DeleteKeyOf(base.id);
  // The handle's right was checked above, so a refusal by the store concerns the key itself and is
  // given the status for that; NtStatusOf would turn it into STATUS_ACCESS_DENIED.
  if (err == ERROR_ACCESS_DENIED) return STATUS_CANNOT_DELETE;
  return NtStatusOf(err);
}

NTSTATUS NtSetInformationKey(HANDLE key, KEY_SET_INFORMATION_CLASS information_class,
                             const void* information, uint32_t length) {
  if (information_class != KeyWriteTimeInformation) return STATUS_INVALID_INFO_CLASS;
  // The write time is a single 64-bit number. It is copied out below by bytes because the caller's
  // pointer need not be aligned for it.
  if (length != 8) return STATUS_INFO_LENGTH_MISMATCH;
  if (information == nullptr) return STATUS_INVALID_PARAMETER;
  ResolvedKey base;
  if (Resolve(key, &base) != ERROR_SUCCESS) return STATUS_INVALID_HANDLE;
  if (base.IsTop()) return STATUS_ACCESS_DENIED;
  if ((base.access & KEY_SET_VALUE) == 0) return STATUS_ACCESS_DENIED;
  if (AnyApiFaults()) {
    int64_t code = 0;
    if (TakeApiFault("NtSetInformationKey", KeySubject(base), &code)) {
      return static_cast<NTSTATUS>(code);
    }
  }
  uint64_t time = 0;
  std::memcpy(&time, information, 8);
  return NtStatusOf(base.store->SetLastWrite(base.id, time));
}

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor, DWORD* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  if (base.IsTop()) return ERROR_ACCESS_DENIED;
  const SecurityParts parts = PartsOf(information);
  // Predefined keys skip these checks. KEY_ALL_ACCESS, which Resolve gives them, does not include
  // the system security right, so reading the SACL of a root would otherwise be refused.
  if (!base.predefined) {
    if ((base.access & KEY_READ_CONTROL) == 0) return ERROR_ACCESS_DENIED;
    if (parts.sacl && (base.access & KEY_ACCESS_SYSTEM_SECURITY) == 0) return ERROR_ACCESS_DENIED;
  }
  SecurityModel model;
  if (!LoadSecurity(base, &model, &err)) return err;
  // Parts that were not asked for are emptied together with their control bits, so the result does
  // not describe, for example, a protected DACL that it does not contain.
  if (!parts.owner) model.owner.clear();
  if (!parts.group) model.group.clear();
  if (!parts.dacl) {
    model.dacl = SecurityAcl();
    model.control &= ~kDaclControlBits;
  }
  if (!parts.sacl) {
    model.sacl = SecurityAcl();
    model.control &= ~kSaclControlBits;
  }
  const std::vector<BYTE> bytes = ModelToSelfRelative(model);
  // The capacity is read before *size is replaced by the needed size. Asking with a null
  // descriptor returns ERROR_INSUFFICIENT_BUFFER with that size, unlike CopyData, which succeeds.
  const DWORD given = *size;
  *size = static_cast<DWORD>(bytes.size());
  if (descriptor == nullptr || given < bytes.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(descriptor, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  if (base.IsTop()) return ERROR_ACCESS_DENIED;
  const SecurityParts parts = PartsOf(information);
  // Each part has a right of its own: the owner and group need KEY_WRITE_OWNER, the DACL needs
  // KEY_WRITE_DAC and the SACL needs KEY_ACCESS_SYSTEM_SECURITY. Predefined keys are exempt, as in
  // RegGetKeySecurity.
  if (!base.predefined) {
    if ((parts.owner || parts.group) && (base.access & KEY_WRITE_OWNER) == 0) {
      return ERROR_ACCESS_DENIED;
    }
    if (parts.dacl && (base.access & KEY_WRITE_DAC) == 0) return ERROR_ACCESS_DENIED;
    if (parts.sacl && (base.access & KEY_ACCESS_SYSTEM_SECURITY) == 0) return ERROR_ACCESS_DENIED;
  }
  SecurityModel given;
  if (!ModelFromDescriptor(descriptor, &given)) return ERROR_INVALID_SECURITY_DESCR;
  SecurityModel model;
  // Starts from the present descriptor and replaces the selected parts, so the rest survives. For
  // a key without one the start is the default, and the whole result is then stored with the key.
  if (!LoadSecurity(base, &model, &err)) return err;
  if (parts.owner) model.owner = given.owner;
  if (parts.group) model.group = given.group;
  if (parts.dacl) {
    model.dacl = given.dacl;
    // Takes the DACL's bits from the given descriptor and leaves the others: a protected flag set
    // there is adopted and one absent there is cleared, while the SACL's bits stay as they were.
    model.control =
        static_cast<WORD>((model.control & ~kDaclControlBits) | (given.control & kDaclControlBits));
  }
  if (parts.sacl) {
    model.sacl = given.sacl;
    model.control =
        static_cast<WORD>((model.control & ~kSaclControlBits) | (given.control & kSaclControlBits));
  }
  const std::vector<BYTE> bytes = ModelToSelfRelative(model);
  return base.store->SetSecurity(
      base.id, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

LSTATUS RegLoadKeyW(HKEY key, const char16_t* sub_key, const char16_t* file) {
  if (key != HKEY_USERS || sub_key == nullptr || *sub_key == 0 || file == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  const WString name(sub_key);
  if (name.find(u'\\') != WString::npos || name.size() > kMaxKeyNameLength) {
    return ERROR_INVALID_PARAMETER;
  }
  // The fault subject is the mount name alone, taken before the store or the file is looked at.
  if (AnyApiFaults()) {
    int64_t code = 0;
    if (TakeApiFault("RegLoadKey", Utf16ToUtf8(name), &code)) return static_cast<LSTATUS>(code);
  }
  ResolvedKey users;
  LSTATUS err = Resolve(HKEY_USERS, &users);
  if (err != ERROR_SUCCESS) return err;
  KeyId existing = 0;
  // Finds a live key of that name. Names of other mounts are not in this store and are compared at
  // the end, under the lock.
  if (users.store->Lookup(users.id, {name}, &existing) == ERROR_SUCCESS) {
    return ERROR_ALREADY_EXISTS;
  }
  std::string linux_path;
  if (!DosPathToLinux(file, &linux_path)) return ERROR_FILE_NOT_FOUND;
  const size_t slash = linux_path.rfind('/');
  std::vector<WString> root_path;
  // The file name picks the subtree and its directory holds the database: a path ending in
  // config/SOFTWARE means HKEY_LOCAL_MACHINE\SOFTWARE in config/registry.db.
  if (slash == std::string::npos || !HiveRootOf(linux_path.substr(slash + 1), &root_path)) {
    return ERROR_BADDB;
  }
  // The hive's own file need not exist: its keys live in the database.
  struct stat st {};
  const std::string database = linux_path.substr(0, slash) + "/registry.db";
  if (stat(database.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  auto store = RegistryStore::OpenReadOnly(database, &err);
  if (!store) return err;
  // HiveRootOf gives paths below these two roots alone, so one comparison is enough to choose the
  // starting key.
  KeyId top = root_path[0] == u"HKEY_USERS" ? internal::kKeyUsers : internal::kKeyLocalMachine;
  KeyId root = 0;
  err = store->Lookup(top, {root_path[1]}, &root);
  if (err != ERROR_SUCCESS) return ERROR_BADDB;
  WString root_display;
  err = store->DisplayPath(root, &root_display);
  if (err != ERROR_SUCCESS) return ERROR_BADDB;
  auto hive = std::make_shared<MountedHive>();
  hive->name = name;
  hive->name_key = internal::FoldName(name);
  // Ties the mount to the store that was current when it was loaded; under another sandbox root it
  // does not show.
  hive->live_path = users.store->path();
  hive->store = std::move(store);
  hive->root = root;
  hive->root_display = root_display.size();
  Mounts& m = GetMounts();
  std::lock_guard<std::mutex> hold(m.lock);
  // Checked under the same lock as the insertion, so two threads loading the same name cannot both
  // succeed. The database was opened beforehand to keep the lock short.
  for (const auto& other : m.hives) {
    if (other->live_path == hive->live_path && other->name_key == hive->name_key) {
      return ERROR_ALREADY_EXISTS;
    }
  }
  m.hives.push_back(std::move(hive));
  return ERROR_SUCCESS;
}

// Takes the mount off the list, so new paths no longer lead into it. Open handles hold the hive
// and its store themselves and stay usable. A name that is not mounted is an invalid parameter.
LSTATUS RegUnLoadKeyW(HKEY key, const char16_t* sub_key) {
  if (key != HKEY_USERS || sub_key == nullptr || *sub_key == 0) return ERROR_INVALID_PARAMETER;
  const WString name(sub_key);
  if (AnyApiFaults()) {
    int64_t code = 0;
    if (TakeApiFault("RegUnLoadKey", Utf16ToUtf8(name), &code)) {
      return static_cast<LSTATUS>(code);
    }
  }
  ResolvedKey users;
  const LSTATUS err = Resolve(HKEY_USERS, &users);
  if (err != ERROR_SUCCESS) return err;
  const WString name_key = internal::FoldName(name);
  Mounts& m = GetMounts();
  std::lock_guard<std::mutex> hold(m.lock);
  for (auto it = m.hives.begin(); it != m.hives.end(); ++it) {
    if ((*it)->live_path == users.store->path() && (*it)->name_key == name_key) {
      m.hives.erase(it);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_PARAMETER;
}

}  // namespace winemu
