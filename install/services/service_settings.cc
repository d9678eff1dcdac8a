#include "install/services/service_settings.h"

#include <cstdio>
#include <vector>

#include "core/logging/logging.h"
#include "platform/install_layout.h"
#include "platform/process/process_control.h"
#include "platform/security/service_protection.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/security.h"
#include "winemu/system/services/service_manager.h"

namespace Util {
namespace {

constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\services\\";
constexpr char16_t kErrorReportingKey[] = u"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting";
constexpr char16_t kImageOptionsKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
constexpr char16_t kRestartCommand[] = u"sc.exe start TarnvikEndpoint restarted";
constexpr uint32_t kRestartCount = 15;
constexpr uint32_t kRestartDelayMs = 15000;
constexpr uint32_t kRestartResetSeconds = 600;

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_ != nullptr) winemu::RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  winemu::HKEY get() const { return key_; }
  winemu::HKEY* out() { return &key_; }

 private:
  winemu::HKEY key_ = nullptr;
};

winemu::LSTATUS CreateKey(winemu::HKEY parent, const WString& path, RegKey& key,
                          winemu::DWORD* disposition = nullptr) {
  return winemu::RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0,
                                 winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY, nullptr,
                                 key.out(), disposition);
}

winemu::LSTATUS SetText(winemu::HKEY key, const char16_t* name, const WString& text) {
  return winemu::RegSetValueExW(key, name, 0, winemu::REG_SZ, text.c_str(),
                                static_cast<winemu::DWORD>((text.size() + 1) * sizeof(char16_t)));
}

winemu::LSTATUS SetDword(winemu::HKEY key, const char16_t* name, winemu::DWORD value) {
  return winemu::RegSetValueExW(key, name, 0, winemu::REG_DWORD, &value, sizeof value);
}

// Closes a service control manager handle at scope end.
class ScHandle {
 public:
  explicit ScHandle(winemu::SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) winemu::CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  winemu::SC_HANDLE get() const { return handle_; }
  winemu::SC_HANDLE release() {
    winemu::SC_HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  winemu::SC_HANDLE handle_;
};

// One step of the minifilter registration; its status, traced.
NimboStatus MinifilterStep(winemu::LSTATUS created, std::initializer_list<winemu::LSTATUS> sets) {
  if (created != winemu::ERROR_SUCCESS) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToOpenOrCreateRegistryKey, created);
    return kStatusFailedToOpenOrCreateRegistryKey;
  }
  for (winemu::LSTATUS set : sets) {
    if (set != winemu::ERROR_SUCCESS) {
      TK_TRACE_SYSTEM_ERROR(kStatusFailedToSetRegistryValue, set);
      return kStatusFailedToSetRegistryValue;
    }
  }
  return kStatusSuccess;
}

}  // namespace

WString AltitudeText(uint32_t altitude_thousandths) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%03u", altitude_thousandths / 1000,
                altitude_thousandths % 1000);
  return WString(text, text + std::char_traits<char>::length(text));
}

