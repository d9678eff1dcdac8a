#include "platform/volume/volume_device_info_cache.h"

#include <array>
#include <utility>

#include "core/logging/unit_trace.h"
#include "core/sync/installed.h"
#include "winemu/base/errors.h"
#include "winemu/files/volumes/volume_info.h"

namespace {

constexpr const char* kUnit = "VolumeDeviceInfoCache";
constexpr size_t kSlotCount = 26;

const std::array<const char16_t*, 20> kBusTypes = {
    u"Unknown", u"Scsi",  u"Atapi", u"Ata",  u"1394", u"Ssa", u"Fibre",   u"Usb",
    u"RAID",    u"iScsi", u"Sas",   u"Sata", u"Sd",   u"Mmc", u"Virtual", u"FileBackedVirtual",
    u"Spaces",  u"Nvme",  u"SCM",   u"Ufs"};

const std::array<const char16_t*, 31> kFileSystemTypes = {
    u"Unknown", u"RAW",       u"NTFS",      u"FAT",       u"CDFS",    u"UDF",   u"LanMan",
    u"WebDav",  u"RDPDR",     u"NFS",       u"MsNetWare", u"NetWare", u"BsUDF", u"Mup",
    u"RsFx",    u"RoxioUdf1", u"RoxioUdf2", u"RoxioUdf3", u"Tacit",   u"FsRec", u"InCD",
    u"InCDFAT", u"exFAT",     u"PSFS",      u"GPFS",      u"NPfs",    u"MSfs",  u"Csvfs",
    u"ReFS",    u"OpenAFS",   u"CImfs"};

WChar UpperAscii(WChar c) { return c >= u'a' && c <= u'z' ? static_cast<WChar>(c - 32) : c; }

bool IsDriveLetterAt(const WString& text, size_t at) {
  if (text.size() < at + 2) return false;
  const WChar upper = UpperAscii(text[at]);
  return upper >= u'A' && upper <= u'Z' && text[at + 1] == u':';
}

size_t SlotIndex(WChar letter) { return static_cast<size_t>(UpperAscii(letter) - u'A'); }

// "\device\" over the first 8 characters, any letter case.
bool HasDevicePrefix(const WString& text) {
  static constexpr char16_t kPrefix[] = u"\\device\\";
  if (text.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    WChar c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<WChar>(c + 32);
    if (c != kPrefix[i]) return false;
  }
  return true;
}

// "\\?\" or "\??\", exact.
bool HasLongPrefix(const WString& text) {
  return text.size() >= 4 &&
         (text.compare(0, 4, u"\\\\?\\") == 0 || text.compare(0, 4, u"\\??\\") == 0);
}

bool HasLongPrefixAnyCase(const WString& text) {
  return text.size() >= 4 && text.compare(0, 4, u"\\\\?\\") == 0;
}

// Where the device part of a device path ends: the first '\' at or after
// position 8, or the end.
size_t DevicePartEnd(const WString& path) {
  const size_t at = path.find(u'\\', 8);
  return at == WString::npos ? path.size() : at;
}

WString DecimalText(uint32_t value) {
  const std::string digits = std::to_string(value);
  return WString(digits.begin(), digits.end());
}

}  // namespace

// ---- VolumeDeviceInfo -----------------------------------------------------

VolumeDeviceInfo::VolumeDeviceInfo(WString nt_device_name, WString dos_name)
    : NtDeviceName(std::move(nt_device_name)), DosName(std::move(dos_name)) {}

VolumeDeviceInfo::VolumeDeviceInfo(WString nt_device_name, WString dos_name, WString auxiliary_name,
                                   WString vendor_id, WString product_id, WString serial_number,
                                   uint32_t bus_type, uint32_t file_system_type,
                                   bool has_disk_and_dos_name, bool writable, bool removable_bus,
                                   uint32_t device_type, WString usb_vendor_id,
                                   WString usb_product_id, WString user_name)
    : NtDeviceName(std::move(nt_device_name)),
      DosName(std::move(dos_name)),
      AuxiliaryName(std::move(auxiliary_name)),
      VendorId(std::move(vendor_id)),
      ProductId(std::move(product_id)),
      SerialNumber(std::move(serial_number)),
      UserName(std::move(user_name)),
      BusTypeText(BusTypeToText(bus_type)),
      UsbVendorId(std::move(usb_vendor_id)),
      UsbProductId(std::move(usb_product_id)),
      BusType(bus_type),
      FileSystemTypeText(FileSystemTypeToText(file_system_type)),
      FileSystemType(file_system_type),
      HasDiskAndDosName(has_disk_and_dos_name),
      Writable(writable),
      RemovableBus(removable_bus),
      DeviceTypeText(DeviceTypeToText(device_type)),
      DeviceType(device_type) {}

