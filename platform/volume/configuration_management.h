// ConfigurationManagement: device control through the Plug and Play
// configuration manager and SetupAPI. Device control disables blocked
// devices and enables them again when they are unblocked; the kernel-message
// dispatch lists the portable (WPD class) devices; the event builders
// describe a device in a volume-device event.
// Thread-safety: no state; any thread may call. Disabling and enabling act
// on the system's device tree, so two callers that change one device race
// as the system lets them.
#pragma once

#include <memory>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace ConfigurationManagement {

// \\?\USB#VID_1234&PID_5678#SN01#{a5dcbf10-...} -> USB\VID_1234&PID_5678\SN01:
// the "\\?\" prefix dropped, the text cut at the first "#{" and every "#"
// made a backslash. kStatusInvalidParameter for an empty path.
NimboStatus DevicePathToInstanceId(const WString& path, WString& out);
// The same, empty on failure (logged as a warning).
WString InstanceIdFromPath(const WString& path);

// The descriptive data and state of a device, present or not.
// kStatusInvalidOrUnpermittedStateEncountered for an empty id, kStatusNotFound when no node has the
// id, kStatusFailureInAnExternalSoftwareComponent when its status cannot be read. Properties that
// cannot be read leave their field as it was; VID, PID and serial are left as their lookups leave
// them when those fail.
NimboStatus GetDeviceData(const WString& instance_id, WString& device_class, WString& vid,
                          WString& pid, WString& serial, WString& manufacturer, WString& name,
                          bool& started, bool& disableable, bool& removable, bool& disabled);

// kStatusNotFound when no node has the id; kStatusFailureInAnExternalSoftwareComponent when the
// system refuses (a device that is not disableable is tried anyway, after a warning).
NimboStatus DisableDevice(const WString& instance_id);
NimboStatus EnableDevice(const WString& instance_id);

// The instance ids of every device of the WPD class, present or not, in the
// order the system lists them. kStatusFailureInAnExternalSoftwareComponent (with an empty list)
// when the device set cannot be made.
NimboStatus ListWpdDevices(std::vector<std::shared_ptr<WString>>& out);

}  // namespace ConfigurationManagement
