// The Microsoft-Windows-Kernel-Audit-API-Calls handler.
#include "events/etw/kernel/etw_kernel_api_event.h"

#include <mutex>
#include <utility>

#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "eventlib/api_event.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/etw/kernel/etw_threat_intel_event.h"
#include "events/etw/stacks/etw_kernel_lbr_event.h"
#include "events/process_view/process_address_map.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/state/events_plugin_state.h"
#include "platform/api_utils.h"
#include "platform/generic_utils.h"
#include "platform/system/os_utils.h"
#include "winemu/processes/modules/modules.h"
#include "winemu/processes/processes.h"
#include "winemu/processes/system_process.h"

namespace ETW {
namespace {

constexpr char kUnit[] = "EtwKernelApiEvent";
constexpr int32_t kKernelApiPerformanceSource = 22;
constexpr uint32_t kProcessInterestingRights = 0xFFEFCBFF;
constexpr uint32_t kThreadInterestingRights = 0xFFEFF7BF;
constexpr uint32_t kProcessAllAccess = 0x1FFFFF;
constexpr uint32_t kWorkerFactorySpan = 32;

NimboStatus Dropped(const std::shared_ptr<ApiEvent>& record, NimboStatus status,
                    bool trace = true) {
  if (trace) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record) Events::Internal::FinishEventMeasurement(record);
  return status;
}

// The three ntdll worker-factory functions, resolved once.
const uint64_t* WorkerFactoryFunctions() {
  static uint64_t functions[3] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    winemu::HMODULE ntdll = winemu::GetModuleHandleW(u"ntdll.dll");
    const char* const names[] = {"NtSetInformationWorkerFactory", "NtWaitForWorkViaWorkerFactory",
                                 "NtReleaseWorkerFactoryWorker"};
    for (int i = 0; i < 3; ++i) {
      functions[i] = ntdll == nullptr
                         ? 0
                         : reinterpret_cast<uintptr_t>(winemu::GetProcAddress(ntdll, names[i]));
    }
  });
  return functions;
}

bool InWorkerFactory(uint64_t address) {
  const uint64_t* functions = WorkerFactoryFunctions();
  for (int i = 0; i < 3; ++i) {
    const uint64_t f = functions[i];
    if (f != 0 && address > f && address < f + kWorkerFactorySpan) return true;
  }
  return false;
}

std::string JoinAccess(std::vector<std::string> names, uint32_t unnamed, const char* kind) {
  if (names.empty() && unnamed != 0) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unknown %s flags 0x%x", kind, unnamed);
    names.push_back(OsUtils::ToHexString(unnamed));
  }
  if (names.empty()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return std::string();
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += '|';
    text += names[i];
  }
  return text;
}

// "Self", "System", the target's cached name, else the file name of the
// image of the running target, else "Unknown".
WString TargetName(const ApiEvent& record, const std::shared_ptr<ProcessEvent>& target) {
  if (!record.HasTargetProcessId()) return u"Unknown";
  const uint32_t pid = record.GetTargetProcessId();
  if (pid == record.GetPid()) return u"Self";
  if (pid == winemu::kSystemPid) return u"System";
  if (target && target->HasProcessName()) return target->GetProcessName();
  const Events::Cache::ProcessHandleRef opened =
      Events::Cache::ProcessCache::Instance().GetProcessHandle(
          nullptr, pid, winemu::PROCESS_QUERY_LIMITED_INFORMATION);
  if (!winemu::IsValidHandleValue(opened.handle)) return u"Unknown";
  WString path;
  WString name;
  if (WinApi::GetProcessImagePathFromTelemetry(opened.handle, path, 0) != kStatusSuccess ||
      GenericUtils::GetFileName(path, name) != kStatusSuccess || name.empty()) {
    return u"Unknown";
  }
  return name;
}

// The function name of "module!Function+0x10"; empty when there is none.
std::string FunctionOfSymbol(const WString& text) {
  const size_t bang = text.find(u'!');
  if (bang == WString::npos) return std::string();
  const size_t plus = text.find(u'+', bang + 1);
  const WString name =
      text.substr(bang + 1, plus == WString::npos ? WString::npos : plus - bang - 1);
  std::string out;
  if (name.empty() || StringLib::WideToUtf8(name, out) != kStatusSuccess) return std::string();
  return out;
}

}  // namespace

