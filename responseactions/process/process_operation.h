// The process actions: "running-processes" lists the host's processes,
// "kill-process" terminates one and "suspend-process" suspends one, named
// by its pid or by its entity id. They are not transactions: the action
// intake calls ParseAction and then HandleAction on the actions-stream
// thread, which does the work, sends the one action response and returns
// before the action is acknowledged. Resolving an entity id also yields the
// process's creation time, so a pid that a newer process has taken over is
// never acted on.
//
// Callers: the action intake (through the rows Install registers) and the
// tests. Thread-safety: one action at a time on the actions-stream thread;
// the management agent's pid is read under the feature's settingsLock and
// the process cache under its own locks. Operations holds no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/wstring.h"

namespace ResponseActions::ProcessOperation {

// One process as ListProcesses reports it.
struct RunningProcessEntry {
  uint64_t creationTime = 0;  // 100-ns ticks since 1601-01-01 UTC
  bool suspended = false;
  WString user;  // the token's account name without its domain; empty when unreadable
  std::string entityId;
  uint64_t pid = 0;
  WString command;  // the image path, or "[" name "]" when it is empty
};

// 1601-based ticks of 1970-01-01.
inline constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

// How the handler reaches the platform. The defaults act on the host;
// tests override single operations. creation_time is in 1601-based ticks,
// 0 for no reuse check; command receives the target's image path (or
// "[" name "]") as read before acting; no_action is set when nothing needed
// doing. The entity-id forms write the resolved pid back.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual NimboStatus ListProcesses(std::vector<RunningProcessEntry>& out);
  virtual NimboStatus KillProcess(uint64_t pid, bool tree, bool skip_critical, WString& command,
                                  bool& no_action, uint64_t creation_time);
  virtual NimboStatus KillProcessByEntityId(std::string entity_id, uint64_t& pid, bool tree,
                                            bool skip_critical, WString& command, bool& no_action);
  virtual NimboStatus SuspendProcessByEntityId(std::string entity_id, uint64_t& pid, bool tree,
                                               bool skip_critical, WString& command,
                                               bool& no_action);
  virtual NimboStatus SuspendProcess(uint64_t pid, bool tree, bool skip_critical, WString& command,
                                     bool& no_action, uint64_t creation_time);

  // The pid and 1601-based creation time of an entity id: the process
  // cache first, then the running processes. kStatusNotFound when neither
  // knows it.
  NimboStatus ResolveEntityId(const std::string& entity_id, uint64_t& pid, uint64_t& creation_time);
};

// Reads the request of "kill-process" and "suspend-process" (nothing for
// "running-processes"). kStatusExternalFailure (-5) for a missing
// "parameters" map, for neither "pid" nor "entity_id", and for any other
// command. The outputs come in empty, 0 and false.
NimboStatus ParseAction(const Quorvel::QuorvelMap& document, const std::string& command,
                        std::string& entity_id, uint64_t& pid, bool& tree,
                        bool& skip_critical_process);

// Performs the action and sends its response (received_at is the start).
void HandleAction(const std::string& command, const std::string& comment,
                  const std::string& action_id, const std::string& entity_id, int64_t received_at,
                  uint64_t pid, bool tree, bool skip_critical_process);
// The same through the given operations.
void HandleAction(Operations& operations, const std::string& command, const std::string& comment,
                  const std::string& action_id, const std::string& entity_id, int64_t received_at,
                  uint64_t pid, bool tree, bool skip_critical_process);

// The response's "code" for the outcome, logged as it is decided.
std::string ResultCode(const std::string& command, const std::string& action_id, NimboStatus status,
                       bool no_action);

// Registers (and removes) the three commands in the intake's handler table.
void Install();
void Uninstall();

}  // namespace ResponseActions::ProcessOperation
