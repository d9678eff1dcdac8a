// Device control's answer to the driver's device requests: with file
// control started, the driver asks the service about the first user-mode
// open on each external volume (a watched open of request class 32); the
// answer carries the protection flags device control decides for that
// volume's device (bit 0 refuses every open, bit 1 the opens that would
// write), marked for the driver to keep for the volume.
//
// Callers: device control's configuration (StartFileControl,
// StopFileControl, ForgetVerdicts); the synchronous message workers call
// the handler; tests call DecideDeviceOpen.
// Thread-safety: start and stop are serialised by one lock; the handler
// reads the volume cache and the decision, which guard themselves.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "driverlink/translation/device_requests.h"

namespace PlatformDeviceControl {

// The request class of the driver's device requests.
inline constexpr uint32_t kDeviceRequestClass = 32;

// The flags for one device request: 0 with the flags of the volume's
// device (EvaluateDevice on the volume cache's facts of the file's DOS
// volume); kStatusTheMessageIsIgnored for a request of another class; the decision's failure.
[[nodiscard]] NimboStatus DecideDeviceOpen(const Kernel::DeviceOpenRequest& request,
                                           uint32_t& flags);

// Registers and enables the device-request handler and switches device
// control on in the driver (command 0x4c); a failure of the switch
// withdraws the handler. 0 also when it runs already.
[[nodiscard]] NimboStatus StartFileControl();
// Switches device control off in the driver (command 0x4d, which also
// drops the verdicts it kept) and withdraws the handler; 0 also when it
// was not running. When the driver does not take the command, device
// control stays on with its handler and the command's failure is returned,
// so that the next configuration tries again; `forced` (the service's
// stop) withdraws the handler all the same.
[[nodiscard]] NimboStatus StopFileControl(bool forced = false);
bool FileControlRunning();
// Makes the driver ask again for every volume (command 0x4e), as after a
// change of the flags or the allowlist.
[[nodiscard]] NimboStatus ForgetVerdicts();

}  // namespace PlatformDeviceControl
