#include "events/etw/kernel/etw_kernel_process_event.h"

#include <vector>

#include "core/logging/logging.h"
#include "events/etw/decoding/etw_callback.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/etw_shared_caches.h"
#include "events/process_view/process_address_map.h"
#include "events/queue/event_performance_monitor.h"
#include "winemu/etw/etw.h"

namespace ETW {
namespace {

constexpr int32_t kKernelProcessPerformanceSource = 29;

NimboStatus RetireStoppedProcess(const winemu::EVENT_RECORD* record) {
  RemoveTrustedPid(record->EventHeader.ProcessId);
  uint64_t key = 0;
  std::vector<uint64_t> stack;
  const NimboStatus status = ReadEtwExtendedData(record, true, &key, stack);
  if (status != kStatusSuccess) return TK_UNIT_FAIL("MemoryMap", status);
  if (key == 0) return TK_UNIT_FAIL("MemoryMap", kStatusAnInvalidOrCorruptedEventWasFound);
  (void)MemoryMap::RetireProcess(key);
  ThreadPoolVerdicts().RemoveProcess(key);
  return kStatusSuccess;
}

}  // namespace

NimboStatus HandleKernelProcessEvent(const winemu::EVENT_RECORD* record,
                                     const winemu::TRACE_EVENT_INFO* info) {
  // No record carries this measurement: the handler holds and ends it.
  EventPerformanceMonitor::MeasurementRef measurement =
      EventPerformanceMonitor::StartMeasurement(kKernelProcessPerformanceSource, std::string());
  uint32_t pid = 0;
  NimboStatus status = kStatusSuccess;
  if (record == nullptr || info == nullptr) {
    status = TK_FAIL(kStatusInvalidParameter);
  } else {
    pid = record->EventHeader.ProcessId;
    const uint16_t id = record->EventHeader.EventDescriptor.Id;
    if (id == 1) {
      status = MemoryMap::OnProcessStart(record, info, pid);
    } else if (id == 5) {
      status = MemoryMap::OnImageLoad(record, info, pid);
    } else if (id == 2) {
      status = RetireStoppedProcess(record);
    } else {
      TK_LOG(kLogDebug, "Unknown Microsoft-Windows-Kernel-Process event id=%d",
             static_cast<int>(id));
      status = kStatusInvalidValue;
    }
  }
  if (measurement) {
    (void)measurement->SetProcessFromPid(pid);
    measurement->Finish();
  }
  return status;
}

}  // namespace ETW
