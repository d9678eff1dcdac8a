// The process event builders of the kernel-message translation: a
// `ProcessEvent` from the driver's process creation or exit body (a
// creation once, in its synchronous form, before the driver has its
// verdict; the kernel-message thread completes that same record for the
// queue), and the tamper texts of the image's file-object flags.
// Callers: the kernel-message translation (kernel_messages.h).
// Thread-safety: the builders keep no state but the service's own pid, read
// once; every field is set through the record's own setters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "eventlib/process_event.h"
#include "winemu/base/wstring.h"

namespace wire {
struct ProcessBody;
struct FileIdentityRecord;
}  // namespace wire

namespace Kernel {

// The service's own pid, read from the system once (and again in the child
// of a fork), for the builders' test of messages about the service itself.
uint32_t OwnProcessId();

// The texts of the tamper flags, in their fixed order. `dep_opt_in_or_out`:
// the system DEP policy is opt-in or opt-out.
// The seconds from the last name change of the image file named by
// `identity` (its $FILE_NAME times, asked of the events feature) to
// `since`: false when the identity has no file reference or the time
// cannot be had.
bool RelativeNameModifyTime(const WString& image_path, const wire::FileIdentityRecord& identity,
                            uint64_t since, double& seconds);

void DescribeTamperFlags(std::vector<std::string>& out, uint32_t flags,
                         bool dep_opt_in_or_out = false);

// What the builders ask of the process cache goes to the installed events
// intake (events_intake.h).

// One event (opcode 3) for every process that runs already, appended to
// `out` parents before their children (by creation time, then pid); the
// caller hands them on. The service's own process and pid 0 are left out.
// The enumeration's failure is returned.
[[nodiscard]] NimboStatus BuildRunningProcessEvents(
    std::vector<std::shared_ptr<ProcessEvent>>& out);

// The same event for one process, `pid`, of the host's list now: a process
// that ran without its creation being reported. kStatusInvalidParameter for
// pid 0 and the service's own process; kStatusResponseOrResultIsPending
// while the process waits in an exec (its creation is on its way); the
// query's status (kStatusNotFound for a process that ended).
[[nodiscard]] NimboStatus BuildRunningProcessEvent(uint32_t pid,
                                                   std::shared_ptr<ProcessEvent>& out);

// `body`: a process creation or exit. kStatusInvalidInput for a missing body;
// kStatusTheMessageIsIgnored for a child of the service; kStatusAlreadyExists for a creation
// reported already as a running process. The synchronous form leaves out the image-file facts
// and what the process's own objects tell (its token's attribute names, its mitigation policies).
[[nodiscard]] NimboStatus BuildProcessEvent(uint64_t kernel_time, const wire::ProcessBody* body,
                                            std::shared_ptr<ProcessEvent>& out, bool synchronous);
// Adds to a creation built in the synchronous form what that form leaves
// out (the image file's facts, the process's token attribute names and
// mitigation policies), making it the record the queued form would have
// built.
void CompleteSynchronousBuild(ProcessEvent& event);

// Hands a creation (opcode 1) or exit (opcode 2) to the trace sessions'
// Kernel-Process provider (winemu/etw/kernel_process_feed.h), which takes
// its processes from this road while it runs: key, creation and exit
// times, parent, elevation, image and exit code as the driver reported
// them (an exit's key from the events intake, StartKeyOf). Other records,
// and creations without a start key, are not handed on. Called on the
// kernel-message thread, after the verdict.
void NoteProcessForTraces(const ProcessEvent& event);

}  // namespace Kernel
