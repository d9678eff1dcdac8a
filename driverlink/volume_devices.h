// VolumeDeviceHandler: fills the process-wide volume and device path cache
// (VolumeDeviceInfoCache) from the driver. Paths in driver messages name
// volumes by their kernel device names, while users, rules and outputs want
// drive letters; the cache maps one to the other and keeps each volume's
// descriptive facts (vendor, product, serial number, USB ids, bus and
// file-system type, the user who mounted it).
//
// The completion port calls LoadVolumeDevices once per connection, between
// the volume-events and process-events commands, for the volumes present
// now, and registers OnVolumeMessage for the driver's volume attach and
// detach messages (0x80000005, context 0).
//
// Thread-safety: LoadVolumeDevices runs on the thread that initialises the
// port; OnVolumeMessage on the asynchronous consumer threads, possibly
// several at once. All shared state is the cache, whose own locks serialise
// the changes.
#pragma once

#include <cstdint>
#include <functional>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/status.h"
#include "winemu/base/wstring.h"

namespace KernelComms {

// One volume-list command (0x32) for at most `count` records (the
// capacity). kStatusInvalidInput for a null argument or a capacity of 0, kStatusOutOfMemory when
// the buffer cannot be had; kStatusAProvidedBufferIsTooSmall with `count` set to the driver's count
// when the capacity is too small; kStatusInvalidOrUnpermittedStateEncountered when the driver's
// count exceeds the capacity; 0 with the records copied and `count` the driver's count. Any other
// failure of the command is returned unchanged.
[[nodiscard]] NimboStatus QueryVolumeRecords(wire::VolumeRecord* records, uint32_t& count);

}  // namespace KernelComms

namespace VolumeDeviceHandler {

// The first request's capacity, and the most records accepted.
inline constexpr uint32_t kFirstCapacity = 26;
inline constexpr uint32_t kMostVolumes = 130;

// The query LoadVolumeDevices sends. A seam for tests only (they replace
// it; an empty function restores the driver command): the program always
// asks the driver.
using VolumeQuery = std::function<NimboStatus(wire::VolumeRecord* records, uint32_t& count)>;
void SetVolumeQuery(VolumeQuery query);

// Enters the volumes present now into the cache. 0 (also for no volume);
// kStatusInvalidOrUnpermittedStateEncountered without a cache; kStatusTooManyDevices "Too many
// devices" when the driver reports more than 130 volumes, or more than the second request's
// capacity (nothing is added then); any other failure of the query. A volume the cache refuses is
// logged and skipped.
[[nodiscard]] NimboStatus LoadVolumeDevices();

// The asynchronous callback of 0x80000005 (context unused). Attach (action
// 0) enters the volume; detach (action 1) forgets it when the cache holds
// this device under this drive letter. Messages are applied one at a time,
// and one older than the last applied for its device (by the driver's time
// stamp) is ignored, as is, during LoadVolumeDevices, the listed record of
// a device a message changed meanwhile. Failures are logged; nothing is
// returned to the driver.
void OnVolumeMessage(const uint8_t* body, uint64_t context);
// The same, with the status: kStatusInvalidParameter for another type, a bad drive letter or an
// unknown action; kStatusInvalidOrUnpermittedStateEncountered without a cache; kStatusNotFound for
// a detach the cache does not hold; 0 otherwise (also while the kernel feature is stopping, when
// nothing is done).
[[nodiscard]] NimboStatus HandleVolumeMessage(const uint8_t* body);

// The USB vendor and product ids of a volume, trying the device name, then
// "\\?" with the device name, then "\\.\" with the DOS name; kStatusNotFound when none
// yields a vendor id.
[[nodiscard]] NimboStatus GetUsbIds(const WString& device_name, const WString& dos_name,
                                    WString& vid, WString& pid);
// The serial number of a volume's device, with the same three attempts; kStatusNotFound
// when none yields one.
[[nodiscard]] NimboStatus GetSerialNumber(const WString& device_name, const WString& dos_name,
                                          WString& serial);
// The user of process `pid`: for the local system account the console's
// user (else the account's own name, else "SYSTEM"); otherwise the account
// name when it can be looked up (else `user` is left as it is).
// kStatusInvalidOrUnpermittedStateEncountered when the process or its token cannot be opened,
// kStatusFailureInAnExternalSoftwareComponent when the token's user cannot be read.
[[nodiscard]] NimboStatus GetProcessUserName(uint32_t pid, const WString& dos_name,
                                             const WString& device_name, WString& user);

}  // namespace VolumeDeviceHandler
