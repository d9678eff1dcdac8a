// The AttackSurfaceMonitor handler and its device cache.
#include "events/etw/system/etw_asm_event.h"

#include <memory>
#include <string>
#include <vector>

#include "core/logging/unit_trace.h"
#include "eventlib/api_event.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/process_view/process_address_map.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/state/events_plugin_state.h"

namespace ETW {
namespace {

// Keeps a cache of device objects by address and turns I/O control events into API records. The
// handler decodes the properties, finds the event kind by its name and then takes one of three
// paths: a creation stores a new entry, a descriptor change updates an existing one, and an I/O
// control call is queued as a record. The two cache paths queue nothing, so they finish the
// measurement themselves. The cache is one process-wide object.
constexpr char kUnit[] = "EtwAsmEvent";
constexpr int32_t kAttackSurfacePerformanceSource = 19;
constexpr char16_t kCreated[] = u"Ast.DeviceCreated";
constexpr char16_t kSddlChanged[] = u"Ast.DeviceSDDLChanged";
constexpr char16_t kIoctl[] = u"Ast.IoctlCalled";

// Exit for refused events: traces the status, closes the measurement if a record exists and
// returns the status unchanged.
NimboStatus Dropped(const std::shared_ptr<ApiEvent>& record, NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record) Events::Internal::FinishEventMeasurement(record);
  return status;
}

// The offset counts bytes from the start of info, hence the byte pointer. Zero means no name and
// gives an empty view, which the length check in the handler refuses. The view points into info
// and must not outlive it.
std::u16string_view EventName(const winemu::TRACE_EVENT_INFO* info) {
  if (info->EventNameOffset == 0) return {};
  return reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(info) +
                                           info->EventNameOffset);
}

// Process id 4 is the Windows System process. An event from another process is only logged here
// and is handled like the rest.
void NoteForeignCaller(const winemu::EVENT_RECORD* record, std::u16string_view name) {
  if (record->EventHeader.ProcessId == 4) return;
  const std::string narrow(name.begin(), name.end());
  TK_UNIT_LOG(kUnit, kLogDebug, "%s from pid=%lu", narrow.c_str(),
              static_cast<unsigned long>(record->EventHeader.ProcessId));
}

}  // namespace

// Never destroyed, so threads that still run at program exit can go on using it.
AttackSurfaceDeviceCacheType& AttackSurfaceDeviceCache() {
  static AttackSurfaceDeviceCacheType* cache = new AttackSurfaceDeviceCacheType();
  return *cache;
}

bool IsAttackSurfaceMonitorSupported() { return NtBuildNumber() >= 22000 && ProductType() == 1; }

uint64_t GetAttackSurfaceMonitorKeywords() { return 0x200000000000ull; }

NimboStatus HandleAttackSurfaceMonitorEvent(const winemu::EVENT_RECORD* record,
                                            const winemu::TRACE_EVENT_INFO* info) {
  if (record == nullptr || info == nullptr) return Dropped(nullptr, kStatusUnexpectedFailure);
  auto api = std::make_shared<ApiEvent>();
  api->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kAttackSurfacePerformanceSource, std::string()));
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  if (decoded != kStatusSuccess) return Dropped(api, decoded);
  const std::u16string_view name = EventName(info);
  // Guards the read of name[10] below; at least 11 characters are needed.
  if (name.size() <= 10) return Dropped(api, kStatusUnexpectedFailure);
  const char16_t* candidate = nullptr;
  // Index 10 is the first place where one character separates the three names: "Ast.Device" is 10
  // long and is followed by C or S, while "Ast.IoctlCalled" has an a there.
  switch (name[10]) {
    case u'C':
      candidate = kCreated;
      break;
    case u'S':
      candidate = kSddlChanged;
      break;
    case u'a':
      candidate = kIoctl;
      break;
    default: {
      const std::string narrow(name.begin(), name.end());
      TK_UNIT_LOG(kUnit, kLogDebug, "Unknown AttackSurfaceMonitor event name=%s", narrow.c_str());
      return Dropped(api, kStatusUnexpectedFailure);
    }
  }
  // One character only picks the candidate. "Ast.DeviceCrashed" would pick kCreated too and is
  // refused here.
  if (name != candidate) return Dropped(api, kStatusUnexpectedFailure);
  try {
    // Comparing pointers is enough, because candidate was set from these same constants.
    if (candidate == kCreated) {
      NoteForeignCaller(record, name);
      if (list.size() < 5) return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
      AttackSurfaceDeviceEntry entry;
      entry.DeviceName = GetEtwProperty<WString>(list, u"DeviceName", 1, kUnit);
      const uint64_t device = GetEtwProperty<uint64_t>(list, u"DeviceObject", 4, kUnit);
      std::vector<uint64_t> stack;
      const NimboStatus read = ReadEtwExtendedData(record, false, nullptr, stack);
      if (read != kStatusSuccess) return Dropped(api, read);
      // The driver path comes from the event's call stack, so the stack must be read first.
      // SecurityDescriptor stays empty until a descriptor change arrives for this address.
      entry.DriverPath = MemoryMap::GetKernelCallerModulePath(stack);
      const NimboStatus put = AttackSurfaceDeviceCache().Put(device, entry);
      // A failed store is traced but does not fail the event.
      if (put != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, put);
      Events::Internal::FinishEventMeasurement(api);
      return kStatusSuccess;
    }
    if (candidate == kSddlChanged) {
      NoteForeignCaller(record, name);
      if (list.size() < 3) return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
      const uint64_t device = GetEtwProperty<uint64_t>(list, u"DeviceObject", 1, kUnit);
      AttackSurfaceDeviceEntry entry;
      // The entry is fetched first so that the name and driver path survive when it is put back. A
      // device that was never seen is refused, which keeps entries with nothing but a descriptor
      // out of the cache.
      const NimboStatus found = AttackSurfaceDeviceCache().Get(device, entry);
      if (found != kStatusSuccess) return Dropped(api, found);
      entry.SecurityDescriptor =
          GetEtwProperty<WString>(list, u"&DeviceSecurityDescriptor", 2, kUnit);
      (void)AttackSurfaceDeviceCache().Put(device, entry);
      Events::Internal::FinishEventMeasurement(api);
      return kStatusSuccess;
    }
    if (list.size() < 3) return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
    api->SetApiName("DeviceIoControl");
    // The cast keeps the 64 bits. A kernel address such as 0xFFFF800000000000 therefore shows as a
    // negative number and must be cast back to match a cache key.
    api->SetDeviceObject(
        static_cast<int64_t>(GetEtwProperty<uint64_t>(list, u"DeviceObject", 1, kUnit)));
    api->SetIoctl(GetEtwProperty<uint32_t>(list, u"IoControlCode", 2, kUnit));
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return Dropped(api, kStatusUnexpectedFailure);
  }
  const NimboStatus filled = FillEtwEventFields(api.get(), record, false, false);
  if (filled != kStatusSuccess) return Dropped(api, filled);
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(api));
  return kStatusSuccess;
}

}  // namespace ETW
