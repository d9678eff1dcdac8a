// The kernel feature's process-wide state, shared with the control-device
// code and the process protection: the device lock and handle, the
// authentication and connection flags, the device names, the signer sets
// and the agent process to protect.
// Thread-safety: the flags are atomic; the handle, names, signer sets and
// agent fields are guarded by deviceLock (a recursive lock: connecting
// authenticates and configuring sends IOCTLs while it is held).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "winemu/base/handles.h"

namespace Highreed {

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
};

HighreedState& State();

inline constexpr char16_t kDeviceName[] = u"{72FA9D4C-F96A-43AA-9D0E-E393E6A2C5C3}";
inline constexpr char16_t kDriverServiceName[] = u"TarnvikEndpointDriver";

}  // namespace Highreed
