// Util: the settings the installer gives the agent's services and program
// beside their records: the minifilter instance of the driver service (its
// altitude), the description of a service, the agent service's recovery
// (a restart through "sc.exe start TarnvikEndpoint restarted"), its launch
// protection as an anti-malware light process (with a deny entry for the
// TrustedInstaller service account put first into its access list before the
// protection goes on), the crash dumps Windows Error Reporting keeps of the
// agent program, and the removal of its Image File Execution Options key.
// Callers: the service registration (service_registration.h) and the
// upgrade and verify commands. Thread-safety: stateless; the installer's one
// thread calls them.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/security/security_services.h"

namespace Util {

inline constexpr char16_t kEndpointServiceName[] = u"TarnvikEndpoint";
inline constexpr char16_t kDriverServiceName[] = u"TarnvikEndpointDriver";
inline constexpr char16_t kElamServiceName[] = u"TarnvikELAMDriver";
inline constexpr char16_t kEndpointProgramName[] = u"tarnvik-endpoint.exe";
// The access TrustedInstaller is denied on the protected agent service:
// change config, stop, pause/continue, user controls, delete, WRITE_DAC,
// WRITE_OWNER.
inline constexpr uint32_t kTrustedInstallerDeniedAccess = 0xD0162;
inline constexpr uint32_t kLaunchProtectedAntimalwareLight = 3;

// "260350.500" for 260350500: thousands, a point, three digits.
WString AltitudeText(uint32_t altitude_thousandths);
// The driver service's "Instances" (DefaultInstance), its instance's
// Altitude and Flags 0, and the service key's SupportedFeatures 15. 0, or
// kStatusDriverMinifilterInstallationFailed (the step's own status traced).
[[nodiscard]] NimboStatus SetupMinifilterRegistry(uint32_t altitude_thousandths);

[[nodiscard]] NimboStatus SetServiceDescription(const WString& service_name,
                                                const WString& description);
// Restarts 1 to 15 after 15 s each through "sc.exe start TarnvikEndpoint
// restarted", nothing from the 16th on; the count resets after 600 s.
[[nodiscard]] NimboStatus SetEndpointRestartSettings();
// Opens the agent service with `desired_access` (the caller closes it) and
// reads its launch protection (0 none ... 3 antimalware light); a system
// without launch protection reads 0.
[[nodiscard]] NimboStatus GetEndpointServiceProtection(uint32_t desired_access,
                                                       winemu::SC_HANDLE& service,
                                                       uint32_t& protection);
// false unless protected processes are supported and the type is 3.
[[nodiscard]] NimboStatus IsEndpointServiceLaunchProtected(bool& is_protected);
// Puts the TrustedInstaller deny entry into the service's DACL (first, as a
// deny entry).
[[nodiscard]] NimboStatus DenyTrustedInstallerServiceAccess(winemu::SC_HANDLE service);
// Switches the agent service's launch protection on (deny entry first) or
// off; kStatusNotSupported without protected-process support.
[[nodiscard]] NimboStatus SetEndpointServiceLaunchProtection(bool enable);

// Windows Error Reporting keeps 5 full dumps of the agent program in the
// cache directory's "CrashDumps" (values written only when its key is new).
void ConfigureCrashDumps();
// Deletes the agent program's Image File Execution Options key.
void DeleteImageFileExecutionOptions();

}  // namespace Util
