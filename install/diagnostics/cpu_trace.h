// The CPU profile of a diagnostics bundle: a recording of the whole machine
// by the system's performance recorder ("C:\Windows\System32\wpr.exe",
// profile "CPU.Verbose"), started first in a build and stopped after every
// other entry, at least 20 seconds later. The recording is added as
// "CPU_Trace.etl.zip"; a start or stop that fails adds "CPU_Trace_Error.txt"
// saying which command failed, how, and what the recorder printed.
//
// The recorder holds one recording for the machine: "-cancel" ends one that
// another request started. Runs go through BundleHost::RunRecorder.
// Thread-safety: no state of its own; see above for the recording.
#pragma once

#include "core/status.h"
#include "install/diagnostics/diagnostics_bundle.h"

namespace EndpointDiagnostics {

inline constexpr char16_t kRecorderPath[] = u"C:\\Windows\\System32\\wpr.exe";
inline constexpr uint32_t kRecorderStartLimitSeconds = 10;
inline constexpr uint32_t kRecorderStopLimitSeconds = 60;

// 0 when a recording runs; otherwise the status of the failed step, after
// the error entry was added to `sink`.
NimboStatus StartCpuTrace(DiagnosticsSink& sink, BundleHost& host);
// Adds "CPU_Trace.etl.zip" or the error entry (also, with kStatusIOError,
// for a zip another program cut while it was read).
void StopCpuTrace(DiagnosticsSink& sink, BundleHost& host);

}  // namespace EndpointDiagnostics
