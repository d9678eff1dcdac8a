// Device control's decision on one volume or device.
#include "host/containment/device_control/platform_device_control.h"

#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "host/containment/device_control/device_control_state.h"
#include "host/containment/device_control/device_file_control.h"
#include "host/containment/notifications/end_user_notification.h"
#include "platform/volume/configuration_management.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/common_schema_fields.h"
#include "tyq/filters/filter_list.h"
#include "winemu/base/utf_codec.h"

namespace PlatformDeviceControl {
namespace {

constexpr char kAllowlistName[] = "Device Control User Allowlist";

// The lock guards the flags, both allowlists, the stopping and image switches and the popup sink.
// The code below uses retryWait and state without taking it, so a portable device's wait between
// tries holds up no setter and no other decision.
struct Control {
  std::mutex lock;
  uint32_t flags = 0;
  std::vector<AllowedDevice> allowlist;
  bool stopping = false;
  bool filterImages = false;
  FilterLib::FilterList allowlistDocument;
  std::function<void(uint32_t, uint32_t)> popupSink;
  // Ends a portable device's retries when device control stops.
  Mutex::WakeableWait retryWait;
  DeviceControlState state;
};

// Allocated once and never destroyed, so a call that comes late in process exit still finds a live
// lock. The language makes the first initialisation thread-safe.
Control& TheControl() {
  static Control* const control = new Control();
  return *control;
}

// The comparison is exact and case-sensitive. An entry {"", "", "SN-77"} passes the first two
// fields whatever the device reports and is decided by the serial number alone.
bool Matches(const WString& wanted, const WString& value) {
  return wanted.empty() || wanted == value;
}

// The fields of one entry must all match, while one matching entry is enough; an empty list allows
// nothing. IsDeviceAllowed calls this with the lock held, because the list is passed by reference
// and a setter may replace it.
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

// A seam only tests drive: they map a mode word back to its flags.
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
    // The caller's flags are left untouched for an unknown word.
    return TK_FAIL(kStatusInvalidParameter);
  }
  return kStatusSuccess;
}

// The driver keeps each volume's answer: after a change it must ask again.
void DecisionChanged() {
  // Call this with the control lock released and the new value already stored: a request that the
  // driver repeats is decided through functions that take the same non-recursive lock, and it must
  // meet the new value.
  if (!FileControlRunning()) return;
  const NimboStatus status = ForgetVerdicts();
  if (status != kStatusSuccess) TK_TRACE_SET(status);  // a driver that went away keeps nothing
}

void SetProtectionFlags(uint32_t flags) {
  {
    Control& control = TheControl();
    std::lock_guard guard(control.lock);
    // Setting the same flags again returns here, so the driver keeps its verdicts and is not made
    // to ask about each volume anew.
    if (control.flags == flags) return;
    control.flags = flags;
  }
  DecisionChanged();
}

DecisionState CurrentDecisionState() {
  Control& control = TheControl();
  std::lock_guard guard(control.lock);
  // Both values are read under one lock, so the pair belongs to a single moment.
  return {control.flags, control.stopping};
}

// A seam only tests need (see the header): the agent loads its allowlist
// from the policy's user artifact through SetAllowlistDocument.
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
  {
    std::lock_guard guard(control.lock);
    // The flag is set before the wait is stopped. A decision that starts from here on fails at its
    // first check, and one already between two tries is woken by the stop request.
    control.stopping = stopping;
  }
  if (stopping) {
    control.retryWait.RequestStop();
  } else {
    control.retryWait.Reset();
  }
}

void SetFilterImages(bool on) {
  {
    Control& control = TheControl();
    std::lock_guard guard(control.lock);
    if (control.filterImages == on) return;
    control.filterImages = on;
  }
  DecisionChanged();
}

NimboStatus SetAllowlistDocument(const Quorvel::QuorvelMap& document) {
  NimboStatus status;
  {
    Control& control = TheControl();
    std::lock_guard guard(control.lock);
    status = control.allowlistDocument.Load(document, kAllowlistName);
  }
  // Runs after a failed load too: verdicts drawn from the previous list must not outlive it.
  DecisionChanged();
  return status;
}

void ClearAllowlistDocument() {
  {
    Control& control = TheControl();
    std::lock_guard guard(control.lock);
    control.allowlistDocument.Clear();
  }
  DecisionChanged();
}

