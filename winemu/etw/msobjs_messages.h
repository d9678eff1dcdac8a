// The message table of "msobjs.dll", the library whose messages the
// security log's "%%<number>" values name: a small table of our own with
// the texts the agent's security-log mappings meet (value placeholders,
// yes/no, impersonation levels, logon failure reasons, account-control
// flags and file-share access rights), in US English. FormatMessageW
// (winemu/base/message_table.h) reads it for the module's handle.
// Thread-safety: the table is constant; any thread may call.
#pragma once

#include <cstdint>
#include <string>

namespace winemu {

// The text of message `id` of the table, ending in CR LF as the system's
// texts do; false when the table has no such message.
bool SecurityAuditMessageText(uint32_t id, std::string* text);

}  // namespace winemu
