// Service: the service control manager operations of the agent: open the
// manager, open, create, delete, test, query, start and stop a service by
// name, each returning a NimboStatus with one fixed mapping of the usual
// Windows errors (missing service kStatusNotFound, access denied
// kStatusDenied, system shutting down kStatusShuttingDown, anything else
// kStatusFailureInAnExternalSoftwareComponent, a failed creation
// kStatusFailedToCreateService, a stop that does not end in time
// kStatusTimeoutOccurred, a start of a running service
// kStatusAlreadyRunning). Each failure records the Windows error for the
// calling thread (Logging::GetThreadSystemStatus), which callers read to
// tell apart causes that share one status: the altitude collision
// (0x801F0011), an invalid image hash (577), a service marked for deletion
// (1072), access denied (5).
// Callers: the installer's service registration and early-launch driver
// installation, the OS integration (the Security Center's service). Also the
// two operating-system version tests.
// Thread-safety: stateless; every operation opens and closes its own
// handles (but the one OpenServiceByName hands out) and may run on any
// thread.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "document/utf/unicode.h"
#include "platform/security/service_definition.h"
#include "winemu/security/security_services.h"
#include "winemu/system/services/service_database.h"

namespace Service {

// The parameters of one service to create.
using ServiceConfig = ServiceDefinition;

// Windows 8.1 / Server 2012 R2 or later.
bool IsWindows81OrGreater();
// True on servers and domain controllers.
bool IsServerProduct();

// The manager (all access); null on failure: 1115 gives kStatusShuttingDown,
// others kStatusFailureInAnExternalSoftwareComponent.
[[nodiscard]] NimboStatus OpenServiceManager(winemu::SC_HANDLE& manager);
// A service handle the caller closes (CloseServiceHandle). A null name gives
// kStatusInvalidParameter.
[[nodiscard]] NimboStatus OpenServiceByName(const char16_t* name, uint32_t desired_access,
                                            winemu::SC_HANDLE& service);
// exists is written only on success: true when opened, false when missing.
[[nodiscard]] NimboStatus ServiceExists(const StringLib::Unicode& name, bool& exists);
[[nodiscard]] NimboStatus QueryStatusByName(const StringLib::Unicode& name,
                                            winemu::SERVICE_STATUS_PROCESS& status);
// Creates the service; with `with_failure_actions` it restarts 5 s after
// each failure (the failure count is never reset). The image path, name and
// display name must not be empty (kStatusInvalidParameter).
[[nodiscard]] NimboStatus CreateServiceFromConfig(const ServiceConfig& config,
                                                  bool with_failure_actions);
// An automatic-start own-process service with failure actions.
[[nodiscard]] NimboStatus CreateAutoStartService(const StringLib::Unicode& image_path,
                                                 const StringLib::Unicode& name,
                                                 const StringLib::Unicode& display_name);
// A service that Windows only marks for deletion counts as deleted; a
// second delete of a marked one fails with 1072 recorded.
[[nodiscard]] NimboStatus DeleteServiceByName(const StringLib::Unicode& name);
// Starts the service and waits while it is start-pending (sleeping its
// wait hints); running gives 0, any other end state 1053 recorded and
// kStatusFailureInAnExternalSoftwareComponent. The thread's recorded error
// is cleared first, so what a caller reads comes from this call.
[[nodiscard]] NimboStatus StartServiceAndWait(const StringLib::Unicode& name);
// Sends the stop and polls every 50 ms, up to timeout_seconds x 20 polls.
[[nodiscard]] NimboStatus StopServiceAndWait(const StringLib::Unicode& name,
                                             uint32_t timeout_seconds);

}  // namespace Service
