// HostIsolationResponseAction: the "isolate", "unisolate" and "release"
// response actions. Receive writes the decision to "actions.json" in the
// state directory ({"windows":{"host_isolation":{"enabled":..,
// "allow_processes":[..]}}}), which the policy manager merges under
// "actions" at every application, so the decision outlives restarts of
// the service and of the host. Complete re-applies the stored policy and
// answers the action with the host isolation configuration's outcome:
// "ra_<command>_success_done", or "ra_<command>_error_failure" with the
// message "Failed to apply action; check Vodazere logs for details".
//
// Thread-safety: the agent link's action thread, one action at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"
#include "document/values/quorvel_map.h"

namespace HostIsolationResponseAction {

inline constexpr char kActionsFile[] = "actions.json";

// 0; kStatusFailureInAnExternalSoftwareComponent (-5) for another command (compared exactly); the
// builder's status; -12 when the file cannot be written.
NimboStatus Receive(const Quorvel::QuorvelMap& parameters, const std::string& command);
NimboStatus BuildActionsDocument(Buffer& out, bool enabled,
                                 const std::vector<std::string>& allow_processes);
std::string MakeResultCode(const std::string& action_id, const std::string& command,
                           NimboStatus status);

// What Complete sends back.
using ResponseSender = void (*)(const std::string& command, const std::string& comment,
                                const std::string& action_id, const int64_t& started_at,
                                Quorvel::QuorvelMap& content, const std::string& message);
// Re-applies the policy and sends the response through `sender`; whether
// the action succeeded.
bool Complete(const std::string& command, const std::string& comment, const std::string& action_id,
              int64_t started_at, ResponseSender sender);

// Registers the three commands with the agent link; the responses go
// through `sender`.
void Install(ResponseSender sender);
void Uninstall();

}  // namespace HostIsolationResponseAction
