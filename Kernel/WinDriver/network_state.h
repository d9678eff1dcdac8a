// The driver's network state as far as the rest of the driver meets it: its
// start and teardown at entry and unload, and the switch that applies
// `NetworkEvents` and `IsolationEnabled`. The callouts, flow tracking and
// isolation themselves are not built yet: the switch only records what it
// was told. Thread-safe (atomics).
#pragma once

#include <atomic>

#include "Kernel/KernelEmu/kernel_status.h"

namespace windriver {

struct NetworkState {
  std::atomic<bool> initialized{false};
  std::atomic<bool> callouts_registered{false};
  std::atomic<bool> applied_events{false};
  std::atomic<bool> applied_isolation{false};
};
extern NetworkState g_network;

kernelemu::NTSTATUS InitializeNetworkState();
void ReleaseNetworkState();
kernelemu::NTSTATUS RegisterCallouts();
void TeardownNetwork();
// Applies the network pair; the caller holds the network settings lock.
kernelemu::NTSTATUS ApplyNetworkSettings(bool events, bool isolation);

}  // namespace windriver
