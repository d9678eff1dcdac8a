// The Microsoft-Windows-Threat-Intelligence handler and the parked
// SetThreadContext records.
#include "events/etw/kernel/etw_threat_intel_event.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/unit_trace.h"
#include "core/sync/mutex.h"
#include "eventlib/api_event.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/process_view/number_texts.h"
#include "events/process_view/process_address_map.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/state/events_plugin_state.h"
#include "platform/process/process_texts.h"
#include "winemu/base/clock.h"

namespace ETW {
namespace {

// Turns Threat-Intelligence events into API records and holds back SetThreadContext records for a
// short time. HandleThreatIntelEvent reduces the id to its base form, decodes the properties, runs
// the step for that id, fills the common fields, describes the region at the target address, lets
// TagBehaviours add hidden tags and queues the record. SuspendStep maintains the set of frozen
// processes that TagBehaviours reads, both under MemoryMap::Lock(). The parking functions stand
// apart from this path: they share two maps under one lock, where a record waits until it is
// fetched, replaced by a newer one for its thread, or swept out by age.
constexpr char kUnit[] = "EtwThreatIntelEvent";
constexpr int32_t kThreatIntelPerformanceSource = 10;
// A parked record is kept while its age is at most this many milliseconds: stored at tick 10000,
// it stays at 13000 and goes with a sweep at 13001.
constexpr uint64_t kParkedMs = 3000;

NimboStatus Dropped(const std::shared_ptr<ApiEvent>& record, NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record) Events::Internal::FinishEventMeasurement(record);
  return status;
}

uint32_t U32(EtwPropertyList& list, const char16_t* name, uint16_t hint) {
  return GetEtwProperty<uint32_t>(list, name, hint, kUnit);
}
uint64_t U64(EtwPropertyList& list, const char16_t* name, uint16_t hint) {
  return GetEtwProperty<uint64_t>(list, name, hint, kUnit);
}

// The caller, its thread and the target; `first` is the index of
// "CallingProcessId" (0, or 1 behind an operation status).
void ReadCommon(ApiEvent& api, EtwPropertyList& list, uint16_t first) {
  // With first = 0 the hints are 0, 2, 6, 8 and 10; with first = 1 they are 1, 3, 7, 9 and 11.
  // Callers check the list size beforehand.
  api.SetPid(U32(list, u"CallingProcessId", first));
  api.SetProcessStartKey(static_cast<int64_t>(U64(list, u"CallingProcessStartKey", first + 2)));
  api.SetTid(U32(list, u"CallingThreadId", first + 6));
  api.SetTargetProcessId(U32(list, u"TargetProcessId", first + 8));
  api.SetTargetProcessStartKey(
      static_cast<int64_t>(U64(list, u"TargetProcessStartKey", first + 10)));
}

NimboStatus TooFew() { return kStatusAnInvalidOrCorruptedEventWasFound; }

NimboStatus MemoryStep(ApiEvent& api, EtwPropertyList& list, uint16_t id) {
  if (!api.HasEventId()) return kStatusInvalidParameter;
  // 18 covers the view events, whose last hint is 17; allocation and protection events read
  // further, up to 23, and check for 24 themselves.
  if (list.size() < 18) return TooFew();
  ReadCommon(api, list, 0);
  switch (id) {
    case 1:
    case 6:
      if (list.size() < 24) return TooFew();
      api.SetApiName(id == 1 ? "VirtualAllocEx" : "VirtualAlloc");
      api.SetAddress(U64(list, u"BaseAddress", 20));
      api.SetSize(U64(list, u"RegionSize", 21));
      api.SetAllocationType(EventsUtils::AllocationTypeToString(U32(list, u"AllocationType", 22)));
      api.SetProtection(EventsUtils::ProtectionToString(U32(list, u"ProtectionMask", 23)));
      break;
    case 2:
    case 7:
      if (list.size() < 24) return TooFew();
      api.SetApiName(id == 2 ? "VirtualProtectEx" : "VirtualProtect");
      api.SetAddress(U64(list, u"BaseAddress", 20));
      api.SetSize(U64(list, u"RegionSize", 21));
      api.SetProtection(EventsUtils::ProtectionToString(U32(list, u"ProtectionMask", 22)));
      api.SetProtectionOld(EventsUtils::ProtectionToString(U32(list, u"LastProtectionMask", 23)));
      // The longer layout carries a TargetAddress, which replaces the base address just set; the
      // flag records which of the two the address is.
      if (list.size() >= 32) {
        api.SetAddress(U64(list, u"TargetAddress", 31));
        api.SetAddressIsTargetAddress(true);
      }
      break;
    default:
      api.SetApiName(id == 3 ? "MapViewOfFile2" : "MapViewOfFile");
      api.SetAddress(U64(list, u"BaseAddress", 14));
      api.SetSize(U64(list, u"ViewSize", 15));
      api.SetAllocationType(EventsUtils::AllocationTypeToString(U32(list, u"AllocationType", 16)));
      api.SetProtection(EventsUtils::ProtectionToString(U32(list, u"ProtectionMask", 17)));
      break;
  }
  // Copied after the switch so that a TargetAddress override is carried over too.
  api.SetTargetAddress(api.GetAddress());
  return kStatusSuccess;
}

NimboStatus ApcStep(ApiEvent& api, EtwPropertyList& list) {
  api.SetApiName("QueueUserAPC");
  if (list.size() < 27) return TooFew();
  ReadCommon(api, list, 0);
  api.SetProcedure(U64(list, u"ApcRoutine", 23));
  // The first APC argument, not the routine, becomes the target address, so the handler describes
  // the region the argument points into.
  const uint64_t first = U64(list, u"ApcArgument1", 24);
  api.SetArgument1(first);
  api.SetTargetAddress(first);
  api.SetArgument2(U64(list, u"ApcArgument2", 25));
  api.SetArgument3(U64(list, u"ApcArgument3", 26));
  return kStatusSuccess;
}

NimboStatus ReadWriteStep(ApiEvent& api, EtwPropertyList& list, uint16_t id) {
  if (!api.HasEventId()) return TooFew();
  if (id == 13) {
    api.SetApiName("ReadProcessMemory");
  } else if (id == 12 || id == 14) {
    api.SetApiName("WriteProcessMemory");
  } else {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unknown Microsoft-Windows-Threat-Intelligence event id=%hu", id);
    return kStatusUnexpectedFailure;
  }
  if (list.size() < 17) return TooFew();
  ReadCommon(api, list, 1);
  const uint64_t base = U64(list, u"BaseAddress", 15);
  api.SetAddress(base);
  api.SetTargetAddress(base);
  api.SetSize(U64(list, u"BytesCopied", 16));
  return kStatusSuccess;
}

NimboStatus SuspendStep(ApiEvent& api, EtwPropertyList& list, uint16_t id) {
  static const char* const kNames[] = {"SuspendThread",   "ResumeThread",    "NtSuspendProcess",
                                       "NtResumeProcess", "PsFreezeProcess", "PsThawProcess"};
  if (id < 15 || id > 20) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unknown Microsoft-Windows-Threat-Intelligence event id=%hu", id);
    return kStatusUnexpectedFailure;
  }
  // Ids 15 to 20 index the table from 0, so 17 gives NtSuspendProcess; the range check above keeps
  // the index within its six names.
  api.SetApiName(kNames[id - 15]);
  if (list.size() <= (id <= 16 ? 16u : 14u)) return TooFew();
  ReadCommon(api, list, 1);
  if (id <= 18) return kStatusSuccess;
  if (api.GetPid() == api.GetTargetProcessId()) {
    // The process froze or thawed itself: the system's doing.
    api.SetPid(4);
    // The start key and thread belong to the process, not to pid 4. Without a start key the
    // handler counts the caller as 0, for which TagBehaviours adds nothing.
    api.ClearProcessStartKey();
    api.ClearTid();
  }
  const uint64_t target = static_cast<uint64_t>(api.GetTargetProcessStartKey());
  // Exclusive, because TagBehaviours reads this set under the shared lock. The entry outlives the
  // event: later events against the same target find it until a thaw erases the key.
  Mutex::SrwExclusiveGuard hold(MemoryMap::Lock());
  if (id == 19) {
    MemoryMap::FrozenProcessesLocked().insert(target);
  } else {
    MemoryMap::FrozenProcessesLocked().erase(target);
  }
  return kStatusSuccess;
}

