#include "platform/volume/configuration_management.h"

#include <cstring>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/utf/unicode.h"
#include "platform/volume/storage_device_identity.h"
#include "winemu/system/devices/device_tree.h"

namespace ConfigurationManagement {
namespace {

constexpr char kUnit[] = "ConfigurationManagement";
constexpr winemu::ULONG kPropertyBytes = 1024;
constexpr winemu::DWORD kDeviceIdChars = 200;

// The node of an id, present or not; -7 (traced) when there is none.
NimboStatus LocateNode(const WString& instance_id, winemu::DEVINST* devinst) {
  if (winemu::CM_Locate_DevNodeW(devinst, instance_id.c_str(), winemu::CM_LOCATE_DEVNODE_NORMAL) ==
          winemu::CR_SUCCESS ||
      winemu::CM_Locate_DevNodeW(devinst, instance_id.c_str(), winemu::CM_LOCATE_DEVNODE_PHANTOM) ==
          winemu::CR_SUCCESS) {
    return kStatusSuccess;
  }
  return TK_UNIT_FAIL(kUnit, kStatusNotFound);
}

// A text property read into a 1024-byte buffer; the field is left alone
// when it cannot be read.
void ReadProperty(winemu::DEVINST devinst, winemu::ULONG property, WString& field) {
  char16_t buffer[kPropertyBytes / sizeof(char16_t)] = {};
  winemu::ULONG length = kPropertyBytes;
  winemu::ULONG type = 0;
  if (winemu::CM_Get_DevNode_Registry_PropertyW(devinst, property, &type, buffer, &length, 0) !=
      winemu::CR_SUCCESS) {
    return;
  }
  // The text runs to its terminating zero, within the bytes returned.
  const size_t characters = length / sizeof(char16_t);
  size_t end = 0;
  while (end < characters && buffer[end] != u'\0') ++end;
  field.assign(buffer, end);
}

}  // namespace

NimboStatus DevicePathToInstanceId(const WString& path, WString& out) {
  if (path.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  WString rest = path;
  if (rest.size() > 3 && rest.compare(0, 4, u"\\\\?\\") == 0) rest.erase(0, 4);
  if (rest.size() > 1) {
    const size_t cut = rest.find(u"#{");
    if (cut != WString::npos) rest.resize(cut);
  }
  for (char16_t& c : rest) {
    if (c == u'#') c = u'\\';
  }
  out = std::move(rest);
  return kStatusSuccess;
}

WString InstanceIdFromPath(const WString& path) {
  WString id;
  if (DevicePathToInstanceId(path, id) != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogWarning, "Failed to parse device instance path from %S", path.c_str());
    return WString();
  }
  return id;
}

NimboStatus GetDeviceData(const WString& instance_id, WString& device_class, WString& vid,
                          WString& pid, WString& serial, WString& manufacturer, WString& name,
                          bool& started, bool& disableable, bool& removable, bool& disabled) {
  if (instance_id.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  winemu::DEVINST devinst = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, LocateNode(instance_id, &devinst));
  winemu::ULONG node_status = 0;
  winemu::ULONG problem = 0;
  if (winemu::CM_Get_DevNode_Status(&node_status, &problem, devinst, 0) != winemu::CR_SUCCESS) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  (void)System::GetUsbVidPidForDeviceInstance(StringLib::Unicode(WStringView(instance_id)), vid,
                                              pid);
  if (System::GetSerialNumberForDeviceInstance(instance_id, serial) != kStatusSuccess) {
    (void)System::GetLastIdComponent(instance_id, serial);
  }
  ReadProperty(devinst, winemu::CM_DRP_MFG, manufacturer);
  ReadProperty(devinst, winemu::CM_DRP_CLASS, device_class);
  ReadProperty(devinst, winemu::CM_DRP_FRIENDLYNAME, name);
  if (name.empty()) ReadProperty(devinst, winemu::CM_DRP_DEVICEDESC, name);
  started = (node_status & winemu::DN_STARTED) != 0;
  disableable = (node_status & winemu::DN_DISABLEABLE) != 0;
  removable = (node_status & winemu::DN_REMOVABLE) != 0;
  disabled = (node_status & winemu::DN_HAS_PROBLEM) != 0 && problem == winemu::CM_PROB_DISABLED;
  return kStatusSuccess;
}

NimboStatus DisableDevice(const WString& instance_id) {
  winemu::DEVINST devinst = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, LocateNode(instance_id, &devinst));
  winemu::ULONG node_status = 0;
  winemu::ULONG problem = 0;
  if (winemu::CM_Get_DevNode_Status(&node_status, &problem, devinst, 0) == winemu::CR_SUCCESS &&
      (node_status & winemu::DN_DISABLEABLE) == 0) {
    TK_UNIT_LOG(kUnit, kLogWarning, "Device %S is not disableable, trying anyway",
                instance_id.c_str());
  }
  if (winemu::CM_Disable_DevNode(devinst, winemu::CM_DISABLE_UI_NOT_OK) == winemu::CR_SUCCESS) {
    return kStatusSuccess;
  }
  TK_UNIT_LOG(kUnit, kLogError, "Failed to disable device %S", instance_id.c_str());
  return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
}

