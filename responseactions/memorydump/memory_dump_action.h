// The "memory-dump" action: one dump of the host's memory written into a
// file on the host, never uploaded: "raw" (the physical memory, copied by
// the driver), "kernel" (a live kernel dump by the driver, or from this
// service when the driver cannot take it) or "process" (a full-memory
// minidump of one process, named by pid and/or entity id). The file goes to
// the "memorydump" directory of the response-actions directory, named after
// the action id; the response says where and how large it is.
//
// The action is a transaction of the "memory-dump" kind whose working states
// are saved: a dump under way when the service stopped is answered as
// interrupted at the next start, a dump already written is answered with
// its file, and a queued one is carried over a restart but not a reboot.
//
// Callers: the action intake (Install's row), the memory-dump worker
// thread, the listing and cancel walk, the feature's stop (SignalStopping).
// Thread-safety: the list is under the memory-dump work group's lock; a
// dump runs on the worker thread without it; driver completions arrive on
// the driver link's message thread and meet the waiting worker in a
// condition record.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace ResponseActions::Memorydump {

// What ParseAction reads from the request.
struct Request {
  bool kernel = false;
  bool raw = false;
  uint64_t pid = 0;
  std::string entityId;
};

// kStatusExternalFailure (-5) for another command, without a "parameters"
// map or "type", for an unknown type and for a process dump with neither
// "pid" nor "entity_id". The type is compared exactly.
NimboStatus ParseAction(const Quorvel::QuorvelMap& document, const std::string& command,
                        Request& out);
// Checks the request and queues its transaction, or answers the refusal.
void HandleAction(const std::string& command, const std::string& comment,
                  const std::string& action_id, const int64_t& received_at, const Request& request);
// The response's "code" of a final status, logged as it is decided.
std::string ResultCode(const std::string& action_id, NimboStatus status);

// Ends every raw or kernel dump that is being waited for as interrupted:
// the feature's stop calls it (also on the service's way down); a dump that
// starts after the service's stop was asked ends at once.
void SignalStopping();

// Installs the kind in its work group and the action's row in the intake's
// handler table, and removes them again; the removal waits (at most 30 s)
// for the service's own live dumps still running, which hold their file and
// cancel event until they end.
void Install();
void Uninstall();

}  // namespace ResponseActions::Memorydump
