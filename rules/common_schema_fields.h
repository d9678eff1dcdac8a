// The common-schema field builders: small setters that stamp a document with
// the fields every outgoing document of the agent carries (log origin, the
// current time, the agent id, the process and thread ids).
//
// Thread-safety: every builder may be called from any thread; the stored
// process id is kept under its own lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "document/quorvel_map.h"
#include "rules/agent_state.h"

namespace Log {
// "log.origin.file.name" (text) and "log.origin.file.line" (unsigned).
NimboStatus AddOrigin(Quorvel::QuorvelMap& document, const char* unit, unsigned line);
}  // namespace Log

namespace Timestamp {
// "@timestamp": the current system time in UTC, "YYYY-MM-DDThh:mm:ss.mmmZ".
NimboStatus AddNow(Quorvel::QuorvelMap& document);
}  // namespace Timestamp

namespace Process {
// "process.thread.id": the calling thread's id.
NimboStatus AddThreadId(Quorvel::QuorvelMap& document);

// The process id stamped on common-schema documents; 0 until set.
int32_t GetStoredProcessId();
void SetStoredProcessId(int32_t pid);
}  // namespace Process
