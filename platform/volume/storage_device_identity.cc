#include "platform/volume/storage_device_identity.h"

#include <cstring>
#include <vector>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "winemu/base/hex_digit.h"
#include "winemu/system/devices/device_tree.h"
#include "winemu/system/devices/storage_devices.h"

namespace System {
namespace {

constexpr char kUnit[] = "System";
constexpr winemu::ULONG kDeviceIdChars = 200;
// Read access and synchronise, as the native volume open asks.
constexpr winemu::ACCESS_MASK kVolumeOpenAccess = 0x80100000;
// Synchronous non-alertable I/O and backup intent.
constexpr winemu::DWORD kVolumeOpenOptions = 0x4020;
constexpr winemu::DWORD kShareAll =
    winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE;

// The interface classes searched for the device behind a volume, in order.
const winemu::GUID* const kDiskClasses[] = {
    &winemu::GUID_DEVINTERFACE_DISK,
    &winemu::GUID_DEVINTERFACE_CDROM,
    &winemu::GUID_DEVINTERFACE_HIDDEN_VOLUME,
    &winemu::GUID_DEVINTERFACE_FLOPPY,
};

// The characters of ids the system makes up for devices without a serial
// number of their own.
constexpr char16_t kMadeUpIdCharacters[] = u"&_%\\/";

bool IsUsableSerial(const WString& candidate) {
  return !candidate.empty() && candidate.find_first_of(kMadeUpIdCharacters) == WString::npos;
}

bool ReadStorageDeviceNumber(winemu::HANDLE device, winemu::STORAGE_DEVICE_NUMBER* number) {
  winemu::DWORD returned = 0;
  return winemu::DeviceIoControlDevice(device, winemu::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0,
                                       number, sizeof(*number), &returned, nullptr) &&
         returned >= sizeof(*number);
}

bool DeviceIdOf(winemu::DEVINST devinst, WString* id) {
  char16_t buffer[kDeviceIdChars] = {};
  if (winemu::CM_Get_Device_IDW(devinst, buffer, kDeviceIdChars, 0) != winemu::CR_SUCCESS) {
    return false;
  }
  id->assign(buffer);
  return true;
}

// The device of the interface whose number matches, searching one class's
// present interfaces from index 0. 1: found (id set), 0: none, -1: the
// device set could not be made.
int SearchClass(const winemu::GUID& interface_class, const winemu::STORAGE_DEVICE_NUMBER& wanted,
                WString* id) {
  winemu::HDEVINFO set = winemu::SetupDiGetClassDevsW(
      &interface_class, nullptr, nullptr, winemu::DIGCF_PRESENT | winemu::DIGCF_DEVICEINTERFACE);
  if (set == winemu::INVALID_HANDLE_VALUE || set == nullptr) return -1;
  int found = 0;
  winemu::SP_DEVICE_INTERFACE_DATA interface {};
  interface.cbSize = sizeof(interface);
  for (winemu::DWORD index = 0;
       found == 0 &&
       winemu::SetupDiEnumDeviceInterfaces(set, nullptr, &interface_class, index, &interface);
       ++index) {
    winemu::DWORD required = 0;
    if (winemu::SetupDiGetDeviceInterfaceDetailW(set, &interface, nullptr, 0, &required, nullptr) ||
        winemu::GetLastError() != winemu::ERROR_INSUFFICIENT_BUFFER || required == 0) {
      continue;
    }
    // Whole 32-bit units keep the record's alignment.
    std::vector<uint32_t> storage((required + sizeof(uint32_t) - 1) / sizeof(uint32_t) + 1, 0);
    auto* detail = reinterpret_cast<winemu::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = winemu::kDeviceInterfaceDetailFixedSize;
    winemu::SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!winemu::SetupDiGetDeviceInterfaceDetailW(set, &interface, detail, required, nullptr,
                                                  &device)) {
      continue;
    }
    winemu::HANDLE handle =
        winemu::CreateDeviceFileW(detail->DevicePath, 0, kShareAll, winemu::OPEN_EXISTING);
    if (handle == winemu::INVALID_HANDLE_VALUE) continue;
    winemu::STORAGE_DEVICE_NUMBER number{};
    const bool read = ReadStorageDeviceNumber(handle, &number);
    winemu::CloseHandle(handle);
    if (!read || number.DeviceType != wanted.DeviceType ||
        number.DeviceNumber != wanted.DeviceNumber) {
      continue;
    }
    if (DeviceIdOf(device.DevInst, id)) found = 1;
  }
  winemu::SetupDiDestroyDeviceInfoList(set);
  return found;
}

}  // namespace

