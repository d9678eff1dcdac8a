// The process-creation and exit callback: a creation is sent to the service
// as a synchronous request and waits for its verdict (a block fails the
// creation); the new process then enters the process table with the flags
// the verdict carries. An exit is reported asynchronously and leaves the
// table. Runs on the thread of the creating or exiting process.
#pragma once

#include <cstdint>

#include "Kernel/KernelEmu/kernel_process.h"

namespace windriver {

struct ProcessEntry;

void OnProcessNotify(uint64_t process_id, kernelemu::CreateNotice* notice);

// Processes the driver never saw created (a fork's copy of its parent, the
// owner of a connection that the host's live feeds name) enter the process
// table as the running processes do at the driver's start, with the facts
// the system gives now; the host reaches the table only through these.
// Any thread.
// The entry of a running process, read now, not yet in the table: null
// when the table has the id or the process's facts cannot be read.
ProcessEntry* ReadRunningProcess(uint64_t process_id);
// Enters an entry that ReadRunningProcess gave (true), unless `admit` is
// false or the table has the id meanwhile; an entry not entered is
// released. A null entry enters nothing.
bool EnterRunningProcess(ProcessEntry* entry, bool admit = true);
// An exec replaces the image of a process whose image was never reported
// (a fork's copy): its entry leaves the table without an end.
void ForgetUnreportedImage(uint64_t process_id);
// An exec keeps the process id: the old image's network entry goes (its
// connections stay, as the new image's).
void ForgetNetworkImage(uint64_t process_id);

// The process flags (under kProcessTrustMask) that the service's trust
// flags give: those of a creation verdict's reply and of command 0x28.
uint32_t ProcessFlagsOfTrust(uint32_t trust_flags);

}  // namespace windriver
