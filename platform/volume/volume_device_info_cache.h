// VolumeDeviceInfoCache: the process-wide table that maps paths between the
// NT device form (\Device\HarddiskVolume3\Windows\notepad.exe), the
// drive-letter form (C:\Windows\notepad.exe) and the prefixed forms
// (\\?\C:\..., \??\C:\...), and that remembers the storage-device facts of
// every volume the driver has announced (VolumeDeviceInfo).
//
// The driver link creates the one instance (SetInstance), calls Refresh at
// every start of its channel, AddOrUpdateVolume for every listed or
// arriving volume and RemoveVolume for every removed one; nothing else fills
// it, and a lookup that misses is a miss, never a question to the system.
// The process image paths, the event sources, file objects and protections
// convert device paths with DevicePathToDosPath and read volume facts with
// LookupVolume; the driver link converts the other way with
// DosPathToDevicePath.
//
// Thread-safety: every operation may be called from any thread. Two SRW
// locks guard the 26 drive-letter slots and the map from NT device name to
// record; no operation holds both at once, so a reader may see one table
// updated before the other. Records are immutable and handed out by shared
// pointer, so a record stays valid after it has been replaced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "winemu/base/wstring.h"

// The facts of one volume. Immutable once made.
class VolumeDeviceInfo {
 public:
  // A record with only its NT device name and DOS name (what Refresh makes):
  // every other text empty, every number and flag 0.
  VolumeDeviceInfo(WString nt_device_name, WString dos_name);
  // A record with the driver's facts; the three texts are derived from the
  // bus type, file-system type and device type.
  VolumeDeviceInfo(WString nt_device_name, WString dos_name, WString auxiliary_name,
                   WString vendor_id, WString product_id, WString serial_number, uint32_t bus_type,
                   uint32_t file_system_type, bool has_disk_and_dos_name, bool writable,
                   bool removable_bus, uint32_t device_type, WString usb_vendor_id,
                   WString usb_product_id, WString user_name);

  // "CD-ROM", "Disk", ... or "UnknownType(<code>)".
  static WString DeviceTypeToText(uint32_t device_type);
  // The storage bus type's text ("Unknown" for 20 and above).
  static WString BusTypeToText(uint32_t bus_type);
  // The file-system type's text ("Unknown" for 31 and above).
  static WString FileSystemTypeToText(uint32_t file_system_type);

  const WString NtDeviceName;
  const WString DosName;
  const WString AuxiliaryName;
  const WString VendorId;
  const WString ProductId;
  const WString SerialNumber;
  const WString UserName;
  const WString BusTypeText;
  const WString UsbVendorId;
  const WString UsbProductId;
  const uint32_t BusType = 0;
  const WString FileSystemTypeText;
  const uint32_t FileSystemType = 0;
  const bool HasDiskAndDosName = false;
  const bool Writable = false;
  const bool RemovableBus = false;
  const WString DeviceTypeText;
  const uint32_t DeviceType = 0;
  const uint32_t Reserved = 0;
};

class VolumeDeviceInfoCache {
 public:
  VolumeDeviceInfoCache();
  virtual ~VolumeDeviceInfoCache();
  VolumeDeviceInfoCache(const VolumeDeviceInfoCache&) = delete;
  VolumeDeviceInfoCache& operator=(const VolumeDeviceInfoCache&) = delete;

  // The process-wide instance, empty until the driver link sets one.
  static std::shared_ptr<VolumeDeviceInfoCache> Instance();
  // Installs (or, with an empty pointer, removes) the process-wide instance.
  static void SetInstance(std::shared_ptr<VolumeDeviceInfoCache> cache);

  // Rebuilds both tables from the system's DOS device names of A: to Z:.
  // 0 when at least one letter resolved; kStatusExternalFailure when none did (both tables are
  // then empty, the slots still 26).
  [[nodiscard]] NimboStatus Refresh();

  // Enters one volume, replacing what the tables held for the same NT name
  // and, for a volume with a DOS name, the same DOS name. The NT name must
  // start with "\device\" (any case) and be longer than 8 characters; the
  // DOS name is empty, "X:" or a name starting with "\\?\" (kStatusInvalidParameter otherwise,
  // tables unchanged). A volume without a DOS name replaces only its own
  // entry: other volumes without one stay.
  [[nodiscard]] NimboStatus AddOrUpdateVolume(
      const WString& nt_device_name, const WString& dos_name, const WString& auxiliary_name,
      const WString& vendor_id, const WString& product_id, const WString& serial_number,
      uint32_t bus_type, uint32_t file_system_type, bool has_disk_and_dos_name, bool writable,
      bool removable_bus, uint32_t device_type, const WString& usb_vendor_id,
      const WString& usb_product_id, const WString& user_name);

  // Forgets the drive-letter volume `dos_name` ("X:") of `nt_device_name`
  // from both tables. kStatusInvalidParameter for a DOS name that is not a drive letter and a
  // colon; kStatusNotFound when either table did not hold it (what the other held is
  // removed all the same).
  [[nodiscard]] NimboStatus RemoveVolume(const WString& dos_name, const WString& nt_device_name);

  // The record of the volume a path lies on: drive-letter and prefixed forms
  // by their letter's slot, device forms by the map (case-sensitive device
  // names). Empty when the volume is not in the tables or the path is
  // malformed.
  std::shared_ptr<const VolumeDeviceInfo> LookupVolume(WString path) const;

  // \Device\HarddiskVolume3\x -> C:\x (the record's DosName and the rest of
  // the path); a prefixed drive path (\\?\C:\x, \??\C:\x) loses its prefix.
  // kStatusNotFound for a device path not in the table and for paths of five characters
  // or fewer; kStatusInvalidParameter for any other form (plain drive paths included). `out` is
  // written only on success.
  [[nodiscard]] NimboStatus DevicePathToDosPath(const WString& path, WString& out) const;
  // C:\x, \\?\C:\x or \??\C:\x -> \Device\HarddiskVolume3\x. kStatusNotFound when the
  // letter's slot is empty; kStatusInvalidParameter for any other form.
  [[nodiscard]] NimboStatus DosPathToDevicePath(const WString& path, WString& out) const;

  // A copy of every volume's record, in the order of their NT device names.
  std::vector<std::shared_ptr<const VolumeDeviceInfo>> Volumes() const;

  // Test seams: copies of the two tables.
  std::vector<std::shared_ptr<const VolumeDeviceInfo>> TEST_Slots() const;
  std::map<WString, std::shared_ptr<const VolumeDeviceInfo>> TEST_Map() const;

 private:
  using Record = std::shared_ptr<const VolumeDeviceInfo>;

  Record SlotOf(WChar letter) const;

  mutable Mutex::SrwLock slot_lock_;
  std::vector<Record> slots_ TK_GUARDED_BY(slot_lock_);
  mutable Mutex::SrwLock map_lock_;
  std::map<WString, Record> map_ TK_GUARDED_BY(map_lock_);
};
