#include "install/installer/resource_protection.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "install/services/service_settings.h"
#include "platform/install_layout.h"
#include "platform/security/security_protection.h"
#include "platform/security/service_protection.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/accounts.h"
#include "winemu/security/security_services.h"

namespace Util {
namespace {

constexpr char16_t kAgentService[] = u"TarnvikEndpoint";
constexpr winemu::DWORD kServiceReadAccess = 0x0004 | 0x0001 | 0x00020000;

struct VersionNumbers {
  uint32_t part[4] = {0, 0, 0, 0};
};

VersionNumbers ParseVersion() {
  VersionNumbers numbers;
  const char* text = Environment::GetVersion();
  unsigned values[4] = {0, 0, 0, 0};
  (void)std::sscanf(text != nullptr ? text : "", "%u.%u.%u.%u", &values[0], &values[1], &values[2],
                    &values[3]);
  for (int i = 0; i < 4; ++i) numbers.part[i] = values[i];
  return numbers;
}

std::mutex& PrefixLock() {
  static auto* lock = new std::mutex();
  return *lock;
}
WString& CachedPrefix() {
  static auto* prefix = new WString();
  return *prefix;
}

struct SidHolder {
  winemu::PSID sid = nullptr;
  ~SidHolder() {
    if (sid != nullptr) winemu::FreeSid(sid);
  }
};

// Every entry below the install directory, as Windows paths; the walk's
// failure as a status.
NimboStatus WalkInstallTree(const WString& directory, std::vector<WString>& entries) {
  std::string root;
  if (!winemu::DosPathToLinux(directory, &root)) return TK_FAIL(kStatusInvalidParameter);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec);
  if (ec)
    return ec == std::errc::no_such_file_or_directory ? kStatusNotFound : TK_FAIL(kStatusIOError);
  WString base = directory;
  if (!base.empty() && base.back() != u'\\') base += u'\\';
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return TK_FAIL(kStatusIOError);
    std::string relative = it->path().string().substr(root.size() + 1);
    for (char& c : relative) {
      if (c == '/') c = '\\';
    }
    entries.push_back(base + winemu::Utf8ToUtf16(relative));
  }
  if (ec) return TK_FAIL(kStatusIOError);
  return kStatusSuccess;
}

}  // namespace

const std::vector<WString>& ProtectedRegistryKeys() {
  static const auto* keys = new std::vector<WString>{
      u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\services\\TarnvikEndpoint",
      u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\services\\TarnvikEndpointDriver",
      u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\services\\TarnvikELAMDriver",
      u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File "
      u"Execution Options\\tarnvik-endpoint.exe"};
  return *keys;
}

winemu::PSID CreateMarkerSid() {
  static const winemu::SID_IDENTIFIER_AUTHORITY kTrustAuthority = {{0, 0, 0, 0, 0, 19}};
  const VersionNumbers version = ParseVersion();
  winemu::PSID sid = nullptr;
  if (!winemu::AllocateAndInitializeSid(&kTrustAuthority, 8, 512, 1536, kMarkerTag1, kMarkerTag2,
                                        version.part[0], version.part[1], version.part[2],
                                        version.part[3], &sid)) {
    TK_LOG(kLogError, "AllocateAndInitializeSid() failed: %d",
           static_cast<int>(winemu::GetLastError()));
    return nullptr;
  }
  return sid;
}

WString GetMarkerSidPrefix() {
  std::lock_guard<std::mutex> hold(PrefixLock());
  WString& prefix = CachedPrefix();
  if (prefix.empty()) {
    SidHolder marker{CreateMarkerSid()};
    WString text;
    if (marker.sid == nullptr) {
      TK_TRACE_SET(kStatusExternalFailure);
    } else if (!winemu::ConvertSidToStringSidW(marker.sid, &text)) {
      TK_TRACE_SET(kStatusConversionFailure);
    } else {
      const VersionNumbers version = ParseVersion();
      char numbers[64];
      std::snprintf(numbers, sizeof numbers, "%u-%u-%u-%u", version.part[0], version.part[1],
                    version.part[2], version.part[3]);
      const size_t at = text.rfind(winemu::Utf8ToUtf16(numbers));
      if (at == WString::npos) {
        TK_TRACE_SET(kStatusNotFound);
      } else {
        prefix = text.substr(0, at);
      }
    }
  }
  return prefix;
}

