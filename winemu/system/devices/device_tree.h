// Stands in for the Plug and Play device tree: the configuration manager
// calls (CM_Locate_DevNodeW, CM_Get_Parent, CM_Get_Device_IDW,
// CM_Get_DevNode_Status, CM_Get_DevNode_Registry_PropertyW,
// CM_Disable_DevNode, CM_Enable_DevNode) and the SetupAPI device
// information sets (SetupDiGetClassDevsW, SetupDiEnumDeviceInfo,
// SetupDiGetDeviceInstanceIdW, SetupDiEnumDeviceInterfaces,
// SetupDiGetDeviceInterfaceDetailW, SetupDiDestroyDeviceInfoList).
//
// Linux's device model does not carry the Windows identities (instance ids,
// setup classes, problem codes), so the tree is emulation state that tests
// and the host set-up populate with AddDeviceNode: each node has its
// instance id, its parent's id (empty: a child of the root
// "HTREE\ROOT\0"), whether it is present, its status bits and problem code,
// its registry properties and the device interfaces it exposes (with the
// storage device number that IOCTL_STORAGE_GET_DEVICE_NUMBER answers on
// them, winemu/system/devices/storage_devices.h). Disabling a node clears DN_STARTED and
// sets DN_HAS_PROBLEM with CM_PROB_DISABLED; enabling clears the problem and
// starts a present node. A node that is not present (a phantom) reads as not
// started with CM_PROB_PHANTOM unless it is disabled. Instance ids compare
// without regard to case.
//
// Faults (winemu/base/api_faults.h): "SetupDiGetClassDevs", "CM_Disable_DevNode"
// and "CM_Enable_DevNode" (subject: the instance id),
// "CM_Get_DevNode_Status" (subject: the instance id).
// Thread-safety: every call may be made from any thread; the tree is
// guarded by one lock, and a device information set is a snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/wmi/com.h"

namespace winemu {

using DEVINST = DWORD;
using CONFIGRET = DWORD;
using HDEVINFO = HANDLE;

// CONFIGRET values.
inline constexpr CONFIGRET CR_SUCCESS = 0x00;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
inline constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr CONFIGRET CR_FAILURE = 0x13;
inline constexpr CONFIGRET CR_REMOVE_VETOED = 0x17;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
inline constexpr CONFIGRET CR_NOT_DISABLEABLE = 0x21;
inline constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
inline constexpr CONFIGRET CR_ACCESS_DENIED = 0x33;

// CM_Locate_DevNodeW flags.
inline constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0x0;
inline constexpr ULONG CM_LOCATE_DEVNODE_PHANTOM = 0x1;
// CM_Disable_DevNode flags.
inline constexpr ULONG CM_DISABLE_UI_NOT_OK = 0x4;

// Device-node status bits and problem codes.
inline constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
inline constexpr ULONG DN_STARTED = 0x00000008;
inline constexpr ULONG DN_HAS_PROBLEM = 0x00000400;
inline constexpr ULONG DN_DISABLEABLE = 0x00002000;
inline constexpr ULONG DN_REMOVABLE = 0x00004000;
inline constexpr ULONG CM_PROB_DISABLED = 22;
inline constexpr ULONG CM_PROB_PHANTOM = 45;

// Registry properties.
inline constexpr ULONG CM_DRP_DEVICEDESC = 0x01;
inline constexpr ULONG CM_DRP_HARDWAREID = 0x02;
inline constexpr ULONG CM_DRP_SERVICE = 0x05;
inline constexpr ULONG CM_DRP_CLASS = 0x08;
inline constexpr ULONG CM_DRP_CLASSGUID = 0x09;
inline constexpr ULONG CM_DRP_MFG = 0x0C;
inline constexpr ULONG CM_DRP_FRIENDLYNAME = 0x0D;
inline constexpr ULONG kRegSz = 1;

// SetupDiGetClassDevsW flags.
inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_PROFILE = 0x08;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

// The device interface classes of storage.
inline constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_CDROM = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_HIDDEN_VOLUME = {
    0x7F108A28, 0x9833, 0x4B3B, {0xB7, 0x80, 0x2C, 0x6B, 0x5F, 0xA5, 0xC0, 0x62}};
inline constexpr GUID GUID_DEVINTERFACE_FLOPPY = {
    0x53F56311, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_USB_DEVICE = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  uintptr_t Reserved;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  uintptr_t Reserved;
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);

// cbSize is 8 (the fixed part), the path runs on past the record.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  char16_t DevicePath[1];
};
inline constexpr DWORD kDeviceInterfaceDetailFixedSize = 8;

