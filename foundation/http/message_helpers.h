// MessageHelpers: the texts of an HTTP status and the log lines that the
// HTTP transport writes after every transfer. The transport logs each
// transfer's outcome with LogTransferResult; the output test command, the
// management-server file API and the artifact downloads put HttpStatusText
// into their own messages.
// Thread-safety: no state; any thread may call at any time.
#pragma once

#include <cstdint>
#include <string>

namespace MessageHelpers {

// The text of an HTTP status: empty for 0; "HTTP code <n>: <reason>" for a
// status of the reason table; "HTTP unknown error: <n>" for another status
// from 400 to 599 and "HTTP unknown code: <n>" for any other.
std::string HttpStatusText(int32_t status);

// Logs a transfer's outcome: "CURL error: <text> [<error text>]" at level 3
// for a non-zero libcurl result, "CURL error: <text> " at level 7 for 0, and
// then the status text at level 7 when the status is not 0.
void LogTransferResult(uint32_t status, uint32_t transport_code, const std::string& error_text);

}  // namespace MessageHelpers