NimboStatus DriverStep(ApiEvent& api, EtwPropertyList& list) {
  api.SetApiName("IoCreateDevice");
  // No caller is read here, so the pid that the handler later requires has to come from the common
  // fields.
  if (list.size() < 4) return TooFew();
  api.SetDriverNameMove(GetEtwProperty<WString>(list, u"DriverName", 1, kUnit));
  api.SetDeviceNameMove(GetEtwProperty<WString>(list, u"DeviceName", 3, kUnit));
  return kStatusSuccess;
}

NimboStatus ImpersonationStep(ApiEvent& api, EtwPropertyList& list) {
  api.SetIsVerboseOnly(true);
  api.SetApiName("HIDDEN_Impersonate");
  api.SetDiagnostic(true);
  if (list.size() < 31) return TooFew();
  // Only the caller is read, without ReadCommon; the target fields below are filled from the
  // current token's level, user and integrity instead.
  api.SetPid(U32(list, u"CallingProcessId", 0));
  api.SetProcessStartKey(static_cast<int64_t>(U64(list, u"CallingProcessStartKey", 2)));
  api.SetTid(U32(list, u"CallingThreadId", 6));
  WString level;
  PlatformProcesses::ImpersonationLevelToString(level,
                                                U32(list, u"CurrentTokenImpersonationLevel", 26));
  api.SetTargetProcessImpersonationLevelMove(std::move(level));
  api.SetTargetProcessSidMove(GetEtwProperty<std::string>(list, u"CurrentTokenUser", 27, kUnit));
  std::string integrity;
  PlatformProcesses::IntegrityLevelToString(integrity,
                                            U32(list, u"CurrentTokenIntegrityLevel", 30));
  api.SetTargetProcessIntegrityLevelMove(std::move(integrity));
  return kStatusSuccess;
}

