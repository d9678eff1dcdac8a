#include "Kernel/WinDriver/files/minifilter.h"

#include <algorithm>
#include <cstring>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/driver_entry.h"
#include "Kernel/WinDriver/files/file_changes.h"
#include "Kernel/WinDriver/files/file_tracking.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/protection/protection_guards.h"

namespace windriver {

using namespace kernelemu;

namespace {

PushLock g_volume_lock;
ListLinks g_volume_head{&g_volume_head, &g_volume_head};
uint32_t g_attached_count = 0;     // under g_volume_lock
uint32_t g_device_info_count = 0;  // under g_volume_lock

constexpr char16_t kRawDiskName[] = u"\\Device\\Harddisk0\\DR0";
constexpr uint32_t kDescriptorBytes = 4096;

void InstanceContextCleanup(void* context, ContextType) {
  auto* volume = static_cast<VolumeInstanceContext*>(context);
  if (volume->dos_name.buffer != nullptr) {
    ExFreePoolWithTag(volume->dos_name.buffer, kDriverTag);
    volume->dos_name.buffer = nullptr;
  }
}

const ContextRegistration kContexts[] = {
    {ContextType::kInstance, sizeof(VolumeInstanceContext), kInstanceContextTag,
     InstanceContextCleanup},
    {ContextType::kStreamHandle, sizeof(FileHandleContext), kHandleContextTag,
     HandleContextCleanup},
    {ContextType::kStream, sizeof(FileStreamContext), kStreamContextTag, StreamContextCleanup},
    {ContextType::kInstance, 0, 0, nullptr},
};

const OperationCallbacks kOperations[] = {
    {IRP_MJ_CREATE, 0, CreatePreOperation, CreatePostOperation},
    {IRP_MJ_CREATE_NAMED_PIPE, 0, PipeCreatePreOperation, PipeCreatePostOperation},
    {IRP_MJ_CREATE_MAILSLOT, 0, PipeCreatePreOperation, PipeCreatePostOperation},
    {IRP_MJ_WRITE, 0, WritePreOperation, WritePostOperation},
    {IRP_MJ_SET_INFORMATION, 0, SetInformationPreOperation, SetInformationPostOperation},
    {IRP_MJ_FILE_SYSTEM_CONTROL, 0, FileSystemControlPreOperation, FileSystemControlPostOperation},
    {IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION, 0, SectionSyncPreOperation, nullptr},
    {IRP_MJ_CLEANUP, 0, CleanupPreOperation, CleanupPostOperation},
    {IRP_MJ_QUERY_OPEN, 0, QueryOpenPreOperation, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr},
};

const FilterRegistration kRegistration = {
    FLT_REGISTRATION_VERSION_0203,
    FLTFL_REGISTRATION_SUPPORT_NPFS_MSFS,
    kContexts,
    kOperations,
    FilterUnload,
    InstanceSetup,
    InstanceTeardownStart,
    InstanceTeardownComplete,
};

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void CopyField(char16_t (&to)[260], const std::u16string& from) {
  const size_t n = std::min<size_t>(from.size(), 259);
  std::memcpy(to, from.data(), n * 2);
  to[n] = 0;
}

// The serial number, vendor and product of the volume's disk; false when
// the descriptor cannot be read.
bool ReadDeviceDescriptor(Instance* instance, VolumeInstanceContext* volume) {
  auto* buffer = static_cast<uint8_t*>(ExAllocatePoolZero(kDescriptorBytes, kVolumeBufferTag));
  if (buffer == nullptr) return false;
  uint32_t returned = 0;
  const NTSTATUS status =
      QueryStorageDeviceDescriptor(instance, buffer, kDescriptorBytes, &returned);
  if (NT_SUCCESS(status) && returned >= 32) {
    auto string_at = [&](size_t field) -> std::u16string {
      uint32_t offset = 0;
      std::memcpy(&offset, buffer + field, 4);
      if (offset == 0 || offset >= returned) return {};
      const char* text = reinterpret_cast<const char*>(buffer + offset);
      const size_t length = strnlen(text, returned - offset);
      return TrimDescriptorString(text, length);
    };
    const std::u16string serial = string_at(24);
    const std::u16string vendor = string_at(12);
    const std::u16string product = string_at(16);
    CopyField(volume->serial_number, serial);
    if (!vendor.empty()) CopyField(volume->vendor_id, vendor);
    if (!product.empty()) CopyField(volume->product_id, product);
    std::memcpy(&volume->storage_bus_type, buffer + 28, 4);
  }
  ExFreePoolWithTag(buffer, kVolumeBufferTag);
  return NT_SUCCESS(status) && returned >= 32;
}

bool StoreDosName(VolumeInstanceContext* volume, const std::u16string& dos) {
  const size_t bytes = dos.size() * 2;
  if (bytes == 0 || bytes > 0xFFFE) return false;
  auto* buffer = static_cast<char16_t*>(ExAllocatePoolZero(bytes + 2, kDriverTag));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, dos.data(), bytes);
  volume->dos_name.buffer = buffer;
  volume->dos_name.length = static_cast<uint16_t>(bytes);
  volume->dos_name.maximum_length = static_cast<uint16_t>(bytes + 2);
  return true;
}

}  // namespace

