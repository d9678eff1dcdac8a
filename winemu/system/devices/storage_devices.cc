/*
 * Opens storage devices by name and answers the storage device number query on the resulting
 * handles. Both open calls turn a name into a StorageDeviceObject that records its kind and a name
 * or drive number, not the answer itself. DeviceIoControlDevice works the answer out at query time
 * from the volume overrides, the drive number or the device tree, so a change made after the open
 * is seen by handles already open. Handles of other kinds are passed on to DeviceIoControl.
 */
#include "winemu/system/devices/storage_devices.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

// Folds only a to z; other characters stay as they are and must match exactly.
WString Upper(WStringView text) {
  WString upper(text);
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return upper;
}

bool StartsWithNoCase(WStringView text, WStringView prefix) {
  return text.size() >= prefix.size() && Upper(text.substr(0, prefix.size())) == Upper(prefix);
}

// Guards g_volume_numbers, whose keys are upper-cased device names. Readers and writers must both
// pass names through Upper, or an entry would not be found.
std::mutex g_lock;
std::map<WString, STORAGE_DEVICE_NUMBER> g_volume_numbers;

// The fields are const, so a handle shared between threads can be read without a lock.
class StorageDeviceObject : public HandleObject {
 public:
  enum class Kind { kVolume, kPhysicalDrive, kInterface };
  StorageDeviceObject(Kind kind, WString name, DWORD number)
      : kind_(kind), name_(std::move(name)), number_(number) {}
  Kind kind() const { return kind_; }
  const WString& name() const { return name_; }
  DWORD number() const { return number_; }

 private:
  const Kind kind_;
  const WString name_;  // device name of a volume, path of an interface
  const DWORD number_;  // drive number of a physical drive
};

// The volume of a drive letter or device name.
std::optional<Volume> VolumeByLetter(char16_t letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
  if (letter < u'A' || letter > u'Z') return std::nullopt;
  return FindVolume(static_cast<char>(letter));
}

std::optional<Volume> VolumeByDeviceName(WStringView name) {
  for (const Volume& volume : ListVolumes()) {
    if (Upper(volume.device_name) == Upper(name)) return volume;
  }
  return std::nullopt;
}

// "X:" with nothing after it (a trailing backslash names the root directory
// instead, which is no device).
bool IsDriveDevice(WStringView rest) { return rest.size() == 2 && rest[1] == u':'; }

}  // namespace

NTSTATUS NtOpenDeviceObject(HANDLE* handle, ACCESS_MASK /*access*/, WStringView nt_name,
                            DWORD /*share_access*/, DWORD /*open_options*/) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  // A native name starts with exactly one backslash; the doubled form belongs to the Win32 paths
  // that CreateDeviceFileW takes.
  if (nt_name.empty() || nt_name[0] != u'\\' || StartsWithNoCase(nt_name, u"\\\\")) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  std::optional<Volume> volume;
  if (StartsWithNoCase(nt_name, u"\\??\\") && IsDriveDevice(nt_name.substr(4))) {
    volume = VolumeByLetter(nt_name[4]);
  } else if (StartsWithNoCase(nt_name, u"\\Device\\")) {
    volume = VolumeByDeviceName(nt_name);
  }
  if (!volume) return STATUS_OBJECT_NAME_NOT_FOUND;
  *handle = InsertHandle(std::make_shared<StorageDeviceObject>(StorageDeviceObject::Kind::kVolume,
                                                               volume->device_name, 0));
  return STATUS_SUCCESS;
}

