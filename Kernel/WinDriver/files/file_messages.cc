#include "Kernel/WinDriver/files/file_messages.h"

#include <atomic>
#include <cstring>
#include <string>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/files/file_tracking.h"
#include "Kernel/WinDriver/port/message_bodies.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/process/user_context.h"

namespace windriver {

using namespace kernelemu;

namespace {

std::atomic<uint64_t> g_sequence{0};

bool StackInFileBodies() {
  SharedPushLockGuard guard(g_settings.settings_lock);
  return (g_settings.CallStackConfig[wire::kCallStackFlagsWord] & wire::kStackInFileBodies) != 0;
}

// Fills the body; false when nothing is to be built.
bool Fill(const FileReport& r, wire::FileBody* body, uint32_t type) {
  if (r.name.empty() || FileReportsMuted(r.process_id) || !ClientConnected()) return false;
  std::memset(body, 0, sizeof *body);
  body->head.type = type;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->process_id = static_cast<uint32_t>(r.process_id);
  uint64_t parent = r.parent_process_id;
  ProcessTable::Snapshot snapshot{};
  const bool known = g_process_table.Lookup(r.process_id, &snapshot);
  if (parent == ~0ull) parent = known ? snapshot.parent_process_id : 0;
  body->parent_process_id = static_cast<uint32_t>(parent);
  body->thread_id = r.thread_id;
  body->session_id = r.session_id;
  if (body->session_id == 0xFFFFFFFE && known) body->session_id = snapshot.session_id;
  body->operation = r.kind;
  body->extension_class = r.extension_class;
  body->flags = r.flags;
  body->desired_access = r.desired_access;
  body->share_access = r.share_access;
  body->create_options = r.create_options & 0xFFFFFF;
  body->create_disposition = r.create_disposition;
  body->file_attributes = r.file_attributes;
  body->create_result = r.create_result;
  const std::u16string name = ReportedName(r.name, r.volume);
  CopyLongText(name, body->file_name, wire::kPathFieldChars, &body->file_name_truncated,
               &body->file_name_full_length, &body->file_name_key);
  if (!r.second_name.empty()) {
    const std::u16string second = ReportedName(r.second_name, r.volume);
    CopyLongText(second, body->second_name, wire::kPathFieldChars, &body->second_name_truncated,
                 &body->second_name_full_length, &body->second_name_key);
  }
  body->sequence_number = ++g_sequence;
  if (r.user_sid != nullptr) std::memcpy(body->user_sid, r.user_sid, wire::kSidFieldBytes);
  body->token_id = r.token_id;
  if (type == wire::ASYNC_LOCAL_FILE) {
    body->pattern[0] = r.pattern[0];
    body->pattern[1] = r.pattern[1];
  }
  if (StackInFileBodies()) {
    if (r.call_stack != nullptr && r.call_stack->frame_count != 0) {
      body->call_stack = *r.call_stack;
    } else {
      (void)CaptureCallStack(&body->call_stack);
    }
  }
  return true;
}

}  // namespace

std::u16string ReportedName(std::u16string_view name, const VolumeInstanceContext* volume) {
  if (volume == nullptr) return std::u16string(name);
  const std::u16string_view dos = DosName(volume);
  const std::u16string_view device = RealDeviceName(volume);
  if (dos.empty() || device.size() <= dos.size() || name.size() < device.size() ||
      std::memcmp(name.data(), device.data(), device.size() * 2) != 0) {
    return std::u16string(name);
  }
  std::u16string out(dos);
  out.append(name.substr(device.size()));
  return out;
}

NTSTATUS QueueFileReport(const FileReport& report, bool* sent) {
  if (sent != nullptr) *sent = false;
  if (report.kind > wire::kFileWatchedOpen) return STATUS_SERVER_DISABLED;
  const bool on = report.kind == wire::kFileWatchedOpen ? g_settings.FileAccessEvents != 0
                                                        : g_settings.FileEventsMode != 0;
  if (!on) return STATUS_SERVER_DISABLED;
  auto* body = reinterpret_cast<wire::FileBody*>(AllocateBody());
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (!Fill(report, body, wire::ASYNC_LOCAL_FILE)) {
    FreeBody(body);
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = QueueAsyncMessage(body);
  if (!NT_SUCCESS(status)) {
    FreeBody(body);
    return status;
  }
  if (sent != nullptr) *sent = true;
  return STATUS_SUCCESS;
}

NTSTATUS SendFileRequest(const FileReport& report, wire::FileVerdictReply* reply,
                         uint32_t* reply_length, bool* sent) {
  if (sent != nullptr) *sent = false;
  if (report.kind > wire::kFileWatchedOpen) return STATUS_SERVER_DISABLED;
  if (g_settings.FileEventsMode == 0 && g_settings.DeviceControlMode == 0) return STATUS_SUCCESS;
  if (reply == nullptr || reply_length == nullptr) return STATUS_INVALID_PARAMETER;
  auto* body = reinterpret_cast<wire::FileBody*>(AllocateBody());
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  if (Fill(report, body, wire::SYNC_LOCAL_FILE)) {
    status = SendSyncMessage(body, reply, reply_length);
    if (sent != nullptr) *sent = status == STATUS_SUCCESS;
  }
  FreeBody(body);
  return status;
}

NTSTATUS SendExecuteOpenRequest(const ExecuteOpenRequest& request, wire::VerdictReply* reply) {
  if (g_settings.SyncImageLoadEvents == 0) return STATUS_SERVER_DISABLED;
  if (!ClientConnected()) return STATUS_PORT_NOT_SET;
  wire::ProcessBody* body = AllocateBody();
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(body, 0, sizeof *body);
  body->head.type = wire::SYNC_PROCESS;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->process_id = static_cast<uint32_t>(request.process_id);
  body->creating_thread_id = static_cast<uint32_t>(request.thread_id);
  body->session_id = request.session_id;
  body->image_variant = 1;
  body->create_time = KeQuerySystemTimePrecise();
  const std::u16string name = ReportedName(request.name, request.volume);
  CopyLongText(name, body->image_path, wire::kPathFieldChars, &body->image_path_truncated,
               &body->image_path_full_length, &body->image_path_key);
  bool stack = false;
  {
    SharedPushLockGuard guard(g_settings.settings_lock);
    stack =
        (g_settings.CallStackConfig[wire::kCallStackFlagsWord] & wire::kStackInImageBodies) != 0;
  }
  if (stack && request.call_stack != nullptr && request.call_stack->frame_count != 0) {
    body->call_stack = *request.call_stack;
  }
  body->image_subkind = 2;
  if (request.creator_known) {
    body->creator_known = 1;
    body->creator_process_id = static_cast<uint32_t>(request.creator_process_id);
    body->creator_create_time = request.creator_create_time;
    body->creator_token_id = request.creator_token_id;
  }
  uint32_t reply_length = sizeof *reply;
  const NTSTATUS status = SendSyncMessage(body, reply, &reply_length);
  FreeBody(body);
  if (status == STATUS_SUCCESS && reply_length < sizeof *reply) return STATUS_UNSUCCESSFUL;
  return status;
}

}  // namespace windriver
