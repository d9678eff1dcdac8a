// The volume device names: the driver's volume list and volume messages
// into the volume and device path cache.
#include "driverlink/volume_devices.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "document/utf/unicode.h"
#include "driverlink/driver_state.h"
#include "driverlink/kernel_commands.h"
#include "platform/security/sid_cache.h"
#include "platform/system/users.h"
#include "platform/volume/storage_device_identity.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/processes/processes.h"
#include "winemu/security/security.h"
#include "winemu/security/tokens.h"

namespace KernelComms {

NimboStatus QueryVolumeRecords(wire::VolumeRecord* records, uint32_t& count) {
  if (records == nullptr || count == 0) return TK_FAIL(kStatusInvalidInput);
  const uint32_t capacity = count;
  const size_t size = wire::kMinCommandSize + sizeof(wire::VolumeListHead) +
                      size_t{sizeof(wire::VolumeRecord)} * capacity;
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return TK_FAIL(kStatusOutOfMemory);
  }
  // The payload length is the same whatever the capacity.
  wire::Store(buffer.data(), wire::KernelCommandHeader{wire::kCommandHeaderWord, GetVolumeList,
                                                       wire::kVolumeListPayloadSize});
  const std::span<const uint8_t> payload =
      wire::TailOf<wire::KernelCommandHeader>(buffer.data(), buffer.size());
  wire::Store(buffer.data() + wire::kCommandPayloadOffset, wire::VolumeListHead{capacity});
  const NimboStatus status = SendKernelCommandEx(buffer.data(), static_cast<uint32_t>(size));
  const uint32_t driver_count = wire::Load<wire::VolumeListHead>(payload.data()).count;
  if (status == kStatusAProvidedBufferIsTooSmall) {
    count = driver_count;
    return status;
  }
  if (status != kStatusSuccess) return status;
  if (driver_count > capacity) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  const std::span<const wire::VolumeRecord> answered = wire::RecordsAt<wire::VolumeRecord>(
      wire::TailOf<wire::VolumeListHead>(payload), driver_count);
  std::copy(answered.begin(), answered.end(), records);
  count = driver_count;
  return kStatusSuccess;
}

}  // namespace KernelComms

