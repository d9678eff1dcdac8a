// GenericUtils: small utilities that many features share: path pieces (the
// temporary directory, unique temporary names, parent directory, file
// name, extension, joining, the executable's own path, the long form of a
// path with a short-lived cache), case folding of narrow and wide text, the
// architecture of the build and of running processes, and membership of the
// Administrators group. Paths are UTF-16 with '\' or '/' as separators and
// follow the Windows path grammar: a root name ("C:", "\\server", "\\?\C:",
// "\\.\"), a root directory, then elements separated by runs of separators.
// (What a path names on disk is GenericUtils::GetPathType,
// platform/paths/path_type.h.)
// Thread-safety: the functions are reentrant; the long-path cache is
// locked internally, so any thread may call GetLongPathCached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/wmi/com.h"

namespace GenericUtils {

enum class Architecture : uint32_t {
  NotDetermined = 0,
  X86 = 1,
  X86_64 = 2,
  Arm64 = 3,
};

// ---- Paths ------------------------------------------------------------------

// The system's temporary directory without its trailing separator. kStatusExternalFailure when
// none is obtained.
[[nodiscard]] NimboStatus GetTempDirectory(WString& out);
// A path in the temporary directory whose name is `prefix` ("fn" when empty)
// followed by a letter and five digits that name no existing file; no file
// is created. kStatusExternalFailure when no name can be made.
[[nodiscard]] NimboStatus MakeUniqueTempName(WString& out, const std::string& prefix);
// The path without its file name and the separators before it (a root
// directory stays): C:\dir\file gives C:\dir. A path ending in a separator
// is kept as it is. A result that is only a root ("C:\", for C:\file) is
// given as empty. kStatusInvalidParameter for an empty path.
[[nodiscard]] NimboStatus GetParentDirectory(const WString& path, WString& out);
// The text after the root name and the last separator (empty when the path
// ends in a separator). kStatusInvalidParameter for an empty path.
[[nodiscard]] NimboStatus GetFileName(const WString& path, WString& out);
// The part after the last separator; the whole view when it has none.
WStringView FileNameOfView(WStringView path);
// The part before the last separator; kStatusNotFound when there is none.
[[nodiscard]] NimboStatus DirectoryOfView(WStringView path, WStringView& out);
// b appended to a with one separator (none after a separator or a bare
// drive "C:"); an absolute b, or one with another root name, replaces a; a
// b that starts with a separator keeps only a's root name. kStatusInvalidParameter when either
// is empty.
[[nodiscard]] NimboStatus JoinPath(const WString& a, const WString& b, WString& out);
// The extension of the file name without its dot, in lower case; an
// alternate-stream suffix (from ':') is not part of it, and "." and ".."
// (and names like ".profile") have none. Without an extension `out` is left
// unchanged and the result is 0. kStatusInvalidParameter for an empty path.
[[nodiscard]] NimboStatus GetFileExtensionLower(const WString& path, WString& out);
// The full path of the running executable. kStatusExternalFailure when the system fails.
[[nodiscard]] NimboStatus GetModulePath(WString& out);
// The long form of a path (short 8.3 components expanded). A path on an
// NTFS volume without '~' is its own long form and is given back unchanged.
// A "\\?\" prefix the caller gave stays; one the function added goes. kStatusInvalidParameter
// for an empty path or when the system cannot give the long form, kStatusExternalFailure when
// its two answers disagree.
[[nodiscard]] NimboStatus GetLongPath(const WString& path, WString& out);

// The long-path cache's value.
struct LongPathCacheEntry {
  uint64_t expiry = 0;  // GetTickCount64() value until which it is used
  uint8_t fileKey[16] = {};
  WString longPath;
};
// GetLongPath behind a process-wide cache of 1024 paths: an entry is used
// for 60 seconds and only for the same 16-byte file key (an all-zero key
// does not use the cache). Failures of GetLongPath are returned.
[[nodiscard]] NimboStatus GetLongPathCached(const WString& path, const uint8_t file_key[16],
                                            WString& out);
using LongPathCache = LruCache<WString, LongPathCacheEntry>;
LongPathCache& GetLongPathCache();

// ---- Strings ------------------------------------------------------------------

// kStatusInvalidParameter for null text; otherwise the strict UTF-8 to UTF-16 conversion and its
// status.
[[nodiscard]] NimboStatus Utf8ToWide(const char* text, WString& out);
// The lower case of a byte in the default ("C") locale: only 'A'-'Z' change.
char ToLowerChar(char c);
void ToLower(const std::string& in, std::string& out);
// Every UTF-16 unit through the default locale's wide mapping (only ASCII
// letters change in the "C" locale). Always 0.
NimboStatus ToLowerWide(const WString& in, WString& out);
NimboStatus ToUpperWide(const WString& in, WString& out);

// ---- System ---------------------------------------------------------------------

// Whether the calling thread's effective identity is a member of
// BUILTIN\Administrators; false when the check cannot be made.
bool IsAdministratorsMember();
// True for a 64-bit build ("arm64"); fixed for the build.
bool Is64BitArchitecture();
// "x86" 1, "x86_64" and "x64" 2, "arm64" 3, compared exactly; else 0.
Architecture ArchitectureFromName(const std::string& name);
// The architecture of a running process: 1 for an x86 program under WOW64,
// 2 for x64 code, 3 for ARM64 code; 0 when it cannot be told (or for any
// other machine).
Architecture GetProcessArchitecture(uint32_t pid);

// ---- Identifiers ------------------------------------------------------------

// The GUID as 35 lower-case characters without braces: Data1, Data2 and
// Data3 separated by dashes, then a dash and the eight Data4 bytes as 16
// digits (no dash among them): 0cce9215-69ae-11d9-bed3505054503030. Empty
// (traced as kStatusImproperFormatString) when the text cannot be made.
std::optional<std::string> GuidToString(const winemu::GUID& guid);

}  // namespace GenericUtils
