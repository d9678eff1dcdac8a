// The memory dumps of the local command channel and the service-side
// uninstall preparation:
// - id 3, MemoryDump::HandleMemoryDump: a dump of the service process
//   (written by the memory-dump worker copy of the program, at most one a
//   minute) or a live kernel dump, delivered as the file's path or as a zip
//   archive beside it;
// - MemoryDump::RequestMemoryDump: the "memorydump" (through the channel)
//   and "kerneldump" (in this process) commands;
// - id 1, ServiceFunctions::HandleUninstall: cancels the output back-off for
//   the uninstall and removes the protection of the agent's resources;
// - MemoryDump::RunMemoryDumpWorkerCommand: the worker's own work, a full
//   dump of its parent (the service) into a protected file.
// Handlers run on the command server's dispatch threads, two dumps may run
// at once; the only state is the tick count of the last service dump.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/crashes/minidump.h"

namespace MemoryDump {

// The 24-byte body of command 3, little-endian.
#pragma pack(push, 1)
struct Request {
  uint8_t compress = 0;  // 1: deliver as a zip archive
  uint8_t padding1[7] = {};
  uint64_t timeoutMs = 0;  // for the dump worker
  uint32_t kind = 0;       // kServiceDump or kKernelDump
  uint32_t padding2 = 0;
};
#pragma pack(pop)
static_assert(sizeof(Request) == 24);

inline constexpr uint32_t kServiceDump = 0;
inline constexpr uint32_t kKernelDump = 1;
inline constexpr uint64_t kMinimumDumpIntervalMs = 60000;
inline constexpr uint32_t kClientExtraTimeoutMs = 10000;

// Whether SeDebugPrivilege is enabled in this process (the process entry
// sets it when it enabled the privilege).
inline std::atomic<bool> DebugPrivilegeEnabled{false};

NimboStatus HandleMemoryDump(const std::string& request, std::string& reply);
NimboStatus RequestMemoryDump(bool compress, uint64_t timeout_ms, uint32_t kind);

// The "memorydumpworker" command: a dump of the parent process (which must
// run the same executable) to the crash-dump path, with the platform's
// process dump (full memory, a file only the system and administrators
// read). The exception
// information is passed when the thread id or the pointers are non-zero,
// with `pointers_given` as its client-pointers flag.
NimboStatus RunMemoryDumpWorkerCommand(uint32_t thread_id, uint64_t exception_pointers,
                                       int32_t pointers_given);

// For tests: forgets the last service dump.
void ResetRateLimitForTesting();

}  // namespace MemoryDump

namespace ServiceFunctions {
// Handler of id 1. The request is not read; the reply stays empty.
NimboStatus HandleUninstall(const std::string& request, std::string& reply);
}  // namespace ServiceFunctions
