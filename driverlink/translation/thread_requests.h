// The driver's report of a new thread (SYNC_THREAD, 0x90000003) read into
// a typed record: the new thread and its process, the thread that created
// it, how the driver judged its start and the phase of the report. The
// thread monitor answers these reports through the synchronous manager and
// reads them only through this record.
//
// Callers: the thread monitor's pre- and post-callbacks (the synchronous
// message workers). No state: usable from any thread.
#pragma once

#include <cstdint>

namespace Kernel {

// The type word of the report (the kind the monitor registers for).
inline constexpr uint32_t kSyncThreadMessageType = 0x90000003;

struct ThreadNotification {
  uint32_t targetTid = 0;
  uint32_t targetPid = 0;
  uint32_t targetParentPid = 0;
  uint32_t targetSession = 0;
  uint32_t creatorTid = 0;
  uint32_t creatorPid = 0;
  uint32_t creatorParentPid = 0;
  uint32_t creatorSession = 0;
  uint8_t preventionRequested = 0;  // the driver waits for the answer
  uint8_t firstThread = 0;          // the process's first thread
  uint32_t kind = 0;                // the driver's judgement of the start
  uint64_t startAddress = 0;
  uint32_t phase = 0;
  uint8_t hardwareBreakpoint = 0;
};

// Reads a 6072-byte thread report: true with `out` filled; false for null.
bool ParseThreadNotification(const uint8_t* body, ThreadNotification& out);

}  // namespace Kernel
