// The driver as a file-system minifilter: its registration (context types
// and the operations it follows), the decision which volumes it attaches
// to, the per-volume instance context with the volume's device facts, the
// global list of attached volumes, and the volume-change reports.
// Thread-safe: the volume list and its counts change under one push lock;
// a context's device-control cache words may also change without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/driver_globals.h"

namespace windriver {

using kernelemu::NTSTATUS;

inline constexpr uint32_t kInstanceContextTag = kernelemu::PoolTag("QZD1");
inline constexpr uint32_t kStreamContextTag = kernelemu::PoolTag("QZD2");
inline constexpr uint32_t kHandleContextTag = kernelemu::PoolTag("QZD3");
inline constexpr uint32_t kVolumeBufferTag = kernelemu::PoolTag("QZD5");

struct ListLinks {
  ListLinks* next;
  ListLinks* previous;
};

// The part of the volume properties the driver reads.
struct VolumeProperties {
  uint16_t real_device_name_length;  // bytes
  char16_t real_device_name[583];
};
static_assert(sizeof(VolumeProperties) == 1168);

struct VolumeInstanceContext {
  ListLinks links;  // point to the context itself when unlinked
  VolumeProperties* properties;
  CountedString dos_name;  // the buffer belongs to the context
  uint8_t writable;
  uint8_t external_bus;
  uint8_t no_device_information;
  uint8_t device_information_present;
  uint8_t has_drive_letter;
  uint32_t volume_device_type;
  uint32_t filesystem_type;
  char16_t vendor_id[260];
  char16_t product_id[260];
  char16_t serial_number[260];
  uint32_t storage_bus_type;
  kernelemu::Instance* instance;
  VolumeProperties properties_buffer;
  std::atomic<uint32_t> cached_verdict_flags;
  std::atomic<uint32_t> verdict_cached;
  std::atomic<uint64_t> last_block_notice_time;
  std::atomic<uint32_t> last_block_notice_process_id;
};

// The registration driver entry hands to the filter manager.
const kernelemu::FilterRegistration* MinifilterRegistration();

// The filter's unload callback (driver_entry.cc): refused while a client
// is connected unless mandatory.
NTSTATUS FilterUnload(uint32_t flags);

NTSTATUS InstanceSetup(const kernelemu::RelatedObjects* objects, uint32_t flags,
                       uint32_t volume_device_type, uint32_t filesystem_type);
void InstanceTeardownStart(const kernelemu::RelatedObjects* objects, uint32_t reason);
void InstanceTeardownComplete(const kernelemu::RelatedObjects* objects, uint32_t reason);

// The global volume list.
struct VolumeListCounts {
  uint32_t attached;
  uint32_t with_device_information;
};
VolumeListCounts VolumeCounts();
// Calls `visit` for each attached volume in list order under the list lock
// (shared); `visit` returns false to stop.
template <typename Visit>
void ForEachVolume(Visit visit);
kernelemu::PushLock& VolumeListLock();
ListLinks& VolumeListHead();

// The instance context of the operation's volume, referenced (release with
// kernelemu::FltReleaseContext), or null.
VolumeInstanceContext* GetVolumeContext(kernelemu::Instance* instance);
// The volume's real device name.
std::u16string_view RealDeviceName(const VolumeInstanceContext* volume);
std::u16string_view DosName(const VolumeInstanceContext* volume);
inline bool IsMupVolume(const VolumeInstanceContext* volume) {
  return volume->filesystem_type == kernelemu::FLT_FSTYPE_MUP;
}

// Builds ASYNC_VOLUME_CHANGE for the volume (0 attached, 1 detached):
// nothing without `VolumeDeviceEvents` or a client.
NTSTATUS QueueVolumeChange(const VolumeInstanceContext* volume, uint32_t detached);

// Trims a descriptor string: leading characters that are not ASCII letters
// or digits skipped, at most 259 kept, trailing non-alphanumerics cut.
std::u16string TrimDescriptorString(const char* text, size_t length);

template <typename Visit>
void ForEachVolume(Visit visit) {
  kernelemu::SharedPushLockGuard guard(VolumeListLock());
  ListLinks& head = VolumeListHead();
  for (ListLinks* link = head.next; link != &head; link = link->next) {
    if (!visit(reinterpret_cast<VolumeInstanceContext*>(link))) break;
  }
}

}  // namespace windriver
