/*
 * Exercises the device tree through its public calls on a small fixed set of nodes: a present USB
 * parent, a present disk below it and an absent disk. The fixture rebuilds that state around each
 * test, because the tree is shared by the whole process. The tests walk from disk to root, read a
 * phantom's status, list disk interfaces and open them through the storage device calls, and
 * switch a node off and on again.
 */
#include "winemu/system/devices/device_tree.h"

#include <gtest/gtest.h>

#include <vector>

#include "winemu/system/devices/storage_devices.h"

namespace winemu {
namespace {

class DeviceTreeTest : public ::testing::Test {
 protected:
  // The tree is emptied first, so nodes left by earlier code cannot change the counts below. Both
  // disks expose an interface of the same class and differ in presence and in device number, 3 for
  // the present one and 4 for the absent one.
  void SetUp() override {
    ClearDeviceTreeForTesting();
    DeviceNode parent;
    parent.instance_id = u"USB\\VID_1234&PID_5678\\SN01";
    AddDeviceNode(parent);
    DeviceNode disk;
    disk.instance_id = u"USBSTOR\\DISK&VEN_X\\SN01&0";
    disk.parent_id = parent.instance_id;
    disk.interfaces.push_back({GUID_DEVINTERFACE_DISK, u"\\\\?\\usbstor#disk&ven_x#sn01&0#{disk}",
                               STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, 3, 0}});
    AddDeviceNode(disk);
    DeviceNode gone;
    gone.instance_id = u"USBSTOR\\DISK&VEN_Y\\OLD&0";
    gone.present = false;
    gone.interfaces.push_back({GUID_DEVINTERFACE_DISK, u"\\\\?\\usbstor#disk&ven_y#old&0#{disk}",
                               STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, 4, 0}});
    AddDeviceNode(gone);
  }
  void TearDown() override { ClearDeviceTreeForTesting(); }
};

TEST_F(DeviceTreeTest, LocateWalkAndRead) {
  DEVINST disk = 0, parent = 0, root = 0;
  // The id is in lower case while the node was added in upper case, so this also checks that
  // lookup ignores case.
  ASSERT_EQ(CM_Locate_DevNodeW(&disk, u"usbstor\\disk&ven_x\\sn01&0", CM_LOCATE_DEVNODE_NORMAL),
            CR_SUCCESS);
  ASSERT_EQ(CM_Get_Parent(&parent, disk, 0), CR_SUCCESS);
  char16_t id[200];
  ASSERT_EQ(CM_Get_Device_IDW(parent, id, 200, 0), CR_SUCCESS);
  EXPECT_EQ(WString(id), u"USB\\VID_1234&PID_5678\\SN01");
  // The id has 26 characters and needs 27 with its terminator, so 10 do not suffice.
  EXPECT_EQ(CM_Get_Device_IDW(parent, id, 10, 0), CR_BUFFER_SMALL);
  ASSERT_EQ(CM_Get_Parent(&root, parent, 0), CR_SUCCESS);
  ASSERT_EQ(CM_Get_Device_IDW(root, id, 200, 0), CR_SUCCESS);
  EXPECT_EQ(WString(id), u"HTREE\\ROOT\\0");
  EXPECT_EQ(CM_Get_Parent(&root, root, 0), CR_NO_SUCH_DEVNODE);
  // A phantom is found only when asked for.
  DEVINST gone = 0;
  EXPECT_EQ(CM_Locate_DevNodeW(&gone, u"USBSTOR\\DISK&VEN_Y\\OLD&0", CM_LOCATE_DEVNODE_NORMAL),
            CR_NO_SUCH_DEVNODE);
  ASSERT_EQ(CM_Locate_DevNodeW(&gone, u"USBSTOR\\DISK&VEN_Y\\OLD&0", CM_LOCATE_DEVNODE_PHANTOM),
            CR_SUCCESS);
  ULONG status = 0, problem = 0;
  ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, gone, 0), CR_SUCCESS);
  EXPECT_EQ(status & DN_STARTED, 0u);
  EXPECT_EQ(problem, CM_PROB_PHANTOM);
  // The property call counts bytes, not characters: 64 bytes are the 32 elements of text.
  ULONG length = 64;
  char16_t text[32];
  EXPECT_EQ(CM_Get_DevNode_Registry_PropertyW(disk, CM_DRP_CLASS, nullptr, text, &length, 0),
            CR_NO_SUCH_VALUE);
}