namespace VolumeDeviceHandler {
namespace {

std::mutex g_query_lock;
VolumeQuery g_query;

// The driver queues each volume message on a work item of its own and
// several consumer threads take them, so a detach can be handled before
// the attach it follows. Volume changes are applied one at a time, and a
// message older than the last one applied for its device is stale: a
// detach handled first would otherwise leave the late attach's volume in
// the cache for good.
struct VolumeOrder {
  std::mutex lock;
  std::map<WString, uint64_t> latest;  // device name -> time stamp applied
  bool loading = false;
  std::set<WString> changed_while_loading;
};
VolumeOrder& Order() {
  static VolumeOrder order;
  return order;
}

NimboStatus Query(wire::VolumeRecord* records, uint32_t& count) {
  VolumeQuery query;
  {
    std::lock_guard guard(g_query_lock);
    query = g_query;
  }
  if (query) return query(records, count);
  return KernelComms::QueryVolumeRecords(records, count);
}

// The NUL-terminated text of a fixed field.
template <size_t N>
WString FieldText(const char16_t (&field)[N]) {
  size_t chars = 0;
  while (chars < N && field[chars] != 0) ++chars;
  return WString(field, chars);
}

// The three names a volume's device can be asked by.
std::vector<WString> VolumeNames(const WString& device_name, const WString& dos_name) {
  return {device_name, u"\\\\?" + device_name, u"\\\\.\\" + dos_name};
}

// The facts of one volume, from the volume list or a volume message.
struct VolumeFacts {
  uint32_t pid = 0;
  WString dosName;
  WString deviceName;
  WString vendorId;
  WString productId;
  WString serialNumber;
  uint32_t busType = 0;
  uint32_t fileSystemType = 0;
  bool devicePresent = false;
  bool writable = false;
  bool externalBus = false;
  uint32_t deviceType = 0;
};

void AddVolume(VolumeDeviceInfoCache& cache, const VolumeFacts& facts) {
  WString vid, pid, user, serial;
  (void)GetUsbIds(facts.deviceName, facts.dosName, vid, pid);  // absent ids stay empty
  (void)GetProcessUserName(facts.pid, facts.dosName, facts.deviceName, user);
  if (GetSerialNumber(facts.deviceName, facts.dosName, serial) != kStatusSuccess ||
      serial.empty()) {
    serial = facts.serialNumber;
  }
  const NimboStatus added = cache.AddOrUpdateVolume(
      facts.deviceName, facts.dosName, WString(), facts.vendorId, facts.productId, serial,
      facts.busType, facts.fileSystemType, facts.devicePresent, facts.writable, facts.externalBus,
      facts.deviceType, vid, pid, user);
  if (added != kStatusSuccess) {
    TK_LOG(kLogDebug, "Failed to add device. DosName = %S, NtName = %S", facts.dosName.c_str(),
           facts.deviceName.c_str());
  }
}

// An upper-cased drive letter and a colon, or empty.
WString DriveName(const WString& dos_name) {
  if (dos_name.size() != 2 || dos_name[1] != u':') return WString();
  char16_t letter = dos_name[0];
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  if (letter < u'A' || letter > u'Z') return WString();
  return WString{letter, u':'};
}

}  // namespace

// A seam for tests only; the program always asks the driver.
void SetVolumeQuery(VolumeQuery query) {
  std::lock_guard guard(g_query_lock);
  g_query = std::move(query);
}

NimboStatus LoadVolumeDevices() {
  const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
  if (!cache) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  VolumeOrder& order = Order();
  {
    // A new connection: the time stamps of the last one order nothing.
    std::lock_guard guard(order.lock);
    order.latest.clear();
    order.loading = true;
    order.changed_while_loading.clear();
  }
  struct EndLoading {
    VolumeOrder& order;
    ~EndLoading() {
      std::lock_guard guard(order.lock);
      order.loading = false;
      order.changed_while_loading.clear();
    }
  } end_loading{order};
  uint32_t capacity = kFirstCapacity;
  uint32_t count = 0;
  std::vector<wire::VolumeRecord> records;
  NimboStatus status = kStatusSuccess;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      records.assign(capacity, wire::VolumeRecord{});
    } catch (const std::bad_alloc&) {
      return TK_FAIL(kStatusOutOfMemory);
    }
    count = capacity;
    status = Query(records.data(), count);
    if (status != kStatusAProvidedBufferIsTooSmall) break;
    if (count > kMostVolumes) {
      TK_LOG(kLogDebug, "Too many devices: Total %d devices.", static_cast<int>(count));
      return kStatusTooManyDevices;
    }
    if (attempt == 0) capacity = count;
  }
  if (status == kStatusAProvidedBufferIsTooSmall) {
    // The second request was too small as well.
    TK_LOG(kLogDebug, "Too many devices: Total %d devices.", static_cast<int>(count));
    return kStatusTooManyDevices;
  }
  if (status != kStatusSuccess) return TK_FAIL(status);
  // A volume a message attached or detached since the list was asked for
  // is as that message left it.
  std::lock_guard guard(order.lock);
  for (uint32_t i = 0; i < count; ++i) {
    const wire::VolumeRecord& record = records[i];
    VolumeFacts facts;
    facts.dosName = FieldText(record.dos_name);
    facts.deviceName = FieldText(record.real_device_name);
    facts.vendorId = FieldText(record.vendor_id);
    facts.productId = FieldText(record.product_id);
    facts.serialNumber = FieldText(record.serial_number);
    facts.busType = record.storage_bus_type;
    facts.fileSystemType = record.file_system_type;
    facts.devicePresent = record.device_information_present != 0;
    facts.writable = record.volume_writable != 0;
    facts.externalBus = record.external_bus != 0;
    facts.deviceType = record.volume_device_type;
    // No process to attribute a volume that was there before us to.
    facts.pid = 0;
    if (order.changed_while_loading.count(facts.deviceName) != 0) continue;
    AddVolume(*cache, facts);
  }
  return kStatusSuccess;
}

