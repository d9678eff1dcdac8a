/*
 * Handles process creation and exit. A creation builds a table entry, gathers facts, sends them
 * for a verdict, and then either inserts the entry and applies the granted trust or refuses the
 * process. An exit ends the process's connections, removes its entry and queues a report. The
 * remaining functions enter or forget single processes outside those two events. An entry has one
 * owner at a time: the function holding it until Insert succeeds, then the table until Remove
 * hands it back.
 */
#include "Kernel/WinDriver/process/process_notify.h"

#include <algorithm>
#include <cstring>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_strings.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/network/network_process_table.h"
#include "Kernel/WinDriver/network/tcp_table.h"
#include "Kernel/WinDriver/port/message_bodies.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/process/user_context.h"
#include "Kernel/WinDriver/protection/device_control.h"
#include "Kernel/WinDriver/protection/hardening.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr uint32_t kReplyTag = PoolTag("SNSR");

// A direct child the agent starts from its own image with its own
// protection.
bool IsAgentChildCopy(const ProcessEntry& entry) {
  const uint64_t agent = g_port.agent_process_id.load();
  // Zero means that no agent is connected; without this test an entry whose parent id is 0 would
  // go on to the comparison.
  if (agent == 0 || entry.parent_process_id != agent) return false;
  ProcessTable::Snapshot parent;
  if (!g_process_table.Lookup(agent, &parent)) return false;
  ProcessObject agent_process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(agent, &agent_process))) return false;
  return agent_process->protection == entry.protection &&
         EqualCaseInsensitive(parent.image_path, entry.image_path);
}

// The facts of a new process beyond its table entry; each is best effort
// and stays empty when its query fails.
void GatherCreationFacts(uint64_t process_id, const ProcessFacts& process,
                         const CreateNotice& notice, ProcessCreationFacts* facts) {
  facts->file_object_flags = notice.file_object_present ? notice.file_object_flags : 0;
  // 32-bit x86 images that declare NX compatibility: whether their
  // execute options leave DEP to the process.
  if (process.image_machine == 0x14C && (process.dll_characteristics & 0x100) != 0 &&
      process.execute_options_known) {
    const uint32_t options = process.execute_options;
    // Options 0x1 or 0x2 set DepNotMandatory, 0x9 sets nothing because bit 0x8 is present without
    // 0x2, and 0 sets DepNoOptions.
    if ((options & 0x3) != 0) {
      if ((options & 0x2) != 0 || (options & 0x8) == 0) {
        facts->file_object_flags |= wire::kFileObjectDepNotMandatory;
      }
    } else {
      facts->file_object_flags |= wire::kFileObjectDepNoOptions;
    }
  }
  if (HasRoutine(kZwQueryInformationProcess)) {
    uint8_t block[40];
    if (NT_SUCCESS(ProbeEnvironmentBlock(process_id, block))) {
      facts->environment_block = process.peb_address;
      // The process parameters pointer is the last 8 of the 40 bytes read. Both facts stay unset
      // unless the whole probe succeeds.
      std::memcpy(&facts->process_parameters, block + 32, 8);
    }
  }
  (void)GetProcessTokenUniqueId(process_id, &facts->primary_token_id);  // absent: zero
  (void)GetImpersonationTokenUniqueId(&facts->impersonation_token_id);
  facts->unbacked_caller = CallerHasUnbackedFrame();
  if (g_settings.ImageAndProcessFileTimestamps != 0 && notice.file_object_present) {
    facts->image_file_creation_time = notice.file_creation_time;
    if (notice.file_identity_present) {
      facts->file_identity_present = true;
      std::memcpy(&facts->file_identity, notice.file_identity, sizeof facts->file_identity);
    }
  }
  uint32_t number = 0;
  SyscallCapture capture{};
  // Register slot 6 holds the process flags only in the creation call itself, so the captured
  // number must match the resolved one before it is read.
  if (g_settings.ProcessCreationFlagLogging != 0 &&
      ResolvedSyscallNumber(kProcessCreationSlot, &number) &&
      NT_SUCCESS(CaptureSyscall(&capture)) && capture.number == number) {
    facts->syscall_flags = static_cast<uint32_t>(capture.x[6]);  // the process flags
  }
  facts->process_start_key = process.start_key;
}

