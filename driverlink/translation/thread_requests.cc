// The driver's thread reports read into records.
#include "driverlink/translation/thread_requests.h"

#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"

namespace Kernel {

static_assert(kSyncThreadMessageType == wire::SYNC_THREAD);

bool ParseThreadNotification(const uint8_t* body, ThreadNotification& out) {
  if (body == nullptr) return false;
  wire::ThreadBody raw;
  std::memcpy(&raw, body, sizeof(raw));
  out.targetTid = raw.thread_id;
  out.targetPid = raw.process_id;
  out.targetParentPid = raw.parent_process_id;
  out.targetSession = raw.session_id;
  out.creatorTid = raw.creating_thread_id;
  out.creatorPid = raw.creating_process_id;
  out.creatorParentPid = raw.creating_parent_id;
  out.creatorSession = raw.creating_session_id;
  out.preventionRequested = raw.synchronous != 0 ? 1 : 0;
  out.firstThread = static_cast<uint8_t>(raw.first_thread & 0xFF);
  out.kind = raw.report_kind;
  out.startAddress = raw.start_address;
  out.phase = raw.phase;
  out.hardwareBreakpoint = raw.hardware_breakpoint;
  return true;
}

}  // namespace Kernel