NimboStatus HandleVolumeMessage(const uint8_t* body) {
  if (Highreed::State().stopping.load()) return kStatusSuccess;
  if (body == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const wire::VolumeBody& message = *wire::BodyAs<wire::VolumeBody>(body, wire::kBodySize);
  if (message.head.type != wire::ASYNC_VOLUME_CHANGE) return TK_FAIL(kStatusInvalidParameter);
  const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
  if (!cache) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  VolumeFacts facts;
  facts.pid = message.process_id;
  facts.dosName = FieldText(message.dos_name);
  facts.deviceName = FieldText(message.real_device_name);
  if (message.detached > 1) return TK_FAIL(kStatusInvalidParameter);
  VolumeOrder& order = Order();
  std::lock_guard guard(order.lock);
  const uint64_t stamp = message.head.time_stamp;
  if (stamp != 0) {
    auto [at, first] = order.latest.emplace(facts.deviceName, stamp);
    if (!first && stamp < at->second) {
      TK_LOG(kLogDebug, "Ignored a stale volume message. NtName = %S", facts.deviceName.c_str());
      return kStatusSuccess;
    }
    at->second = stamp;
  }
  if (order.loading) order.changed_while_loading.insert(facts.deviceName);
  switch (message.detached) {
    case 0:
      facts.vendorId = FieldText(message.vendor_id);
      facts.productId = FieldText(message.product_id);
      facts.serialNumber = FieldText(message.serial_number);
      facts.devicePresent = message.device_information_present != 0;
      facts.writable = message.volume_writable != 0;
      facts.externalBus = message.external_bus != 0;
      facts.fileSystemType = message.file_system_type;
      facts.busType = message.storage_bus_type;
      facts.deviceType = message.volume_device_type;
      AddVolume(*cache, facts);
      return kStatusSuccess;
    case 1: {
      const WString drive = DriveName(facts.dosName);
      if (drive.empty()) return TK_FAIL(kStatusInvalidParameter);
      const NimboStatus removed = cache->RemoveVolume(drive, facts.deviceName);
      if (removed != kStatusSuccess) {
        TK_LOG(kLogDebug, "Failed to remove device. DosName = %S, NtName = %S", drive.c_str(),
               facts.deviceName.c_str());
        return removed;
      }
      return kStatusSuccess;
    }
    default:
      return TK_FAIL(kStatusInvalidParameter);
  }
}

void OnVolumeMessage(const uint8_t* body, uint64_t /*context*/) {
  (void)HandleVolumeMessage(body);  // failures are logged where they arise
}

NimboStatus GetUsbIds(const WString& device_name, const WString& dos_name, WString& vid,
                      WString& pid) {
  for (const WString& name : VolumeNames(device_name, dos_name)) {
    WString found_vid, found_pid;
    if (System::GetUsbVidPidForVolume(StringLib::Unicode(WStringView(name)), found_vid,
                                      found_pid) == kStatusSuccess &&
        !found_vid.empty()) {
      vid = std::move(found_vid);
      pid = std::move(found_pid);
      return kStatusSuccess;
    }
  }
  return kStatusNotFound;
}

NimboStatus GetSerialNumber(const WString& device_name, const WString& dos_name, WString& serial) {
  for (const WString& name : VolumeNames(device_name, dos_name)) {
    WString found;
    if (System::GetSerialNumberForVolume(StringLib::Unicode(WStringView(name)), found) ==
            kStatusSuccess &&
        !found.empty()) {
      serial = std::move(found);
      return kStatusSuccess;
    }
  }
  return kStatusNotFound;
}

NimboStatus GetProcessUserName(uint32_t pid, const WString& dos_name, const WString& device_name,
                               WString& user) {
  const winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (process == nullptr) return kStatusInvalidOrUnpermittedStateEncountered;
  winemu::HANDLE token = nullptr;
  if (!winemu::OpenProcessToken(process, winemu::TOKEN_QUERY, &token)) {
    (void)winemu::CloseHandle(process);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  NimboStatus status = kStatusSuccess;
  winemu::DWORD needed = 0;
  std::vector<uint8_t> record;
  if (!winemu::GetTokenInformation(token, winemu::TokenUser, nullptr, 0, &needed) &&
      winemu::GetLastError() != winemu::ERROR_INSUFFICIENT_BUFFER) {
    TK_LOG(kLogDebug, "Failed to query token user buffer size. DosName = %S, NtName = %S",
           dos_name.c_str(), device_name.c_str());
    status = kStatusFailureInAnExternalSoftwareComponent;
  } else {
    record.assign(needed, 0);
    if (needed == 0 ||
        !winemu::GetTokenInformation(token, winemu::TokenUser, record.data(), needed, &needed)) {
      status = kStatusFailureInAnExternalSoftwareComponent;
    }
  }
  if (status == kStatusSuccess) {
    const void* sid = reinterpret_cast<const winemu::TOKEN_USER*>(record.data())->User.Sid;
    uint8_t system_sid[68] = {};
    winemu::DWORD sid_size = sizeof system_sid;
    const bool is_system =
        winemu::CreateWellKnownSid(winemu::WinLocalSystemSid, nullptr, system_sid, &sid_size) &&
        winemu::EqualSid(sid, system_sid);
    std::string sid_text;
    WString account, domain;
    const bool named =
        WinApi::GetSidAccountNames(sid, sid_text, account, domain) == kStatusSuccess &&
        !account.empty();
    if (is_system) {
      WString console_user, console_domain;
      std::string console_sid;
      if (Users::GetConsoleUser(console_user, console_domain, console_sid) == kStatusSuccess &&
          !console_user.empty()) {
        user = console_user;
      } else if (named) {
        user = account;
      } else {
        user = u"SYSTEM";
      }
    } else if (named) {
      user = account;
    }
  }
  (void)winemu::CloseHandle(token);
  (void)winemu::CloseHandle(process);
  return status;
}

}  // namespace VolumeDeviceHandler
