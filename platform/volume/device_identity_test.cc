// Tests of the storage device identity of volumes and of device
// configuration, over a device tree populated by each test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/buffer.h"
#include "platform/volume/configuration_management.h"
#include "platform/volume/storage_device_identity.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/system/devices/device_tree.h"
#include "winemu/system/devices/storage_devices.h"

namespace {

constexpr char16_t kUsbDevice[] = u"USB\\VID_1234&PID_5678\\SN12XY34";
constexpr char16_t kUsbDisk[] = u"USBSTOR\\DISK&VEN_ACME&PROD_STICK&REV_1.00\\SN12XY34&0";
constexpr char16_t kUsbDiskPath[] =
    u"\\\\?\\usbstor#disk&ven_acme&prod_stick&rev_1.00#sn12xy34&0#"
    u"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr char16_t kInternalDisk[] = u"SCSI\\DISK&VEN_NVME&PROD_FAST\\4&1234&0&000000";
constexpr char16_t kCdrom[] = u"IDE\\CDROMDRIVE\\5&abc&0&1.0.0";

winemu::DeviceNode Node(const WString& id, const WString& parent = WString()) {
  winemu::DeviceNode node;
  node.instance_id = id;
  node.parent_id = parent;
  return node;
}

winemu::DeviceInterface Interface(const winemu::GUID& interface_class, const WString& path,
                                  winemu::STORAGE_DEVICE_NUMBER number) {
  return winemu::DeviceInterface{interface_class, path, number};
}

class DeviceTreeFixture : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    winemu::ClearDeviceTreeForTesting();
  }
  void TearDown() override {
    winemu::ClearDeviceTreeForTesting();
    for (char letter : mounted_) winemu::MountVolume(letter, "", u"");
    for (const WString& device : numbered_) winemu::SetVolumeDeviceNumber(device, std::nullopt);
    tktest::SandboxFixture::TearDown();
  }

  void Mount(char letter, const WString& device, winemu::STORAGE_DEVICE_NUMBER number) {
    const std::string dir = root_ + "/drive-" + std::string(1, letter);
    std::filesystem::create_directories(dir);
    winemu::MountVolume(letter, dir, device);
    winemu::SetVolumeDeviceNumber(device, number);
    mounted_.push_back(letter);
    numbered_.push_back(device);
  }

  // A USB stick on disk 2 (volume E:, \Device\HarddiskVolume5), an
  // internal disk 0 and a CD-ROM drive (volume F:).
  void PopulateMachine() {
    auto usb = Node(kUsbDevice);
    usb.properties[winemu::CM_DRP_CLASS] = u"USB";
    winemu::AddDeviceNode(usb);
    auto disk = Node(kUsbDisk, kUsbDevice);
    disk.status |= winemu::DN_REMOVABLE;
    disk.interfaces.push_back(
        Interface(winemu::GUID_DEVINTERFACE_DISK, kUsbDiskPath, {winemu::FILE_DEVICE_DISK, 2, 0}));
    winemu::AddDeviceNode(disk);
    winemu::AddDeviceNode(Node(u"PCI\\VEN_144D&DEV_A808\\4&2f6b1b1&0&0008"));
    auto internal = Node(kInternalDisk, u"PCI\\VEN_144D&DEV_A808\\4&2f6b1b1&0&0008");
    internal.interfaces.push_back(Interface(winemu::GUID_DEVINTERFACE_DISK,
                                            u"\\\\?\\scsi#disk&ven_nvme&prod_fast#4&1234&0&000000#"
                                            u"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                                            {winemu::FILE_DEVICE_DISK, 0, 0}));
    winemu::AddDeviceNode(internal);
    auto cdrom = Node(kCdrom);
    cdrom.interfaces.push_back(Interface(winemu::GUID_DEVINTERFACE_CDROM,
                                         u"\\\\?\\ide#cdromdrive#5&abc&0&1.0.0#"
                                         u"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
                                         {winemu::FILE_DEVICE_CD_ROM, 0, 0}));
    winemu::AddDeviceNode(cdrom);
    // The volume is partition 1 of disk 2: only type and number are compared.
    Mount('E', u"\\Device\\HarddiskVolume5", {winemu::FILE_DEVICE_DISK, 2, 1});
    Mount('F', u"\\Device\\HarddiskVolume9", {winemu::FILE_DEVICE_CD_ROM, 0, 0});
  }

  std::vector<char> mounted_;
  std::vector<WString> numbered_;
};

using StorageDeviceIdentityTest = DeviceTreeFixture;

StringLib::Unicode U(const char16_t* text) { return StringLib::Unicode(text); }

TEST_F(StorageDeviceIdentityTest, UsbStickBehindAVolume) {
  PopulateMachine();
  for (const char16_t* volume : {u"\\Device\\HarddiskVolume5", u"\\\\.\\E:", u"\\\\?\\e:"}) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(volume));
    StringLib::Unicode id;
    ASSERT_EQ(System::GetDeviceInstanceIdForVolume(U(volume), id), kStatusSuccess);
    EXPECT_EQ(WString(id.GetWide()), kUsbDisk);
    WString vid, pid, serial;
    tktest::LogCapture capture(kLogDebug);
    ASSERT_EQ(System::GetUsbVidPidForVolume(U(volume), vid, pid), kStatusSuccess);
    EXPECT_EQ(vid, u"1234");
    EXPECT_EQ(pid, u"5678");
    ASSERT_EQ(System::GetSerialNumberForVolume(U(volume), serial), kStatusSuccess);
    // The disk's id ends in a made-up component; the parent's is the serial.
    EXPECT_EQ(serial, u"SN12XY34");
    EXPECT_EQ(capture.Count(kLogDebug, "Found USB VID: 1234 PID: 5678 for volume: " +
                                           winemu::Utf16ToUtf8(volume)),
              1u);
    EXPECT_EQ(capture.Count(kLogDebug, "Found serial number: SN12XY34 for volume: "), 1u);
  }
}