NimboStatus SetupMinifilterRegistry(uint32_t altitude_thousandths) {
  const WString service_key = WString(kServicesKey) + kDriverServiceName;
  const WString instances = service_key + u"\\Instances";
  NimboStatus step = kStatusSuccess;
  {
    RegKey key;
    const winemu::LSTATUS created = CreateKey(winemu::HKEY_LOCAL_MACHINE, instances, key);
    step =
        created != winemu::ERROR_SUCCESS
            ? MinifilterStep(created, {})
            : MinifilterStep(created, {SetText(key.get(), u"DefaultInstance", kDriverServiceName)});
  }
  if (step == kStatusSuccess) {
    RegKey key;
    const winemu::LSTATUS created =
        CreateKey(winemu::HKEY_LOCAL_MACHINE, instances + u"\\" + kDriverServiceName, key);
    step = created != winemu::ERROR_SUCCESS
               ? MinifilterStep(created, {})
               : MinifilterStep(
                     created, {SetText(key.get(), u"Altitude", AltitudeText(altitude_thousandths)),
                               SetDword(key.get(), u"Flags", 0)});
  }
  if (step == kStatusSuccess) {
    RegKey key;
    const winemu::LSTATUS created = CreateKey(winemu::HKEY_LOCAL_MACHINE, service_key, key);
    step = created != winemu::ERROR_SUCCESS
               ? MinifilterStep(created, {})
               : MinifilterStep(created, {SetDword(key.get(), u"SupportedFeatures", 15)});
  }
  if (step == kStatusSuccess) {
    TK_LOG(kLogDebug, "Setting up minifilter registry keys successful.");
    return kStatusSuccess;
  }
  TK_TRACE_CLEANUP(step);
  TK_LOG(kLogError, "Setting up minifilter registry keys failed.");
  TK_TRACE_SET(kStatusDriverMinifilterInstallationFailed);
  return kStatusDriverMinifilterInstallationFailed;
}