const FilterRegistration* MinifilterRegistration() { return &kRegistration; }

std::u16string TrimDescriptorString(const char* text, size_t length) {
  size_t start = 0;
  while (start < length && !IsAlnum(text[start])) ++start;
  size_t end = std::min(length, start + 259);
  while (end > start && !IsAlnum(text[end - 1])) --end;
  std::u16string out;
  for (size_t i = start; i < end; ++i) out.push_back(static_cast<unsigned char>(text[i]));
  return out;
}

NTSTATUS InstanceSetup(const RelatedObjects* objects, uint32_t, uint32_t volume_device_type,
                       uint32_t filesystem_type) {
  Instance* instance = objects->instance;
  // 1: a raw volume only when it is the first disk itself.
  if (filesystem_type == FLT_FSTYPE_RAW) {
    std::u16string name;
    auto* buffer = ExAllocatePoolZero(520, kVolumeBufferTag);
    if (buffer == nullptr) return STATUS_FLT_DO_NOT_ATTACH;
    const NTSTATUS status = FltGetVolumeName(instance, &name);
    ExFreePoolWithTag(buffer, kVolumeBufferTag);
    if (!NT_SUCCESS(status) || name != kRawDiskName) return STATUS_FLT_DO_NOT_ATTACH;
  }
  // 2
  void* allocated = nullptr;
  if (!NT_SUCCESS(FltAllocateContext(nullptr, ContextType::kInstance, sizeof(VolumeInstanceContext),
                                     &allocated))) {
    return STATUS_FLT_DO_NOT_ATTACH;
  }
  auto* volume = static_cast<VolumeInstanceContext*>(allocated);
  volume->links.next = volume->links.previous = &volume->links;
  volume->volume_device_type = volume_device_type;
  volume->filesystem_type = filesystem_type;
  volume->properties = &volume->properties_buffer;
  {
    const std::u16string& device = InstanceVolume(instance).device_name;
    const size_t n =
        std::min<size_t>(device.size(), std::size(volume->properties->real_device_name));
    std::memcpy(volume->properties->real_device_name, device.data(), n * 2);
    volume->properties->real_device_name_length = static_cast<uint16_t>(n * 2);
  }
  // 3
  bool snapshot = false;
  if (!NT_SUCCESS(FltIsVolumeSnapshot(instance, &snapshot))) snapshot = false;
  if (filesystem_type != FLT_FSTYPE_MUP && !snapshot) {
    bool complete = FltHasDiskDevice(instance);
    std::u16string dos;
    if (complete && NT_SUCCESS(IoVolumeDeviceToDosName(instance, &dos)) &&
        StoreDosName(volume, dos)) {
      volume->device_information_present = 1;
      complete = ReadDeviceDescriptor(instance, volume);
    } else {
      complete = false;
    }
    const uint32_t bus = volume->storage_bus_type;
    if (bus == BusType1394 || bus == BusTypeUsb || bus == BusTypeFileBackedVirtual) {
      volume->external_bus = 1;
    }
    const std::u16string_view name = DosName(volume);
    if (name.size() * 2 >= 4 && name[1] == u':' &&
        ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'))) {
      volume->has_drive_letter = 1;
    }
    if (!complete) volume->no_device_information = 1;
  } else {
    volume->no_device_information = 1;
  }
  // 4
  volume->instance = instance;
  bool writable = true;
  volume->writable = NT_SUCCESS(FltIsVolumeWritable(instance, &writable)) ? (writable ? 1 : 0) : 1;
  // 5
  void* existing = nullptr;
  const NTSTATUS set = FltSetInstanceContext(instance, volume, &existing);
  if (existing != nullptr) FltReleaseContext(existing);
  if (!NT_SUCCESS(set)) {
    FltReleaseContext(volume);
    return STATUS_FLT_DO_NOT_ATTACH;
  }
  // 6
  {
    ExclusivePushLockGuard guard(g_volume_lock);
    volume->links.previous = g_volume_head.previous;
    volume->links.next = &g_volume_head;
    g_volume_head.previous->next = &volume->links;
    g_volume_head.previous = &volume->links;
    ++g_attached_count;
    if (volume->device_information_present) ++g_device_info_count;
  }
  // 7
  if (volume->device_information_present) (void)QueueVolumeChange(volume, 0);
  FltReleaseContext(volume);
  return STATUS_SUCCESS;
}