WString VolumeDeviceInfo::DeviceTypeToText(uint32_t device_type) {
  switch (device_type) {
    case 2:
      return u"CD-ROM";
    case 3:
      return u"CD-ROM File System";
    case 7:
      return u"Disk";
    case 8:
      return u"Disk File System";
    case 9:
      return u"File System";
    case 20:
      return u"Network File System";
    default:
      return u"UnknownType(" + DecimalText(device_type) + u")";
  }
}

WString VolumeDeviceInfo::BusTypeToText(uint32_t bus_type) {
  return bus_type < kBusTypes.size() ? WString(kBusTypes[bus_type]) : WString(u"Unknown");
}

WString VolumeDeviceInfo::FileSystemTypeToText(uint32_t file_system_type) {
  return file_system_type < kFileSystemTypes.size() ? WString(kFileSystemTypes[file_system_type])
                                                    : WString(u"Unknown");
}

// ---- VolumeDeviceInfoCache ------------------------------------------------

namespace {

Mutex::Installed<VolumeDeviceInfoCache>& InstanceSlot() {
  static auto* const installed = new Mutex::Installed<VolumeDeviceInfoCache>();
  return *installed;
}

}  // namespace

VolumeDeviceInfoCache::VolumeDeviceInfoCache() : slots_(kSlotCount) {}

VolumeDeviceInfoCache::~VolumeDeviceInfoCache() {
  {
    Mutex::SrwExclusiveGuard hold(slot_lock_);
    slots_.clear();
  }
  Mutex::SrwExclusiveGuard hold(map_lock_);
  map_.clear();
}

std::shared_ptr<VolumeDeviceInfoCache> VolumeDeviceInfoCache::Instance() {
  return InstanceSlot().Get();
}

void VolumeDeviceInfoCache::SetInstance(std::shared_ptr<VolumeDeviceInfoCache> cache) {
  // The old instance is released outside the lock.
  (void)InstanceSlot().Use(std::move(cache));
}

NimboStatus VolumeDeviceInfoCache::Refresh() {
  {
    Mutex::SrwExclusiveGuard hold(slot_lock_);
    slots_.assign(kSlotCount, nullptr);
  }
  {
    Mutex::SrwExclusiveGuard hold(map_lock_);
    map_.clear();
  }
  bool any = false;
  for (WChar letter = u'A'; letter <= u'Z'; ++letter) {
    const WString name = {letter, u':'};
    std::vector<WChar> buffer(260);
    winemu::DWORD got = 0;
    for (;;) {
      got = winemu::QueryDosDeviceW(name.c_str(), buffer.data(),
                                    static_cast<winemu::DWORD>(buffer.size()));
      if (got != 0 || winemu::GetLastError() != winemu::ERROR_INSUFFICIENT_BUFFER) break;
      buffer.resize(buffer.size() * 2);
    }
    if (got == 0) continue;
    size_t length = 0;
    while (length < got && buffer[length] != 0) ++length;
    auto record = std::make_shared<const VolumeDeviceInfo>(WString(buffer.data(), length), name);
    {
      Mutex::SrwExclusiveGuard hold(slot_lock_);
      slots_[SlotIndex(letter)] = record;
    }
    {
      Mutex::SrwExclusiveGuard hold(map_lock_);
      // When several letters lead to one device, the lowest keeps the map.
      map_.emplace(record->NtDeviceName, record);
      any = true;
    }
  }
  if (!any) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  return kStatusSuccess;
}

