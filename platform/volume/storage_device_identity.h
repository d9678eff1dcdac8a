// The storage device behind a volume: its device instance id, USB vendor
// and product ids and serial number. When a volume arrives, device control
// and the volume-device events need to know which physical device carries
// it: the disk-class device is found by comparing storage device numbers,
// then the Plug and Play tree is walked up for the USB identity and the
// serial number. All operations are synchronous free functions that keep no
// state; out-parameters are written only on success.
// Thread-safety: any thread may call at any time.
#pragma once

#include "core/status.h"
#include "document/utf/unicode.h"
#include "winemu/base/wstring.h"

namespace System {

// The device instance id of the disk-class device (disk, CD-ROM, hidden
// volume or floppy interfaces, in that order) whose storage device type and
// number equal the volume's; the partition number is not compared. The
// volume is an NT path ("\Device\HarddiskVolume5", opened natively first)
// or a Win32 device path ("\\.\E:"). kStatusInvalidInput for an empty volume,
// kStatusFailedToResolveFilePath when it cannot be opened,
// kStatusFailureInAnExternalSoftwareComponent when its number cannot be read or a device set cannot
// be made, kStatusNotFound when no device matches.
NimboStatus GetDeviceInstanceIdForVolume(const StringLib::Unicode& volume, StringLib::Unicode& out);

// The four hexadecimal digits after "VID_" and "&PID_" (upper case names,
// digits in either case, as found) anywhere in a device id. kStatusNotFound when the id
// holds no such pair.
NimboStatus ParseUsbVidPid(const WString& device_id, WString& vid, WString& pid);

// The text after the last backslash of an id. kStatusInvalidParameter for an empty id;
// kStatusNotFound for an id with fewer than two backslashes or ending in one.
NimboStatus GetLastIdComponent(const WString& device_id, WString& component);

// The serial number of a device: the last component of its id, or, when
// that is one the system made up (empty, or holding one of & _ % \ /), the
// last component of its parent's id when that one is usable. kStatusInvalidParameter for an
// empty id, kStatusNotFound for an id without a device node (present or not) or without
// a usable serial number.
NimboStatus GetSerialNumberForDeviceInstance(const WString& device_id, WString& serial);

// The VID and PID of the first node, from the device up to the root, whose
// id holds them. kStatusInvalidInput for an empty id, kStatusNotFound when the device is not
// present or no node holds them.
NimboStatus GetUsbVidPidForDeviceInstance(const StringLib::Unicode& device_id, WString& vid,
                                          WString& pid);

// The two lookups above for the device behind a volume (kStatusInvalidInput for an empty
// volume, else the failing step's status); success is logged at debug level.
NimboStatus GetUsbVidPidForVolume(const StringLib::Unicode& volume, WString& vid, WString& pid);
NimboStatus GetSerialNumberForVolume(const StringLib::Unicode& volume, WString& serial);

}  // namespace System
