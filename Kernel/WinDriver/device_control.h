// Device control on volumes of an external bus and the boot-sector guard.
// Device control: a user-mode open of a file on such a volume is submitted
// to the service (SYNC_LOCAL_FILE, operation kind 5), whose verdict may
// refuse every open or the opens with write intent and may be kept for the
// whole volume; a kept verdict refuses later opens at once, with a block
// notice at most every 2 s per volume and process. The reset commands
// clear every kept verdict. Boot-sector guard: a write through a volume
// open of the first physical disk that reaches its first 512 bytes is
// submitted to the service (SYNC_MBR_CHANGE), which may refuse it.
// No client, a failed send or a time-out never refuses anything.
// Thread-safety: the per-volume words are atomics, written without a lock
// by the open path and under the attached-volume lock by the resets; the
// attached-volume list is guarded by its push lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using kernelemu::NTSTATUS;

// Verdict flags of a device-control reply.
inline constexpr uint32_t kRefuseEveryOpen = 0x1;
inline constexpr uint32_t kRefuseWriteOpens = 0x2;
// FILE_WRITE_DATA, FILE_APPEND_DATA or DELETE.
inline constexpr uint32_t kWriteIntentAccess = 0x10006;
// Storage bus types that make a volume external: IEEE 1394, USB and
// file-backed virtual disks.
inline constexpr uint32_t kBusType1394 = 4;
inline constexpr uint32_t kBusTypeUsb = 7;
inline constexpr uint32_t kBusTypeFileBackedVirtual = 15;
inline bool IsExternalBus(uint32_t bus_type) {
  return bus_type == kBusType1394 || bus_type == kBusTypeUsb ||
         bus_type == kBusTypeFileBackedVirtual;
}
// Block notices of one volume and process are at least this far apart
// (100 ns units).
inline constexpr uint64_t kBlockNoticeInterval = 20000000;
// The one RAW volume the driver attaches: the first physical disk.
inline constexpr char16_t kFirstPhysicalDisk[] = u"\\Device\\Harddisk0\\DR0";

// The device-control words of one attached volume (part of its instance
// context).
struct DeviceControlCache {
  std::atomic<uint32_t> verdict_flags{0};
  std::atomic<uint32_t> verdict_cached{0};
  std::atomic<uint64_t> last_notice_time{0};
  std::atomic<uint32_t> last_notice_process{0};
  // Links of the attached-volume list (self when unlinked).
  DeviceControlCache* next = this;
  DeviceControlCache* previous = this;
};

// Enters and leaves the list the reset commands walk (instance setup and
// teardown).
void AttachDeviceControlVolume(DeviceControlCache* volume);
void DetachDeviceControlVolume(DeviceControlCache* volume);
size_t AttachedDeviceControlVolumes();

// Stores the verdict of a SYNC_LOCAL_FILE reply for the volume when the
// reply says it may be kept and device control is still on (also the
// deletion report at open and the process-creation request do this).
void StoreDeviceVerdict(DeviceControlCache* volume, const wire::FileVerdictReply& reply);
// Commands 0x4d and 0x4e: every attached volume forgets its kept verdict
// and its stored flags, so a verdict never outlives the reset.
void ResetDeviceVerdicts();

// One open as the device check sees it.
struct DeviceOpen {
  bool network_volume = false;     // MUP
  bool user_mode = true;           // effective requestor mode
  bool execute_only_open = false;  // a load-check candidate
  uint32_t desired_access = 0;
  uint32_t share_access = 0;
  uint32_t create_options = 0;
  uint32_t create_disposition = 0;
  uint32_t file_attributes = 0;
  uint64_t process_id = 0;
  uint64_t parent_process_id = 0;
  std::u16string file_name;  // as reported
};
// The device check at open, on a volume of an external bus while device
// control is on: STATUS_SUCCESS, or STATUS_ACCESS_DISABLED_BY_POLICY_OTHER
// for a refused open.
NTSTATUS CheckDeviceOpen(DeviceControlCache* volume, const DeviceOpen& open);

// One write as the boot-sector guard sees it.
struct RawVolumeWrite {
  bool volume_open = false;     // the file object is a volume open
  bool has_file_name = false;   // ... and names no file
  bool raw_first_disk = false;  // the instance is the RAW "\Device\Harddisk0\DR0"
  int64_t byte_offset = 0;      // negative: end of file or current position
  uint32_t length = 0;
  uint64_t process_id = 0;
  uint64_t thread_id = 0;
  uint32_t session_id = 0;
  const uint8_t* data = nullptr;  // null when the data cannot be mapped
};
// STATUS_SUCCESS, or STATUS_ACCESS_DENIED when MbrChangeEvents is 1 and
// the service refuses the write.
NTSTATUS CheckBootSectorWrite(const RawVolumeWrite& write);

// The device-control block notice (ASYNC_DEVICE_CONTROL_BLOCKED): 0 for
// the agent and without a client.
NTSTATUS QueueDeviceControlBlocked(uint64_t process_id, const std::u16string& file_name);

}  // namespace windriver