// Each nested map is filled before it is set into its parent, so the result does not depend on
// whether SetMap keeps a link to its argument. The first failure returns at once and can leave the
// document partly filled; IsDeviceAllowed then drops it.
NimboStatus BuildAllowlistDocument(const Events::Sources::DeviceQuery& query,
                                   Quorvel::QuorvelMap& document) {
  auto utf8 = [](const WString& text) { return winemu::Utf16ToUtf8(text); };
  std::string host = Agent::IsFqdnEnabled() ? Agent::GetFqdn() : Agent::GetHostName();
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Quorvel::QuorvelMap host_map, user, device, product, vendor;
  TK_RETURN_IF_ERROR(host_map.SetString("name", host));
  TK_RETURN_IF_ERROR(document.SetMap("host", host_map));
  // The host fields every document carries, so a filter on them matches.
  TK_RETURN_IF_ERROR(Orx::SetHostName(document));
  TK_RETURN_IF_ERROR(user.SetString("name", utf8(query.userName)));
  TK_RETURN_IF_ERROR(user.SetString("domain", ""));
  TK_RETURN_IF_ERROR(document.SetMap("user", user));
  TK_RETURN_IF_ERROR(device.SetString("serial_number", utf8(query.serialNumber)));
  TK_RETURN_IF_ERROR(device.SetString("type", utf8(query.deviceType)));
  TK_RETURN_IF_ERROR(product.SetString("id", utf8(query.productIdentifier)));
  TK_RETURN_IF_ERROR(product.SetString("name", utf8(query.productName)));
  TK_RETURN_IF_ERROR(device.SetMap("product", product));
  TK_RETURN_IF_ERROR(vendor.SetString("name", utf8(query.vendorName)));
  TK_RETURN_IF_ERROR(vendor.SetString("id", utf8(query.vendorIdentifier)));
  TK_RETURN_IF_ERROR(device.SetMap("vendor", vendor));
  return document.SetMap("device", device);
}

// The tests run from cheap to costly: stopping, disk images, the plain list, and last the
// document, which is built only when filters are loaded. The answer starts as false, so every
// failure leaves the device not allowed.
NimboStatus IsDeviceAllowed(const Events::Sources::DeviceQuery& query, bool& allowed) {
  allowed = false;
  Control& control = TheControl();
  bool filter_images = false;
  bool listed = false;
  {
    std::lock_guard guard(control.lock);
    if (control.stopping) return TK_FAIL(kStatusShuttingDown);
    filter_images = control.filterImages;
    listed = Allowed(control.allowlist, query);
  }
  if (filter_images &&
      (query.busType == u"FileBackedVirtual" || query.busType == u"Virtual" ||
       query.deviceType == u"CD-ROM" || query.deviceType == u"CD-ROM File System")) {
    allowed = true;
    return kStatusSuccess;
  }
  if (listed) {
    allowed = true;
    return kStatusSuccess;
  }
  {
    std::lock_guard guard(control.lock);
    if (control.allowlistDocument.IsEmpty()) return kStatusSuccess;
  }
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(BuildAllowlistDocument(query, document));
  std::lock_guard guard(control.lock);
  // The lock was free while the document was built, so the filters may have been cleared
  // meanwhile; hence the second test for empty.
  if (!control.allowlistDocument.IsEmpty()) allowed = control.allowlistDocument.Match(document);
  return kStatusSuccess;
}

void SetStatePath(const WString& path) {
  Control& control = TheControl();
  control.state.SetPath(path);
  control.state.LoadOrReset();
}

// A seam only tests drive: they read back what the state file holds.
std::vector<WString> BlockedDevices() {
  const std::set<WString> blocked = TheControl().state.Snapshot();
  return std::vector<WString>(blocked.begin(), blocked.end());
}

NimboStatus RestoreBlockedDevices() {
  Control& control = TheControl();
  // The loop removes entries from the state as it goes, so Snapshot has to hand back a set of its
  // own.
  for (const WString& id : control.state.Snapshot()) {
    WString instance;
    if (ConfigurationManagement::DevicePathToInstanceId(id, instance) != kStatusSuccess) {
      TK_LOG(kLogWarning, "Failed to parse device instance path from %S", id.c_str());
      instance.clear();
    }
    WString device_class, vid, pid, serial, maker, name;
    bool started = false, disableable = false, removable = false, disabled = false;
    // The fetched values are not used; the call only tells whether the device can be found. The
    // entry is removed below in either case.
    if (!instance.empty() && ConfigurationManagement::GetDeviceData(
                                 instance, device_class, vid, pid, serial, maker, name, started,
                                 disableable, removable, disabled) == kStatusSuccess) {
      (void)ConfigurationManagement::EnableDevice(instance);
    }
    (void)control.state.Remove(id);
  }
  return kStatusSuccess;
}

void ShowPopup(uint32_t type, uint32_t action) {
  Control& control = TheControl();
  std::function<void(uint32_t, uint32_t)> sink;
  {
    std::lock_guard guard(control.lock);
    // The sink is copied and then called without the lock, so it may itself call functions here
    // that take the lock.
    sink = control.popupSink;
  }
  if (sink) {
    sink(type, action);
    return;
  }
  EndUserNotification::Notification notification;
  notification.type = type;
  notification.action = action;
  (void)EndUserNotification::NotifyAllSessions(notification);
}

