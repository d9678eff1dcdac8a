// The registry primitives of registry rollback: kernel-form key paths
// ("\Registry\Machine\SOFTWARE", split at backslashes with the leading one
// kept on the first component), opening a key one component at a time with
// the native call (backup/restore semantics, links opened as themselves),
// a key's kernel name, its link and volatile flags and its security
// descriptor, the shell wildcard match of key and value names and the
// registry text form of a GUID. Failures are logged under the unit
// "RollbackRegistryUtils".
// Thread-safety: stateless; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/registry/registry.h"

namespace RollbackRegistry {

using KeyPath = std::vector<WString>;

// "\Registry\Machine" -> {"\Registry", "Machine"}; "Machine\SOFTWARE" ->
// {"Machine", "SOFTWARE"}; "" -> {}. Empty pieces stay (a doubled
// backslash gives an empty component, a trailing one an empty last one).
KeyPath SplitKeyPath(WStringView path);
// The components with one backslash between them.
WString JoinKeyPath(const KeyPath& components);

// The key's kernel name ("\REGISTRY\MACHINE\..."); empty when it cannot be
// read (the failure is logged at debug level).
WString GetKeyName(winemu::HKEY key);

// The key's link and volatile flags, each written when its pointer is
// given. kStatusNotSupported when the query fails.
[[nodiscard]] NimboStatus QueryKeyFlags(winemu::HKEY key, bool* is_link, bool* is_volatile);

// The key's whole descriptor (owner, group, DACL and SACL) into
// `descriptor`, left unchanged for a key without one. kStatusRegistryKeyQueryFailed on failure.
[[nodiscard]] NimboStatus GetKeySecurity(winemu::HKEY key, std::vector<uint8_t>& descriptor);

// Opens the key at `components` below `root` (null: from the top, the
// first component then being "\Registry"), one component at a time: every
// intermediate key with KEY_ENUMERATE_SUB_KEYS, the last with `access`,
// all with REG_OPTION_BACKUP_RESTORE and without following links.
// Intermediate handles are closed. Returns the Win32 code: 0 with *out
// set (with no components *out is `root` itself, which the caller must not
// close twice), ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND for a missing
// key (no handle stays open), another code for another failure.
uint32_t OpenKeyIterative(winemu::HKEY root, const KeyPath& components, uint32_t access,
                          winemu::HKEY* out);
uint32_t OpenKeyIterative(winemu::HKEY root, WStringView path, uint32_t access, winemu::HKEY* out);

// Whether `name` matches the shell wildcard `pattern`: "*" any run of
// characters (also none), "?" exactly one, everything else itself without
// regard to case.
bool PathMatchSpec(WStringView name, WStringView pattern);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of 16 bytes in the GUID layout
// (the first three fields little-endian), upper-case hexadecimal.
WString GuidToString(const uint8_t (&guid)[16]);

// Closes a key handle unless it is null or one of the predefined keys.
void CloseKey(winemu::HKEY key);

}  // namespace RollbackRegistry