TEST_F(StorageDeviceIdentityTest, CdromIsFoundInTheSecondClass) {
  PopulateMachine();
  StringLib::Unicode id;
  ASSERT_EQ(System::GetDeviceInstanceIdForVolume(U(u"\\\\.\\F:"), id), kStatusSuccess);
  EXPECT_EQ(WString(id.GetWide()), kCdrom);
  WString vid = u"kept", pid = u"kept";
  EXPECT_EQ(System::GetUsbVidPidForVolume(U(u"\\\\.\\F:"), vid, pid), kStatusNotFound);
  EXPECT_EQ(vid, u"kept");
}

TEST_F(StorageDeviceIdentityTest, VolumeFailures) {
  PopulateMachine();
  StringLib::Unicode id(u"kept");
  EXPECT_EQ(System::GetDeviceInstanceIdForVolume(StringLib::Unicode(), id), kStatusInvalidInput);
  Buffer bytes;
  EXPECT_EQ(System::GetDeviceInstanceIdForVolume(StringLib::Unicode(bytes, 9), id),
            kStatusInvalidInput);
  EXPECT_EQ(System::GetDeviceInstanceIdForVolume(U(u"\\\\.\\Q:"), id),
            kStatusFailedToResolveFilePath);
  EXPECT_EQ(System::GetDeviceInstanceIdForVolume(U(u"\\Device\\HarddiskVolume77"), id),
            kStatusFailedToResolveFilePath);
  // A volume on a disk no device interface has.
  Mount('G', u"\\Device\\HarddiskVolume6", {winemu::FILE_DEVICE_DISK, 7, 1});
  EXPECT_EQ(System::GetDeviceInstanceIdForVolume(U(u"\\\\.\\G:"), id), kStatusNotFound);
  {
    winemu::ScopedApiFault fault("IOCTL_STORAGE_GET_DEVICE_NUMBER", "\\Device\\HarddiskVolume5",
                                 winemu::ERROR_NOT_READY);
    EXPECT_EQ(System::GetDeviceInstanceIdForVolume(U(u"\\\\.\\E:"), id),
              kStatusFailureInAnExternalSoftwareComponent);
  }
  {
    winemu::ScopedApiFault fault("SetupDiGetClassDevs", "", winemu::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(System::GetDeviceInstanceIdForVolume(U(u"\\\\.\\E:"), id),
              kStatusFailureInAnExternalSoftwareComponent);
  }
  EXPECT_EQ(WString(id.GetWide()), u"kept");
  WString serial = u"kept";
  EXPECT_EQ(System::GetSerialNumberForVolume(StringLib::Unicode(), serial), kStatusInvalidInput);
  EXPECT_EQ(System::GetSerialNumberForVolume(U(u"\\\\.\\G:"), serial), kStatusNotFound);
  EXPECT_EQ(serial, u"kept");
}

TEST_F(StorageDeviceIdentityTest, VidPidPattern) {
  struct Case {
    const char16_t* id;
    NimboStatus status;
    const char16_t* vid;
    const char16_t* pid;
  };
  const Case cases[] = {
      {u"USB\\VID_1234&PID_5678\\SN01", kStatusSuccess, u"1234", u"5678"},
      {u"USB\\VID_abCD&PID_00ff&MI_00\\7&1", kStatusSuccess, u"abCD", u"00ff"},
      {u"HID\\X&VID_0001&PID_0002", kStatusSuccess, u"0001", u"0002"},
      {u"USB\\vid_1234&pid_5678\\SN01", kStatusNotFound, nullptr, nullptr},  // case-sensitive
      {u"USB\\VID_12G4&PID_5678", kStatusNotFound, nullptr, nullptr},
      {u"USB\\VID_1234\\SN01", kStatusNotFound, nullptr, nullptr},
      {u"VID_1234&PID_567", kStatusNotFound, nullptr, nullptr},
      {u"", kStatusNotFound, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.id));
    WString vid = u"kept", pid = u"kept";
    EXPECT_EQ(System::ParseUsbVidPid(c.id, vid, pid), c.status);
    EXPECT_EQ(vid, c.vid ? c.vid : u"kept");
    EXPECT_EQ(pid, c.pid ? c.pid : u"kept");
  }
}

