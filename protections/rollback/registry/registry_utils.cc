// The key paths, native opens and key queries of registry rollback.
#include "protections/rollback/registry/registry_utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "core/logging/unit_trace.h"
#include "protections/rollback/rollback_utils.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/registry/registry_native.h"

namespace RollbackRegistry {
namespace {

using winemu::ERROR_SUCCESS;
using winemu::NTSTATUS;

constexpr char kUnit[] = "RollbackRegistryUtils";

char16_t FoldChar(char16_t c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
  return static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
}

bool IsPredefined(winemu::HKEY key) {
  return key == winemu::HKEY_CLASSES_ROOT || key == winemu::HKEY_CURRENT_USER ||
         key == winemu::HKEY_LOCAL_MACHINE || key == winemu::HKEY_USERS ||
         key == winemu::HKEY_CURRENT_CONFIG;
}

}  // namespace

KeyPath SplitKeyPath(WStringView path) {
  if (path.empty()) return {};
  const bool absolute = path.front() == u'\\';
  KeyPath parts = RollbackUtils::SplitString(path, absolute ? 1 : 0, u"\\");
  if (absolute && !parts.empty()) parts.front().insert(parts.front().begin(), u'\\');
  return parts;
}

WString JoinKeyPath(const KeyPath& components) {
  size_t total = 0;
  for (const WString& c : components) total += c.size() + 1;
  WString out;
  out.reserve(total);
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) out.push_back(u'\\');
    out.append(components[i]);
  }
  return out;
}

WString GetKeyName(winemu::HKEY key) {
  uint32_t length = 0;
  NTSTATUS status = winemu::NtQueryKey(key, winemu::KeyNameInformation, nullptr, 0, &length);
  if (length == 0) {
    if (status < 0) TK_UNIT_LOG(kUnit, kLogDebug, "NtQueryKey failed: %x", status);
    return WString();
  }
  std::vector<uint8_t> buffer(length + 2);
  status = winemu::NtQueryKey(key, winemu::KeyNameInformation, buffer.data(), length, &length);
  if (status < 0) {
    TK_UNIT_LOG(kUnit, kLogDebug, "NtQueryKey failed: %x", status);
    return WString();
  }
  uint32_t bytes = 0;
  std::memcpy(&bytes, buffer.data(), 4);
  bytes = std::min<uint32_t>(bytes, length - 4);
  WString name(bytes / 2, u'\0');
  if (!name.empty()) std::memcpy(name.data(), buffer.data() + 4, name.size() * 2);
  return name;
}

NimboStatus QueryKeyFlags(winemu::HKEY key, bool* is_link, bool* is_volatile) {
  winemu::KEY_FLAGS_INFORMATION flags{};
  uint32_t length = 0;
  const NTSTATUS status =
      winemu::NtQueryKey(key, winemu::KeyFlagsInformation, &flags, sizeof(flags), &length);
  if (status >= 0 && length >= sizeof(flags)) {
    if (is_link) *is_link = (flags.KeyFlags & winemu::REG_FLAG_LINK) != 0;
    if (is_volatile) *is_volatile = (flags.KeyFlags & winemu::REG_FLAG_VOLATILE) != 0;
    return kStatusSuccess;
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "NtQueryKey(KeyFlagsInformation) failed: %x %d for key: %S", status,
              static_cast<int>(length), GetKeyName(key).c_str());
  return TK_UNIT_FAIL(kUnit, kStatusNotSupported);
}

NimboStatus GetKeySecurity(winemu::HKEY key, std::vector<uint8_t>& descriptor) {
  winemu::DWORD size = 0;
  winemu::LSTATUS rc =
      winemu::RegGetKeySecurity(key, winemu::BACKUP_SECURITY_INFORMATION, nullptr, &size);
  if (rc != ERROR_SUCCESS && rc != winemu::ERROR_INSUFFICIENT_BUFFER) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegGetKeySecurity failed: %d for key: %S", static_cast<int>(rc),
                GetKeyName(key).c_str());
    return TK_UNIT_FAIL(kUnit, kStatusRegistryKeyQueryFailed);
  }
  if (size == 0) return kStatusSuccess;
  descriptor.resize(size);
  rc =
      winemu::RegGetKeySecurity(key, winemu::BACKUP_SECURITY_INFORMATION, descriptor.data(), &size);
  if (rc != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegGetKeySecurity failed: %d for key: %S", static_cast<int>(rc),
                GetKeyName(key).c_str());
    return TK_UNIT_FAIL(kUnit, kStatusRegistryKeyQueryFailed);
  }
  descriptor.resize(size);
  return kStatusSuccess;
}

uint32_t OpenKeyIterative(winemu::HKEY root, const KeyPath& components, uint32_t access,
                          winemu::HKEY* out) {
  *out = nullptr;
  winemu::HKEY current = root;
  NTSTATUS status = winemu::STATUS_SUCCESS;
  for (size_t i = 0; i < components.size() && status >= 0; ++i) {
    winemu::UNICODE_STRING name{};
    winemu::RtlInitUnicodeString(&name, components[i].c_str());
    winemu::OBJECT_ATTRIBUTES attributes;
    attributes.RootDirectory = current;
    attributes.ObjectName = &name;
    attributes.Attributes = winemu::OBJ_CASE_INSENSITIVE | winemu::OBJ_OPENLINK;
    winemu::HKEY next = nullptr;
    const bool last = i + 1 == components.size();
    status = winemu::NtOpenKeyEx(&next, last ? access : winemu::KEY_ENUMERATE_SUB_KEYS, &attributes,
                                 winemu::REG_OPTION_BACKUP_RESTORE);
    if (current != root) CloseKey(current);
    current = next;
  }
  *out = status >= 0 ? current : nullptr;
  return status >= 0 ? ERROR_SUCCESS : winemu::Win32ErrorFromNtStatus(status);
}

uint32_t OpenKeyIterative(winemu::HKEY root, WStringView path, uint32_t access, winemu::HKEY* out) {
  return OpenKeyIterative(root, SplitKeyPath(path), access, out);
}

bool PathMatchSpec(WStringView name, WStringView pattern) {
  // Greedy match with one back-track point per star: linear in practice.
  size_t n = 0;
  size_t p = 0;
  size_t star = WStringView::npos;
  size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == u'?' || FoldChar(pattern[p]) == FoldChar(name[n]))) {
      ++p;
      ++n;
    } else if (star != WStringView::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

WString GuidToString(const uint8_t (&guid)[16]) {
  char text[40];
  const uint32_t d1 =
      guid[0] | (guid[1] << 8) | (guid[2] << 16) | (static_cast<uint32_t>(guid[3]) << 24);
  const unsigned d2 = guid[4] | (guid[5] << 8);
  const unsigned d3 = guid[6] | (guid[7] << 8);
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", d1, d2,
                d3, guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
  WString out;
  for (const char* c = text; *c; ++c) out.push_back(static_cast<char16_t>(*c));
  return out;
}

void CloseKey(winemu::HKEY key) {
  if (key == nullptr || IsPredefined(key)) return;
  (void)winemu::CloseHandle(key);
}

}  // namespace RollbackRegistry