NimboStatus GetDeviceInstanceIdForVolume(const StringLib::Unicode& volume,
                                         StringLib::Unicode& out) {
  if (volume.IsEmpty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  const WString path = volume.GetWide(StringLib::Unicode::kConvertStrict);
  if (path.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  winemu::HANDLE handle = nullptr;
  if (volume.StartsWith(StringLib::Unicode(u"\\"), StringLib::Unicode::kCompareExact)) {
    if (winemu::NtOpenDeviceObject(&handle, kVolumeOpenAccess, path, kShareAll,
                                   kVolumeOpenOptions) < 0) {
      handle = nullptr;
    }
  }
  if (handle == nullptr) {
    handle = winemu::CreateDeviceFileW(path.c_str(), 0, kShareAll, winemu::OPEN_EXISTING);
    if (handle == winemu::INVALID_HANDLE_VALUE) handle = nullptr;
  }
  if (handle == nullptr) return TK_UNIT_FAIL(kUnit, kStatusFailedToResolveFilePath);
  winemu::STORAGE_DEVICE_NUMBER number{};
  const bool read = ReadStorageDeviceNumber(handle, &number);
  winemu::CloseHandle(handle);
  if (!read) return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  for (const winemu::GUID* interface_class : kDiskClasses) {
    WString id;
    const int found = SearchClass(*interface_class, number, &id);
    if (found < 0) return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    if (found > 0) {
      out = StringLib::Unicode(WStringView(id));
      return kStatusSuccess;
    }
  }
  TK_UNIT_TRACE_SET(kUnit, kStatusNotFound);
  return kStatusNotFound;
}

NimboStatus ParseUsbVidPid(const WString& device_id, WString& vid, WString& pid) {
  // "VID_([0-9A-Fa-f]{4})&PID_([0-9A-Fa-f]{4})", leftmost match,
  // case-sensitive names.
  static constexpr WStringView kVid = u"VID_";
  static constexpr WStringView kPid = u"&PID_";
  constexpr size_t kMatchLength = 4 + 4 + 5 + 4;
  const WStringView text(device_id);
  for (size_t at = 0; at + kMatchLength <= text.size(); ++at) {
    if (text.substr(at, kVid.size()) != kVid) continue;
    const WStringView first = text.substr(at + 4, 4);
    if (text.substr(at + 8, kPid.size()) != kPid) continue;
    const WStringView second = text.substr(at + 13, 4);
    bool hex = true;
    for (size_t i = 0; i < 4; ++i) {
      hex = hex && winemu::HexDigitValue(first[i]) >= 0 && winemu::HexDigitValue(second[i]) >= 0;
    }
    if (!hex) continue;
    vid.assign(first);
    pid.assign(second);
    return kStatusSuccess;
  }
  return TK_UNIT_FAIL(kUnit, kStatusNotFound);
}

NimboStatus GetLastIdComponent(const WString& device_id, WString& component) {
  if (device_id.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  size_t backslashes = 0;
  for (char16_t c : device_id) backslashes += c == u'\\' ? 1 : 0;
  if (backslashes < 2) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  const WString last = device_id.substr(device_id.rfind(u'\\') + 1);
  if (last.empty()) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  component = last;
  return kStatusSuccess;
}

NimboStatus GetSerialNumberForDeviceInstance(const WString& device_id, WString& serial) {
  if (device_id.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  winemu::DEVINST devinst = 0;
  if (winemu::CM_Locate_DevNodeW(&devinst, device_id.c_str(), winemu::CM_LOCATE_DEVNODE_NORMAL) !=
          winemu::CR_SUCCESS &&
      winemu::CM_Locate_DevNodeW(&devinst, device_id.c_str(), winemu::CM_LOCATE_DEVNODE_PHANTOM) !=
          winemu::CR_SUCCESS) {
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  WString candidate;
  if (GetLastIdComponent(device_id, candidate) != kStatusSuccess) candidate.clear();
  if (!IsUsableSerial(candidate)) {
    // A made-up id: a USB disk's node takes its serial number from its
    // parent, the USB device.
    winemu::DEVINST parent = 0;
    WString parent_id;
    WString parent_component;
    if (winemu::CM_Get_Parent(&parent, devinst, 0) == winemu::CR_SUCCESS &&
        DeviceIdOf(parent, &parent_id) &&
        GetLastIdComponent(parent_id, parent_component) == kStatusSuccess &&
        IsUsableSerial(parent_component)) {
      candidate = parent_component;
    }
  }
  if (!IsUsableSerial(candidate)) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  serial = candidate;
  return kStatusSuccess;
}

NimboStatus GetUsbVidPidForDeviceInstance(const StringLib::Unicode& device_id, WString& vid,
                                          WString& pid) {
  if (device_id.IsEmpty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  const WString id = device_id.GetWide(StringLib::Unicode::kConvertStrict);
  winemu::DEVINST devinst = 0;
  if (winemu::CM_Locate_DevNodeW(&devinst, id.c_str(), winemu::CM_LOCATE_DEVNODE_NORMAL) !=
      winemu::CR_SUCCESS) {
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  for (;;) {
    WString node_id;
    if (!DeviceIdOf(devinst, &node_id)) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
    WString found_vid;
    WString found_pid;
    if (ParseUsbVidPid(node_id, found_vid, found_pid) == kStatusSuccess) {
      vid = found_vid;
      pid = found_pid;
      return kStatusSuccess;
    }
    if (winemu::CM_Get_Parent(&devinst, devinst, 0) != winemu::CR_SUCCESS) {
      return TK_UNIT_FAIL(kUnit, kStatusNotFound);
    }
  }
}

NimboStatus GetUsbVidPidForVolume(const StringLib::Unicode& volume, WString& vid, WString& pid) {
  if (volume.IsEmpty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  StringLib::Unicode instance;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetDeviceInstanceIdForVolume(volume, instance));
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetUsbVidPidForDeviceInstance(instance, vid, pid));
  TK_UNIT_LOG(kUnit, kLogDebug, "Found USB VID: %S PID: %S for volume: %S", vid.c_str(),
              pid.c_str(), volume.GetWide(StringLib::Unicode::kConvertLenient));
  return kStatusSuccess;
}

NimboStatus GetSerialNumberForVolume(const StringLib::Unicode& volume, WString& serial) {
  if (volume.IsEmpty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  StringLib::Unicode instance;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetDeviceInstanceIdForVolume(volume, instance));
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetSerialNumberForDeviceInstance(
                                     instance.GetWide(StringLib::Unicode::kConvertStrict), serial));
  TK_UNIT_LOG(kUnit, kLogDebug, "Found serial number: %S for volume: %S", serial.c_str(),
              volume.GetWide(StringLib::Unicode::kConvertLenient));
  return kStatusSuccess;
}

}  // namespace System
