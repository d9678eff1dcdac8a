// Util: the agent's services as the installer sees them: the check that none
// exists yet, their creation (undone whole when a step fails), their start
// (the driver first, at the first free minifilter altitude from 260350.500,
// one thousandth higher after each collision up to 260610.349, then the
// agent), the agent service's state after an install, and their removal.
// The services: "TarnvikEndpoint" (the agent, `"<program>" run`),
// "TarnvikEndpointDriver" (the kernel driver) and, where protected
// processes are supported, "TarnvikELAMDriver" (the early-launch driver,
// elam_install.h). The removal asks the installed host (install_host.h) to
// prepare a protected agent service first.
// Callers: the install, upgrade, verify and uninstall commands, on one
// thread. Thread-safety: stateless.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace Util {

inline constexpr uint32_t kFirstAltitude = 260350500;
inline constexpr uint32_t kLastAltitude = 260610349;

// 0 when neither the agent nor the driver service exists; kStatusAlreadyExists.
[[nodiscard]] NimboStatus CheckServicesAbsent();
// Creates the services with their settings (where protected processes are
// supported, the early-launch driver's service through
// InstallElamDriverService, and once it exists the agent's launch
// protection); on a failure after the agent service was created, deletes every service this call
// created and returns the failing step's status. Once they are made, the
// rollback records a kept-state uninstall held go back under the agent
// service's key.
[[nodiscard]] NimboStatus InstallServices(bool protected_install);
// Starts the driver (altitude retries; 577: kStatusDriverSignatureIsInvalid;
// past the last altitude kStatusRequiredDriverIsNotLoaded; others
// kStatusFailedToLoadDriver), renews the agent's Image File Execution Options
// key, starts the agent; a driver this call started is stopped again when
// the agent does not start. The altitude that started the driver in
// *altitude when given.
[[nodiscard]] NimboStatus StartServices(uint32_t* altitude = nullptr);

// Deletes the copies of the installed driver image ("TarnvikEndpointDriver*.sys"
// in "%SYSTEMROOT%\Temp\") whose bytes equal the installed driver's, by
// handle with delete-on-close; a copy that differs or cannot be opened or
// read stays. 0 whenever the installed driver could be read (kStatusNotFound
// without an installed driver row, the read's status otherwise).
[[nodiscard]] NimboStatus DeleteStaleDriverCopies();

// What an uninstall left undone.
struct UninstallOutcome {
  bool rebootRequired = false;  // Windows removes a service at the next restart
  int failures = 0;             // services neither removed nor scheduled
};
// Stops and deletes the services (an existing agent service is first
// prepared by the installed host where protected processes are supported;
// the stale driver copies go once the driver stopped) and removes their
// registry traces. Every
// step runs; a service Windows only marked for deletion (1072) counts as
// scheduled (rebootRequired) and is logged so. 0 when every service is gone
// or scheduled; otherwise kStatusFailureInAnExternalSoftwareComponent with
// the count in outcome.failures.
// The agent's rollback snapshot records live in its service's key. With
// `keep_rollback_records` (a kept-state uninstall, as an upgrade's) they
// are held outside it and their snapshots stay, for the next
// InstallServices to put back; otherwise, once the agent service is gone,
// the snapshots they name (held ones too) are deleted with them.
[[nodiscard]] NimboStatus UninstallServices(UninstallOutcome& outcome,
                                            bool keep_rollback_records = false);

// Judges the installed agent service: isActive while it runs, starts or
// stops; a stopped service that looks as if it never started is asked again
// every 500 ms, 11 times in all (kStatusVodazereIsNotYetFullyStarted when it
// still does); stopped with an error kStatusFailureInAnExternalSoftwareComponent;
// a pause-related state kStatusInvalidOrUnpermittedStateEncountered.
[[nodiscard]] NimboStatus CheckEndpointServiceState(bool& is_launch_protected, bool& is_active);

}  // namespace Util