// A step with the lookup failures turned into -37.
template <typename Step>
NimboStatus Guarded(Step step) {
  // Catches the lookup error only; other exceptions pass through. Fields set before the throw stay
  // on the record, which the handler then drops.
  try {
    return step();
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return kStatusUnexpectedFailure;
  }
}

bool IsMemoryEvent(uint16_t id) { return (id >= 1 && id <= 3) || (id >= 6 && id <= 8); }

// Whether the first caller frame in a kernel32-group module is a
// CreateProcess of kernel32 or kernelbase (the tags do not apply then).
bool FromCreateProcess(uint64_t caller, const std::vector<uint64_t>& stack) {
  // Starts at 1, so the first stack entry is not considered. Frames outside the group are skipped,
  // and the first one inside it decides the answer.
  for (size_t i = 1; i < stack.size(); ++i) {
    const std::shared_ptr<MemoryRegion> region = MemoryMap::FindRegion(caller, stack[i]);
    bool group = false;
    bool kernel = false;
    {
      Mutex::SrwSharedGuard hold(MemoryMap::Lock());
      group = region->Kernel32Group;
      kernel = region->Name.compare(0, 6, u"kernel") == 0;
    }
    if (!group) continue;
    if (!kernel) return false;
    WString text;
    MemoryMap::Symbolize(*region, stack[i], text);
    // A prefix match: kernel32!CreateProcessW and kernelbase!CreateProcessInternalW both qualify.
    return text.find(u"!CreateProcess") != WString::npos;
  }
  return false;
}

void TagBehaviours(ApiEvent& api, uint16_t id, uint64_t caller, uint64_t target) {
  // Key 0 means unknown, and a process acting on itself gets no tag.
  if (caller == 0 || target == 0 || target == caller) return;
  bool early = MemoryMap::IsNewProcess(target);
  bool frozen = false;
  // SuspendStep has just changed the set for ids 19 and 20, so a freeze would otherwise find its
  // own entry and be tagged.
  if (id != 19 && id != 20) {
    Mutex::SrwSharedGuard hold(MemoryMap::Lock());
    frozen = MemoryMap::FrozenProcessesLocked().count(target) != 0;
  }
  // A resume from another process ends the target's new state, so neither this event nor later
  // ones count as early for it.
  if (early && (id == 16 || id == 18)) {
    MemoryMap::ForgetNewProcess(target);
    early = false;
  }
  // Without a call stack the CreateProcess exemption cannot be tested, so no tag is added.
  if ((!early && !frozen) || !api.HasEtwCallStack()) return;
  if (FromCreateProcess(caller, api.GetEtwCallStack())) return;
  if (early) api.AppendHiddenApiBehaviors(std::string("early_bird"));
  if (frozen) api.AppendHiddenApiBehaviors(std::string("frozen"));
}

struct Parked {
  uint64_t storedAt = 0;
  std::shared_ptr<ApiEvent> record;
};

// maps[1] holds remote records and maps[0] the others, each keyed by thread id with at most one
// record per thread. The lock guards both.
struct ParkedMaps {
  Mutex::CriticalSectionLock lock;
  std::map<uint32_t, Parked> maps[2];
};

