// Process control: suspend, resume and terminate a process the agent does
// not own, safely, and the small queries those decisions rest on: is the
// pid still the process the caller meant (its start time), is the process
// or one of its threads critical to the system, its parent, its protection
// level, a thread's start address, and whether a process runs as
// LocalSystem or holds the debug privilege. Termination refuses this
// program itself, the connected management agent, critical processes and
// threads, a reused pid and a wrong image. Used by the response actions,
// the protections, the rules engine's responses, the management-agent link
// and the installer.
//
// Start times are whole seconds since 1970-01-01 UTC; 0 means no check.
// Every refusal is a status: kStatusRequestedProcessWasNotFound the pid is gone,
// kStatusTimestampMismatch it was reused, kStatusCannotTerminateProcess this program, the agent and
// critical processes or threads, kStatusThereWasANameMismatch another image,
// kStatusProcessStillActiveAfterTermination a terminated process that did not end within 5 seconds.
//
// Thread-safety: no locks of their own; the resolved IsProcessCritical
// pointer and the agent's pid are process-wide values that any thread may
// read and write.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/status.h"
#include "document/utf/unicode.h"
#include "winemu/base/handles.h"

namespace AgentComms {
// The pid of the connected management agent, -1 while none is connected.
// Published by the management-agent link once it has validated the agent.
std::atomic<int32_t>& ConnectedAgentPid();
}  // namespace AgentComms

namespace PlatformProcesses {

// (process handle, critical out) and (thread id, hit out).
using ProcessPredicate = std::function<NimboStatus(winemu::HANDLE, bool&)>;
using ThreadPredicate = std::function<NimboStatus(uint32_t, bool&)>;

// 0 when `seconds` is 0 or equals the process's creation time in seconds;
// kStatusTimestampMismatch (with a warning) when it differs; kStatusExternalFailure when the time
// cannot be read.
[[nodiscard]] NimboStatus CheckProcessStartTime(winemu::HANDLE process, uint64_t seconds);
// Suspends every thread of the process. kStatusRequestedProcessWasNotFound when the pid runs no
// process, kStatusTimestampMismatch for another process under the pid, kStatusExternalFailure when
// it cannot be opened or suspended.
[[nodiscard]] NimboStatus SuspendProcess(uint32_t pid, uint64_t seconds);
// Resumes the process, with the same pid and start-time checks as
// SuspendProcess, so a process that took over a reused pid is never resumed
// by mistake.
[[nodiscard]] NimboStatus ResumeProcess(uint32_t pid, uint64_t seconds);
// Opens the pid and terminates it through TerminateProcessChecked with the
// default predicates.
[[nodiscard]] NimboStatus TerminateProcessByPid(uint32_t pid, uint64_t seconds, uint32_t exit_code,
                                                const StringLib::Unicode& expected);
// Terminates the process of a handle with terminate, synchronise and
// limited-query rights, after the checks in this order: this program, the
// agent, an invalid handle (kStatusInvalidParameter), the process predicate (default:
// IsProcessCritical), the thread predicate over every thread (default:
// IsThreadCriticalById), the start time, and `expected` (empty: no check)
// against the full drive path or its file name, letter case included. Then
// waits up to 5000 ms for the end.
[[nodiscard]] NimboStatus TerminateProcessChecked(winemu::HANDLE process, uint64_t seconds,
                                                  uint32_t exit_code,
                                                  const StringLib::Unicode& expected,
                                                  ProcessPredicate process_predicate,
                                                  ThreadPredicate thread_predicate);
// Runs the predicate (default IsThreadCriticalById) over the threads of pid
// until one hits; `hit` is only ever set. kStatusExternalFailure when the threads cannot be
// listed.
[[nodiscard]] NimboStatus CheckProcessThreads(uint32_t pid, bool& hit, ThreadPredicate predicate);
[[nodiscard]] NimboStatus IsThreadCriticalById(uint32_t thread_id, bool& hit);
[[nodiscard]] NimboStatus IsThreadCritical(winemu::HANDLE thread, bool& critical);
[[nodiscard]] NimboStatus IsProcessCritical(winemu::HANDLE process, bool& critical);
[[nodiscard]] NimboStatus IsProcessCriticalByHandle(winemu::HANDLE process, bool& critical);
[[nodiscard]] NimboStatus IsProcessCriticalByPid(uint32_t pid, bool& critical);
[[nodiscard]] NimboStatus GetParentProcessId(uint32_t& pid, uint32_t& parent);
// A process's protection level as the system reports it (its protection
// information class), decoded: the type (0 none, 1 protected light,
// 2 protected) and the signer (3 anti-malware, higher ones above it).
struct ProtectionLevel {
  uint8_t type = 0;
  uint8_t signer = 0;
};
// The protection level of `process` (this process: winemu::GetCurrentProcess()).
// A system that does not know the class runs no protected process: the level
// reads as none. kStatusExternalFailure, the level none, when the system
// cannot answer.
[[nodiscard]] NimboStatus ReadProtectionLevel(winemu::HANDLE process, ProtectionLevel& level);
// The protection byte; a system without process protection reads as
// unprotected (only the audit bit kept).
[[nodiscard]] NimboStatus GetProcessProtection(winemu::HANDLE process, uint32_t& protection);
[[nodiscard]] NimboStatus GetProcessProtectionByPid(uint32_t pid, uint32_t& protection);
[[nodiscard]] NimboStatus GetThreadStartAddress(uint32_t thread_id, uint64_t& address);
// LocalSystem, or a token that holds the debug privilege (enabled or not).
bool IsPrivilegedProcess(uint32_t pid);

}  // namespace PlatformProcesses