NimboStatus ProtectInstallResources() {
  if (!Service::IsProcessProtected()) return TK_FAIL(kStatusNotRunningAsPPL);
  SidHolder marker{CreateMarkerSid()};
  if (marker.sid == nullptr) return TK_FAIL(kStatusErrorCreatingMarkerSID);
  NimboStatus status =
      PlatformFile::SetProtectionByName(kAgentService, winemu::SE_SERVICE, kServiceLabelMask, true,
                                        false, marker.sid, nullptr, nullptr);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Apply process trust label for: %S failed with: %s", kAgentService,
           NimboStatusToString(status));
    return status;
  }
  if (!Service::IsTrustLevelSidPresent()) return TK_FAIL(kStatusProcessDoesNotHaveATrustLevelSid);
  for (const WString& key : ProtectedRegistryKeys()) {
    status = PlatformFile::SetProtectionByName(key.c_str(), winemu::SE_REGISTRY_KEY, kKeyLabelMask,
                                               true, false, marker.sid, nullptr, nullptr);
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Apply process trust label for: %S failed with: %s", key.c_str(),
             NimboStatusToString(status));
      return status;
    }
  }
  const WString directory = InstallLib::ExpandPath(u"%ProgramFiles%\\Tarnvik\\Vodazere\\");
  status = PlatformFile::SetProtectionByName(directory.c_str(), winemu::SE_FILE_OBJECT,
                                             kDirectoryLabelMask, true, false, marker.sid, nullptr,
                                             nullptr);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Apply process trust label for: %S failed with: %s", directory.c_str(),
           NimboStatusToString(status));
  }
  return status;
}

NimboStatus UnprotectInstallResources() {
  if (!Service::IsProcessProtected()) return TK_FAIL(kStatusNotRunningAsPPL);
  if (!Service::IsTrustLevelSidPresent()) return TK_FAIL(kStatusProcessDoesNotHaveATrustLevelSid);
  SidHolder marker{CreateMarkerSid()};
  if (marker.sid == nullptr) return TK_FAIL(kStatusErrorCreatingMarkerSID);
  const WString prefix = GetMarkerSidPrefix();
  const WString directory = InstallLib::ExpandPath(u"%ProgramFiles%\\Tarnvik\\Vodazere\\");
  NimboStatus result = kStatusSuccess;
  auto record = [&result](const WString& path, NimboStatus status) {
    if (status == kStatusSuccess) return;
    TK_LOG(kLogError, "Remove process trust label for: %S failed with: %s", path.c_str(),
           NimboStatusToString(status));
    if (status != kStatusNotFound || result == kStatusSuccess) result = status;
  };
  auto remove_file_label = [&](const WString& path) {
    record(path, PlatformFile::SetProtectionByName(
                     path.c_str(), winemu::SE_FILE_OBJECT, 0, false, false, marker.sid,
                     prefix.empty() ? nullptr : prefix.c_str(), directory.c_str()));
  };
  remove_file_label(directory);
  std::vector<WString> entries;
  const NimboStatus walked = WalkInstallTree(directory, entries);
  for (const WString& entry : entries) remove_file_label(entry);
  if (walked != kStatusSuccess && walked != kStatusNotFound) record(directory, walked);
  for (const WString& key : ProtectedRegistryKeys()) {
    record(key, PlatformFile::SetProtectionByName(key.c_str(), winemu::SE_REGISTRY_KEY, 0, false,
                                                  false, marker.sid, nullptr, nullptr));
  }
  return result;
}

NimboStatus FindTrustLabelledResources(bool& found) {
  found = false;
  if (!Service::IsPplSupported()) return kStatusSuccess;
  bool launch_protected = false;
  if (IsEndpointServiceLaunchProtected(launch_protected) == kStatusSuccess && launch_protected) {
    found = true;
    return kStatusSuccess;
  }
  auto query = [&found](const WString& path, winemu::SE_OBJECT_TYPE type) {
    uint32_t mask = 0;
    const NimboStatus status = PlatformFile::GetTrustLabelMaskByName(path.c_str(), type, &mask);
    if (status == kStatusSuccess) found = true;
    if (status != kStatusSuccess && status != kStatusNotFound) {
      TK_LOG(kLogDebug, "Querying process trust label for: %S failed with: %s", path.c_str(),
             NimboStatusToString(status));
    }
    return status;
  };
  const WString directory = InstallLib::ExpandPath(u"%ProgramFiles%\\Tarnvik\\Vodazere\\");
  NimboStatus status = query(directory, winemu::SE_FILE_OBJECT);
  if (status == kStatusSuccess) return kStatusSuccess;
  if (status != kStatusNotFound &&
      winemu::GetFileAttributesW(directory.c_str()) != winemu::INVALID_FILE_ATTRIBUTES) {
    return status;
  }
  std::vector<WString> entries;
  const NimboStatus walked = WalkInstallTree(directory, entries);
  if (walked != kStatusSuccess && walked != kStatusNotFound) return walked;
  for (const WString& entry : entries) {
    status = query(entry, winemu::SE_FILE_OBJECT);
    if (status == kStatusSuccess) return kStatusSuccess;
    if (status != kStatusNotFound) return status;
  }
  for (const WString& key : ProtectedRegistryKeys()) {
    status = query(key, winemu::SE_REGISTRY_KEY);
    if (status == kStatusSuccess) return kStatusSuccess;
    if (status != kStatusNotFound) return status;
  }
  return kStatusSuccess;
}