void OnCreate(uint64_t process_id, CreateNotice& notice) {
  ProcessObject process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process))) return;
  // The entry is not in the table yet. Until `conclude` runs it belongs to this function, and
  // lookups by other code do not find it.
  ProcessEntry* entry = g_process_table.CreateFromNotification(process, process_id, notice);
  if (entry == nullptr) return;  // no entry: no message, no verdict
  if (IsAgentChildCopy(*entry)) entry->flags.fetch_or(kProcessTrustMask);
  // If the creator can no longer be looked up, its protection is passed on as 0.
  if (entry->protection != 0) {
    uint8_t creator_protection = 0;
    ProcessObject creator;
    if (NT_SUCCESS(PsLookupProcessByProcessId(notice.creating_process_id, &creator))) {
      creator_protection = creator->protection;
    }
    (void)HardenProtectedChild(entry->protection, creator_protection, process_id);  // best effort
  }
  if (const uint32_t logging = g_settings.ProcessEtwLoggingFlags; logging != 0) {
    const uint32_t flags = entry->flags.load();
    (void)HardenProcess(process_id, logging, notice.image_file_name, &flags);  // best effort
  }

  ProcessCreationFacts facts;
  GatherCreationFacts(process_id, *process, notice, &facts);
  facts.process_id = process_id;
  facts.parent_process_id = notice.parent_process_id;
  facts.creating_process_id = notice.creating_process_id;
  facts.creating_thread_id = notice.creating_thread_id;
  // Everything taken from the entry is read before the send, because `conclude` may run during it
  // and release the entry.
  facts.session_id = entry->session_id;
  facts.create_time = entry->create_time;
  facts.performance_counter = static_cast<uint64_t>(KeQueryPerformanceCounter());
  facts.image_path = entry->image_path;
  facts.command_line = notice.command_line;
  facts.authentication_id = entry->authentication_id;
  facts.integrity_level = entry->integrity_level;
  facts.token_elevated = entry->token_elevated;
  facts.elevation_type = entry->elevation_type;
  facts.protection_present = true;
  facts.protection = entry->protection;

  // The creation is concluded once its verdict is known: the entry goes
  // into the table (a refused one is dropped), then the process may start.
  // Where the port's reader can, it does this as the reply arrives, and
  // the creating thread is not woken first to do it.
  bool concluded = false;
  // Must run exactly once, since it gives the entry away: to the table, or back through Release.
  // Nothing after it may touch `entry`.
  const auto conclude = [&](const wire::VerdictReply* verdict) {
    concluded = true;
    bool blocked = false;
    // A failed or skipped send, a time-out or a short reply leaves the
    // creation allowed.
    if (verdict != nullptr) {
      // Called before the verdict is tested, so the volume policy is applied even when the verdict
      // alone already blocks.
      const bool volume_blocks =
          ApplyImageVolumePolicy(entry->image_path, verdict->reply_flags, verdict->policy_bits);
      if (verdict->verdict == wire::kVerdictBlock || volume_blocks) {
        // Chooses only the status. If the verdict blocks and the reply also carries the volume
        // policy with its execution bit while device control is on, the policy status wins over
        // STATUS_VIRUS_INFECTED.
        const bool by_volume = g_settings.DeviceControlMode != 0 &&
                               (verdict->reply_flags & wire::kReplyVolumePolicy) != 0 &&
                               (verdict->policy_bits & wire::kPolicyBlockVolumeExecution) != 0;
        notice.creation_status =
            by_volume ? STATUS_ACCESS_DISABLED_BY_POLICY_OTHER : STATUS_VIRUS_INFECTED;
        blocked = true;
      } else {
        // Set before Insert, so nobody can find the entry in the table without its trust flags.
        entry->flags.fetch_or(ProcessFlagsOfTrust(verdict->reply_flags));
      }
    }
    // A blocked entry skips Insert altogether. If Insert itself fails, the entry is released but
    // the process still starts, only untracked.
    if (blocked || !NT_SUCCESS(g_process_table.Insert(entry))) g_process_table.Release(entry);
    // Comes last because the process may run from here on, and its entry should be found by then.
    if (!blocked && notice.allowed_early) notice.allowed_early();
  };
  // Without a reply buffer nothing is sent, and the final check below concludes the creation as
  // allowed.
  auto* reply =
      static_cast<wire::VerdictReply*>(ExAllocatePoolZero(sizeof(wire::VerdictReply), kReplyTag));
  if (reply != nullptr) {
    uint32_t reply_length = sizeof(wire::VerdictReply);
    {
      ScopedReplyCompletion completion([&](NTSTATUS status, const void* bytes, uint32_t length) {
        // The reply may come in a buffer other than ours. It is then copied, capped at the size of
        // a VerdictReply, while a shorter one is copied but not used as a verdict.
        if (bytes != nullptr && bytes != reply) {
          std::memcpy(reply, bytes, std::min<size_t>(length, sizeof(wire::VerdictReply)));
        }
        conclude(status == STATUS_SUCCESS && length >= sizeof(wire::VerdictReply) ? reply
                                                                                  : nullptr);
      });
      const NTSTATUS status = SendProcessCreation(facts, reply, &reply_length);
      // Covers the sends whose completion did not run as the reply arrived; where it did, this
      // does nothing, which keeps `conclude` to one run. The inner scope ends before `reply` is
      // freed because the completion refers to it.
      completion.RunIfNotRun(status, reply, reply_length);
    }
    ExFreePoolWithTag(reply, kReplyTag);
  }
  if (!concluded) conclude(nullptr);
}

