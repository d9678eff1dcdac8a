/*
 * Turns facts gathered about process creation, process exit and handle access into message bodies
 * for the connected client. Each sender first checks its setting and the client, so nothing is
 * allocated when no message can go out. Creation is sent synchronously and the body is freed here
 * afterwards; exit and handle reports are queued, and the queue owns the body once it has accepted
 * it. CopyLongText is shared by the three for image paths, so a cut path is reported in the same
 * way everywhere.
 */
#include "Kernel/WinDriver/port/message_bodies.h"

#include <algorithm>
#include <cstring>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/long_path_cache.h"
#include "Kernel/WinDriver/process/user_context.h"

namespace windriver {

using namespace kernelemu;

// With field_chars 4 and the text ABCDE, room is 3: ABC and a terminator are stored, truncated
// becomes 1 and the full length is 10 bytes. The field must hold at least one unit, since
// field_chars - 1 would wrap at zero. Each of the three outputs may be null when the caller has no
// use for it.
void CopyLongText(const std::u16string& text, char16_t* field, size_t field_chars,
                  uint32_t* truncated, uint32_t* full_length, uint64_t* key) {
  const size_t room = field_chars - 1;
  const size_t copied = std::min(text.size(), room);
  std::memcpy(field, text.data(), copied * 2);
  field[copied] = 0;
  const bool cut = text.size() > room;
  if (truncated != nullptr) *truncated = cut ? 1 : 0;
  if (full_length != nullptr) *full_length = static_cast<uint32_t>(text.size() * 2);
  if (key != nullptr) {
    *key = 0;
    if (cut) {
      // A text of 20000 units is 40000 bytes, of which the first 32768 are handed over. The cap
      // also keeps the count within the 16-bit length the cache takes.
      const size_t bytes = std::min<size_t>(text.size() * 2, 32768);
      // The key stays 0 when the cache is not ready.
      (void)g_long_paths.Insert(text.data(), static_cast<uint16_t>(std::min<size_t>(bytes, 0xFFFF)),
                                key);
    }
  }
}

void FillProcessCreationBody(const ProcessCreationFacts& f, wire::ProcessBody* body) {
  // The rest of the function relies on this clearing: facts marked as not present are skipped and
  // read as zero, and the command line gets its terminator from it.
  std::memset(body, 0, sizeof *body);
  body->head.type = wire::SYNC_PROCESS;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->process_start_key = f.process_start_key;
  body->process_id = static_cast<uint32_t>(f.process_id);
  body->parent_process_id = static_cast<uint32_t>(f.parent_process_id);
  body->creating_process_id = static_cast<uint32_t>(f.creating_process_id);
  body->creating_thread_id = static_cast<uint32_t>(f.creating_thread_id);
  body->session_id = f.session_id;
  body->image_variant = 0;
  body->is_creation = 1;
  body->create_time = f.create_time;
  body->performance_counter = f.performance_counter;
  body->image_file_creation_time = f.image_file_creation_time;
  if (f.file_identity_present) body->file_identity = f.file_identity;
  CopyLongText(f.image_path, body->image_path, wire::kPathFieldChars, &body->image_path_truncated,
               &body->image_path_full_length, &body->image_path_key);
  // The command line is cut at 2046 bytes; its full length is given only
  // when it was cut.
  const size_t room = wire::kPathFieldChars - 1;
  // At most room units are copied, so the last unit of the field stays zero. A command line of
  // 1500 units keeps 1023 and reports a full length of 3000 bytes; unlike the image path it gets
  // no long-path key.
  const size_t copied = std::min(f.command_line.size(), room);
  std::memcpy(body->command_line, f.command_line.data(), copied * 2);
  if (f.command_line.size() > room) {
    body->command_line_truncated = 1;
    body->command_line_full_length = static_cast<uint32_t>(f.command_line.size() * 2);
  }
  body->authentication_id = f.authentication_id;
  body->integrity_level = f.integrity_level;
  body->token_elevated = f.token_elevated;
  body->elevation_type = f.elevation_type;
  body->file_object_flags = f.file_object_flags;
  if (f.protection_present) {
    // The low three bits hold the type and the high four the signer, so 0x31 gives type 1 and
    // signer 3; bit 3 is not passed on. The present flag tells an unprotected process from one
    // whose protection was not read.
    body->protection_type = f.protection & 0x7;
    body->protection_signer = static_cast<uint8_t>(f.protection >> 4);
    body->protection_present = 1;
  }
  body->unbacked_caller = f.unbacked_caller ? 1 : 0;
  body->primary_token_id = f.primary_token_id;
  body->impersonation_token_id = f.impersonation_token_id;
  body->environment_block = f.environment_block;
  body->process_parameters = f.process_parameters;
  body->syscall_flags = f.syscall_flags;
}

NTSTATUS SendProcessCreation(const ProcessCreationFacts& facts, wire::VerdictReply* reply,
                             uint32_t* reply_length) {
  if (g_settings.ProcessEvents == 0) return STATUS_SERVER_DISABLED;
  if (!ClientConnected()) return STATUS_PORT_NOT_SET;
  if (reply == nullptr || reply_length == nullptr) return STATUS_INVALID_PARAMETER;
  wire::ProcessBody* body = AllocateBody();
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  FillProcessCreationBody(facts, body);
  uint32_t stack_flags;
  {
    // The lock covers only this read. It is released before the stack capture and the send, which
    // waits for the client's reply and would otherwise hold up writers of the settings.
    SharedPushLockGuard guard(g_settings.settings_lock);
    stack_flags = g_settings.CallStackConfig[wire::kCallStackFlagsWord];
  }
  if (stack_flags & wire::kStackInProcessBodies) {
    (void)CaptureCallStack(&body->call_stack);  // a failed capture sends no frames
  }
  const NTSTATUS status = SendSyncMessage(body, reply, reply_length);
  // The exchange is over when the send returns, so the body is freed on success and failure alike.
  FreeBody(body);
  return status;
}

NTSTATUS QueueProcessExit(const ProcessExitFacts& f) {
  if (g_settings.ProcessEvents == 0) return STATUS_SERVER_DISABLED;
  if (!ClientConnected()) return STATUS_PORT_NOT_SET;
  wire::ProcessBody* body = AllocateBody();
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  body->head.type = wire::ASYNC_PROCESS;
  // The message carries the exit time itself, not the time at which it is built, so a delay before
  // this call does not shift the event.
  body->head.time_stamp = f.exit_time;
  body->process_id = static_cast<uint32_t>(f.process_id);
  body->parent_process_id = static_cast<uint32_t>(f.parent_process_id);
  body->creating_thread_id = static_cast<uint32_t>(f.thread_id);
  body->session_id = f.session_id;
  body->create_time = f.create_time;
  body->exit_time = f.exit_time;
  // Keeps the bit pattern of the signed status: -1073741819 is sent as 0xC0000005.
  body->exit_status = static_cast<uint32_t>(f.exit_status);
  CopyLongText(f.image_path, body->image_path, wire::kPathFieldChars, &body->image_path_truncated,
               &body->image_path_full_length, &body->image_path_key);
  const NTSTATUS status = QueueAsyncMessage(body);
  // After a successful queueing the body belongs to the queue and must not be touched; only a
  // refused body is still ours to free.
  if (!NT_SUCCESS(status)) FreeBody(body);
  return status;
}

// Reports success when there is nothing to do, where the process senders return an error status,
// so a caller cannot tell a skipped report from a queued one.
NTSTATUS QueueHandleAccess(const HandleAccessFacts& f) {
  if (g_settings.ProcessHandleEvents == 0 || !ClientConnected()) return STATUS_SUCCESS;
  // The message pool serves this layout too, so HandleBody must fit in the block that AllocateBody
  // returns.
  auto* body = reinterpret_cast<wire::HandleBody*>(AllocateBody());
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(body, 0, sizeof *body);
  body->head.type = wire::ASYNC_PROCESS_HANDLE;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->requested_access = f.requested_access;
  body->is_process = f.is_process ? 1 : 0;
  body->requester_process_id = static_cast<uint32_t>(f.requester_process_id);
  body->requester_thread_id = static_cast<uint32_t>(f.requester_thread_id);
  body->requester_parent_id = static_cast<uint32_t>(f.requester_parent_id);
  body->requester_session_id = f.requester_session_id;
  body->target_process_id = static_cast<uint32_t>(f.target_process_id);
  body->target_parent_id = static_cast<uint32_t>(f.target_parent_id);
  body->target_session_id = f.target_session_id;
  CopyLongText(f.requester_image, body->requester_image, wire::kShortPathFieldChars,
               &body->requester_image_truncated, &body->requester_image_full_length,
               &body->requester_image_key);
  CopyLongText(f.target_image, body->target_image, wire::kShortPathFieldChars,
               &body->target_image_truncated, &body->target_image_full_length,
               &body->target_image_key);
  // The record is copied into the body, so the caller's stack needs to live only until this call
  // returns. Without frames the field keeps its zeros.
  if (f.call_stack != nullptr && f.call_stack->frame_count != 0) body->call_stack = *f.call_stack;
  body->reason_bits = f.reason_bits;
  const NTSTATUS status = QueueAsyncMessage(body);
  if (!NT_SUCCESS(status)) FreeBody(body);
  return status;
}

}  // namespace windriver
