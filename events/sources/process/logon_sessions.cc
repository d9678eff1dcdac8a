#include "events/sources/process/logon_sessions.h"

#include <array>
#include <map>

#include "core/logging/unit_trace.h"
#include "winemu/security/logon_sessions.h"

namespace EventsUtils {
namespace {

constexpr char kUnit[] = "EventsUtils";

}  // namespace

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
  LogonSessionInfo info;
  if (data->LogonType != 0) info.logonType = LogonTypeToString(static_cast<int>(data->LogonType));
  if (data->AuthenticationPackage.Length != 0) {
    info.authenticationPackage = LsaStringToWide(data->AuthenticationPackage);
  }
  if (data->LogonTime != 0) info.logonTime = data->LogonTime;
  if (data->PasswordLastSet != 0) info.passwordLastSet = data->PasswordLastSet;
  info.userFlags = UserFlagsToStrings(data->UserFlags);
  (void)winemu::LsaFreeReturnBuffer(data);
  // -37 (traced by the cache) empties an inconsistent cache; the facts
  // are good all the same.
  (void)cache.Put(logon_id, info);
  out = std::move(info);
  return kStatusSuccess;
}

NimboStatus LookupLogonSession(uint64_t logon_id, LogonSessionInfo& out) {
  return LookupLogonSession(GetLogonSessionCache(), logon_id, out);
}

std::string LogonTypeToString(int logon_type) {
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
  const auto found = kNames.find(service_type);
  return found != kNames.end() ? found->second : std::string_view("Unknown");
}

WString LsaStringToWide(const winemu::UNICODE_STRING& text) {
  if (text.Buffer == nullptr) return WString();
  return WString(text.Buffer, text.Length / sizeof(char16_t));
}

}  // namespace EventsUtils