TEST_F(DeviceTreeTest, InterfaceSetsAndDetails) {
  for (DWORD flags : {DIGCF_DEVICEINTERFACE | DIGCF_PRESENT, DWORD{DIGCF_DEVICEINTERFACE}}) {
    SCOPED_TRACE(flags);
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, flags);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA interface {};
    interface.cbSize = sizeof(interface);
    std::vector<WString> paths;
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, index, &interface);
         ++index) {
      DWORD required = 0;
      EXPECT_FALSE(
          SetupDiGetDeviceInterfaceDetailW(set, &interface, nullptr, 0, &required, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      // Allocating whole 32-bit words aligns the record for its DWORD field and rounds the size
      // up: 30 required bytes give 30 / 4 + 1 = 8 words, or 32 bytes.
      std::vector<uint32_t> storage(required / 4 + 1);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
      detail->cbSize = 6;
      EXPECT_FALSE(
          SetupDiGetDeviceInterfaceDetailW(set, &interface, detail, required, nullptr, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
      detail->cbSize = kDeviceInterfaceDetailFixedSize;
      SP_DEVINFO_DATA device{};
      device.cbSize = sizeof(device);
      ASSERT_TRUE(
          SetupDiGetDeviceInterfaceDetailW(set, &interface, detail, required, nullptr, &device));
      paths.emplace_back(detail->DevicePath);
      // The interface opens as a device and answers its storage number.
      HANDLE handle = CreateDeviceFileW(detail->DevicePath, 0, 7, OPEN_EXISTING);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE);
      STORAGE_DEVICE_NUMBER number{};
      DWORD returned = 0;
      ASSERT_TRUE(DeviceIoControlDevice(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0,
                                        &number, sizeof(number), &returned, nullptr));
      // The path was appended just above, so size 1 means the first interface. The check relies on
      // the present disk being enumerated before the absent one.
      EXPECT_EQ(number.DeviceNumber, paths.size() == 1 ? 3u : 4u);
      CloseHandle(handle);
    }
    // The enumeration call that ended the loop was the last to run, so its error is still the one
    // read here.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(paths.size(), (flags & DIGCF_PRESENT) ? 1u : 2u);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  }
  EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
}

TEST_F(DeviceTreeTest, DisableNeedsDisableable) {
  DEVINST disk = 0;
  ASSERT_EQ(CM_Locate_DevNodeW(&disk, u"USBSTOR\\DISK&VEN_X\\SN01&0", 0), CR_SUCCESS);
  ASSERT_EQ(CM_Disable_DevNode(disk, CM_DISABLE_UI_NOT_OK), CR_SUCCESS);
  ULONG status = 0, problem = 0;
  ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, disk, 0), CR_SUCCESS);
  EXPECT_EQ(status & (DN_STARTED | DN_HAS_PROBLEM), DN_HAS_PROBLEM);
  EXPECT_EQ(problem, CM_PROB_DISABLED);
  ASSERT_EQ(CM_Enable_DevNode(disk, 0), CR_SUCCESS);
  ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, disk, 0), CR_SUCCESS);
  EXPECT_EQ(status & (DN_STARTED | DN_HAS_PROBLEM), DN_STARTED);
  // This is a copy, so clearing the bit has no effect on the tree until AddDeviceNode replaces the
  // node with the same id.
  DeviceNode fixed = *FindDeviceNode(u"USB\\VID_1234&PID_5678\\SN01");
  fixed.status &= ~DN_DISABLEABLE;
  AddDeviceNode(fixed);
  DEVINST parent = 0;
  ASSERT_EQ(CM_Locate_DevNodeW(&parent, fixed.instance_id.c_str(), 0), CR_SUCCESS);
  EXPECT_EQ(CM_Disable_DevNode(parent, 0), CR_NOT_DISABLEABLE);
}

}  // namespace
}  // namespace winemu
