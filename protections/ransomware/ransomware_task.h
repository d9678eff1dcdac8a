// RansomwareTask: starting and stopping ransomware protection. Running means
// "RansomwareGlobalUserThread" executing RansomwareMain::Run, which starts
// the process monitor, the file-cache cleanup and the two event workers,
// subscribes the event intake to the events queue and waits for the workers
// to end (they end when both modes are "off" or their queues stop).
// The boot-sector guard comes with the alert work; its switches are read.
// Thread-safety: Start and Stop are called by the "ransomware" section
// callback and the plugin stop, one at a time.
#pragma once

#include "core/status.h"

namespace RansomwareTask {

// 0, or kStatusUndefinedError when the task thread is not running after its start (both modes
// are then set back to "off").
[[nodiscard]] NimboStatus Start();
// 0, or the status of a failed join.
NimboStatus Stop();

}  // namespace RansomwareTask

namespace RansomwareMain {
uint32_t Run(void* context);
}  // namespace RansomwareMain
