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
// Thread-safety: the per-volume words of the instance context are atomics,
// written without a lock by the open path and under the volume-list lock
// by the resets.
#pragma once

#include <cstdint>
#include <string_view>

#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using kernelemu::NTSTATUS;

// Verdict flags of a device-control reply.
inline constexpr uint32_t kRefuseEveryOpen = 0x1;
inline constexpr uint32_t kRefuseWriteOpens = 0x2;
// FILE_WRITE_DATA, FILE_APPEND_DATA or DELETE.
inline constexpr uint32_t kWriteIntentAccess = 0x10006;
// Block notices of one volume and process are at least this far apart
// (100 ns units).
inline constexpr uint64_t kBlockNoticeInterval = 20000000;
// The one RAW volume the driver attaches: the first physical disk.
inline constexpr char16_t kFirstPhysicalDisk[] = u"\\Device\\Harddisk0\\DR0";

struct VolumeInstanceContext;
}  // namespace windriver
namespace kernelemu {
struct CallbackData;
struct RelatedObjects;
}  // namespace kernelemu
namespace windriver {

// Stores the verdict of a SYNC_LOCAL_FILE reply for the volume when the
// reply says it may be kept and device control is still on (also the
// deletion report at open and the process-creation request do this).
void StoreDeviceVerdict(VolumeInstanceContext* volume, const wire::FileVerdictReply& reply);
// Commands 0x4d and 0x4e: every attached volume forgets its kept verdict
// and its stored flags (under the volume-list lock), so a verdict never
// outlives the reset.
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
  uint64_t parent_process_id = ~0ull;  // ~0: from the process table
  std::u16string_view file_name;       // the opened name (rewritten to the DOS name when reported)
};
// The device check at open, on a volume of an external bus while device
// control is on: STATUS_SUCCESS, or STATUS_ACCESS_DISABLED_BY_POLICY_OTHER
// for a refused open.
NTSTATUS CheckDeviceOpen(VolumeInstanceContext* volume, const DeviceOpen& open);

// The process-creation verdict's volume policy: with device control on and
// wire::kReplyVolumePolicy among the reply flags, the policy bits are kept
// for the attached volume that holds the image (none: nothing kept); true
// when they block execution from it (wire::kPolicyBlockVolumeExecution).
bool ApplyImageVolumePolicy(std::u16string_view image_path, uint32_t reply_flags,
                            uint32_t policy_bits);

// The create pre-operation's device check (external volume, device control
// on): true when the open is refused, with the operation's status set.
bool RefuseDeviceOpen(kernelemu::CallbackData* data, VolumeInstanceContext* volume,
                      std::u16string_view opened_name, bool execute_only_open);

// One write as the boot-sector guard sees it.
struct RawVolumeWrite {
  bool volume_open = false;                       // the file object is a volume open
  bool has_file_name = false;                     // ... and names no file
  const VolumeInstanceContext* volume = nullptr;  // the instance's volume
  int64_t byte_offset = 0;                        // negative: end of file or current position
  uint32_t length = 0;
  uint64_t process_id = 0;
  uint64_t thread_id = 0;
  uint32_t session_id = 0;
  const uint8_t* data = nullptr;  // null when the data cannot be mapped
};
// STATUS_SUCCESS, or STATUS_ACCESS_DENIED when MbrChangeEvents is 1 and
// the service refuses the write.
NTSTATUS CheckBootSectorWrite(const RawVolumeWrite& write);
// The write pre-operation's guard for writes through a volume open: true
// when the write is refused, with the operation's status set.
bool RefuseBootSectorWrite(kernelemu::CallbackData* data, const kernelemu::RelatedObjects* objects);

// The device-control block notice (ASYNC_DEVICE_CONTROL_BLOCKED): 0 for
// the agent and without a client.
NTSTATUS QueueDeviceControlBlocked(uint64_t process_id, std::u16string_view file_name);

}  // namespace windriver
