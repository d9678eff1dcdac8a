#include "Kernel/WinDriver/protection/device_control.h"

#include <algorithm>
#include <cstring>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/files/file_messages.h"
#include "Kernel/WinDriver/files/minifilter.h"
#include "Kernel/WinDriver/port/message_bodies.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr uint32_t kDeviceRequestClass = 32;
constexpr uint32_t kBlockNoticeCode = 13;
constexpr uint32_t kBlockNoticeSubcode = 2;

bool Refuses(uint32_t flags, const DeviceOpen& open) {
  if (open.execute_only_open) return false;
  if (flags & kRefuseEveryOpen) return true;
  return (flags & kRefuseWriteOpens) != 0 && (open.desired_access & kWriteIntentAccess) != 0;
}

// Queues a block notice unless the volume's last one went to the same
// process less than 2 s ago (a clock that went back lets it through).
void NoticeRefusal(VolumeInstanceContext* volume, const DeviceOpen& open) {
  const uint64_t now = KeQuerySystemTimePrecise();
  const uint64_t last = volume->last_block_notice_time.load();
  const uint32_t pid = static_cast<uint32_t>(open.process_id);
  if (volume->last_block_notice_process_id.load() == pid && now >= last &&
      now - last < kBlockNoticeInterval) {
    return;
  }
  if (NT_SUCCESS(
          QueueDeviceControlBlocked(open.process_id, ReportedName(open.file_name, volume)))) {
    volume->last_block_notice_time = now;
    volume->last_block_notice_process_id = pid;
  }
}

// SYNC_LOCAL_FILE of a watched open on an external volume.
NTSTATUS SendDeviceRequest(const VolumeInstanceContext* volume, const DeviceOpen& open,
                           wire::FileVerdictReply* reply) {
  FileReport report;
  report.kind = wire::kFileWatchedOpen;
  report.process_id = open.process_id;
  report.parent_process_id = open.parent_process_id;
  report.thread_id = 0xFFFFFFFFu;
  report.session_id = 0xFFFFFFFEu;
  report.extension_class = kDeviceRequestClass;
  report.desired_access = open.desired_access;
  report.share_access = open.share_access;
  report.create_options = open.create_options;
  report.create_disposition = open.create_disposition;
  report.file_attributes = open.file_attributes;
  report.name = open.file_name;
  report.volume = volume;
  uint32_t reply_length = sizeof *reply;
  bool sent = false;
  const NTSTATUS status = SendFileRequest(report, reply, &reply_length, &sent);
  if (!sent || !NT_SUCCESS(status) || reply_length < sizeof *reply) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

}  // namespace

void StoreDeviceVerdict(VolumeInstanceContext* volume, const wire::FileVerdictReply& reply) {
  if ((reply.reply_flags & wire::kFileReplyCacheForVolume) == 0 ||
      g_settings.DeviceControlMode == 0)
    return;
  volume->cached_verdict_flags = reply.verdict_flags;
  volume->verdict_cached = 1;
}

void ResetDeviceVerdicts() {
  ExclusivePushLockGuard guard(VolumeListLock());
  ListLinks& head = VolumeListHead();
  for (ListLinks* link = head.next; link != &head; link = link->next) {
    auto* volume = reinterpret_cast<VolumeInstanceContext*>(link);
    volume->verdict_cached = 0;
    volume->cached_verdict_flags = 0;
  }
}

NTSTATUS CheckDeviceOpen(VolumeInstanceContext* volume, const DeviceOpen& open) {
  if (volume == nullptr || open.network_volume || !open.user_mode) return STATUS_SUCCESS;
  if (volume->verdict_cached.load() != 0) {
    if (!Refuses(volume->cached_verdict_flags.load(), open)) return STATUS_SUCCESS;
    NoticeRefusal(volume, open);
    return STATUS_ACCESS_DISABLED_BY_POLICY_OTHER;
  }
  wire::FileVerdictReply reply{};
  if (!NT_SUCCESS(SendDeviceRequest(volume, open, &reply))) return STATUS_SUCCESS;
  StoreDeviceVerdict(volume, reply);
  // The reply decides this open whether or not it may be kept.
  return Refuses(reply.verdict_flags, open) ? STATUS_ACCESS_DISABLED_BY_POLICY_OTHER
                                            : STATUS_SUCCESS;
}

bool ApplyImageVolumePolicy(std::u16string_view image_path, uint32_t reply_flags,
                            uint32_t policy_bits) {
  if (g_settings.DeviceControlMode == 0 || (reply_flags & wire::kReplyVolumePolicy) == 0)
    return false;
  Instance* instance = FindInstanceForPath(image_path);
  VolumeInstanceContext* volume = instance != nullptr ? GetVolumeContext(instance) : nullptr;
  if (volume == nullptr) return false;
  volume->cached_verdict_flags = policy_bits;
  volume->verdict_cached = 1;
  FltReleaseContext(volume);
  return (policy_bits & wire::kPolicyBlockVolumeExecution) != 0;
}