void InstanceTeardownStart(const RelatedObjects* objects, uint32_t) {
  VolumeInstanceContext* volume = GetVolumeContext(objects->instance);
  if (volume == nullptr) return;
  bool was_linked = false;
  {
    ExclusivePushLockGuard guard(g_volume_lock);
    ListLinks& links = volume->links;
    if (links.next != &links) {
      // A list whose neighbours do not point back is corrupt beyond repair.
      if (links.next->previous != &links || links.previous->next != &links) {
        KeBugCheck(0x139);
      }
      links.previous->next = links.next;
      links.next->previous = links.previous;
      links.next = links.previous = &links;
      --g_attached_count;
      if (volume->device_information_present) --g_device_info_count;
      was_linked = true;
    }
  }
  if (was_linked && volume->device_information_present) (void)QueueVolumeChange(volume, 1);
  FltReleaseContext(volume);
}

void InstanceTeardownComplete(const RelatedObjects*, uint32_t) {}

// A seam only tests drive: they count the volumes attached.
VolumeListCounts VolumeCounts() {
  SharedPushLockGuard guard(g_volume_lock);
  return {g_attached_count, g_device_info_count};
}

PushLock& VolumeListLock() { return g_volume_lock; }
ListLinks& VolumeListHead() { return g_volume_head; }

VolumeInstanceContext* GetVolumeContext(Instance* instance) {
  void* context = nullptr;
  if (instance == nullptr || !NT_SUCCESS(FltGetInstanceContext(instance, &context))) {
    return nullptr;
  }
  return static_cast<VolumeInstanceContext*>(context);
}

std::u16string_view RealDeviceName(const VolumeInstanceContext* volume) {
  return {volume->properties->real_device_name,
          static_cast<size_t>(volume->properties->real_device_name_length / 2)};
}

std::u16string_view DosName(const VolumeInstanceContext* volume) {
  if (volume->dos_name.buffer == nullptr) return {};
  return {volume->dos_name.buffer, static_cast<size_t>(volume->dos_name.length / 2)};
}

NTSTATUS QueueVolumeChange(const VolumeInstanceContext* volume, uint32_t detached) {
  if (g_settings.VolumeDeviceEvents == 0 || !ClientConnected()) return STATUS_SUCCESS;
  auto* body = reinterpret_cast<wire::VolumeBody*>(AllocateBody());
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(body, 0, sizeof *body);
  body->head.type = wire::ASYNC_VOLUME_CHANGE;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->process_id = static_cast<uint32_t>(PsGetCurrentProcessId());
  body->detached = detached;
  auto copy = [](char16_t* field, std::u16string_view text) {
    const size_t n = std::min<size_t>(text.size(), wire::kShortPathFieldChars - 1);
    std::memcpy(field, text.data(), n * 2);
  };
  copy(body->dos_name, DosName(volume));
  copy(body->real_device_name, RealDeviceName(volume));
  copy(body->vendor_id, volume->vendor_id);
  copy(body->product_id, volume->product_id);
  copy(body->serial_number, volume->serial_number);
  body->device_information_present = volume->device_information_present;
  body->volume_writable = volume->writable;
  body->external_bus = volume->external_bus;
  body->file_system_type = volume->filesystem_type;
  body->storage_bus_type = volume->storage_bus_type;
  body->volume_device_type = volume->volume_device_type;
  const NTSTATUS status = QueueAsyncMessage(body);
  if (!NT_SUCCESS(status)) FreeBody(body);
  return status;
}

}  // namespace windriver
