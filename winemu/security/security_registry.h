// Stands in for NtOpenKey as far as the security of registry keys goes: a
// key is the SE_REGISTRY_KEY object of the secured-object namespace
// (security_objects.h) named by its native path ("\Registry\Machine\..."),
// entered there by the registry store (and by tests). The handle is the one
// GetSecurityInfo and SetSecurityInfo (security_store.h) take for keys.
// Thread-safety: as security_objects.h.
#pragma once

#include "winemu/base/handles.h"
#include "winemu/security/security.h"

namespace winemu {

inline constexpr DWORD OBJ_CASE_INSENSITIVE = 0x40;
inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_READ = 0x20019;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

// STATUS_OBJECT_NAME_NOT_FOUND for a key that does not exist,
// STATUS_OBJECT_PATH_NOT_FOUND for a name outside "\Registry\",
// STATUS_ACCESS_DENIED when the access check refuses.
NTSTATUS NtOpenKey(HANDLE* key, ACCESS_MASK access, WStringView name, DWORD attributes);

}  // namespace winemu