HANDLE CreateDeviceFileW(const char16_t* path, ACCESS_MASK /*access*/, DWORD /*share_mode*/,
                         DWORD creation_disposition) {
  if (path == nullptr || creation_disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const WStringView text(path);
  if (StartsWithNoCase(text, u"\\\\.\\") || StartsWithNoCase(text, u"\\\\?\\")) {
    const WStringView rest = text.substr(4);
    // The first form that matches decides. A drive letter without a volume or a PhysicalDrive name
    // with a non-digit in its tail ends in ERROR_FILE_NOT_FOUND and is not tried as an interface
    // path.
    if (IsDriveDevice(rest)) {
      if (auto volume = VolumeByLetter(rest[0])) {
        return InsertHandle(std::make_shared<StorageDeviceObject>(
            StorageDeviceObject::Kind::kVolume, volume->device_name, 0));
      }
    } else if (StartsWithNoCase(rest, u"PhysicalDrive") && rest.size() > 13) {
      DWORD number = 0;
      bool digits = true;
      for (char16_t c : rest.substr(13)) {
        if (c < u'0' || c > u'9') digits = false;
        // After a non-digit the value is meaningless, but it is used only when digits is still
        // true. "PhysicalDrive12" gives 1, then 12.
        number = number * 10 + static_cast<DWORD>(c - u'0');
      }
      if (digits) {
        return InsertHandle(std::make_shared<StorageDeviceObject>(
            StorageDeviceObject::Kind::kPhysicalDrive, WString(rest), number));
      }
    } else if (auto interface = FindDeviceInterface(text)) {
      return InsertHandle(std::make_shared<StorageDeviceObject>(
          StorageDeviceObject::Kind::kInterface, interface->path, 0));
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

bool DeviceIoControlDevice(HANDLE device, DWORD control_code, void* in_buffer, DWORD in_size,
                           void* out_buffer, DWORD out_size, DWORD* bytes_returned,
                           OVERLAPPED* overlapped) {
  auto object = ReferenceHandle<StorageDeviceObject>(device);
  if (!object) {
    return DeviceIoControl(device, control_code, in_buffer, in_size, out_buffer, out_size,
                           bytes_returned, overlapped);
  }
  // Cleared before the checks, so each failure below reports zero bytes.
  if (bytes_returned != nullptr) *bytes_returned = 0;
  if (control_code != IOCTL_STORAGE_GET_DEVICE_NUMBER) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  if (out_buffer == nullptr || out_size < sizeof(STORAGE_DEVICE_NUMBER)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  int64_t fault = 0;
  // The fault is looked up only once the control code and buffer have passed. Its subject is the
  // object's name: the volume's device name, the interface path, or the drive text as the caller
  // spelled it after the prefix.
  if (AnyApiFaults() &&
      TakeApiFault("IOCTL_STORAGE_GET_DEVICE_NUMBER", Utf16ToUtf8(object->name()), &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return false;
  }
  STORAGE_DEVICE_NUMBER number{};
  switch (object->kind()) {
    case StorageDeviceObject::Kind::kVolume: {
      std::lock_guard<std::mutex> hold(g_lock);
      auto it = g_volume_numbers.find(Upper(object->name()));
      if (it != g_volume_numbers.end()) {
        number = it->second;
      } else {
        const WString& name = object->name();
        // Without an override the trailing digits become the partition on disk 0. In
        // \Device\HarddiskVolume3 the last non-digit is at index 21, so the loop reads "3" and the
        // answer is disk 0, partition 3. A name without trailing digits gives partition 0.
        const size_t digits = name.find_last_not_of(u"0123456789");
        DWORD partition = 0;
        for (size_t i = digits + 1; i < name.size(); ++i) {
          partition = partition * 10 + static_cast<DWORD>(name[i] - u'0');
        }
        number = {FILE_DEVICE_DISK, 0, partition};
      }
      break;
    }
    case StorageDeviceObject::Kind::kPhysicalDrive:
      number = {FILE_DEVICE_DISK, object->number(), 0};
      break;
    case StorageDeviceObject::Kind::kInterface: {
      // Looked up again by path on each query, so an interface that has since left the tree, or
      // that has no number, fails here.
      auto interface = FindDeviceInterface(object->name());
      if (!interface || !interface->device_number) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
      }
      number = *interface->device_number;
      break;
    }
  }
  // Copied bytewise because the caller's buffer need not be aligned for the structure.
  std::memcpy(out_buffer, &number, sizeof(number));
  if (bytes_returned != nullptr) *bytes_returned = sizeof(number);
  return true;
}

// Passing no number removes the override, and the volume goes back to the answer derived from its
// name.
void SetVolumeDeviceNumber(WStringView device_name, std::optional<STORAGE_DEVICE_NUMBER> number) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (number) {
    g_volume_numbers[Upper(device_name)] = *number;
  } else {
    g_volume_numbers.erase(Upper(device_name));
  }
}

}  // namespace winemu
