// The logon-session knowledge of the event sources: the facts of a logon
// session (logon type, authentication package, logon and password times,
// user flags) looked up through a bounded process-wide cache filled from
// the Local Security Authority, and the name tables that turn the logon
// type, the logon session's user flags and a service type into the texts
// events carry.
// Beside them, the users logon ids name (LogonUserCache): the user of a
// new process whose token was not read is the same for every process of
// its logon session, so it is looked up once per session.
// Callers: the process-session details of process events
// (events/sources/process/session_details.h), the process source's user of
// a logon id and the security-log handlers.
// Thread-safety: every function may be called from any thread; the cache
// has its own lock, held only to look up and to insert, and the name
// tables are read-only after their thread-safe construction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// The user a logon id names: its SID text and, when the account database
// knows the account, its name and domain.
struct LogonUser {
  std::string sid;
  std::optional<WString> name;
  std::optional<WString> domain;  // set with `name`
};

// The user of each logon id, as the Windows layer's tokens name them: the
// system's for 0x3E7, the account of uid N for 0x10000 + N; no other id
// names one. A user's entry is kept while the account database and the
// login records are those it was read from (their version, one look at
// each file per lookup) and for kLifetimeMs at most (accounts the files do
// not hold), so a session that ends and comes back under another account
// of the uid, or an account renamed, gives the new user at once. The
// system's never changes and is read once. Any thread.
class LogonUserCache {
 public:
  static constexpr uint64_t kCapacity = 64;
  static constexpr uint64_t kLifetimeMs = 60000;
  // The user of a logon id from the account database; false for none.
  using Resolver = std::function<bool(uint64_t logon_id, LogonUser& out)>;
  // The version of what the users were read from; any change drops them.
  using Version = std::function<uint64_t()>;

  // The Windows layer's accounts, versioned by the password file and the
  // login records.
  LogonUserCache();
  LogonUserCache(Resolver resolver, Version version);

  // The user of `logon_id` (shared, never changed once made); null for an
  // id that names none.
  std::shared_ptr<const LogonUser> Lookup(uint64_t logon_id);

  // The account database's answer, uncached, and the version of the files
  // it is read from (stat of the password file and the login records).
  static bool ResolveFromAccounts(uint64_t logon_id, LogonUser& out);
  static uint64_t AccountsVersion();

 private:
  struct Entry {
    std::shared_ptr<const LogonUser> user;
    uint64_t version = 0;
    uint64_t expiry_ms = 0;
    bool fixed = false;  // the system's: kept whatever the version
  };
  Resolver resolver_;
  Version version_;
  LruCache<uint64_t, Entry> entries_;
};

// The process-wide cache of the users of logon ids.
LogonUserCache& GetLogonUserCache();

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
