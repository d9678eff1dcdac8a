// The builder of the file reports (ASYNC_LOCAL_FILE and SYNC_LOCAL_FILE):
// the facts of one report, the device-name-to-drive rewrite of the file
// name, and the asynchronous and synchronous sends.
// Callable from any thread; the sequence number is atomic.
#pragma once

#include <cstdint>
#include <string_view>

#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/WinDriver/files/minifilter.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using kernelemu::NTSTATUS;

struct FileReport {
  uint32_t kind = 0;  // wire::FileOperationKind
  uint64_t process_id = 0;
  uint64_t parent_process_id = ~0ull;  // ~0: from the process table
  uint32_t thread_id = 0xFFFFFFFF;
  uint32_t session_id = 0xFFFFFFFE;  // -2: from the process table
  uint32_t extension_class = 0;
  uint32_t flags = 0;
  uint32_t desired_access = 0;
  uint32_t share_access = 0;
  uint32_t create_options = 0;
  uint32_t create_disposition = 0;
  uint32_t file_attributes = 0;
  uint32_t create_result = 0;
  std::u16string_view name;
  std::u16string_view second_name;
  const VolumeInstanceContext* volume = nullptr;
  const uint8_t* user_sid = nullptr;  // 68 bytes or none
  wire::TokenUniqueId token_id{};
  uint64_t pattern[2] = {0, 0};
  const wire::CallStackRecord* call_stack = nullptr;
};

// The file name as reported: the volume's device part replaced by its DOS
// name when the name starts with the device name and that is longer than
// the DOS name.
std::u16string ReportedName(std::u16string_view name, const VolumeInstanceContext* volume);

// Queues the asynchronous report. `*sent` (optional) tells whether a
// message left: nothing is built (status 0, not sent) for the agent, a
// muted process, an empty name or without a client; a kind whose setting
// is off gives STATUS_SERVER_DISABLED, a kind above 5 too.
NTSTATUS QueueFileReport(const FileReport& report, bool* sent = nullptr);
// Sends the synchronous request and waits for its 20-byte reply (at most
// 10 s); needs `FileEventsMode` or `DeviceControlMode`.
NTSTATUS SendFileRequest(const FileReport& report, wire::FileVerdictReply* reply,
                         uint32_t* reply_length, bool* sent = nullptr);

// The execute-open request (SYNC_IMAGE): the requestor, its thread and
// session, the file's name, the call stack and, when known, the process
// that created the file.
struct ExecuteOpenRequest {
  uint64_t process_id = 0;
  uint64_t thread_id = 0;
  uint32_t session_id = 0;
  std::u16string_view name;
  const VolumeInstanceContext* volume = nullptr;
  const wire::CallStackRecord* call_stack = nullptr;
  bool creator_known = false;
  uint64_t creator_process_id = 0;
  uint64_t creator_create_time = 0;
  wire::TokenUniqueId creator_token_id{};
};
// Sends it and waits for the 12-byte verdict: STATUS_SERVER_DISABLED
// without `SyncImageLoadEvents`, STATUS_PORT_NOT_SET without a client.
NTSTATUS SendExecuteOpenRequest(const ExecuteOpenRequest& request, wire::VerdictReply* reply);

}  // namespace windriver
