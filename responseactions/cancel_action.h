// The "cancel" response action: stops another action named by its id. A
// queued target is removed and answered as canceled, a running one is asked
// to stop (forcibly with "force"), and a target no kind holds is remembered
// for 30 seconds in the canceled-actions registry, so that when it arrives
// within that time it is answered as already canceled and never run. The
// action intake asks the registry about every cancelable action before it
// dispatches it (the hooks installed by InstallCancelAction).
//
// Callers: the action intake ("actionsAPIThread"), through the handler
// table and the cancel hooks.
// Thread-safety: one request at a time on the actions thread; the registry
// is under its own lock.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace ResponseActions::Cancel {

// How long a target that was not found stays in the registry.
inline constexpr int64_t kRegistrySeconds = 30;

// kStatusInvalidInput for another command or an empty id; kStatusNotFound
// without "parameters", kStatusInvalidType when it is not a map; the status
// of reading "id".
NimboStatus ParseAction(const Quorvel::QuorvelMap& document, const std::string& command,
                        std::string& target_id, bool& force);
// Cancels the target and answers the cancel action.
void HandleAction(const std::string& command, const std::string& comment,
                  const std::string& action_id, int64_t received_at, const std::string& target_id,
                  bool force);
// True when the action's command is cancelable and a cancel named its id
// within the last 30 seconds. Purges the expired entries first.
bool IsActionAlreadyCanceled(const std::string& command, const std::string& action_id);
// Answers an action that was canceled before it arrived.
void RespondAlreadyCanceled(const std::string& command, const std::string& comment,
                            const std::string& action_id, int64_t received_at);

// Registers the "cancel" action with the intake and installs the
// already-canceled hooks; Uninstall takes both away again (a seam only tests
// and benchmarks drive).
void InstallCancelAction();
void UninstallCancelAction();

}  // namespace ResponseActions::Cancel