// A seam only tests and the benchmark drive: they catch the popups.
void SetPopupSinkForTesting(std::function<void(uint32_t type, uint32_t action)> sink) {
  Control& control = TheControl();
  std::lock_guard guard(control.lock);
  control.popupSink = std::move(sink);
}

namespace {

void Popup(Control& /*control*/) {
  ShowPopup(EndUserNotification::kDeviceControl, EndUserNotification::kPrevented);
}

// Looks at the first three letters in either case; the size test comes first so that a shorter
// type is never indexed past its end.
bool IsPortableDevice(const WString& type) {
  return type.size() >= 3 && (type[0] == u'W' || type[0] == u'w') &&
         (type[1] == u'P' || type[1] == u'p') && (type[2] == u'D' || type[2] == u'd');
}

}  // namespace

// Works on one copy of the flags throughout, so a change during the call affects only later
// decisions. Callers must check the status first: a stop during the retries fails after flags and
// mode were already written.
NimboStatus EvaluateDevice(const Events::Sources::DeviceQuery& query, uint32_t& flags,
                           std::string& mode) {
  Control& control = TheControl();
  uint32_t current = 0;
  {
    std::lock_guard guard(control.lock);
    if (control.stopping) return TK_FAIL(kStatusShuttingDown);
    current = control.flags;
  }
  bool allowed = false;
  TK_RETURN_IF_ERROR(IsDeviceAllowed(query, allowed));
  // The order matters, since 7 also contains 6. Flags 6 give 6 & 7 = 6, not 7, and then match
  // "read_only". Flags 5 give 5 & 7 = 5 and 5 & 6 = 4, equal neither 4 nor 0, and end as an
  // invalid parameter, even for an allowed device.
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
  if (allowed) {
    current = 0;
    mode = "audit";
    if (control.state.Remove(query.deviceName) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to remove device ID %ls from disk storage",
             query.deviceName.c_str());
    }
    WString instance;
    if (ConfigurationManagement::DevicePathToInstanceId(query.deviceName, instance) ==
        kStatusSuccess) {
      (void)ConfigurationManagement::EnableDevice(instance);
    }
  }
  // Set after the allowlist has had its say and before the portable branch, whose returns all rely
  // on it.
  flags = current;
  if (IsPortableDevice(query.deviceType)) {
    // Any of the three low bits leads to disabling, so "no_execute" (4 & 7 = 4) disables a
    // portable device just as "deny_all" does.
    if ((current & 7) == 0) return kStatusSuccess;
    WString instance;
    (void)ConfigurationManagement::DevicePathToInstanceId(query.deviceName, instance);
    // Runs on the caller's thread: with three failed tries it waits twice, about 4 seconds in all.
    for (int attempt = 1; attempt <= kDisableTries; ++attempt) {
      TK_LOG(kLogDebug, "Disabling WPD device at path %ls (try %d)", instance.c_str(), attempt);
      if (ConfigurationManagement::DisableDevice(instance) == kStatusSuccess) {
        // Remembered only once the disabling has worked, so that RestoreBlockedDevices enables
        // only what was disabled here. A failed store is logged and the device stays disabled.
        if (control.state.Add(query.deviceName) != kStatusSuccess) {
          TK_LOG(kLogError, "Failed to persistently store blocked device ID for device at path %ls",
                 query.deviceName.c_str());
        }
        Popup(control);
        return kStatusSuccess;
      }
      // After the last try the decision still succeeds with the blocking flags, but nothing is
      // remembered and no popup appears.
      if (attempt == kDisableTries) {
        TK_LOG(kLogError, "Failed to disable device at path %ls", query.deviceName.c_str());
        return kStatusSuccess;
      }
      const Mutex::WaitResult waited = control.retryWait.WaitMilliseconds(kDisableRetryMs);
      if (control.retryWait.StopConfirmed(waited)) return TK_FAIL(kStatusShuttingDown);
    }
    return kStatusSuccess;
  }
  // Nothing is disabled for a volume; the caller gets the flags. With flags 6, requested access 2
  // gives 2 & 6 = 2 and a popup, while access 1 gives 0 and none.
  if ((query.requestedAccess & current) != 0) Popup(control);
  return kStatusSuccess;
}

void Install() {
  // Holds no state of its own: each call goes to EvaluateDevice, which reads the shared control,
  // so later changes of flags or allowlist need no new registration.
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

// Only the registration goes. Flags, allowlists and disabled devices stay as they are; enabling
// those devices again is left to RestoreBlockedDevices.
void Uninstall() { (void)Events::RegisterSourceOwner(Events::SourceKind::kVolumeDevice, nullptr); }

}  // namespace PlatformDeviceControl
