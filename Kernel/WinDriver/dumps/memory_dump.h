// Physical-memory and kernel live dumps for the memory-dump response
// action: the port commands start one on a work item and return at once;
// the dump writes into the file the service opened and reports its end
// with a completion message carrying the caller's cookie. At most two run
// at once (raw and live together).
// Thread-safe: the gate is an atomic counter; each dump runs on its own
// worker thread and the live dump's watcher beside it, meeting only
// through two events and the shut-down mark.
#pragma once

#include <cstdint>
#include <vector>

#include "Kernel/KernelEmu/kernel_status.h"

namespace windriver {

using kernelemu::NTSTATUS;

inline constexpr uint32_t kMaxRunningDumps = 2;
inline constexpr uint64_t kDumpChunkBytes = 2ull << 20;
inline constexpr uint64_t kDumpPollMs = 10;

// What commands 0x52 and 0x53 ask for. Handles are the calling process's.
struct DumpRequest {
  uint64_t cookie = 0;
  uint64_t file_handle = 0;
  uint64_t cancel_event_handle = 0;  // 0: none
  // Live dumps.
  bool compress_pages = false;
  bool include_user_pages = false;
  bool fall_back = false;
  NTSTATUS previous_attempt = 0;  // 0 or STATUS_RETRY
  uint32_t wait_ms = 0;
};
NTSTATUS BeginRawMemoryDump(const DumpRequest& request);
NTSTATUS BeginKernelLiveDump(const DumpRequest& request);
// The chunk size of a raw dump onto a disk of sector size `sector_size`
// (0: unknown).
uint64_t DumpChunkSize(uint32_t sector_size);
// Waits until every dump has ended (unload, after the port was closed).
void WaitForDumps();
uint32_t RunningDumps();

// The outcome of each dump that ended, newest last (at most 16; tests and
// diagnostics: a completion sent to no client is lost).
struct DumpOutcome {
  bool live;
  uint64_t cookie;
  NTSTATUS status;
  uint64_t total_bytes;      // raw
  uint64_t bytes_written;    // raw
  bool included_user_pages;  // live
};
std::vector<DumpOutcome> RecentDumpOutcomes();

}  // namespace windriver
