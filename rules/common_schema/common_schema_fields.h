// The common-schema field helpers: small writers that put the same groups of
// fields into any outgoing document the same way (host identity and OS
// texts, log origin, thread id, timestamps, user), and the list helpers that
// append to a string list without repeating a value. The agent fields are
// written by Agent::AddAgentId and Agent::AddAgentVersion (rules/common_schema/agent_state.h).
//
// A field a.b.c is the key c of the map under b of the map under a; each
// nested map is reused when present and created when absent, and the leaf is
// replaced. A helper returns the status of the first map operation that
// failed (kStatusInvalidType when a key on the path holds something other than a map), with
// one trace line; what it wrote before the failure stays.
//
// Callers: the log file handler, the alert, event, action-response and
// status builders, device control and the document skeletons.
// Thread-safety: the helpers keep no state and read the shared values
// through their locks; each call works on a document its caller owns.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <string_view>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "rules/common_schema/agent_state.h"
#include "winemu/base/wstring.h"

namespace Orx {
// host.id (empty before the first policy).
NimboStatus SetHostId(Quorvel::QuorvelMap& document);
// host.hostname (empty before the host facts are known).
NimboStatus SetHostName(Quorvel::QuorvelMap& document);
// host.os.name = "Windows".
NimboStatus SetHostOsName(Quorvel::QuorvelMap& document);
// host.os.full and host.os.version.
NimboStatus SetHostOsFull(Quorvel::QuorvelMap& document);
NimboStatus SetHostOsVersion(Quorvel::QuorvelMap& document);

// Inserts the texts of the string list under `key` into `out` (which keeps
// what it held); kStatusNotFound when the key is absent, kStatusInvalidType when it is not a list.
NimboStatus ReadStringSet(const Quorvel::QuorvelMap& document, std::string_view key,
                          std::set<std::string>& out);
// Appends `value` to the list under `key` (created when absent) unless
// `seen` has it, then records it in `seen`. A key holding a non-list keeps
// its value; the value is recorded all the same.
void AppendStringIfAbsent(Quorvel::QuorvelMap& document, const char* key, const std::string& value,
                          std::set<std::string>& seen);
void AppendStringIfAbsentMove(Quorvel::QuorvelMap& document, const char* key, std::string&& value,
                              std::set<std::string>& seen);
}  // namespace Orx

namespace Log {
// log.origin.file.name (text) and log.origin.file.line (unsigned number).
NimboStatus AddLogOrigin(Quorvel::QuorvelMap& document, const std::string& file_name,
                         uint32_t line);
}  // namespace Log

namespace Process {
// process.thread.id: the calling thread's id (signed number).
NimboStatus AddThreadId(Quorvel::QuorvelMap& document);
}  // namespace Process

namespace Timestamp {
// "@timestamp" = the timestamp text of `time` (empty when it cannot be
// formatted); the status of the store.
NimboStatus SetTimestampField(Quorvel::QuorvelMap& document, const timespec& time);
// "@timestamp" = now (the system time).
NimboStatus SetTimestampNow(Quorvel::QuorvelMap& document);
// document[key] = the timestamp text of {seconds, nanoseconds}.
NimboStatus SetTimeField(Quorvel::QuorvelMap& document, int64_t seconds, int32_t nanoseconds,
                         const std::string& key);
}  // namespace Timestamp

namespace User {
// user.name (an empty name is stored as an empty text) and, when not empty,
// user.domain, both as UTF-8 (text that does not convert is stored
// sanitised with its raw bytes beside it).
NimboStatus AddUserFields(Quorvel::QuorvelMap& document, const WString& name,
                          const WString& domain);
}  // namespace User
