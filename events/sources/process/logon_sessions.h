// The logon-session knowledge of the event sources: the facts of a logon
// session (logon type, authentication package, logon and password times,
// user flags) looked up through a bounded process-wide cache filled from
// the Local Security Authority, and the name tables that turn the logon
// type, the logon session's user flags and a service type into the texts
// events carry.
// Callers: the process-session details of process events
// (events/sources/process/session_details.h) and the security-log handlers.
// Thread-safety: every function may be called from any thread; the cache
// has its own lock, held only to look up and to insert, and the name
// tables are read-only after their thread-safe construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/handles/object_types.h"

namespace EventsUtils {

// The cached facts of one logon session; each member is absent when the
// authority does not tell it. Copied out of the cache, never shared.
struct LogonSessionInfo {
  std::optional<std::string> logonType;  // absent for logon type 0
  std::optional<WString> authenticationPackage;
  std::optional<int64_t> logonTime;  // 100 ns since 1601
  std::optional<int64_t> passwordLastSet;
  std::optional<std::vector<std::string>> userFlags;  // always set by a lookup
};

inline constexpr uint64_t kLogonSessionCacheCapacity = 128;

// The cache of logon sessions by their 64-bit identifier (the token's
// AuthenticationId, low part in the low word), hashed by FNV-1a over its
// eight bytes.
using LogonSessionCache = LruCache<uint64_t, LogonSessionInfo>;

// The process-wide cache, built on first use and entered in the cache
// registry.
LogonSessionCache& GetLogonSessionCache();

// The facts of a logon session: from `cache` when it holds them (the entry
// becomes the most recent), else asked of the authority and inserted
// (replacing an entry another thread inserted meanwhile).
// kStatusFailureInAnExternalSoftwareComponent when the authority does not know the session; nothing
// is cached then.
[[nodiscard]] NimboStatus LookupLogonSession(LogonSessionCache& cache, uint64_t logon_id,
                                             LogonSessionInfo& out);
// The same through the process-wide cache.
[[nodiscard]] NimboStatus LookupLogonSession(uint64_t logon_id, LogonSessionInfo& out);

// "Interactive", "Service", ... for 0 to 13; "Unknown" for any other value.
std::string LogonTypeToString(int logon_type);
// The names of the known flags set in `flags`, in ascending bit order
// ("LOGON_GUEST", ..., "LOGON_MANAGED_SERVICE"); unknown bits are left out.
std::vector<std::string> UserFlagsToStrings(uint32_t flags);
// "Kernel Driver", "Win32 Own Process", ... for a whole service-type value
// the table knows; "Unknown" for any other.
std::string_view ServiceTypeToString(uint32_t service_type);
// A counted UTF-16 text as a wide string of (Length / 2) characters (an odd
// last byte dropped); empty for a null buffer.
WString LsaStringToWide(const winemu::UNICODE_STRING& text);

}  // namespace EventsUtils
