// The kernel feature's process-wide state, shared with the control-device
// code and the process protection: the device lock and handle, the
// authentication and connection flags, the device names, the signer sets,
// the agent process to protect, and the driver's health as the status
// command shows it (DriverStateText).
// Thread-safety: the flags and the health are atomic; the handle, names,
// signer sets and agent fields are guarded by deviceLock (a recursive lock:
// connecting authenticates and configuring sends IOCTLs while it is held).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "install/services/service_settings.h"
#include "winemu/base/handles.h"

namespace Highreed {

enum class DriverHealth : uint32_t {
  kNotConnected,  // never connected, or disconnected by the policy
  kConnected,
  kRestarting,  // the driver went away; the watch brings it back
  kLost,        // a driver this process did not start went away
};

struct HighreedState {
  std::recursive_mutex deviceLock;
  std::atomic<bool> stopping{false};
  std::u16string deviceNtName;
  std::u16string devicePath;
  std::u16string deviceLinkName;
  winemu::HANDLE device = nullptr;
  std::atomic<bool> authenticated{false};
  std::atomic<bool> connected{false};
  std::vector<std::u16string> ownSigners;
  std::set<std::u16string> trustedPublishers;
  uint32_t agentPid = 0xFFFFFFFF;
  bool agentProtectionEnabled = false;
  bool hardeningDisabled = false;
  // The driver's health: set by the configuration and by the watch that
  // restarts a driver that went away.
  std::atomic<DriverHealth> health{DriverHealth::kNotConnected};
  // Restarts that brought the driver back since the feature started, and
  // the attempt under way while it is restarting.
  std::atomic<uint32_t> restarts{0};
  std::atomic<uint32_t> restartAttempt{0};
  // The host's process and thread creations while no driver ran, between
  // each loss and the restart that brought it back: their starts, and the
  // events of those that ended meanwhile, were never seen (an upper bound:
  // threads and the restarted host's own start are among them).
  std::atomic<uint64_t> unseenCreations{0};
  // The Linux thread id of the watch ("KernelDriverWatch"), 0 while none
  // runs.
  std::atomic<uint32_t> watchThreadId{0};
};

HighreedState& State();

// The driver's state in the words of the status command: "connected"
// (with ", restarted N times" once it was brought back, and "; up to M
// process creations unseen while it restarted" when some were), "not connected",
// "lost, restarting (attempt N)", or "lost" (a driver this process did not
// start, until the next configuration connects again).
std::string DriverStateText();

inline constexpr char16_t kDeviceName[] = u"{72FA9D4C-F96A-43AA-9D0E-E393E6A2C5C3}";
// The driver's service, as the installer registers it.
using Util::kDriverServiceName;

}  // namespace Highreed
