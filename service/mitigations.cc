// Process hardening: DLL search order, mitigation policies, preloaded and
// delay-loaded DLLs.
#include "service/mitigations.h"

#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "platform/security/security_protection.h"
#include "platform/security/service_protection.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/modules/modules.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/security/tokens.h"
#include "winemu/system/info/system_info.h"

namespace Mitigations {
namespace {

constexpr char kKeyPrefix[] = "inputs[0].policy.windows.advanced.mitigations.policies.";

enum class HostRequirement { kWindows8, kBuild10586, kBuild19044 };

struct PolicyRow {
  const char* key;
  winemu::PROCESS_MITIGATION_POLICY policy;
  uint32_t flags;
  HostRequirement requirement;
  const char* failure;
};

// In the order they are applied.
constexpr PolicyRow kPolicies[] = {
    {"dep", winemu::ProcessDEPPolicy, 0x1, HostRequirement::kWindows8,
     "Failed to enable DEP Policy process mitigation"},
    {"aslr", winemu::ProcessASLRPolicy, 0xF, HostRequirement::kWindows8,
     "Failed to enable ASLR Policy process mitigation"},
    {"strict_handle_check", winemu::ProcessStrictHandleCheckPolicy, 0x3, HostRequirement::kWindows8,
     "Failed to enable Strict Handle Check Policy process mitigation"},
    {"extension_point_disable", winemu::ProcessExtensionPointDisablePolicy, 0x1,
     HostRequirement::kWindows8,
     "Failed to enable Extension Point Disable Policy process mitigation"},
    {"signature", winemu::ProcessSignaturePolicy, 0x1, HostRequirement::kBuild10586,
     "Failed to enable Signature Policy process mitigation"},
    {"image_load", winemu::ProcessImageLoadPolicy, 0x7, HostRequirement::kBuild10586,
     "Failed to enable Image Load Policy process mitigation"},
    {"redirection_guard", winemu::ProcessRedirectionTrustPolicy, 0x1, HostRequirement::kBuild19044,
     "Failed to enable Redirection Guard process mitigation"},
};

constexpr const char16_t* kPreloadedDlls[] = {u"wbemcomn.dll", u"bcrypt.dll", u"ntdsapi.dll",
                                              u"browcli.dll"};

bool IsWindows8OrNewer() {
  winemu::OSVERSIONINFOEXA wanted{};
  wanted.dwOSVersionInfoSize = sizeof(wanted);
  wanted.dwMajorVersion = 6;
  wanted.dwMinorVersion = 2;
  wanted.wServicePackMajor = 0;
  uint64_t mask = 0;
  mask = winemu::VerSetConditionMask(mask, winemu::VER_MAJORVERSION, winemu::VER_GREATER_EQUAL);
  mask = winemu::VerSetConditionMask(mask, winemu::VER_MINORVERSION, winemu::VER_GREATER_EQUAL);
  mask = winemu::VerSetConditionMask(mask, winemu::VER_SERVICEPACKMAJOR, winemu::VER_GREATER_EQUAL);
  return winemu::VerifyVersionInfoA(
      &wanted, winemu::VER_MAJORVERSION | winemu::VER_MINORVERSION | winemu::VER_SERVICEPACKMAJOR,
      mask);
}

bool HostMeets(HostRequirement requirement) {
  switch (requirement) {
    case HostRequirement::kWindows8:
      return IsWindows8OrNewer();
    case HostRequirement::kBuild10586:
      return IsWindowsBuildAtLeast(10586);
    case HostRequirement::kBuild19044:
      return IsWindowsBuildAtLeast(19044);
  }
  return false;
}

// Resolves the delay-load imports of every DLL in the image's table.
void ResolveDelayLoadedDlls() {
  std::vector<std::string> names;
  bool all_resolved = winemu::GetDelayLoadedDllNames(winemu::GetModuleHandleW(nullptr), &names);
  for (const std::string& name : names) {
    if (winemu::ResolveDelayLoadedImports(name.c_str()) < 0) {
      TK_LOG(kLogError, "Failed to load delay-load DLL: %s", name.c_str());
      all_resolved = false;
    }
  }
  if (!all_resolved) {
    TK_LOG(kLogError, "Failed to resolve all delay-load imports.  Proceeding best-effort.");
  }
}

}  // namespace

bool IsWindowsBuildAtLeast(uint32_t build) {
  winemu::OSVERSIONINFOEXA info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!winemu::GetVersionExA(&info)) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return false;
  }
  if (info.dwMajorVersion > 10) return true;
  if (info.dwMajorVersion == 10 && (info.dwBuildNumber >= 22000 || info.dwBuildNumber >= build)) {
    return true;
  }
  TK_TRACE_CLEANUP(kStatusInvalidVersion);
  return false;
}

void ApplyMitigationPolicies(const Quorvel::QuorvelMap& configuration) {
  for (const PolicyRow& row : kPolicies) {
    if (!HostMeets(row.requirement)) continue;
    bool enabled = true;
    if (configuration.GetBoolByPath(std::string(kKeyPrefix) + row.key, enabled) != kStatusSuccess) {
      enabled = true;  // a missing key or one that is not a boolean
    }
    if (!enabled) continue;
    bool applied = false;
    if (row.policy == winemu::ProcessDEPPolicy) {
      // Permanent: once on, DEP stays on for the life of the process.
      winemu::PROCESS_MITIGATION_DEP_POLICY dep{};
      dep.Flags = row.flags;
      dep.Permanent = 1;
      applied = winemu::SetProcessMitigationPolicy(row.policy, &dep, sizeof(dep));
    } else {
      const winemu::DWORD flags = row.flags;
      applied = winemu::SetProcessMitigationPolicy(row.policy, &flags, sizeof(flags));
    }
    if (!applied && winemu::GetLastError() != winemu::ERROR_NOT_SUPPORTED) {
      TK_LOG(kLogWarning, "%s", row.failure);
    }
  }
}

void LabelProcessToken() {
  // Processes below this one's trust level may only query its token.
  if (!Service::IsPplSupported()) return;
  winemu::HANDLE token = nullptr;
  if (!winemu::OpenProcessToken(winemu::GetCurrentProcess(), winemu::TOKEN_ALL_ACCESS, &token)) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return;
  }
  const NimboStatus labelled =
      PlatformFile::SetProtection(token, winemu::SE_KERNEL_OBJECT, kTokenLabelAccessMask, true,
                                  false, nullptr, nullptr, nullptr);
  if (labelled != kStatusSuccess) TK_TRACE_CLEANUP(labelled);
  (void)winemu::CloseHandle(token);
}

NimboStatus HardenProcess(const Quorvel::QuorvelMap& configuration) {
  const WString system32 = winemu::ExpandEnvironmentStringsW(u"%SYSTEMROOT%\\System32\\");
  (void)winemu::SetDllDirectoryW(u"");
  (void)winemu::SetDefaultDllDirectories(winemu::LOAD_LIBRARY_SEARCH_SYSTEM32);
  ApplyMitigationPolicies(configuration);
  for (const char16_t* name : kPreloadedDlls) {
    // A missing DLL is of no consequence here; the modules stay loaded.
    (void)winemu::LoadLibraryExW((system32 + name).c_str(), nullptr,
                                 winemu::LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  ResolveDelayLoadedDlls();
  LabelProcessToken();
  return kStatusSuccess;
}

}  // namespace Mitigations
