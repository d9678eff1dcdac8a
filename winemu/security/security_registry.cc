#include "winemu/security/security_registry.h"

#include "winemu/security/security_objects.h"

namespace winemu {

NTSTATUS NtOpenKey(HANDLE* key, ACCESS_MASK access, WStringView name, DWORD /*attributes*/) {
  if (key == nullptr) return STATUS_INVALID_PARAMETER;
  constexpr WStringView kRoot = u"\\Registry\\";
  if (name.size() < kRoot.size()) return STATUS_OBJECT_PATH_NOT_FOUND;
  for (size_t i = 0; i < kRoot.size(); ++i) {
    char16_t c = name[i];
    char16_t r = kRoot[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (r >= u'a' && r <= u'z') r = static_cast<char16_t>(r - 32);
    if (c != r) return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  const DWORD code = OpenSecuredObject(SE_REGISTRY_KEY, name, access, key);
  if (code == ERROR_FILE_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (code == ERROR_ACCESS_DENIED) return STATUS_ACCESS_DENIED;
  return code == ERROR_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace winemu
