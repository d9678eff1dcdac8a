#include "Kernel/WinDriver/network_state.h"

namespace windriver {

NetworkState g_network;

kernelemu::NTSTATUS InitializeNetworkState() {
  g_network.initialized = true;
  return kernelemu::STATUS_SUCCESS;
}

void ReleaseNetworkState() { g_network.initialized = false; }

kernelemu::NTSTATUS RegisterCallouts() {
  g_network.callouts_registered = true;
  return kernelemu::STATUS_SUCCESS;
}

void TeardownNetwork() {
  g_network.callouts_registered = false;
  g_network.applied_events = false;
  g_network.applied_isolation = false;
  ReleaseNetworkState();
}

kernelemu::NTSTATUS ApplyNetworkSettings(bool events, bool isolation) {
  g_network.applied_events = events;
  g_network.applied_isolation = isolation;
  return kernelemu::STATUS_SUCCESS;
}

}  // namespace windriver
