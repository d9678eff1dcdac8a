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
// tests override single operations. creationTime is in 1601-based ticks,
// 0 for no reuse check; command receives the target's image path (or
// "[" name "]") as read before acting; noAction is set when nothing needed
// doing. The entity-id forms write the resolved pid back.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual NimboStatus ListProcesses(std::vector<RunningProcessEntry>& out);
  virtual NimboStatus KillProcess(uint64_t pid, bool tree, bool skipCritical, WString& command,
                                  bool& noAction, uint64_t creationTime);
  virtual NimboStatus KillProcessByEntityId(std::string entityId, uint64_t& pid, bool tree,
                                            bool skipCritical, WString& command, bool& noAction);
  virtual NimboStatus SuspendProcessByEntityId(std::string entityId, uint64_t& pid, bool tree,
                                               bool skipCritical, WString& command, bool& noAction);
  virtual NimboStatus SuspendProcess(uint64_t pid, bool tree, bool skipCritical, WString& command,
                                     bool& noAction, uint64_t creationTime);

  // The pid and 1601-based creation time of an entity id: the process
  // cache first, then the running processes. kStatusNotFound when neither
  // knows it.
  NimboStatus ResolveEntityId(const std::string& entityId, uint64_t& pid, uint64_t& creationTime);
};

// Reads the request of "kill-process" and "suspend-process" (nothing for
// "running-processes"). kStatusExternalFailure (-5) for a missing
// "parameters" map, for neither "pid" nor "entity_id", and for any other
// command. The outputs come in empty, 0 and false.
NimboStatus ParseAction(const Quorvel::QuorvelMap& document, const std::string& command,
                        std::string& entityId, uint64_t& pid, bool& tree,
                        bool& skipCriticalProcess);

// Performs the action and sends its response (receivedAt is the start).
void HandleAction(const std::string& command, const std::string& comment,
                  const std::string& actionId, const std::string& entityId, int64_t receivedAt,
                  uint64_t pid, bool tree, bool skipCriticalProcess);
// The same through the given operations.
void HandleAction(Operations& operations, const std::string& command, const std::string& comment,
                  const std::string& actionId, const std::string& entityId, int64_t receivedAt,
                  uint64_t pid, bool tree, bool skipCriticalProcess);

// The response's "code" for the outcome, logged as it is decided.
std::string ResultCode(const std::string& command, const std::string& actionId, NimboStatus status,
                       bool noAction);

// Registers (and removes) the three commands in the intake's handler table.
void Install();
void Uninstall();

}  // namespace ResponseActions::ProcessOperation