ParkedMaps& Parking() {
  // Created on first use and never deleted, so no destructor runs at exit while another thread may
  // still use the maps.
  static ParkedMaps* parking = new ParkedMaps();
  return *parking;
}

void Send(std::shared_ptr<ApiEvent> record) {
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(record));
}

}  // namespace

uint64_t GetThreatIntelKeywords() {
  // The setting can only take keywords away: disabling 0x1 turns the mask into 0x4087FEFFFE, and
  // bits outside the mask change nothing.
  const uint64_t disabled =
      EventsState().settings.disabledThreatIntelligenceKeywords.load(std::memory_order_relaxed);
  TK_UNIT_LOG(kUnit, kLogDebug, "DisabledEtwTiKeywords = 0x%llx",
              static_cast<unsigned long long>(disabled));
  return 0x4087FEFFFFull & ~disabled;
}

NimboStatus HandleThreatIntelEvent(const winemu::EVENT_RECORD* record,
                                   const winemu::TRACE_EVENT_INFO* info) {
  if (record == nullptr || info == nullptr) return Dropped(nullptr, kStatusUnexpectedFailure);
  auto api = std::make_shared<ApiEvent>();
  // The record owns the measurement from the start, so exits that do not queue the record must
  // finish it.
  api->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kThreatIntelPerformanceSource, std::string()));
  const uint16_t raw = record->EventHeader.EventDescriptor.Id;
  // Ids 21 to 28 mirror 1 to 8 for a kernel caller: raw 26 becomes 6 and is handled as
  // VirtualAlloc, with kernel_caller keeping the difference for the common fields.
  const bool kernel_caller = raw >= 21 && raw <= 28;
  const uint16_t id = kernel_caller ? static_cast<uint16_t>(raw - 20) : raw;
  api->SetEventId(id);
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  if (decoded != kStatusSuccess) return Dropped(api, decoded);
  NimboStatus status = kStatusSuccess;
  // Memory events get their common fields before TrackProtectionChange sees the record. The
  // timestamp test further down keeps them from being filled twice.
  if (IsMemoryEvent(id)) {
    status = Guarded([&] { return MemoryStep(*api, list, id); });
    if (status != kStatusSuccess) return Dropped(api, status);
    status = FillEtwEventFields(api.get(), record, kernel_caller, true);
    if (status != kStatusSuccess) return Dropped(api, status);
    status = MemoryMap::TrackProtectionChange(*api);
  } else if (id == 4) {
    status = Guarded([&] { return ApcStep(*api, list); });
  } else if (id >= 12 && id <= 14) {
    status = Guarded([&] { return ReadWriteStep(*api, list, id); });
  } else if (id >= 15 && id <= 20) {
    status = Guarded([&] { return SuspendStep(*api, list, id); });
  } else if (id == 31) {
    status = Guarded([&] { return DriverStep(*api, list); });
  } else if (id == 33) {
    status = Guarded([&] { return ImpersonationStep(*api, list); });
  } else if (id == 5) {
    TK_UNIT_TRACE_SET(kUnit, kStatusNotImplemented);
    status = kStatusNotImplemented;
  } else if (id == 32) {
    // Accepted without producing a record: the measurement is closed and nothing is queued.
    Events::Internal::FinishEventMeasurement(api);
    return kStatusSuccess;
  } else {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unhandled Microsoft-Windows-Threat-Intelligence event id=%hu",
                id);
    status = kStatusUnexpectedFailure;
  }
  if (status != kStatusSuccess) return Dropped(api, status);
  if (!api->HasTimestamp()) {
    status = FillEtwEventFields(api.get(), record, kernel_caller, false);
    if (status != kStatusSuccess) return Dropped(api, status);
  }
  if (!api->HasPid() || !api->HasEventCategory() || !api->HasApiName()) {
    return Dropped(api, kStatusUnexpectedFailure);
  }
  const uint64_t caller =
      api->HasProcessStartKey() ? static_cast<uint64_t>(api->GetProcessStartKey()) : 0;
  // Events without a target key are treated as acting on the caller itself, so TagBehaviours adds
  // nothing to them.
  const uint64_t target = api->HasTargetProcessStartKey()
                              ? static_cast<uint64_t>(api->GetTargetProcessStartKey())
                              : caller;
  if (api->HasTargetAddress()) {
    // With a target pid but no key, the fallback above would look the address up in the caller's
    // memory.
    if (api->HasTargetProcessId() && !api->HasTargetProcessStartKey()) {
      return Dropped(api, kStatusUnexpectedFailure);
    }
    const std::shared_ptr<MemoryRegion> region =
        MemoryMap::FindRegion(target, api->GetTargetAddress());
    WString name;
    WString path;
    bool image = false;
    {
      Mutex::SrwSharedGuard hold(MemoryMap::Lock());
      name = region->Name;
      image = region->IsImage;
      if (image) path = region->Path;
    }
    api->SetTargetRegionNameMove(std::move(name));
    if (image) api->SetTargetRegionPathMove(std::move(path));
  }
  TagBehaviours(*api, id, caller, target);
  // A process that makes calls of its own is running and no longer counts as new.
  if (caller != 0 && MemoryMap::IsNewProcess(caller)) MemoryMap::ForgetNewProcess(caller);
  Send(std::move(api));
  return kStatusSuccess;
}