// The storage device number (IOCTL_STORAGE_GET_DEVICE_NUMBER).
struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
inline constexpr DWORD FILE_DEVICE_CD_ROM = 0x02;
inline constexpr DWORD FILE_DEVICE_DISK = 0x07;

// ---- Configuration manager --------------------------------------------------

// CR_NO_SUCH_DEVNODE for an id without a node, and, with the normal flag,
// for a node that is not present; a null or empty id locates the root.
CONFIGRET CM_Locate_DevNodeW(DEVINST* devinst, const char16_t* instance_id, ULONG flags);
// CR_NO_SUCH_DEVNODE for the root.
CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST devinst, ULONG flags);
// The id with its terminator; CR_BUFFER_SMALL when it does not fit
// (`length` in characters).
CONFIGRET CM_Get_Device_IDW(DEVINST devinst, char16_t* buffer, ULONG length, ULONG flags);
CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problem, DEVINST devinst, ULONG flags);
// A text property (REG_SZ) with its terminator; *length in bytes in and
// out. CR_NO_SUCH_VALUE when the node has no such property, CR_BUFFER_SMALL
// with the size needed when the buffer is short.
CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST devinst, ULONG property, ULONG* type,
                                            void* buffer, ULONG* length, ULONG flags);
// CR_NOT_DISABLEABLE for a node without DN_DISABLEABLE.
CONFIGRET CM_Disable_DevNode(DEVINST devinst, ULONG flags);
CONFIGRET CM_Enable_DevNode(DEVINST devinst, ULONG flags);

// ---- SetupAPI ----------------------------------------------------------------

// A snapshot of devices: with DIGCF_DEVICEINTERFACE the devices exposing
// interfaces of the class (all classes with DIGCF_ALLCLASSES); otherwise the
// devices of the setup class (CM_DRP_CLASSGUID) or, with DIGCF_ALLCLASSES,
// every device. DIGCF_PRESENT leaves out phantoms. INVALID_HANDLE_VALUE
// with ERROR_INVALID_PARAMETER for a null class without DIGCF_ALLCLASSES.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const char16_t* enumerator, void* parent,
                              DWORD flags);
// ERROR_NO_MORE_ITEMS past the last device; ERROR_INVALID_USER_BUFFER for a
// wrong cbSize.
bool SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data);
// `size` and *required in characters with the terminator.
bool SetupDiGetDeviceInstanceIdW(HDEVINFO set, const SP_DEVINFO_DATA* data, char16_t* id,
                                 DWORD size, DWORD* required);
// The interfaces of the class in the set (of one device when `device` is
// given), from index 0; ERROR_NO_MORE_ITEMS past the last.
bool SetupDiEnumDeviceInterfaces(HDEVINFO set, const SP_DEVINFO_DATA* device,
                                 const GUID* interface_class, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data);
// The interface's path. A null or short detail gives false with
// ERROR_INSUFFICIENT_BUFFER and the bytes needed in *required;
// ERROR_INVALID_USER_BUFFER when detail->cbSize is not 8. `device` receives
// the interface's device.
bool SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size,
                                      DWORD* required, SP_DEVINFO_DATA* device);
bool SetupDiDestroyDeviceInfoList(HDEVINFO set);

inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// ---- Emulation state ------------------------------------------------------------

struct DeviceInterface {
  GUID interface_class{};
  WString path;  // \\?\USBSTOR#Disk&Ven_X&Prod_Y#0001#{53f56307-...}
  std::optional<STORAGE_DEVICE_NUMBER> device_number;
};

struct DeviceNode {
  WString instance_id;
  WString parent_id;  // empty: a child of the root
  bool present = true;
  ULONG status = DN_STARTED | DN_DRIVER_LOADED | DN_DISABLEABLE;
  ULONG problem = 0;
  std::map<ULONG, WString> properties;  // CM_DRP_* -> text
  std::vector<DeviceInterface> interfaces;
};

// Adds a node or replaces the node of the same instance id.
void AddDeviceNode(const DeviceNode& node);
// Removes a node (its children stay, as orphans of the root).
void RemoveDeviceNode(WStringView instance_id);
// The current state of a node.
std::optional<DeviceNode> FindDeviceNode(WStringView instance_id);
// Empties the tree (the root stays).
void ClearDeviceTreeForTesting();

// The interface whose path matches (without regard to case), for the
// storage device opens.
std::optional<DeviceInterface> FindDeviceInterface(WStringView path);

}  // namespace winemu
