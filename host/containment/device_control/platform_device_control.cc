// Device control's decision on one volume or device.
#include "host/containment/device_control/platform_device_control.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/logging/logging.h"
#include "host/containment/device_control/device_file_control.h"

namespace PlatformDeviceControl {
namespace {

struct Control {
  std::mutex lock;
  uint32_t flags = 0;
  std::vector<AllowedDevice> allowlist;
  bool stopping = false;
};

Control& TheControl() {
  static Control* const control = new Control();
  return *control;
}

bool Matches(const WString& wanted, const WString& value) {
  return wanted.empty() || wanted == value;
}

bool Allowed(const std::vector<AllowedDevice>& allowlist,
             const Events::Sources::DeviceQuery& query) {
  for (const AllowedDevice& device : allowlist) {
    if (Matches(device.vendorIdentifier, query.vendorIdentifier) &&
        Matches(device.productIdentifier, query.productIdentifier) &&
        Matches(device.serialNumber, query.serialNumber)) {
      return true;
    }
  }
  return false;
}

}  // namespace

NimboStatus FlagsOfMode(const std::string& mode, uint32_t& flags) {
  if (mode == "deny_all") {
    flags = 7;
  } else if (mode == "read_only") {
    flags = 6;
  } else if (mode == "no_execute") {
    flags = 4;
  } else if (mode == "audit") {
    flags = 0;
  } else {
    return TK_FAIL(kStatusInvalidParameter);
  }
  return kStatusSuccess;
}

// The driver keeps each volume's answer: after a change it must ask again.
void DecisionChanged() {
  if (!FileControlRunning()) return;
  const NimboStatus status = ForgetVerdicts();
  if (status != kStatusSuccess) TK_TRACE_SET(status);  // a driver that went away keeps nothing
}

void SetProtectionFlags(uint32_t flags) {
  {
    Control& control = TheControl();
    std::lock_guard guard(control.lock);
    if (control.flags == flags) return;
    control.flags = flags;
  }
  DecisionChanged();
}

void SetAllowlist(std::vector<AllowedDevice> allowlist) {
  {
    Control& control = TheControl();
    std::lock_guard guard(control.lock);
    control.allowlist = std::move(allowlist);
  }
  DecisionChanged();
}

void SetShuttingDown(bool stopping) {
  Control& control = TheControl();
  std::lock_guard guard(control.lock);
  control.stopping = stopping;
}

NimboStatus EvaluateDevice(const Events::Sources::DeviceQuery& query, uint32_t& flags,
                           std::string& mode) {
  uint32_t current = 0;
  bool allowed = false;
  {
    Control& control = TheControl();
    std::lock_guard guard(control.lock);
    if (control.stopping) return TK_FAIL(kStatusShuttingDown);
    current = control.flags;
    allowed = Allowed(control.allowlist, query);
  }
  if (allowed) {
    flags = 0;
    mode = "audit";
    return kStatusSuccess;
  }
  if ((current & 7) == 7) {
    mode = "deny_all";
  } else if ((current & 6) == 6) {
    mode = "read_only";
  } else if (current == 4) {
    mode = "no_execute";
  } else if (current == 0) {
    mode = "audit";
  } else {
    return TK_FAIL(kStatusInvalidParameter);
  }
  flags = current;
  return kStatusSuccess;
}

void Install() {
  class Decision final : public Events::Sources::DeviceDecision {
   public:
    NimboStatus Decide(const Events::Sources::DeviceQuery& query, uint32_t& flags,
                       std::string& mode) override {
      return EvaluateDevice(query, flags, mode);
    }
  };
  // A decision of the kind's interface, so the registration cannot be
  // refused.
  (void)Events::RegisterSourceOwner(Events::SourceKind::kVolumeDevice,
                                    std::make_shared<Decision>());
}

void Uninstall() { (void)Events::RegisterSourceOwner(Events::SourceKind::kVolumeDevice, nullptr); }

}  // namespace PlatformDeviceControl