bool RefuseDeviceOpen(CallbackData* data, VolumeInstanceContext* volume,
                      std::u16string_view opened_name, bool execute_only_open) {
  const CreateParameters& create = data->create;
  DeviceOpen open;
  open.network_volume = IsMupVolume(volume);
  open.user_mode = create.forced_access_check || !data->kernel_mode;
  open.execute_only_open = execute_only_open;
  open.desired_access = create.desired_access;
  open.share_access = create.share_access;
  open.create_options = create.options & 0xFFFFFF;
  open.create_disposition = create.options >> 24;
  open.file_attributes = create.file_attributes;
  open.process_id = data->requestor_process_id;
  open.file_name = opened_name;
  const NTSTATUS status = CheckDeviceOpen(volume, open);
  if (NT_SUCCESS(status)) return false;
  data->status = status;
  data->information = 0;
  return true;
}

NTSTATUS QueueDeviceControlBlocked(uint64_t process_id, std::u16string_view file_name) {
  if (process_id == g_port.agent_process_id || !ClientConnected()) return STATUS_SUCCESS;
  auto* body = reinterpret_cast<wire::DeviceControlBlockedBody*>(AllocateBody());
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(body, 0, sizeof *body);
  body->head.type = wire::ASYNC_DEVICE_CONTROL_BLOCKED;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->code = kBlockNoticeCode;
  body->subcode = kBlockNoticeSubcode;
  CopyLongText(std::u16string(file_name), body->file_name, wire::kPathFieldChars, nullptr, nullptr,
               nullptr);
  const NTSTATUS status = QueueAsyncMessage(body);
  if (!NT_SUCCESS(status)) FreeBody(body);
  return status;
}

NTSTATUS CheckBootSectorWrite(const RawVolumeWrite& w) {
  const uint32_t mode = g_settings.MbrChangeEvents.load();
  if (mode == 0 || !w.volume_open || w.has_file_name || w.volume == nullptr ||
      w.volume->filesystem_type != FLT_FSTYPE_RAW || w.byte_offset >= 512 ||
      w.process_id == g_port.agent_process_id ||
      g_process_table.TestFlags(w.process_id, kProcessNoFileReports) != 0 || !ClientConnected()) {
    return STATUS_SUCCESS;
  }
  auto* body = reinterpret_cast<wire::MbrChangeBody*>(AllocateBody());
  if (body == nullptr) return STATUS_SUCCESS;
  std::memset(body, 0, sizeof *body);
  body->head.type = wire::SYNC_MBR_CHANGE;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->process_id = static_cast<uint32_t>(w.process_id);
  body->thread_id = static_cast<uint32_t>(w.thread_id);
  body->session_id = w.session_id;
  body->byte_offset = static_cast<uint64_t>(w.byte_offset);
  body->length = w.length;
  body->sample_size = wire::kMbrSampleBytes;
  // Data that cannot be mapped leaves the field zero; the reply is applied
  // all the same.
  if (w.data != nullptr) {
    std::memcpy(body->sample, w.data, std::min<uint32_t>(w.length, wire::kMbrSampleBytes));
  }
  wire::MbrVerdictReply reply{};
  uint32_t reply_length = sizeof reply;
  const NTSTATUS status = SendSyncMessage(body, &reply, &reply_length);
  FreeBody(body);
  if (!NT_SUCCESS(status) || reply_length < sizeof reply) return STATUS_SUCCESS;
  return mode == 1 && reply.refuse != 0 ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

bool RefuseBootSectorWrite(CallbackData* data, const RelatedObjects* objects) {
  VolumeInstanceContext* volume = GetVolumeContext(objects->instance);
  if (volume == nullptr) return false;
  RawVolumeWrite write;
  write.volume_open = objects->file_object == nullptr;
  write.volume = volume;
  write.byte_offset = static_cast<int64_t>(data->write.offset);
  write.length = data->write.length;
  write.process_id = data->requestor_process_id;
  write.thread_id = data->requestor_thread_id;
  write.data = data->write.data;
  uint64_t session = 0;
  ProcessTable::Snapshot snapshot;
  if (g_process_table.Lookup(write.process_id, &snapshot)) session = snapshot.session_id;
  write.session_id = static_cast<uint32_t>(session);
  const NTSTATUS status = CheckBootSectorWrite(write);
  FltReleaseContext(volume);
  if (NT_SUCCESS(status)) return false;
  data->status = status;
  data->information = 0;
  return true;
}

}  // namespace windriver
