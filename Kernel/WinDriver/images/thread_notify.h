// The thread-creation notification and its start-address checks: a new
// user thread is reported when it starts outside any image (kind 1), in an
// image page that was modified (kind 2), or at an address that the
// process's Control Flow Guard bitmap does not allow, or, where the bitmap
// cannot be used, at a register-jump or stack-pivot gadget (kind 3). Also
// the thread body builder and the export lookup in PE files.
// Thread-safe: the callback runs in the creating thread; the per-kind
// Control Flow Guard facts are resolved once under a one-time flag each
// (two first threads may both resolve; the later result is kept).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"

namespace windriver {

using kernelemu::NTSTATUS;

enum ThreadReportKind : uint32_t {
  kThreadOutsideImage = 1,
  kThreadInModifiedImage = 2,
  kThreadSuspiciousTarget = 3,
};

// What the thread body builder is handed.
struct ThreadReport {
  uint64_t thread_id = 0;
  uint64_t process_id = 0;
  uint64_t parent_process_id = 0;
  uint32_t session_id = 0;
  uint64_t creating_thread_id = 0;
  uint64_t creating_process_id = 0;
  uint64_t creating_parent_id = 0;
  uint32_t creating_session_id = 0;
  bool synchronous_mark = false;
  bool first_thread = false;
  uint32_t kind = 0;
  uint64_t start_address = 0;
};
// With a reply buffer sends SYNC_THREAD and waits for the reply, else
// queues ASYNC_THREAD; STATUS_PORT_NOT_SET without a client.
NTSTATUS SendThreadReport(const ThreadReport& report, uint8_t* reply, uint32_t* reply_length);

// The notification routine registered by the driver entry.
void OnThreadNotify(uint64_t process_id, uint64_t thread_id, bool create);

// Decides the kind of a committed start region and sends the report;
// true when one was sent.
bool ThreadStartExamine(uint64_t process_id, uint64_t start_address, uint64_t thread_id,
                        const kernelemu::MemoryRegion& region);
bool IsControlFlowGuardEnabled(uint64_t process_id);
// The page at `address` of the process is no longer the one shared from
// its file.
bool IsPageModified(uint64_t process_id, uint64_t address);
bool IsStartAddressSuspicious(uint64_t process_id, uint64_t start_address,
                              const kernelemu::MemoryRegion& region);
// The RVA of a named export of a PE file (x86 or Arm64).
NTSTATUS ResolveExport(std::u16string_view file_path, std::string_view export_name, uint32_t* rva);
// The same over the bytes of a file mapped as data.
NTSTATUS ResolveExportInView(const std::vector<uint8_t>& file, std::string_view export_name,
                             uint32_t* rva);
// Forgets the resolved Control Flow Guard facts (driver entry).
void ResetControlFlowGuardFacts();

}  // namespace windriver