TEST_F(StorageDeviceIdentityTest, LastIdComponent) {
  struct Case {
    const char16_t* id;
    NimboStatus status;
    const char16_t* component;
  };
  const Case cases[] = {
      {u"USB\\VID_1234&PID_5678\\SN01", kStatusSuccess, u"SN01"},
      {u"A\\B\\C\\D", kStatusSuccess, u"D"},
      {u"", kStatusInvalidParameter, nullptr},
      {u"USB\\SN01", kStatusNotFound, nullptr},
      {u"USB\\X\\", kStatusNotFound, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.id));
    WString component = u"kept";
    EXPECT_EQ(System::GetLastIdComponent(c.id, component), c.status);
    EXPECT_EQ(component, c.component ? c.component : u"kept");
  }
}

TEST_F(StorageDeviceIdentityTest, SerialNumbers) {
  PopulateMachine();
  // Made-up ids on the node and on its parent: no serial number.
  winemu::AddDeviceNode(Node(u"USB\\VID_1111&PID_2222\\6&abc&0&1"));
  winemu::AddDeviceNode(
      Node(u"USBSTOR\\DISK&VEN_X\\7&def&0", u"USB\\VID_1111&PID_2222\\6&abc&0&1"));
  auto phantom = Node(u"USB\\VID_3333&PID_4444\\GONE01");
  phantom.present = false;
  winemu::AddDeviceNode(phantom);
  struct Case {
    const char16_t* id;
    NimboStatus status;
    const char16_t* serial;
  };
  const Case cases[] = {
      {kUsbDevice, kStatusSuccess, u"SN12XY34"},
      {kUsbDisk, kStatusSuccess, u"SN12XY34"},
      {u"usbstor\\disk&ven_acme&prod_stick&rev_1.00\\sn12xy34&0", kStatusSuccess, u"SN12XY34"},
      {u"USBSTOR\\DISK&VEN_X\\7&def&0", kStatusNotFound, nullptr},
      {u"USB\\VID_3333&PID_4444\\GONE01", kStatusSuccess, u"GONE01"},  // not present: still found
      {u"USB\\VID_9999&PID_9999\\NOWHERE", kStatusNotFound, nullptr},
      {u"", kStatusInvalidParameter, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.id));
    WString serial = u"kept";
    EXPECT_EQ(System::GetSerialNumberForDeviceInstance(c.id, serial), c.status);
    EXPECT_EQ(serial, c.serial ? c.serial : u"kept");
  }
  // VID and PID are looked for on present devices only.
  WString vid, pid;
  EXPECT_EQ(System::GetUsbVidPidForDeviceInstance(U(u"USB\\VID_3333&PID_4444\\GONE01"), vid, pid),
            kStatusNotFound);
  EXPECT_EQ(System::GetUsbVidPidForDeviceInstance(StringLib::Unicode(), vid, pid),
            kStatusInvalidInput);
  EXPECT_EQ(System::GetUsbVidPidForDeviceInstance(U(kInternalDisk), vid, pid), kStatusNotFound);
}

using ConfigurationManagementTest = DeviceTreeFixture;

struct DeviceData {
  WString device_class = u"-", vid = u"-", pid = u"-", serial = u"-", manufacturer = u"-",
          name = u"-";
  bool started = false, disableable = false, removable = false, disabled = false;
};

NimboStatus Read(const WString& id, DeviceData& d) {
  return ConfigurationManagement::GetDeviceData(id, d.device_class, d.vid, d.pid, d.serial,
                                                d.manufacturer, d.name, d.started, d.disableable,
                                                d.removable, d.disabled);
}

