// The check-in errors that the agent reports to its management agent, as
// far as the output pipeline raises and clears them: the bulk consumer adds
// kStatusUnableToConnectToOutputServer "Unable to connect to output server" after an output outage
// of 10 seconds and clears every error after a successful connection check.
//
// This process-wide list is the store the management-agent link reports
// from (AgentContext's check-in error calls go through it); nothing here
// claims that a report was delivered.
//
// Thread-safety: every call takes the list's own lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

namespace Comms {

struct CheckInError {
  int32_t code = 0;
  std::string message;
};

namespace CheckInErrors {

inline constexpr int32_t kOutputUnreachable = kStatusUnableToConnectToOutputServer;
inline constexpr const char* kOutputUnreachableText = "Unable to connect to output server";

// The first error of the list, 0 when there is none.
int32_t First();
// Appends an error unless one with `code` is listed, in one hold of the
// lock; true when it was appended, and then the whole list is logged at
// error level ("Agent checkin errors updated: ", then "  <code> <text>" per
// error). The list never holds a code twice.
bool AddIfAbsent(int32_t code, const std::string& message);
// Removes every error, logging each at info level.
void ClearAll();
// True when an error with `code` is in the list.
bool Contains(int32_t code);
// Removes the error with `code`; true, and "Unsetting checkin error:
// <text> (<code>)" at info level, when it was listed.
bool Remove(int32_t code);
// A copy of the list.
std::vector<CheckInError> Snapshot();

}  // namespace CheckInErrors
}  // namespace Comms