const winemu::EVENT_FILTER_DESCRIPTOR* GetKernelApiEventFilter() {
  static EtwEventIdFilter<3> filter;
  const uint32_t excluded = EventsState().settings.kernelApiExclusionMask.load();
  filter.block.filterIn = 1;
  filter.block.reserved = 0;
  uint16_t count = 0;
  if ((excluded & 0x10) == 0) filter.block.ids[count++] = 4;
  if ((excluded & 0x20) == 0) filter.block.ids[count++] = 5;
  if ((excluded & 0x40) == 0) filter.block.ids[count++] = 6;
  filter.block.count = count;
  if (count == 0) return nullptr;
  filter.descriptor.Ptr = reinterpret_cast<uintptr_t>(&filter.block);
  filter.descriptor.Size = static_cast<uint32_t>(4 + 2 * count);
  filter.descriptor.Type = winemu::EVENT_FILTER_TYPE_EVENT_ID;
  return &filter.descriptor;
}

NimboStatus HandleKernelApiEvent(const winemu::EVENT_RECORD* record,
                                 const winemu::TRACE_EVENT_INFO* info) {
  if (record == nullptr || info == nullptr) return Dropped(nullptr, kStatusUnexpectedFailure);
  auto api = std::make_shared<ApiEvent>();
  api->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kKernelApiPerformanceSource, std::string()));
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  if (decoded != kStatusSuccess) return Dropped(api, decoded);
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  const uint32_t opener = record->EventHeader.ProcessId;
  uint32_t return_code = 0;
  try {
    if (id == 4) {
      api->SetApiName("SetThreadContext");
      if (list.empty()) return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
      return_code = GetEtwProperty<uint32_t>(list, u"ReturnCode", 0, kUnit);
    } else if (id == 5 || id == 6) {
      api->SetApiName(id == 5 ? "OpenProcess" : "OpenThread");
      if (list.size() < (id == 5 ? 3u : 4u)) {
        return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
      }
      const uint32_t target = GetEtwProperty<uint32_t>(list, u"TargetProcessId", 0, kUnit);
      if (id == 5 && target == opener) return Dropped(api, kStatusTheMessageIsIgnored, false);
      api->SetTargetProcessId(target);
      const uint16_t access_hint = id == 5 ? 1 : 2;
      const uint32_t access = GetEtwProperty<uint32_t>(list, u"DesiredAccess", access_hint, kUnit);
      const uint32_t interesting = id == 5 ? kProcessInterestingRights : kThreadInterestingRights;
      if ((access & interesting) == 0) return Dropped(api, kStatusTheMessageIsIgnored, false);
      api->SetDesiredAccessNumeric(access);
      return_code = GetEtwProperty<uint32_t>(list, u"ReturnCode", access_hint + 1, kUnit);
      if (static_cast<int32_t>(return_code) < 0) {
        return Dropped(api, kStatusTheMessageIsIgnored, false);
      }
    } else {
      TK_UNIT_LOG(kUnit, kLogDebug,
                  "Unhandled Microsoft-Windows-Kernel-Audit-API-Calls event id=%hu", id);
      return Dropped(api, kStatusUnexpectedFailure);
    }
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return Dropped(api, kStatusUnexpectedFailure);
  }
  api->SetReturnValue(return_code);
  const NimboStatus filled = FillEtwEventFields(api.get(), record, false, false);
  if (filled != kStatusSuccess) return Dropped(api, filled);
  if (id == 4) {
    if (!api->HasTid()) return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
    std::shared_ptr<ApiEvent> parked = GetSetThreadContextDelayedEvent(api->GetTid(), true);
    if (parked) {
      MergeSetThreadContextCallStack(*parked, *api);
      Events::Internal::FinishEventMeasurement(api);
      api.reset();
      if (parked->HasPerformanceEntry()) {
        const PerformanceEntryRef measurement = parked->GetPerformanceEntry();
        if (measurement) (void)measurement->EndQueueWait();
      }
      (void)Events::Internal::EnqueueEvent(EventsState(), std::move(parked));
      return kStatusSuccess;
    }
    DelaySetThreadContextEvent(std::move(api), false);
    return kStatusSuccess;
  }
  if (id == 5) {
    if (!api->HasTid()) return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
    std::vector<uint64_t> branches = TakeLbrStack(api->GetTid());
    if (!branches.empty()) api->SetLbrCallStackMove(std::move(branches));
  }
  if (opener == api->GetTargetProcessId() && api->GetDesiredAccessNumeric() == kProcessAllAccess &&
      api->HasEtwCallStack()) {
    const std::vector<uint64_t> stack = api->GetEtwCallStack();
    if (stack.empty()) return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
    if (InWorkerFactory(stack.front())) return Dropped(api, kStatusTheMessageIsIgnored);
  }
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(api));
  return kStatusSuccess;
}

