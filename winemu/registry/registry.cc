#include "winemu/registry/registry.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/base/event.h"
#include "winemu/files/volumes.h"
#include "winemu/registry/internal/registry_store.h"

namespace winemu {
namespace {

using internal::KeyId;
using internal::RegistryStore;
using internal::StoredValue;

// The object behind an opened key handle.
class RegistryKeyObject : public HandleObject {
 public:
  RegistryKeyObject(std::shared_ptr<RegistryStore> store, KeyId id, REGSAM access)
      : store(std::move(store)), id(id), access(access) {}
  ~RegistryKeyObject() override { store->CancelNotifications(this); }

  const std::shared_ptr<RegistryStore> store;
  const KeyId id;
  const REGSAM access;
};

// A key named by a handle: its store, row id and the access it was opened
// with (predefined keys have every right).
struct ResolvedKey {
  std::shared_ptr<RegistryStore> store;
  KeyId id = 0;
  REGSAM access = 0;
  bool predefined = false;
  const void* owner = nullptr;
};

KeyId PredefinedId(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return internal::kKeyClassesRoot;
  if (key == HKEY_CURRENT_USER) return internal::kKeyCurrentUser;
  if (key == HKEY_LOCAL_MACHINE) return internal::kKeyLocalMachine;
  if (key == HKEY_USERS) return internal::kKeyUsers;
  if (key == HKEY_CURRENT_CONFIG) return internal::kKeyCurrentConfig;
  return 0;
}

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
  return ERROR_SUCCESS;
}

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

LSTATUS SplitSubKey(const char16_t* sub_key, std::vector<WString>* parts) {
  parts->clear();
  if (sub_key == nullptr || *sub_key == 0) return ERROR_SUCCESS;
  WStringView path(sub_key);
  if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
  if (path.back() == u'\\') path.remove_suffix(1);
  size_t start = 0;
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
  if ((view & KEY_WOW64_32KEY) == 0 || base.id != internal::kKeyLocalMachine || parts->empty()) {
    return;
  }
  if (internal::FoldName((*parts)[0]) != u"SOFTWARE") return;
  if (parts->size() > 1 && internal::FoldName((*parts)[1]) == u"WOW6432NODE") return;
  parts->insert(parts->begin() + 1, u"WOW6432Node");
}

// ---- Emulation state ---------------------------------------------------------

struct DeniedKeys {
  std::mutex lock;
  std::set<std::string> paths;  // folded full paths
};

DeniedKeys& GetDenied() {
  static DeniedKeys* denied = new DeniedKeys;
  return *denied;
}

bool IsDenied(const std::string& path_key) {
  DeniedKeys& d = GetDenied();
  std::lock_guard<std::mutex> hold(d.lock);
  return !d.paths.empty() && d.paths.count(path_key) != 0;
}

std::string BasePath(const ResolvedKey& base) {
  std::string path;
  if (base.store->PathKeyOf(base.id, &path) != ERROR_SUCCESS) return std::string();
  return path;
}

// The fault subject of a key: its path below the root key.
std::string SubjectOf(const std::string& path_key) {
  const size_t slash = path_key.find('\\');
  return slash == std::string::npos ? std::string() : path_key.substr(slash + 1);
}

bool Fault(const char* call, const ResolvedKey& base, const std::vector<WString>& parts,
           LSTATUS* error) {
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
  const LSTATUS err = base.store->Lookup(base.id, parts, id);
  if (err != ERROR_SUCCESS) return err;
  if (!parts.empty() && IsDenied(internal::JoinPathKey(BasePath(base), parts))) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

LSTATUS NewKeyHandle(const ResolvedKey& base, KeyId id, REGSAM access, HKEY* result) {
  *result = InsertHandle(std::make_shared<RegistryKeyObject>(base.store, id, access));
  return ERROR_SUCCESS;
}

std::string BytesOf(const WString& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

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

LSTATUS QueryValue(HKEY key, WStringView name, bool narrow, DWORD* type, void* data, DWORD* size) {
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  if (Fault("RegQueryValueEx", base, {}, &err)) return err;
  if ((base.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  StoredValue value;
  err = base.store->GetValue(base.id, name, &value);
  if (err != ERROR_SUCCESS) return err;
  if (narrow && IsStringType(value.type)) value.data = NarrowStringData(value.data);
  if (type) *type = value.type;
  return CopyData(value.data, data, size);
}

LSTATUS GetValueCommon(HKEY key, const std::vector<WString>& parts, WStringView name, DWORD flags,
                       bool narrow, DWORD* type, void* data, DWORD* size) {
  const DWORD restriction = flags & RRF_RT_ANY;
  const DWORD given = size ? *size : 0;
  if ((data != nullptr && size == nullptr) || restriction == 0) return ERROR_INVALID_PARAMETER;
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
  KeyId id = base.id;
  if (!path.empty()) {
    err = OpenBelow(base, path, &id);
  } else if ((base.access & KEY_QUERY_VALUE) == 0) {
    err = ERROR_ACCESS_DENIED;
  }
  StoredValue value;
  if (err == ERROR_SUCCESS) err = base.store->GetValue(id, name, &value);
  DWORD reported = value.type;
  if (err == ERROR_SUCCESS && value.type == REG_EXPAND_SZ && (flags & RRF_NOEXPAND) == 0) {
    WString text = UnitsOf(value.data);
    text = text.substr(0, text.find(u'\0'));
    value.data = BytesOf(ExpandEnvironmentStringsW(text) + u'\0');
    reported = REG_SZ;
  }
  if (err == ERROR_SUCCESS && restriction != RRF_RT_ANY &&
      (restriction & TypeRestrictionBit(reported)) == 0) {
    err = ERROR_UNSUPPORTED_TYPE;
  }
  if (err == ERROR_SUCCESS && (reported == REG_DWORD || reported == REG_BINARY)) {
    if ((restriction & ~RRF_RT_DWORD) == 0 && (restriction & RRF_RT_REG_DWORD) &&
        value.data.size() != 4) {
      err = ERROR_DATATYPE_MISMATCH;
    }
  }
  if (err == ERROR_SUCCESS && (reported == REG_QWORD || reported == REG_BINARY)) {
    if ((restriction & ~RRF_RT_QWORD) == 0 && (restriction & RRF_RT_REG_QWORD) &&
        value.data.size() != 8) {
      err = ERROR_DATATYPE_MISMATCH;
    }
  }
  if (err == ERROR_SUCCESS && IsStringType(reported)) {
    // Strings come back terminated: make room for a missing terminator.
    if (narrow) {
      value.data = NarrowStringData(value.data);
      const size_t want = reported == REG_MULTI_SZ ? 2 : 1;
      size_t have = 0;
      while (have < want && have < value.data.size() &&
             value.data[value.data.size() - 1 - have] == '\0') {
        ++have;
      }
      value.data.append(want - have, '\0');
    } else {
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
  if (err != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) && data != nullptr && size != nullptr) {
    std::memset(data, 0, given);
  }
  return err;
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
  if (Fault("RegOpenKeyEx", base, parts, &err)) return err;
  KeyId id = 0;
  err = OpenBelow(base, parts, &id);
  if (err != ERROR_SUCCESS) return err;
  return NewKeyHandle(base, id, MapGenericAccess(desired), result);
}

LSTATUS RegOpenKeyExA(HKEY key, const char* sub_key, DWORD options, REGSAM desired, HKEY* result) {
  if (sub_key == nullptr) return RegOpenKeyExW(key, nullptr, options, desired, result);
  const WString wide = Utf8ToUtf16(sub_key);
  return RegOpenKeyExW(key, wide.c_str(), options, desired, result);
}

LSTATUS RegCreateKeyExW(HKEY key, const char16_t* sub_key, DWORD /*reserved*/,
                        const char16_t* class_name, DWORD options, REGSAM desired,
                        const void* /*security_attributes*/, HKEY* result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  std::vector<WString> parts;
  err = SplitSubKey(sub_key, &parts);
  if (err != ERROR_SUCCESS) return err;
  ApplyView(base, desired, &parts);
  if (Fault("RegCreateKeyEx", base, parts, &err)) return err;
  if (!parts.empty() && IsDenied(internal::JoinPathKey(BasePath(base), parts))) {
    return ERROR_ACCESS_DENIED;
  }
  KeyId id = 0;
  bool created = false;
  err = base.store->Lookup(base.id, parts, &id);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    err = base.store->Create(base.id, parts, class_name ? WStringView(class_name) : WStringView(),
                             (options & REG_OPTION_VOLATILE) != 0, &id, &created);
  }
  if (err != ERROR_SUCCESS) return err;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return NewKeyHandle(base, id, MapGenericAccess(desired), result);
}

LSTATUS RegCloseKey(HKEY key) {
  if (PredefinedId(key)) return ERROR_SUCCESS;
  if (!ReferenceHandle<RegistryKeyObject>(key)) return ERROR_INVALID_HANDLE;
  return CloseHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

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
  if (IsDenied(internal::JoinPathKey(BasePath(base), parts))) return ERROR_ACCESS_DENIED;
  return base.store->DeleteKey(base.id, parts);
}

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
  KeyId id = base.id;
  if (!parts.empty()) {
    err = OpenBelow(base, parts, &id);
    if (err != ERROR_SUCCESS) return err;
  } else if ((base.access & (KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE)) !=
             (KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE)) {
    return ERROR_ACCESS_DENIED;
  }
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
  const WStringView name = value_name ? WStringView(value_name) : WStringView();
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  if (data == nullptr && size > 0) return ERROR_NOACCESS;
  return base.store->SetValue(base.id, name, type,
                              std::string_view(static_cast<const char*>(data), data ? size : 0));
}

LSTATUS RegQueryValueExW(HKEY key, const char16_t* value_name, DWORD* /*reserved*/, DWORD* type,
                         void* data, DWORD* size) {
  return QueryValue(key, value_name ? WStringView(value_name) : WStringView(), false, type, data,
                    size);
}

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
  err = base.store->EnumKey(base.id, index, &found, &found_class, &last_write);
  if (err != ERROR_SUCCESS) return err;
  if (found.size() >= *name_length) return ERROR_MORE_DATA;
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
  if (value.name.size() >= *name_length) return ERROR_MORE_DATA;
  std::memcpy(name, value.name.c_str(), (value.name.size() + 1) * 2);
  *name_length = static_cast<DWORD>(value.name.size());
  if (type) *type = value.type;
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
  internal::StoredKeyInfo info;
  err = base.store->QueryInfo(base.id, &info);
  if (err != ERROR_SUCCESS) return err;
  if (class_name != nullptr) {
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
  if (security_descriptor_size) *security_descriptor_size = 0;
  if (last_write_time) *last_write_time = info.last_write_time;
  return ERROR_SUCCESS;
}

// ---- Change notification ------------------------------------------------------------

LSTATUS RegNotifyChangeKeyValue(HKEY key, bool watch_subtree, DWORD filter, HANDLE event,
                                bool asynchronous) {
  constexpr DWORD kKnownFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                  REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
  if ((filter & kKnownFilters) == 0 || (filter & ~(kKnownFilters | REG_NOTIFY_THREAD_AGNOSTIC))) {
    return ERROR_INVALID_PARAMETER;
  }
  ResolvedKey base;
  LSTATUS err = Resolve(key, &base);
  if (err != ERROR_SUCCESS) return err;
  if (Fault("RegNotifyChangeKeyValue", base, {}, &err)) return err;
  if ((base.access & KEY_NOTIFY) == 0) return ERROR_ACCESS_DENIED;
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
  err = base.store->AddNotification(owner, base.id, watch_subtree, filter & kKnownFilters, target);
  if (err != ERROR_SUCCESS || asynchronous) return err;
  target->WaitFor(INFINITE);
  return ERROR_SUCCESS;
}

// ---- Emulation state ------------------------------------------------------------------

std::string RegistryDatabasePath() {
  return SandboxRoot() + "/Windows/System32/config/registry.db";
}

void SetRegistryKeyAccessDenied(HKEY root, WStringView path, bool denied) {
  ResolvedKey base;
  if (Resolve(root, &base) != ERROR_SUCCESS) return;
  std::vector<WString> parts;
  const WString text(path);
  if (SplitSubKey(text.c_str(), &parts) != ERROR_SUCCESS) return;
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

struct ValueWriteWatches {
  std::mutex lock;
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