TEST_F(ConfigurationManagementTest, DevicePathsToInstanceIds) {
  struct Case {
    const char16_t* path;
    const char16_t* id;
  };
  const Case cases[] = {
      {u"\\\\?\\USBSTOR#Disk&Ven_X&Prod_Y#0001#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
       u"USBSTOR\\Disk&Ven_X&Prod_Y\\0001"},
      {u"\\\\?\\USB#VID_1234&PID_5678#SN01#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
       u"USB\\VID_1234&PID_5678\\SN01"},
      {u"USB#VID_1#SN", u"USB\\VID_1\\SN"},
      {u"\\\\?\\", u""},
      // Longer than one character: cut at "#{"; a single "#" is only replaced.
      {u"#{", u""},
      {u"#", u"\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.path));
    WString id = u"kept";
    EXPECT_EQ(ConfigurationManagement::DevicePathToInstanceId(c.path, id), kStatusSuccess);
    EXPECT_EQ(id, c.id);
  }
  WString id = u"kept";
  EXPECT_EQ(ConfigurationManagement::DevicePathToInstanceId(u"", id), kStatusInvalidParameter);
  EXPECT_EQ(id, u"kept");
  tktest::LogCapture capture(kLogWarning);
  EXPECT_EQ(ConfigurationManagement::InstanceIdFromPath(u""), u"");
  EXPECT_EQ(capture.Count(kLogWarning, "Failed to parse device instance path from "), 1u);
}

TEST_F(ConfigurationManagementTest, DeviceDataAndState) {
  PopulateMachine();
  auto node = *winemu::FindDeviceNode(kUsbDisk);
  node.properties[winemu::CM_DRP_CLASS] = u"DiskDrive";
  node.properties[winemu::CM_DRP_MFG] = u"(Standard disk drives)";
  node.properties[winemu::CM_DRP_FRIENDLYNAME] = u"ACME Stick USB Device";
  node.properties[winemu::CM_DRP_DEVICEDESC] = u"Disk drive";
  winemu::AddDeviceNode(node);
  DeviceData d;
  ASSERT_EQ(Read(kUsbDisk, d), kStatusSuccess);
  EXPECT_EQ(d.device_class, u"DiskDrive");
  EXPECT_EQ(d.vid, u"1234");
  EXPECT_EQ(d.pid, u"5678");
  EXPECT_EQ(d.serial, u"SN12XY34");
  EXPECT_EQ(d.manufacturer, u"(Standard disk drives)");
  EXPECT_EQ(d.name, u"ACME Stick USB Device");
  EXPECT_TRUE(d.started);
  EXPECT_TRUE(d.disableable);
  EXPECT_TRUE(d.removable);
  EXPECT_FALSE(d.disabled);

  // Without a friendly name the description names it; missing properties
  // and lookups that fail leave their fields alone, and a serial number the
  // system made up is taken as the id's last component.
  auto internal = *winemu::FindDeviceNode(kInternalDisk);
  internal.properties[winemu::CM_DRP_DEVICEDESC] = u"Disk drive";
  internal.properties[winemu::CM_DRP_CLASS] = WString(600, u'x');  // too long for 1024 bytes
  winemu::AddDeviceNode(internal);
  DeviceData other;
  other.name.clear();
  ASSERT_EQ(Read(kInternalDisk, other), kStatusSuccess);
  EXPECT_EQ(other.name, u"Disk drive");
  EXPECT_EQ(other.device_class, u"-");
  EXPECT_EQ(other.manufacturer, u"-");
  EXPECT_EQ(other.vid, u"-");
  EXPECT_EQ(other.serial, u"4&1234&0&000000");
  EXPECT_FALSE(other.removable);

  DeviceData none;
  EXPECT_EQ(Read(u"", none), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(Read(u"PCI\\NOTHING\\0", none), kStatusNotFound);
  winemu::ScopedApiFault fault("CM_Get_DevNode_Status", winemu::Utf16ToUtf8(kUsbDisk),
                               winemu::CR_FAILURE);
  EXPECT_EQ(Read(kUsbDisk, none), kStatusFailureInAnExternalSoftwareComponent);
}

TEST_F(ConfigurationManagementTest, DisableAndEnable) {
  PopulateMachine();
  ASSERT_EQ(ConfigurationManagement::DisableDevice(kUsbDisk), kStatusSuccess);
  DeviceData d;
  ASSERT_EQ(Read(kUsbDisk, d), kStatusSuccess);
  EXPECT_TRUE(d.disabled);
  EXPECT_FALSE(d.started);
  ASSERT_EQ(ConfigurationManagement::EnableDevice(kUsbDisk), kStatusSuccess);
  ASSERT_EQ(Read(kUsbDisk, d), kStatusSuccess);
  EXPECT_FALSE(d.disabled);
  EXPECT_TRUE(d.started);

  // A device that is not present is found as a phantom and can be changed.
  auto phantom = Node(u"USB\\VID_3333&PID_4444\\GONE01");
  phantom.present = false;
  winemu::AddDeviceNode(phantom);
  ASSERT_EQ(Read(phantom.instance_id, d), kStatusSuccess);
  EXPECT_FALSE(d.started);
  EXPECT_FALSE(d.disabled);
  EXPECT_EQ(ConfigurationManagement::DisableDevice(phantom.instance_id), kStatusSuccess);
  ASSERT_EQ(Read(phantom.instance_id, d), kStatusSuccess);
  EXPECT_TRUE(d.disabled);
  EXPECT_EQ(ConfigurationManagement::EnableDevice(phantom.instance_id), kStatusSuccess);
  ASSERT_EQ(Read(phantom.instance_id, d), kStatusSuccess);
  EXPECT_FALSE(d.disabled);
  EXPECT_FALSE(d.started);  // still not present

  EXPECT_EQ(ConfigurationManagement::DisableDevice(u"PCI\\NOTHING\\0"), kStatusNotFound);
  EXPECT_EQ(ConfigurationManagement::EnableDevice(u"PCI\\NOTHING\\0"), kStatusNotFound);
}

TEST_F(ConfigurationManagementTest, DeviceThatIsNotDisableableIsTriedAnyway) {
  auto fixed = Node(u"ACPI\\PNP0A08\\0");
  fixed.status &= ~winemu::DN_DISABLEABLE;
  winemu::AddDeviceNode(fixed);
  tktest::LogCapture capture(kLogWarning);
  EXPECT_EQ(ConfigurationManagement::DisableDevice(fixed.instance_id),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(capture.Count(kLogWarning, "Device ACPI\\PNP0A08\\0 is not disableable, trying anyway"),
            1u);
  EXPECT_EQ(capture.Count(kLogError, "Failed to disable device ACPI\\PNP0A08\\0"), 1u);
  winemu::ScopedApiFault fault("CM_Enable_DevNode", "ACPI\\PNP0A08\\0", winemu::CR_FAILURE);
  EXPECT_EQ(ConfigurationManagement::EnableDevice(fixed.instance_id),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(capture.Count(kLogError, "Failed to enable device ACPI\\PNP0A08\\0"), 1u);
}

TEST_F(ConfigurationManagementTest, PortableDevices) {
  PopulateMachine();
  auto phone = Node(u"USB\\VID_04E8&PID_6860\\R58M12345");
  phone.properties[winemu::CM_DRP_CLASS] = u"WPD";
  winemu::AddDeviceNode(phone);
  auto camera = Node(u"SWD\\WPDBUSENUM\\{1a2b}#0000000000100000");
  camera.properties[winemu::CM_DRP_CLASS] = u"wpd";
  camera.present = false;
  winemu::AddDeviceNode(camera);
  // Storage shown as a portable device: its instance id holds "#" and "#{",
  // and must be used as it is, not taken apart like an interface path.
  auto storage = Node(
      u"SWD\\WPDBUSENUM\\_??_USBSTOR#DISK&VEN_ACME&PROD_STICK&REV_1.00#SN12XY34&0#"
      u"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
  storage.properties[winemu::CM_DRP_CLASS] = u"WPD";
  winemu::AddDeviceNode(storage);
  auto almost = Node(u"USB\\VID_0001&PID_0001\\X1");
  almost.properties[winemu::CM_DRP_CLASS] = u"WPDX";
  winemu::AddDeviceNode(almost);
  std::vector<std::shared_ptr<WString>> list = {std::make_shared<WString>(u"old")};
  ASSERT_EQ(ConfigurationManagement::ListWpdDevices(list), kStatusSuccess);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(*list[0], phone.instance_id);
  EXPECT_EQ(*list[1], camera.instance_id);
  EXPECT_EQ(*list[2], storage.instance_id);
  {
    winemu::ScopedApiFault fault("SetupDiGetClassDevs", "", winemu::ERROR_NOT_ENOUGH_MEMORY);
    tktest::LogCapture capture(kLogWarning);
    EXPECT_EQ(ConfigurationManagement::ListWpdDevices(list),
              kStatusFailureInAnExternalSoftwareComponent);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(capture.Count(kLogWarning, "Failed to get device information set"), 1u);
  }
}

}  // namespace