NimboStatus SetServiceDescription(const WString& service_name, const WString& description) {
  ScHandle manager(winemu::OpenSCManagerW(nullptr, nullptr, winemu::SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) {
    TK_LOG(kLogError, "OpenSCManagerW failed with error %d",
           static_cast<int>(winemu::GetLastError()));
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  ScHandle service(
      winemu::OpenServiceW(manager.get(), service_name.c_str(), winemu::SERVICE_CHANGE_CONFIG));
  if (service.get() == nullptr) {
    const uint32_t error = winemu::GetLastError();
    TK_LOG(kLogError, "OpenServiceW failed with error %d", static_cast<int>(error));
    TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent, error);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  winemu::SERVICE_DESCRIPTIONW info{description.c_str()};
  if (!winemu::ChangeServiceConfig2W(service.get(), winemu::SERVICE_CONFIG_DESCRIPTION, &info)) {
    TK_LOG(kLogError, "Setting service %S description failed.", service_name.c_str());
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  return kStatusSuccess;
}

NimboStatus SetEndpointRestartSettings() {
  TK_LOG(kLogInfo, "Vodazere restart settings [%S] count=%u delay=%u reset=%u",
         kEndpointServiceName, kRestartCount, kRestartDelayMs / 1000, kRestartResetSeconds);
  std::vector<winemu::SC_ACTION> actions(kRestartCount + 1,
                                         {winemu::SC_ACTION_RUN_COMMAND, kRestartDelayMs});
  actions.back() = {winemu::SC_ACTION_NONE, kRestartDelayMs};
  winemu::SERVICE_FAILURE_ACTIONSW failure{kRestartResetSeconds, nullptr, kRestartCommand,
                                           static_cast<winemu::DWORD>(actions.size()),
                                           actions.data()};
  ScHandle manager(winemu::OpenSCManagerW(nullptr, nullptr, winemu::SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) return TK_FAIL(kStatusNotFound);
  ScHandle service(winemu::OpenServiceW(manager.get(), kEndpointServiceName,
                                        winemu::SERVICE_START | winemu::SERVICE_CHANGE_CONFIG));
  if (service.get() == nullptr) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  if (!winemu::ChangeServiceConfig2W(service.get(), winemu::SERVICE_CONFIG_FAILURE_ACTIONS,
                                     &failure)) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  return kStatusSuccess;
}

namespace {

// The launch protection of the running agent as its process shows it
// (where the system keeps no launch-protection setting for the service):
// none 0, protected 1, protected light 2, protected light as anti-malware 3.
NimboStatus RunningServiceProtection(winemu::SC_HANDLE service, uint32_t& protection) {
  winemu::SERVICE_STATUS_PROCESS status{};
  winemu::DWORD needed = 0;
  if (!winemu::QueryServiceStatusEx(service, winemu::SC_STATUS_PROCESS_INFO,
                                    reinterpret_cast<uint8_t*>(&status), sizeof status, &needed)) {
    TK_LOG(kLogError, "Unexpected failure of QueryServiceStatusEx : %lu",
           static_cast<unsigned long>(winemu::GetLastError()));
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  const winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, status.dwProcessId);
  if (process == nullptr) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  PlatformProcesses::ProtectionLevel level;
  const NimboStatus queried = PlatformProcesses::ReadProtectionLevel(process, level);
  winemu::CloseHandle(process);
  if (queried != kStatusSuccess) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  if (level.type == 0) {
    protection = 0;
  } else if (level.type == 1) {
    protection =
        level.signer == winemu::PsProtectedSignerAntimalware ? kLaunchProtectedAntimalwareLight : 2;
  } else if (level.type == 2) {
    protection = 1;
  } else {
    TK_LOG(kLogError, "Invalid service process protection type: %lu",
           static_cast<unsigned long>(level.type));
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  return kStatusSuccess;
}

enum class KeyChange { kChanged, kNoKey, kRefused };

// Sets the launch protection through the service's "LaunchProtected" value
// when the system keeps no setting for it (ERROR_FILE_NOT_FOUND), then asks
// once more; a key made here goes again. kNoKey (logged) when the key cannot
// be opened, kRefused when the value or the second request fails.
KeyChange ChangeProtectionThroughServiceKey(winemu::SC_HANDLE service, uint32_t target,
                                            const char* text) {
  const WString path = WString(kServicesKey) + kEndpointServiceName;
  RegKey key;
  winemu::DWORD disposition = 0;
  const winemu::LSTATUS created = winemu::RegCreateKeyExW(
      winemu::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, winemu::REG_OPTION_NON_VOLATILE,
      winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY, nullptr, key.out(), &disposition);
  if (created != winemu::ERROR_SUCCESS || key.get() == nullptr) {
    TK_LOG(kLogError,
           "Failed to create transient Vodazere service key in order to modify PPL configuration "
           "to %s with error: %lu",
           text, static_cast<unsigned long>(created));
    return KeyChange::kNoKey;
  }
  bool changed = SetDword(key.get(), u"LaunchProtected", target) == winemu::ERROR_SUCCESS;
  if (changed) {
    winemu::SERVICE_LAUNCH_PROTECTED_INFO info{target};
    changed =
        winemu::ChangeServiceConfig2W(service, winemu::SERVICE_CONFIG_LAUNCH_PROTECTED, &info);
  }
  if (disposition == winemu::REG_CREATED_NEW_KEY) {
    const winemu::LSTATUS deleted = winemu::RegDeleteKeyExW(
        winemu::HKEY_LOCAL_MACHINE, path.c_str(), winemu::KEY_WOW64_64KEY, 0);
    if (deleted != winemu::ERROR_SUCCESS) {
      TK_LOG(kLogWarning,
             "Failed to delete transient Vodazere service key in order to modify PPL "
             "configuration to %s with error: %lu",
             text, static_cast<unsigned long>(deleted));
    }
  }
  return changed ? KeyChange::kChanged : KeyChange::kRefused;
}

}  // namespace

NimboStatus GetEndpointServiceProtection(uint32_t desired_access, winemu::SC_HANDLE& service_out,
                                         uint32_t& protection) {
  service_out = nullptr;
  ScHandle manager(winemu::OpenSCManagerW(nullptr, nullptr, winemu::SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return TK_FAIL(kStatusFailedToOpenSCManager);
  ScHandle service(winemu::OpenServiceW(manager.get(), kEndpointServiceName, desired_access));
  if (service.get() == nullptr) {
    const uint32_t error = winemu::GetLastError();
    if (error == winemu::ERROR_ACCESS_DENIED) return TK_FAIL(kStatusDenied);
    if (error == winemu::ERROR_SERVICE_DOES_NOT_EXIST) return TK_FAIL(kStatusNotFound);
    return TK_FAIL(kStatusInvalidHandle);
  }
  winemu::SERVICE_LAUNCH_PROTECTED_INFO info{0};
  winemu::DWORD needed = 0;
  if (winemu::QueryServiceConfig2W(service.get(), winemu::SERVICE_CONFIG_LAUNCH_PROTECTED,
                                   reinterpret_cast<uint8_t*>(&info), sizeof info, &needed)) {
    protection = info.dwLaunchProtected;
  } else if (winemu::GetLastError() == winemu::ERROR_INVALID_LEVEL) {
    protection = 0;  // a system without launch protection
  } else if (winemu::GetLastError() == winemu::ERROR_FILE_NOT_FOUND) {
    TK_RETURN_IF_ERROR(RunningServiceProtection(service.get(), protection));
  } else {
    TK_LOG(kLogError, "Unexpected failure querying service protection configuration: %lu",
           static_cast<unsigned long>(winemu::GetLastError()));
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  service_out = service.release();
  return kStatusSuccess;
}

NimboStatus IsEndpointServiceLaunchProtected(bool& is_protected) {
  is_protected = false;
  if (!Service::IsPplSupported()) return kStatusSuccess;
  winemu::SC_HANDLE raw = nullptr;
  uint32_t protection = 0;
  TK_RETURN_IF_ERROR(GetEndpointServiceProtection(
      winemu::SERVICE_QUERY_STATUS | winemu::SERVICE_QUERY_CONFIG, raw, protection));
  ScHandle service(raw);
  if (protection == kLaunchProtectedAntimalwareLight) {
    is_protected = true;
    return kStatusSuccess;
  }
  if (protection == 0) return kStatusSuccess;
  TK_LOG(kLogError, "Discovered Vodazere Service to have unexpected protection state: %lu",
         static_cast<unsigned long>(protection));
  return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
}

NimboStatus DenyTrustedInstallerServiceAccess(winemu::SC_HANDLE service) {
  winemu::EXPLICIT_ACCESS_W entry;
  entry.grfAccessPermissions = kTrustedInstallerDeniedAccess;
  entry.grfAccessMode = winemu::DENY_ACCESS;
  entry.grfInheritance = winemu::NO_INHERITANCE;
  entry.Trustee.TrusteeForm = winemu::TRUSTEE_IS_NAME;
  entry.Trustee.ptstrName = u"NT SERVICE\\TrustedInstaller";
  winemu::DWORD needed = 0;
  if (winemu::QueryServiceObjectSecurity(service, winemu::DACL_SECURITY_INFORMATION, nullptr, 0,
                                         &needed)) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  if (winemu::GetLastError() != winemu::ERROR_INSUFFICIENT_BUFFER) {
    return TK_FAIL(kStatusDataSizeIsIncorrect);
  }
  std::vector<uint8_t> buffer(needed);
  winemu::BOOL present = false;
  winemu::BOOL defaulted = false;
  winemu::ACL* dacl = nullptr;
  if (!winemu::QueryServiceObjectSecurity(service, winemu::DACL_SECURITY_INFORMATION, buffer.data(),
                                          needed, &needed) ||
      !winemu::GetSecurityDescriptorDacl(buffer.data(), &present, &dacl, &defaulted)) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  winemu::ACL* merged = nullptr;
  if (winemu::SetEntriesInAclW(1, &entry, dacl, &merged) != winemu::ERROR_SUCCESS) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  winemu::SECURITY_DESCRIPTOR absolute{};
  const bool written =
      winemu::InitializeSecurityDescriptor(&absolute, winemu::SECURITY_DESCRIPTOR_REVISION) &&
      winemu::SetSecurityDescriptorDacl(&absolute, true, merged, false) &&
      winemu::SetServiceObjectSecurity(service, winemu::DACL_SECURITY_INFORMATION, &absolute);
  winemu::LocalFree(merged);
  if (!written) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  return kStatusSuccess;
}

NimboStatus SetEndpointServiceLaunchProtection(bool enable) {
  if (!Service::IsPplSupported()) return TK_FAIL(kStatusNotSupported);
  winemu::SC_HANDLE raw = nullptr;
  uint32_t protection = 0;
  TK_RETURN_IF_ERROR(GetEndpointServiceProtection(
      winemu::WRITE_DAC | winemu::READ_CONTROL | winemu::SERVICE_QUERY_STATUS |
          winemu::SERVICE_CHANGE_CONFIG | winemu::SERVICE_QUERY_CONFIG,
      raw, protection));
  ScHandle service(raw);
  const char* text = enable ? "enabled" : "disabled";
  const uint32_t target = enable ? kLaunchProtectedAntimalwareLight : 0;
  if (protection != target) {
    if (enable) TK_RETURN_IF_ERROR(DenyTrustedInstallerServiceAccess(service.get()));
    winemu::SERVICE_LAUNCH_PROTECTED_INFO info{target};
    bool changed = winemu::ChangeServiceConfig2W(service.get(),
                                                 winemu::SERVICE_CONFIG_LAUNCH_PROTECTED, &info);
    if (!changed && winemu::GetLastError() == winemu::ERROR_FILE_NOT_FOUND) {
      const KeyChange through_key = ChangeProtectionThroughServiceKey(service.get(), target, text);
      if (through_key == KeyChange::kNoKey) {
        return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
      }
      changed = through_key == KeyChange::kChanged;
    }
    if (!changed) {
      TK_LOG(kLogError, "Failed to change Vodazere service PPL configuration to %s with error: %lu",
             text, static_cast<unsigned long>(winemu::GetLastError()));
      return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    }
  }
  TK_LOG(kLogInfo, "Service Configuration has PPL: %s", text);
  return kStatusSuccess;
}

void ConfigureCrashDumps() {
  const WString cache = InstallLib::GetCacheDirectory();
  WString folder = cache;
  if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  folder += u"\\CrashDumps";
  RegKey reporting;
  if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, kErrorReportingKey, 0,
                            winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY,
                            reporting.out()) != winemu::ERROR_SUCCESS) {
    // Windows has the key; a host without one gets it.
    if (CreateKey(winemu::HKEY_LOCAL_MACHINE, kErrorReportingKey, reporting) !=
        winemu::ERROR_SUCCESS) {
      TK_TRACE_SET(kStatusFailedToOpenRegistryKey);
      return;
    }
  }
  RegKey dumps;
  winemu::LSTATUS result = CreateKey(reporting.get(), u"LocalDumps", dumps);
  if (result != winemu::ERROR_SUCCESS) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToOpenOrCreateRegistryKey, result);
    return;
  }
  RegKey program;
  winemu::DWORD disposition = 0;
  result = CreateKey(dumps.get(), kEndpointProgramName, program, &disposition);
  if (result != winemu::ERROR_SUCCESS) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToOpenOrCreateRegistryKey, result);
    return;
  }
  if (disposition == winemu::REG_CREATED_NEW_KEY) {
    for (winemu::LSTATUS set :
         {SetDword(program.get(), u"DumpCount", 5), SetDword(program.get(), u"DumpType", 2),
          SetText(program.get(), u"DumpFolder", folder)}) {
      if (set != winemu::ERROR_SUCCESS) {
        TK_TRACE_SYSTEM_ERROR(kStatusFailedToSetRegistryValue, set);
        return;
      }
    }
  }
  const NimboStatus made = InstallLib::CreateProtectedDirectory(folder);
  if (made != kStatusSuccess) TK_TRACE_SET(made);
}

void DeleteImageFileExecutionOptions() {
  RegKey options;
  if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, kImageOptionsKey, 0,
                            winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY,
                            options.out()) != winemu::ERROR_SUCCESS) {
    TK_TRACE_SET(kStatusFailedToOpenRegistryKey);
    return;
  }
  if (winemu::RegDeleteTreeW(options.get(), kEndpointProgramName) != winemu::ERROR_SUCCESS) {
    TK_TRACE_SET(kStatusFailedToDeleteRegistryKey);
  }
}

}  // namespace Util
