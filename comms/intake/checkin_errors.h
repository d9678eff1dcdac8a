// The check-in errors that the agent reports to its management agent, as
// far as the output pipeline raises and clears them: the bulk consumer adds
// kStatusUnableToConnectToOutputServer "Unable to connect to output server" after an output outage
// of 10 seconds and clears every error after a successful connection check.
//
// Until the management-agent link lands this process-wide list is the
// store it will read; nothing here claims that a report was delivered.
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
// Appends an error.
void Add(int32_t code, const std::string& message);
// Appends an error unless one with `code` is listed, in one hold of the
// lock; true when it was appended.
bool AddIfAbsent(int32_t code, const std::string& message);
// Removes every error, logging each at info level.
void ClearAll();
// True when an error with `code` is in the list.
bool Contains(int32_t code);
// Removes every error with `code` (no log line).
void Remove(int32_t code);
// A copy of the list.
std::vector<CheckInError> Snapshot();

}  // namespace CheckInErrors
}  // namespace Comms
