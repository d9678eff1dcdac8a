// Message codes of the Security-Auditing provider: many of its event-data
// values are "%%" and a message number ("%%1833", "%%1842") rather than
// text. TranslateSecurityMessageCode turns such a value into its text
// through one process-wide table, seeded with the common codes and grown
// by every other code, formatted once from the message table of
// "msobjs.dll" (loaded by the ETW controller when the provider is
// enabled). A value that is not a code comes back unchanged, so names,
// paths and dates that share a field with codes stay readable.
//
// Callers: the security-log field mappings on the "EventLog-Security"
// consumer thread; the controller sets the module handle.
// Thread-safety: the table has its own lock; any thread may translate.
#pragma once

#include <cstddef>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/modules/modules.h"

namespace ETW {

// The text of one value: the table's entry for a code, the code formatted
// from the module's message table (and cached), "Unknown(" + code + ")"
// for a code that cannot be formatted (cached too), or the value itself
// when it is not a code ("-", "", plain text).
WString TranslateSecurityMessageCode(const WString& code);
// Every element translated, in the same order.
std::vector<WString> TranslateSecurityMessageCodes(const std::vector<WString>& codes);
// The message of one "%%" code into `out`, trimmed at both ends:
// kStatusInvalidParameter for 2 characters or fewer or no module loaded,
// kStatusUnknownExceptionOccurred for a number that does not read, kStatusUnexpectedFailure when
// the system cannot format it.
[[nodiscard]] NimboStatus FormatSecurityMessageCode(const WString& code, WString& out);
// Drops every character that the wide-character space classification
// counts as space, wherever it stands.
void RemoveWhitespace(WString& text);

// The "msobjs.dll" handle the formatting reads (null: not loaded).
void SetSecurityMessageModule(winemu::HMODULE module);
winemu::HMODULE SecurityMessageModule();
// Loads "msobjs.dll" from the system directory and keeps its handle:
// true when it loaded (or already was).
bool LoadSecurityMessageModule();

// Seams only tests drive (the program's table only grows, once, at load):
// the number of entries of the table (seed entries included), and the
// table back to the seed entries only.
size_t SecurityMessageCodeCountForTesting();
void ResetSecurityMessageCodesForTesting();

}  // namespace ETW
