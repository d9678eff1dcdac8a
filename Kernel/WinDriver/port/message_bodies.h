// The builders of the process bodies: each checks its setting and the
// client, takes a body from the message pool, fills the layout of the wire
// header and sends it. Long texts are cut to their field with a truncated
// flag, their full length and a long-path key.
// Callable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using kernelemu::NTSTATUS;

struct ProcessCreationFacts {
  uint64_t process_id = 0;
  uint64_t parent_process_id = 0;
  uint64_t creating_process_id = 0;
  uint64_t creating_thread_id = 0;
  wire::TokenUniqueId primary_token_id{};
  wire::TokenUniqueId impersonation_token_id{};
  uint32_t session_id = 0;
  uint64_t create_time = 0;
  uint64_t performance_counter = 0;
  std::u16string image_path;
  std::u16string command_line;
  uint64_t authentication_id = 0;
  uint32_t integrity_level = 0;
  uint32_t token_elevated = 0;
  uint32_t elevation_type = 0;
  uint32_t file_object_flags = 0;
  bool protection_present = false;
  uint8_t protection = 0;
  bool file_identity_present = false;
  wire::FileIdentityRecord file_identity{};
  uint64_t image_file_creation_time = 0;
  bool unbacked_caller = false;
  uint64_t environment_block = 0;
  uint64_t process_parameters = 0;
  uint32_t syscall_flags = wire::kDefaultSyscallFlags;
  uint64_t process_start_key = 0;
};

// Fills `body` (cleared first) with a process-creation message.
void FillProcessCreationBody(const ProcessCreationFacts& facts, wire::ProcessBody* body);
// Builds and sends the creation request; waits for the 12-byte verdict.
// STATUS_SERVER_DISABLED while process events are off, STATUS_PORT_NOT_SET
// without a client, else the send status.
NTSTATUS SendProcessCreation(const ProcessCreationFacts& facts, wire::VerdictReply* reply,
                             uint32_t* reply_length);

struct ProcessExitFacts {
  uint64_t process_id = 0;
  uint64_t parent_process_id = 0;
  uint64_t thread_id = 0;
  uint32_t session_id = 0;
  uint64_t create_time = 0;
  uint64_t exit_time = 0;
  int32_t exit_status = 0;
  std::u16string image_path;
};
NTSTATUS QueueProcessExit(const ProcessExitFacts& facts);

struct HandleAccessFacts {
  uint64_t requester_process_id = 0;
  uint64_t requester_thread_id = 0;
  uint64_t requester_parent_id = 0;
  uint32_t requester_session_id = 0;
  uint64_t target_process_id = 0;
  uint64_t target_parent_id = 0;
  uint32_t target_session_id = 0;
  std::u16string requester_image;
  std::u16string target_image;
  bool is_process = true;
  uint32_t requested_access = 0;
  const wire::ShortCallStackRecord* call_stack = nullptr;  // or none
  uint32_t reason_bits = 0;
};
// Queues the handle-access report; 0 (nothing sent) while handle events
// are off or no client is connected.
NTSTATUS QueueHandleAccess(const HandleAccessFacts& facts);

// Copies `text` into a field of `field_chars` units (at most field_chars-1
// copied, so it stays terminated); gives the truncated flag, the full byte
// length and, when cut, the long-path key of the text (keyed on its first
// 32768 bytes).
void CopyLongText(const std::u16string& text, char16_t* field, size_t field_chars,
                  uint32_t* truncated, uint32_t* full_length, uint64_t* key);

}  // namespace windriver
