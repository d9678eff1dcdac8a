/*
 * Decides whether an open on an external volume is refused, and whether a raw write to the start
 * of a disk may go ahead. CheckDeviceOpen uses the verdict kept in the volume's
 * DeviceControlCache; without one it sends the open to the connected client, waits for the reply
 * and keeps it if the reply allows that. Attached volumes form a ring under g_volumes_lock, so
 * that ResetDeviceVerdicts can drop every kept verdict. When no verdict can be had, the open or
 * write goes through.
 */
#include "Kernel/WinDriver/device_control.h"

#include <algorithm>
#include <cstring>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/message_bodies.h"
#include "Kernel/WinDriver/port.h"
#include "Kernel/WinDriver/process_table.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr uint32_t kDeviceRequestClass = 32;
constexpr uint32_t kBlockNoticeCode = 13;
constexpr uint32_t kBlockNoticeSubcode = 2;

// The attached volumes the reset commands walk: a ring through a head
// that is no volume.
PushLock g_volumes_lock;
// The head of the ring, not counted in g_volume_count. An entry that is in no list points to
// itself, which is how attach and detach tell the two states apart.
DeviceControlCache g_volumes;
size_t g_volume_count = 0;

// The file-body counter every file body takes its sequence number from.
std::atomic<uint64_t> g_file_sequence{0};

// An execute-only open passes whatever the flags say. With only kRefuseWriteOpens set, a read open
// passes and one asking for any write-intent right is refused.
bool Refuses(uint32_t flags, const DeviceOpen& open) {
  if (open.execute_only_open) return false;
  if (flags & kRefuseEveryOpen) return true;
  return (flags & kRefuseWriteOpens) != 0 && (open.desired_access & kWriteIntentAccess) != 0;
}

// Queues a block notice unless the volume's last one went to the same
// process less than 2 s ago (a clock that went back lets it through).
void NoticeRefusal(DeviceControlCache* volume, const DeviceOpen& open) {
  const uint64_t now = KeQuerySystemTimePrecise();
  const uint64_t last = volume->last_notice_time.load();
  const uint32_t pid = static_cast<uint32_t>(open.process_id);
  if (volume->last_notice_process.load() == pid && now >= last &&
      now - last < kBlockNoticeInterval) {
    return;
  }
  // Time and process are stored only on success, so after a failed queueing the next refusal tries
  // again.
  if (NT_SUCCESS(QueueDeviceControlBlocked(open.process_id, open.file_name))) {
    volume->last_notice_time = now;
    volume->last_notice_process = pid;
  }
}

// SYNC_LOCAL_FILE of a watched open on an external volume.
NTSTATUS SendDeviceRequest(const DeviceOpen& open, wire::FileVerdictReply* reply) {
  // Any of these means the client is not asked; the caller takes the failure as no verdict and
  // lets the open through.
  if ((g_settings.FileEventsMode == 0 && g_settings.DeviceControlMode == 0) || !ClientConnected() ||
      open.process_id == g_port.agent_process_id || open.file_name.empty() ||
      g_process_table.TestFlags(open.process_id, kProcessNoFileReports) != 0) {
    return STATUS_UNSUCCESSFUL;
  }
  auto* body = reinterpret_cast<wire::FileBody*>(AllocateBody());
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(body, 0, sizeof *body);
  body->head.type = wire::SYNC_LOCAL_FILE;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->process_id = static_cast<uint32_t>(open.process_id);
  body->parent_process_id = static_cast<uint32_t>(open.parent_process_id);
  body->thread_id = 0xFFFFFFFFu;
  body->session_id = 0xFFFFFFFEu;
  body->operation = wire::kFileWatchedOpen;
  body->extension_class = kDeviceRequestClass;
  body->desired_access = open.desired_access;
  body->share_access = open.share_access;
  // Keeps the low 24 bits, as the disposition travels in its own field: 0x01000060 becomes 0x60.
  body->create_options = open.create_options & 0xFFFFFF;
  body->create_disposition = open.create_disposition;
  body->file_attributes = open.file_attributes;
  CopyLongText(open.file_name, body->file_name, wire::kPathFieldChars, &body->file_name_truncated,
               &body->file_name_full_length, &body->file_name_key);
  body->sequence_number = ++g_file_sequence;
  uint32_t reply_length = sizeof *reply;
  const NTSTATUS status = SendSyncMessage(body, reply, &reply_length);
  FreeBody(body);
  // A short reply counts as a failure, so the caller never acts on a partly filled verdict.
  if (NT_SUCCESS(status) && reply_length < sizeof *reply) return STATUS_UNSUCCESSFUL;
  return status;
}

}  // namespace

