// Test seams of the API-event builder's provider builders: the key-state
// polling counts start afresh, and the set of running ETW providers that
// the Win32k builder consults can be fixed without starting a session.
// Thread-safety: call from test set-up, while no builder runs.
#pragma once

#include <cstdint>
#include <optional>

namespace ApiEventTesting {

// Forgets the previous GetAsyncKeyState tick and every process's count.
void ResetKeyStatePolling();
// The provider flags reported as running; std::nullopt reads the ETW
// controller's own again.
void SetRunningProviders(std::optional<uint64_t> flags);

}  // namespace ApiEventTesting