NimboStatus EnableDevice(const WString& instance_id) {
  winemu::DEVINST devinst = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, LocateNode(instance_id, &devinst));
  if (winemu::CM_Enable_DevNode(devinst, 0) == winemu::CR_SUCCESS) return kStatusSuccess;
  TK_UNIT_LOG(kUnit, kLogError, "Failed to enable device %S", instance_id.c_str());
  return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
}

NimboStatus ListWpdDevices(std::vector<std::shared_ptr<WString>>& out) {
  std::vector<std::shared_ptr<WString>> result;
  winemu::HDEVINFO set =
      winemu::SetupDiGetClassDevsW(nullptr, nullptr, nullptr, winemu::DIGCF_ALLCLASSES);
  if (set == winemu::INVALID_HANDLE_VALUE || set == nullptr) {
    TK_UNIT_LOG(kUnit, kLogWarning, "Failed to get device information set");
    TK_UNIT_TRACE_SET(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    out = std::move(result);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  const StringLib::Unicode wpd(u"WPD");
  winemu::SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  for (winemu::DWORD index = 0; winemu::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    char16_t id_buffer[kDeviceIdChars] = {};
    if (!winemu::SetupDiGetDeviceInstanceIdW(set, &device, id_buffer, kDeviceIdChars, nullptr)) {
      continue;
    }
    const WString id(id_buffer);
    auto instance = std::make_shared<WString>();
    // The set hands out instance ids, which may hold "#" and "#{" of their
    // own (software devices that stand for a storage interface); only a
    // device interface path is turned into an id.
    if (id.compare(0, 4, u"\\\\?\\") != 0) {
      *instance = id;
    } else if (DevicePathToInstanceId(id, *instance) != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogWarning, "Failed to parse device instance path from %S", id.c_str());
      instance->clear();
    }
    TK_UNIT_LOG(kUnit, kLogTrace, "Gathering device data for %S", instance->c_str());
    WString device_class, vid, pid, serial, manufacturer, name;
    bool started = false, disableable = false, removable = false, disabled = false;
    if (GetDeviceData(*instance, device_class, vid, pid, serial, manufacturer, name, started,
                      disableable, removable, disabled) != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Failed to gather device data for %S", instance->c_str());
      continue;
    }
    if (StringLib::Unicode(WStringView(device_class))
            .Compare(wpd, StringLib::Unicode::kCompareCaseInsensitive) == 0) {
      result.push_back(std::move(instance));
    }
  }
  winemu::SetupDiDestroyDeviceInfoList(set);
  out = std::move(result);
  return kStatusSuccess;
}

}  // namespace ConfigurationManagement