NimboStatus CheckServiceMarkerAce() {
  winemu::SC_HANDLE service = nullptr;
  uint32_t protection = 0;
  const NimboStatus read = GetEndpointServiceProtection(kServiceReadAccess, service, protection);
  struct Close {
    winemu::SC_HANDLE& handle;
    ~Close() {
      if (handle != nullptr) winemu::CloseServiceHandle(handle);
    }
  } close{service};
  if (read != kStatusSuccess || protection != 3) return kStatusSuccess;
  SidHolder marker{CreateMarkerSid()};
  if (marker.sid == nullptr) return TK_FAIL(kStatusErrorCreatingMarkerSID);
  winemu::DWORD needed = 0;
  if (winemu::QueryServiceObjectSecurity(service, winemu::DACL_SECURITY_INFORMATION, nullptr, 0,
                                         &needed)) {
    TK_LOG(kLogError,
           "Unexpectedly succeeded a call to QueryServiceObjectSecurity() with no buffer");
    return TK_FAIL(kStatusExternalFailure);
  }
  const winemu::DWORD error = winemu::GetLastError();
  if (error == winemu::ERROR_INVALID_PARAMETER) return TK_FAIL(kStatusNotFound);
  if (error != winemu::ERROR_INSUFFICIENT_BUFFER) {
    TK_LOG(kLogError, "QueryServiceObjectSecurity failed: %d", static_cast<int>(error));
    return TK_FAIL(kStatusExternalFailure);
  }
  std::vector<uint8_t> descriptor(needed);
  winemu::BOOL present = 0;
  winemu::BOOL defaulted = 0;
  winemu::ACL* dacl = nullptr;
  if (!winemu::QueryServiceObjectSecurity(service, winemu::DACL_SECURITY_INFORMATION,
                                          descriptor.data(), needed, &needed) ||
      !winemu::GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted)) {
    return TK_FAIL(kStatusExternalFailure);
  }
  if (!present || dacl == nullptr) return TK_FAIL(kStatusAnExpectedGoodPointerWasInvalid);
  winemu::ACL_SIZE_INFORMATION size{};
  if (!winemu::GetAclInformation(dacl, &size, sizeof size, winemu::AclSizeInformation)) {
    return TK_FAIL(kStatusDataSizeIsIncorrect);
  }
  for (winemu::DWORD i = 0; i < size.AceCount; ++i) {
    void* ace = nullptr;
    if (!winemu::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<winemu::ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType == 0 && winemu::EqualSid(&allowed->SidStart, marker.sid)) {
      return kStatusSuccess;
    }
  }
  return TK_FAIL(kStatusMarkerSIDNotFound);
}

NimboStatus UnprotectForUninstall(bool check_marker) {
  if (check_marker && Service::IsTrustLevelSidPresent()) {
    const NimboStatus marker = CheckServiceMarkerAce();
    if (marker != kStatusSuccess) return marker;
  }
  const NimboStatus launch = SetEndpointServiceLaunchProtection(false);
  if (launch == kStatusNotSupported) return launch;
  if (launch != kStatusSuccess) {
    TK_LOG(kLogWarning, "Failed to unprotect PPL service: %s", NimboStatusToString(launch));
  }
  const NimboStatus removal = UnprotectInstallResources();
  if (removal != kStatusProcessDoesNotHaveATrustLevelSid && removal != kStatusMarkerSIDNotFound) {
    return launch;
  }
  bool found = false;
  const NimboStatus search = FindTrustLabelledResources(found);
  if (search != kStatusSuccess) return search;
  if (!found) return kStatusSuccess;
  TK_LOG(kLogWarning, "Failed to unprotect PPL protected resources: %s",
         NimboStatusToString(removal));
  return removal;
}

}  // namespace Util