void DelaySetThreadContextEvent(std::shared_ptr<ApiEvent> record, bool remote) {
  if (!record) return;
  // Records without a thread id share slot 0.
  const uint32_t tid = record->HasTid() ? record->GetTid() : 0;
  std::shared_ptr<Event> measured = record;
  {
    ParkedMaps& parking = Parking();
    Mutex::LockGuard hold(parking.lock);
    std::map<uint32_t, Parked>& map = parking.maps[remote ? 1 : 0];
    auto found = map.find(tid);
    if (found != map.end()) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Emit previous SetThreadContext event for tid:%d",
                  static_cast<int>(tid));
      // One record is kept per thread and map, so the earlier one is sent before its slot is
      // overwritten by the assignment below.
      Send(std::move(found->second.record));
    }
    map[tid] = Parked{winemu::GetTickCount64(), record};
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "DelaySetThreadContextEvent(tid:%d, remote:%d)",
              static_cast<int>(tid), remote ? 1 : 0);
  if (measured->HasPerformanceEntry()) {
    const PerformanceEntryRef measurement = measured->GetPerformanceEntry();
    if (measurement) (void)measurement->BeginQueueWait();
  }
}

std::shared_ptr<ApiEvent> GetSetThreadContextDelayedEvent(uint32_t thread_id, bool remote) {
  ParkedMaps& parking = Parking();
  Mutex::LockGuard hold(parking.lock);
  std::map<uint32_t, Parked>& map = parking.maps[remote ? 1 : 0];
  auto found = map.find(thread_id);
  if (found == map.end()) return nullptr;
  // Ownership passes to the caller and the entry goes, so a later sweep cannot send the record as
  // well.
  std::shared_ptr<ApiEvent> record = std::move(found->second.record);
  map.erase(found);
  TK_UNIT_LOG(kUnit, kLogDebug, "GetSetThreadContextDelayedEvent(tid:%d, remote:%d)",
              static_cast<int>(thread_id), remote ? 1 : 0);
  return record;
}

void MergeSetThreadContextCallStack(ApiEvent& target, const ApiEvent& source) {
  if (!source.HasEtwCallStack()) return;
  target.SetEtwCallStack(source.GetEtwCallStack());
  // The final user module name belongs to the replaced stack; left in place it could contradict
  // the new one.
  if (target.HasCallStackFinalUserModuleName()) target.ClearCallStackFinalUserModuleName();
}

size_t EmitDelayedSetThreadContextEvents(bool all) {
  ParkedMaps& parking = Parking();
  Mutex::LockGuard hold(parking.lock);
  const uint64_t now = winemu::GetTickCount64();
  size_t sent = 0;
  for (int remote : {1, 0}) {
    std::map<uint32_t, Parked>& map = parking.maps[remote];
    for (auto it = map.begin(); it != map.end();) {
      // With `all` the age is ignored and both maps are emptied.
      if (!all && it->second.storedAt + kParkedMs >= now) {
        ++it;
        continue;
      }
      TK_UNIT_LOG(kUnit, kLogDebug, "Emit delayed SetThreadContext event for tid:%d remote=%d",
                  static_cast<int>(it->first), remote);
      Send(std::move(it->second.record));
      it = map.erase(it);
      ++sent;
    }
  }
  return sent;
}

size_t DelayedSetThreadContextCount() {
  ParkedMaps& parking = Parking();
  Mutex::LockGuard hold(parking.lock);
  // Both sizes are read under one lock, so no record can move in or out between them.
  return parking.maps[0].size() + parking.maps[1].size();
}

}  // namespace ETW
