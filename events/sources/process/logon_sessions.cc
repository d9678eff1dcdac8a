/*
 * Turns a 64-bit logon id into either the user account it names or the facts of its logon session.
 * Both paths try a bounded cache first, ask the Windows layer on a miss and keep a successful
 * answer; a failed lookup is not kept, so the next call asks again. User entries are tied to a
 * file version and a lifetime, while session entries carry neither and are served for as long as
 * the cache holds them. The text tables at the end have no state beyond their constant contents.
 */
#include "events/sources/process/logon_sessions.h"

#include <paths.h>
#include <utmpx.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "core/logging/unit_trace.h"
#include "winemu/base/clock.h"
#include "winemu/security/accounts.h"
#include "winemu/security/login_records.h"
#include "winemu/security/logon_sessions.h"

namespace EventsUtils {
namespace {

constexpr char kUnit[] = "EventsUtils";

// A user's logon ids: 0x10000 + uid.
constexpr uint64_t kUserLogonBase = 0x10000;
// A file changed less than this long ago may change again within its time
// stamps' step: what was read from it is not kept.
constexpr int64_t kSettledNs = 2'000'000'000;

// The running hash is shifted into each step, so the order of the values counts as well as the
// values. Unsigned overflow simply wraps.
uint64_t Mix(uint64_t hash, uint64_t value) {
  hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
  return hash;
}

}  // namespace

LogonUserCache::LogonUserCache() : LogonUserCache(ResolveFromAccounts, AccountsVersion) {}

LogonUserCache::LogonUserCache(Resolver resolver, Version version)
    : resolver_(std::move(resolver)), version_(std::move(version)), entries_(kCapacity) {}

std::shared_ptr<const LogonUser> LogonUserCache::Lookup(uint64_t logon_id) {
  const bool fixed = logon_id == winemu::kSystemLogonId;
  // Taken before the resolver runs. If a file changes in between, the new entry carries the older
  // version and the next lookup misses; read afterwards, the version could label old data as
  // current.
  const uint64_t version = fixed ? 0 : version_();
  const uint64_t now = winemu::GetTickCount64();
  Entry entry;
  // With a lifetime of 60000 ms, an entry made at tick 100000 is served up to tick 159999 and
  // resolved again at 160000. A fixed entry skips both the version and the time test.
  if (entries_.Get(logon_id, entry) == kStatusSuccess &&
      (entry.fixed || (version != 0 && entry.version == version && now < entry.expiry_ms))) {
    return entry.user;
  }
  auto user = std::make_shared<LogonUser>();
  // Two threads that miss on the same id may both get here; each returns its own result.
  if (!resolver_(logon_id, *user)) return nullptr;
  // An unsettled version (0) keeps nothing: the files may change again
  // unseen.
  if (fixed || version != 0) {
    (void)entries_.Put(logon_id, Entry{user, version, now + kLifetimeMs, fixed});  // -37 traced
  }
  return user;
}

bool LogonUserCache::ResolveFromAccounts(uint64_t logon_id, LogonUser& out) {
  uint32_t uid = 0;
  if (logon_id == winemu::kSystemLogonId) {
    uid = 0;
  } else if (logon_id >= kUserLogonBase && logon_id < kUserLogonBase + 0x100000000ull) {
    // Id 0x103E8 gives 0x3E8, uid 1000. The exclusive upper bound keeps the difference within 32
    // bits, so the cast loses nothing.
    uid = static_cast<uint32_t>(logon_id - kUserLogonBase);
  } else {
    return false;
  }
  const std::vector<uint8_t> sid = winemu::SidForUserUid(uid);
  if (sid.empty() || !winemu::ConvertSidToStringSidA(sid.data(), &out.sid)) return false;
  char16_t name[256];
  char16_t domain[256];
  winemu::DWORD name_chars = 256;
  winemu::DWORD domain_chars = 256;
  winemu::SID_NAME_USE use;
  // A failed name lookup is no failure of the whole: the SID is already set, and the name and
  // domain stay absent.
  if (winemu::LookupAccountSidW(nullptr, sid.data(), name, &name_chars, domain, &domain_chars,
                                &use)) {
    out.name = WString(name);
    out.domain = WString(domain);
  }
  return true;
}

uint64_t LogonUserCache::AccountsVersion() {
  // File times count 100 ns steps, so the factor 100 gives nanoseconds since the Unix epoch, the
  // unit of the file stamps below.
  const int64_t now =
      static_cast<int64_t>(winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch) * 100;
  uint64_t hash = 0;
  for (const char* path : {"/etc/passwd", _PATH_UTMPX}) {
    const winemu::FileVersion file = winemu::FileVersionOf(path);
    // The later of the two stamps decides, since a modification time can be set back while the
    // change time still moves. A file changed 1.5 s ago yields 0, and so does a stamp in the
    // future, whose age is negative. One such file is enough.
    if (now - std::max(file.modified_ns, file.changed_ns) < kSettledNs) return 0;
    for (uint64_t part :
         {file.device, file.inode, static_cast<uint64_t>(file.size),
          static_cast<uint64_t>(file.modified_ns), static_cast<uint64_t>(file.changed_ns)}) {
      hash = Mix(hash, part);
    }
  }
  // 0 is reserved for "unsettled", so a hash that happens to be 0 becomes 1.
  return hash == 0 ? 1 : hash;
}

LogonUserCache& GetLogonUserCache() {
  // Never destroyed: creations may be handled while the program exits.
  static LogonUserCache* const cache = new LogonUserCache();
  return *cache;
}

LogonSessionCache& GetLogonSessionCache() {
  static LogonSessionCache cache(kLogonSessionCacheCapacity);
  return cache;
}

NimboStatus LookupLogonSession(LogonSessionCache& cache, uint64_t logon_id, LogonSessionInfo& out) {
  if (cache.Get(logon_id, out) == kStatusSuccess) return kStatusSuccess;
  // The authority is asked without the cache's lock.
  const winemu::LUID luid{static_cast<winemu::DWORD>(logon_id),
                          static_cast<int32_t>(logon_id >> 32)};
  winemu::SECURITY_LOGON_SESSION_DATA* data = nullptr;
  if (winemu::LsaGetLogonSessionData(&luid, &data) != winemu::STATUS_SUCCESS || data == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  // Filled completely before the authority's buffer is released, because the package text is read
  // through a pointer in that data.
  LogonSessionInfo info;
  // A zero field means "not told" and leaves the member absent, so type 0 never becomes
  // "UndefinedLogonType" here.
  if (data->LogonType != 0) info.logonType = LogonTypeToString(static_cast<int>(data->LogonType));
  if (data->AuthenticationPackage.Length != 0) {
    info.authenticationPackage = LsaStringToWide(data->AuthenticationPackage);
  }
  if (data->LogonTime != 0) info.logonTime = data->LogonTime;
  if (data->PasswordLastSet != 0) info.passwordLastSet = data->PasswordLastSet;
  // Set even when no known flag is present; the list is then empty, not absent.
  info.userFlags = UserFlagsToStrings(data->UserFlags);
  (void)winemu::LsaFreeReturnBuffer(data);
  // -37 (traced by the cache) empties an inconsistent cache; the facts
  // are good all the same.
  (void)cache.Put(logon_id, info);
  // Moved only after the cache was given the facts; the other way round it would store emptied
  // members.
  out = std::move(info);
  return kStatusSuccess;
}

NimboStatus LookupLogonSession(uint64_t logon_id, LogonSessionInfo& out) {
  return LookupLogonSession(GetLogonSessionCache(), logon_id, out);
}

std::string LogonTypeToString(int logon_type) {
  // The position in the table is the logon type, so the order must not change: 2 is "Interactive",
  // 10 "RemoteInteractive".
  static const std::array<std::string, 14> kNames = {"UndefinedLogonType",
                                                     "Unknown",
                                                     "Interactive",
                                                     "Network",
                                                     "Batch",
                                                     "Service",
                                                     "Proxy",
                                                     "Unlock",
                                                     "NetworkCleartext",
                                                     "NewCredentials",
                                                     "RemoteInteractive",
                                                     "CachedInteractive",
                                                     "CachedRemoteInteractive",
                                                     "CachedUnlock"};
  // A negative type becomes a large unsigned number (-1 is 4294967295), so the single upper bound
  // rejects it too.
  const auto index = static_cast<uint32_t>(logon_type);
  return index < kNames.size() ? kNames[index] : std::string("Unknown");
}

std::vector<std::string> UserFlagsToStrings(uint32_t flags) {
  static const std::map<uint32_t, std::string> kNames = {
      {0x1, "LOGON_GUEST"},
      {0x2, "LOGON_NOENCRYPTION"},
      {0x4, "LOGON_CACHED_ACCOUNT"},
      {0x8, "LOGON_USED_LM_PASSWORD"},
      {0x20, "LOGON_EXTRA_SIDS"},
      {0x40, "LOGON_SUBAUTH_SESSION_KEY"},
      {0x80, "LOGON_SERVER_TRUST_ACCOUNT"},
      {0x100, "LOGON_NTLMV2_ENABLED"},
      {0x200, "LOGON_RESOURCE_GROUPS"},
      {0x400, "LOGON_PROFILE_PATH_RETURNED"},
      {0x800, "LOGON_NT_V2"},
      {0x1000, "LOGON_LM_V2"},
      {0x2000, "LOGON_NTLM_V2"},
      {0x4000, "LOGON_OPTIMIZED"},
      {0x8000, "LOGON_WINLOGON"},
      {0x10000, "LOGON_PKINIT"},
      {0x20000, "LOGON_NO_OPTIMIZED"},
      {0x40000, "LOGON_NO_ELEVATION"},
      {0x80000, "LOGON_MANAGED_SERVICE"},
  };
  std::vector<std::string> names;
  // The map iterates by ascending key, which gives the order of the result: 0x120 yields
  // "LOGON_EXTRA_SIDS", then "LOGON_NTLMV2_ENABLED".
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) != 0) names.push_back(name);
  }
  return names;
}

std::string_view ServiceTypeToString(uint32_t service_type) {
  static const std::map<uint32_t, std::string_view> kNames = {
      {0x1, "Kernel Driver"},
      {0x2, "File System Driver"},
      {0x8, "Recognizer Driver"},
      {0x10, "Win32 Own Process"},
      {0x20, "Win32 Share Process"},
      {0x110, "Interactive Own Process"},
      {0x120, "Interactive Share Process"},
  };
  // Matched as a whole value, not bit by bit: 0x110 is found, 0x30 is "Unknown". The returned view
  // points at a string literal and stays valid.
  const auto found = kNames.find(service_type);
  return found != kNames.end() ? found->second : std::string_view("Unknown");
}

WString LsaStringToWide(const winemu::UNICODE_STRING& text) {
  if (text.Buffer == nullptr) return WString();
  // Length counts bytes and sets the end of the text, so no terminator is needed: 6 bytes give 3
  // characters.
  return WString(text.Buffer, text.Length / sizeof(char16_t));
}

}  // namespace EventsUtils