// The process's connections end with it; its network entry goes.
void EndNetworkActivity(uint64_t process_id) {
  // The network table is keyed by 32 bits. Without this check 0x100000004 would be cut to 4 and
  // end another process's connections.
  if (process_id > 0xFFFFFFFFull) return;
  NetworkProcessEntry* network = g_network_processes.Unlink(static_cast<uint32_t>(process_id));
  if (network == nullptr) return;
  PathCopy path{};
  path.maximum_length = 520;
  path.length = network->path_length;
  std::memcpy(path.buffer, network->path, network->path_length);
  path.full_length = network->full_path_length;
  path.truncated = network->path_truncated ? 1 : 0;
  path.hash = network->path_hash;
  // Uses the unlinked entry's id and exclusion flag, so Free has to follow it.
  g_tcp_table.EndConnectionsOf(network->process_id, network->excluded, &path);
  g_network_processes.Free(network);
}

void OnExit(uint64_t process_id) {
  // Runs before the table check, so connections are ended even for a process that has no entry;
  // only the exit report needs one.
  EndNetworkActivity(process_id);
  ProcessEntry* entry = g_process_table.Remove(process_id);
  if (entry == nullptr) return;
  ProcessExitFacts facts;
  facts.process_id = process_id;
  facts.parent_process_id = entry->parent_process_id;
  facts.thread_id = PsGetCurrentThreadId();
  facts.session_id = entry->session_id;
  facts.create_time = entry->create_time;
  ProcessObject now;
  // An exit time of 0 means none has been recorded yet. The current time then stands in, and the
  // exit status keeps its default.
  if (NT_SUCCESS(PsLookupProcessByProcessId(process_id, &now)) && now->exit_time != 0) {
    facts.exit_time = now->exit_time;
    facts.exit_status = now->exit_status;
  } else {
    facts.exit_time = KeQuerySystemTimePrecise();
  }
  facts.image_path = entry->image_path;
  (void)QueueProcessExit(facts);  // a lost report never holds the exit
  g_process_table.Release(entry);
}

}  // namespace

// Returns an entry that is not in the table, or null if the process is already known. The caller
// owns it and hands it to EnterRunningProcess.
ProcessEntry* ReadRunningProcess(uint64_t process_id) {
  ProcessTable::Snapshot known;
  if (g_process_table.Lookup(process_id, &known)) return nullptr;
  return g_process_table.CreateFromProcessId(process_id);
}

// Takes over the entry whatever the outcome: it is inserted, or released when `admit` is false or
// Insert fails. The caller must not use it after a false result.
bool EnterRunningProcess(ProcessEntry* entry, bool admit) {
  if (entry == nullptr) return false;
  if (admit && NT_SUCCESS(g_process_table.Insert(entry))) return true;
  g_process_table.Release(entry);
  return false;
}

// Drops the entry without queuing an exit report, unlike OnExit.
void ForgetUnreportedImage(uint64_t process_id) {
  g_process_table.Release(g_process_table.Remove(process_id));
}

// Frees the network entry without ending the process's connections, which EndNetworkActivity would
// do.
void ForgetNetworkImage(uint64_t process_id) {
  if (process_id > 0xFFFFFFFFull) return;
  g_network_processes.Free(g_network_processes.Unlink(static_cast<uint32_t>(process_id)));
}

// Translates reply bits one by one into entry flags and ignores the rest: kReplyNoFileReports plus
// an unmapped bit gives just kProcessNoFileReports.
uint32_t ProcessFlagsOfTrust(uint32_t trust_flags) {
  uint32_t flags = 0;
  if (trust_flags & wire::kReplyNoFileReports) flags |= kProcessNoFileReports;
  if (trust_flags & wire::kReplyNoRegistryReports) flags |= kProcessNoRegistryReports;
  if (trust_flags & wire::kReplyNoNetworkReports) flags |= kProcessNoNetworkReports;
  if (trust_flags & wire::kReplyNoImageReports) flags |= kProcessNoImageReports;
  if (trust_flags & wire::kReplyNoThreadReports) flags |= kProcessNoThreadReports;
  if (trust_flags & wire::kReplyHandleExempt) flags |= kProcessHandleExempt;
  return flags;
}

// A null notice means exit. For a creation, a refusal is passed back through the notice's
// creation_status.
void OnProcessNotify(uint64_t process_id, CreateNotice* notice) {
  if (notice != nullptr) {
    OnCreate(process_id, *notice);
  } else {
    OnExit(process_id);
  }
}

}  // namespace windriver