NimboStatus VolumeDeviceInfoCache::AddOrUpdateVolume(
    const WString& nt_device_name, const WString& dos_name, const WString& auxiliary_name,
    const WString& vendor_id, const WString& product_id, const WString& serial_number,
    uint32_t bus_type, uint32_t file_system_type, bool has_disk_and_dos_name, bool writable,
    bool removable_bus, uint32_t device_type, const WString& usb_vendor_id,
    const WString& usb_product_id, const WString& user_name) {
  if (nt_device_name.size() <= 8 || !HasDevicePrefix(nt_device_name)) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  const size_t dos_length = dos_name.size();
  if (dos_length == 1 || dos_length == 3 || (dos_length == 2 && !IsDriveLetterAt(dos_name, 0)) ||
      (dos_length >= 4 && !HasLongPrefixAnyCase(dos_name))) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  auto record = std::make_shared<const VolumeDeviceInfo>(
      nt_device_name, dos_name, auxiliary_name, vendor_id, product_id, serial_number, bus_type,
      file_system_type, has_disk_and_dos_name, writable, removable_bus, device_type, usb_vendor_id,
      usb_product_id, user_name);
  if (dos_length == 2) {
    Mutex::SrwExclusiveGuard hold(slot_lock_);
    // A volume that moved to another letter leaves its old slot.
    for (Record& slot : slots_) {
      if (slot && slot->NtDeviceName == nt_device_name) slot.reset();
    }
    slots_[SlotIndex(dos_name[0])] = record;
  }
  Mutex::SrwExclusiveGuard hold(map_lock_);
  for (auto it = map_.begin(); it != map_.end();) {
    // Volumes without a DOS name do not share one: an empty name replaces
    // nothing but the volume's own entry.
    const bool same_dos = !dos_name.empty() && it->second->DosName == dos_name;
    if (it->first == nt_device_name || same_dos) {
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
  map_.emplace(nt_device_name, std::move(record));
  return kStatusSuccess;
}

NimboStatus VolumeDeviceInfoCache::RemoveVolume(const WString& dos_name,
                                                const WString& nt_device_name) {
  if (dos_name.size() != 2 || !IsDriveLetterAt(dos_name, 0)) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  bool slot_removed = false;
  {
    Mutex::SrwExclusiveGuard hold(slot_lock_);
    Record& slot = slots_[SlotIndex(dos_name[0])];
    if (slot && slot->NtDeviceName == nt_device_name) {
      slot.reset();
      slot_removed = true;
    }
  }
  bool map_removed = false;
  {
    Mutex::SrwExclusiveGuard hold(map_lock_);
    auto it = map_.find(nt_device_name);
    if (it != map_.end() && it->second->DosName == dos_name) {
      map_.erase(it);
      map_removed = true;
    }
  }
  if (!slot_removed || !map_removed) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  return kStatusSuccess;
}

VolumeDeviceInfoCache::Record VolumeDeviceInfoCache::SlotOf(WChar letter) const {
  Record record;
  {
    Mutex::SrwSharedGuard hold(slot_lock_);
    const size_t index = SlotIndex(letter);
    if (index < slots_.size()) record = slots_[index];
  }
  if (!record) TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
  return record;
}

std::shared_ptr<const VolumeDeviceInfo> VolumeDeviceInfoCache::LookupVolume(WString path) const {
  if (path.size() <= 1) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return nullptr;
  }
  if (IsDriveLetterAt(path, 0)) return SlotOf(path[0]);
  if (HasLongPrefix(path)) {
    if (path.size() >= 6 && IsDriveLetterAt(path, 4)) return SlotOf(path[4]);
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return nullptr;
  }
  if (path.size() >= 9 && HasDevicePrefix(path)) {
    const WString key = path.substr(0, DevicePartEnd(path));
    Record record;
    {
      Mutex::SrwSharedGuard hold(map_lock_);
      auto it = map_.find(key);
      if (it != map_.end()) record = it->second;
    }
    if (!record) TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return record;
  }
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
  return nullptr;
}

NimboStatus VolumeDeviceInfoCache::DevicePathToDosPath(const WString& path, WString& out) const {
  if (path.size() >= 9 && HasDevicePrefix(path)) {
    Record record = LookupVolume(path);
    if (!record) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
    out = record->DosName + path.substr(DevicePartEnd(path));
    return kStatusSuccess;
  }
  if (path.size() > 5) {
    if (HasLongPrefix(path) && IsDriveLetterAt(path, 4)) {
      out = path.substr(4);
      return kStatusSuccess;
    }
    TK_UNIT_LOG(kUnit, kLogTrace, "Failed to convert DOS path [%S]", path.c_str());
    return kStatusInvalidParameter;
  }
  return TK_UNIT_FAIL(kUnit, kStatusNotFound);
}

NimboStatus VolumeDeviceInfoCache::DosPathToDevicePath(const WString& path, WString& out) const {
  if (path.size() <= 1) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  size_t rest = 0;
  if (IsDriveLetterAt(path, 0)) {
    rest = 2;
  } else if (path.size() >= 6 && HasLongPrefix(path) && IsDriveLetterAt(path, 4)) {
    rest = 6;
  } else {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  Record record = LookupVolume(path);
  if (!record) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  out = record->NtDeviceName + path.substr(rest);
  return kStatusSuccess;
}

std::vector<std::shared_ptr<const VolumeDeviceInfo>> VolumeDeviceInfoCache::Volumes() const {
  Mutex::SrwSharedGuard hold(map_lock_);
  std::vector<Record> out;
  out.reserve(map_.size());
  for (const auto& [name, record] : map_) {
    if (record) out.push_back(record);
  }
  return out;
}

std::vector<std::shared_ptr<const VolumeDeviceInfo>> VolumeDeviceInfoCache::TEST_Slots() const {
  Mutex::SrwSharedGuard hold(slot_lock_);
  return slots_;
}

std::map<WString, std::shared_ptr<const VolumeDeviceInfo>> VolumeDeviceInfoCache::TEST_Map() const {
  Mutex::SrwSharedGuard hold(map_lock_);
  return map_;
}
