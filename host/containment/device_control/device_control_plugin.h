// DeviceControl: the "deviceControl" feature. Each application of the
// section "deviceControl" sets the mode's deny mask and filter images,
// loads the user allowlist "endpoint-trusteddevicelist-windows-v1" when its
// contents changed, switches enforcement in the driver on or off (0x4c /
// 0x4d with the device-request handler) and registers or withdraws the
// process and popup handlers; when the mask, the allowlist or filter images
// changed while enforcing, the driver forgets its per-volume answers (0x4e),
// the removable volumes mounted and the portable devices connected at that
// moment are reported again as arrivals ("already_mounted", decided by the
// events feature's enrichment under the new settings) and the remembered
// devices are restored. The outcome is the policy
// response's "configure_device_control". The start loads the state file of
// the disabled devices and makes the decision the volume-device source's
// owner; the stop withdraws the handlers, switches enforcement off and
// makes every decision refuse.
//
// Thread-safety: the feature lock serialises the callback and the stop;
// the decisions read their own state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/status.h"
#include "driverlink/translation/volume_events.h"
#include "policy/policy_config.h"

namespace DeviceControl {

inline constexpr char kTrustedDeviceList[] = "endpoint-trusteddevicelist-windows-v1";

const char* PluginName();  // "deviceControl"
NimboStatus Start();
void Stop();

NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);
// kStatusNotFound with "User trusted device list not found" when the user artifacts lack the
// allowlist.
NimboStatus ValidateUserArtifacts(const PolicyConfig::ArtifactMap& artifacts, std::string& error);
// 0 with `error` "Failed to find ..." when the artifact is absent; the
// parse's or the load's status otherwise.
NimboStatus LoadUserAllowlist(const PolicyConfig::ArtifactMap& artifacts, std::string& error);

bool EnforcingForTesting();
// Sends the reports of present volumes and devices there instead of the
// events queue (nullptr: the queue again).
using ReportSink = std::function<bool(std::shared_ptr<Event>)>;
void SetReportSinkForTesting(ReportSink sink);
void TEST_Reset();

}  // namespace DeviceControl