void AttachDeviceControlVolume(DeviceControlCache* volume) {
  ExclusivePushLockGuard guard(g_volumes_lock);
  if (volume->next != volume) return;  // already in the list
  // Inserts before the head, at the tail of the ring. The old tail is reached through
  // g_volumes.previous, so that link must be replaced last.
  volume->next = &g_volumes;
  volume->previous = g_volumes.previous;
  g_volumes.previous->next = volume;
  g_volumes.previous = volume;
  ++g_volume_count;
}

void DetachDeviceControlVolume(DeviceControlCache* volume) {
  ExclusivePushLockGuard guard(g_volumes_lock);
  if (volume->next == volume) return;
  volume->previous->next = volume->next;
  volume->next->previous = volume->previous;
  // Pointing the entry at itself makes a second detach do nothing and lets the volume be attached
  // again. The ring does not own its volumes, so detach one before its memory goes.
  volume->next = volume->previous = volume;
  --g_volume_count;
}

size_t AttachedDeviceControlVolumes() {
  SharedPushLockGuard guard(g_volumes_lock);
  return g_volume_count;
}

void StoreDeviceVerdict(DeviceControlCache* volume, const wire::FileVerdictReply& reply) {
  if ((reply.reply_flags & 1) == 0 || g_settings.DeviceControlMode == 0) return;
  // The flags are stored before the cached mark because CheckDeviceOpen reads the mark first and
  // takes no lock; the other order could pair the mark with old flags.
  volume->verdict_flags = reply.verdict_flags;
  volume->verdict_cached = 1;
}

void ResetDeviceVerdicts() {
  ExclusivePushLockGuard guard(g_volumes_lock);
  for (DeviceControlCache* v = g_volumes.next; v != &g_volumes; v = v->next) {
    v->verdict_cached = 0;
    v->verdict_flags = 0;
  }
}

NTSTATUS CheckDeviceOpen(DeviceControlCache* volume, const DeviceOpen& open) {
  if (volume == nullptr || open.network_volume || !open.user_mode) return STATUS_SUCCESS;
  // A kept verdict answers without a message to the client, and a refusal from it may queue a
  // notice.
  if (volume->verdict_cached.load() != 0) {
    if (!Refuses(volume->verdict_flags.load(), open)) return STATUS_SUCCESS;
    NoticeRefusal(volume, open);
    return STATUS_ACCESS_DISABLED_BY_POLICY_OTHER;
  }
  wire::FileVerdictReply reply{};
  if (!NT_SUCCESS(SendDeviceRequest(open, &reply))) return STATUS_SUCCESS;
  StoreDeviceVerdict(volume, reply);
  // The reply decides this open whether or not it may be kept.
  return Refuses(reply.verdict_flags, open) ? STATUS_ACCESS_DISABLED_BY_POLICY_OTHER
                                            : STATUS_SUCCESS;
}

NTSTATUS QueueDeviceControlBlocked(uint64_t process_id, const std::u16string& file_name) {
  if (process_id == g_port.agent_process_id || !ClientConnected()) return STATUS_SUCCESS;
  auto* body = reinterpret_cast<wire::DeviceControlBlockedBody*>(AllocateBody());
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(body, 0, sizeof *body);
  body->head.type = wire::ASYNC_DEVICE_CONTROL_BLOCKED;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->code = kBlockNoticeCode;
  body->subcode = kBlockNoticeSubcode;
  CopyLongText(file_name, body->file_name, wire::kPathFieldChars, nullptr, nullptr, nullptr);
  const NTSTATUS status = QueueAsyncMessage(body);
  // Once queued, the body belongs to the queue and must not be touched; only a failed call leaves
  // it to be freed here. SendSyncMessage differs: its callers free the body either way.
  if (!NT_SUCCESS(status)) FreeBody(body);
  return status;
}

NTSTATUS CheckBootSectorWrite(const RawVolumeWrite& w) {
  // Read once, so the test here and the decision at the end use the same mode even if the setting
  // changes during the wait.
  const uint32_t mode = g_settings.MbrChangeEvents.load();
  // Offsets 0 to 511 are reported; a write starting at 512 passes without a message.
  if (mode == 0 || !w.volume_open || w.has_file_name || !w.raw_first_disk || w.byte_offset >= 512 ||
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
    // Copies no more than the sample field holds; a shorter write leaves the rest zero, and
    // body->length still tells the full size.
    std::memcpy(body->sample, w.data, std::min<uint32_t>(w.length, wire::kMbrSampleBytes));
  }
  wire::MbrVerdictReply reply{};
  uint32_t reply_length = sizeof reply;
  const NTSTATUS status = SendSyncMessage(body, &reply, &reply_length);
  FreeBody(body);
  if (!NT_SUCCESS(status) || reply_length < sizeof reply) return STATUS_SUCCESS;
  // Every non-zero mode reports the write, but only mode 1 lets the reply refuse it.
  return mode == 1 && reply.refuse != 0 ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

}  // namespace windriver