std::vector<std::string> KernelApiAccessNames(uint16_t event_id, uint32_t mask) {
  uint32_t unnamed = 0;
  if (event_id == 5) return OsUtils::ProcessAccessToNames(mask, unnamed, true);
  if (event_id == 6) return OsUtils::ThreadAccessToNames(mask, unnamed, true);
  return {};
}

std::string ProcessAccessText(uint32_t mask) {
  uint32_t unnamed = 0;
  std::vector<std::string> names = OsUtils::ProcessAccessToNames(mask, unnamed, false);
  return JoinAccess(std::move(names), unnamed, "ProcessAccess");
}

std::string ThreadAccessText(uint32_t mask) {
  uint32_t unnamed = 0;
  std::vector<std::string> names = OsUtils::ThreadAccessToNames(mask, unnamed, false);
  return JoinAccess(std::move(names), unnamed, "ThreadAccess");
}

NimboStatus DescribeKernelApiEvent(ApiEvent& record, const std::shared_ptr<ProcessEvent>& acting,
                                   const std::shared_ptr<ProcessEvent>& target) {
  (void)acting;
  if (!record.HasPid() || !record.HasCallStackFinalUserModuleName()) {
    return TK_UNIT_FAIL(kUnit, kStatusAnInvalidOrCorruptedEventWasFound);
  }
  const int32_t id = record.GetEventId();
  record.ClearEventId();
  record.SetIsVerboseOnly(true);
  if (record.HasReturnValue()) {
    record.SetEventOutcome(static_cast<int32_t>(record.GetReturnValue()) < 0 ? "failure"
                                                                             : "success");
  }
  if (id == 4) {
    record.InsertEventTypeOrxAt(std::string("change"), 0);
    record.SetApiSummary("SetThreadContext()");
  } else if (id == 5 || id == 6) {
    if (!record.HasTargetProcessId() || !record.HasDesiredAccessNumeric()) {
      return TK_UNIT_FAIL(kUnit, kStatusAnInvalidOrCorruptedEventWasFound);
    }
    record.SetDiagnostic(true);
    record.InsertEventTypeOrxAt(std::string("access"), 0);
    if (record.HasCalledAddress() && record.HasProcessStartKey()) {
      const uint64_t key = static_cast<uint64_t>(record.GetProcessStartKey());
      const uint64_t address = record.GetCalledAddress();
      const std::shared_ptr<MemoryRegion> region = MemoryMap::FindRegion(key, address);
      WString symbol;
      MemoryMap::Symbolize(*region, address, symbol);
      const std::string caller = FunctionOfSymbol(symbol);
      const char* own = id == 5 ? "OpenProcess" : "OpenThread";
      const char* native = id == 5 ? "NtOpenProcess" : "NtOpenThread";
      if (!caller.empty() && caller != own && caller != native) {
        // Another API made the open: the record is that API's call.
        record.SetApiName(caller);
        record.ClearTargetProcessId();
        record.ClearDesiredAccessNumeric();
        record.ClearReturnValue();
        return kStatusSuccess;
      }
    }
    const WString target_name = TargetName(record, target);
    const uint32_t mask = record.GetDesiredAccessNumeric();
    record.SetDesiredAccess(KernelApiAccessNames(static_cast<uint16_t>(id), mask));
    const std::string rights = id == 5 ? ProcessAccessText(mask) : ThreadAccessText(mask);
    WString summary;
    NimboStatus formatted = kStatusSuccess;
    if (id == 5) {
      const std::string name = record.GetApiName();
      formatted = StringLib::FormatWide(summary, u"%hs( %ws, %hs )", name.c_str(),
                                        target_name.c_str(), rights.c_str());
    } else {
      formatted = StringLib::FormatWide(summary, u"OpenThread( %ws, %hs )", target_name.c_str(),
                                        rights.c_str());
    }
    if (formatted != kStatusSuccess) return TK_UNIT_FAIL(kUnit, formatted);
    std::string text;
    TK_RETURN_IF_ERROR(StringLib::WideToUtf8(summary, text));
    record.SetApiSummaryMove(std::move(text));
  } else {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unhandled Microsoft-Windows-Kernel-Audit-API-Calls event id=%hu",
                static_cast<uint16_t>(id));
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (record.HasTargetProcessId() && record.GetTargetProcessId() != record.GetPid() &&
      record.GetPid() != winemu::kSystemPid) {
    record.AppendApiBehaviors(std::string("cross-process"));
    if (target && target->HasPpid()) {
      const uint32_t parent = target->HasTruePpid() ? target->GetTruePpid() : target->GetPpid();
      if (parent == record.GetPid()) record.AppendApiBehaviors(std::string("parent-child"));
    }
  }
  return kStatusSuccess;
}

}  // namespace ETW
