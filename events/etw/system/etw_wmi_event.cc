// The Microsoft-Windows-WMI-Activity handler and the held subscription
// reports.
#include "events/etw/system/etw_wmi_event.h"

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "core/logging/unit_trace.h"
#include "core/sync/mutex.h"
#include "document/text/text_conversion.h"
#include "eventlib/api_event.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/state/events_plugin_state.h"
#include "platform/hashing/platform_hash.h"
#include "platform/regex/regex.h"
#include "winemu/base/clock.h"

namespace ETW {
namespace {

constexpr char kUnit[] = "EtwWmiEvent";
constexpr int32_t kWmiPerformanceSource = 12;
constexpr char16_t kOperationPattern[] =
    u"^(?:Start )?(IWbemServices::\\w+)(?:(?:(?: - )([\\w\\\\]+))?(?: : )(.*))?$";
// Operation texts come from any WMI client: a match may not run away.
constexpr Regex::MatchLimits kOperationLimits{100000, 1000};

struct Held {
  uint64_t storedAt = 0;
  std::shared_ptr<ApiEvent> record;
};

struct HeldMaps {
  Mutex::CriticalSectionLock lock;
  std::map<std::string, Held> maps[2];  // [1]: in order (event 11 first)
  std::atomic<size_t> count{0};
};

HeldMaps& Holding() {
  static HeldMaps* held = new HeldMaps();
  return *held;
}

void Send(std::shared_ptr<ApiEvent> record) {
  if (record && record->HasPerformanceEntry()) {
    const PerformanceEntryRef measurement = record->GetPerformanceEntry();
    if (measurement) (void)measurement->EndQueueWait();
  }
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(record));
}

NimboStatus Dropped(const std::shared_ptr<ApiEvent>& record, NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record) Events::Internal::FinishEventMeasurement(record);
  return status;
}

bool Diagnostics() {
  return EventsState().settings.emitDiagnosticFields.load(std::memory_order_relaxed);
}

std::string Narrow(const WString& text) {
  std::string out;
  if (StringLib::WideToUtf8(text, out) != kStatusSuccess) out.assign(text.begin(), text.end());
  return out;
}

// The text after `prefix` up to the next backslash; empty without either.
WString Between(const WString& text, std::u16string_view prefix) {
  const size_t start = text.find(prefix);
  if (start == WString::npos) return WString();
  const size_t from = start + prefix.size();
  const size_t end = text.find(u'\\', from);
  if (end == WString::npos) return WString();
  return text.substr(from, end - from);
}

NimboStatus SubscriptionKey(const WString& consumer, const WString& filter, std::string& key) {
  std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
  if (!hash) return kStatusFailedToInitialize;
  // UTF-16LE bytes of both names.
  std::string bytes;
  for (const WString* part : {&consumer, &filter}) {
    for (char16_t c : *part) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
  }
  TK_RETURN_IF_ERROR(
      PlatformHash::Update(*hash, bytes.data(), static_cast<uint32_t>(bytes.size())));
  return PlatformHash::FinishAsHex(*hash, key);
}

NimboStatus OperationStep(ApiEvent& api, EtwPropertyList& list, WString& operation) {
  if (list.size() < 11) return kStatusAnInvalidOrCorruptedEventWasFound;
  operation = GetEtwProperty<WString>(list, u"Operation", 3, kUnit);
  api.SetClientMachineMove(GetEtwProperty<WString>(list, u"ClientMachine", 4, kUnit));
  api.SetClientMachineFQDNMove(GetEtwProperty<WString>(list, u"ClientMachineFQDN", 5, kUnit));
  api.SetUserNameMove(GetEtwProperty<WString>(list, u"User", 6, kUnit));
  api.SetClientProcessId(GetEtwProperty<uint32_t>(list, u"ClientProcessId", 7, kUnit));
  api.SetClientProcessCreationTime(
      GetEtwProperty<uint64_t>(list, u"ClientProcessCreationTime", 8, kUnit));
  api.SetNamespaceMove(GetEtwProperty<WString>(list, u"NamespaceName", 9, kUnit));
  api.SetIsLocal(GetEtwProperty<uint32_t>(list, u"IsLocal", 10, kUnit) != 0);
  static Regex::CompiledWidePattern pattern;
  if (!pattern.IsCompiled()) {
    const NimboStatus compiled = pattern.Compile(kOperationPattern);
    if (compiled != kStatusSuccess) return kStatusInvalidInput;
  }
  std::vector<WString> groups;
  const NimboStatus matched = Regex::MatchGroupsWide(pattern, operation, groups, kOperationLimits);
  if (matched == kStatusSuccess && groups.size() >= 2 && !groups[1].empty()) {
    api.SetApiName(Narrow(groups[1]));
    if (groups.size() >= 4 && !groups[2].empty()) api.SetNamespace(groups[2]);
    if (groups.size() >= 4 && !groups[3].empty()) api.SetOperation(groups[3]);
  } else if (!Diagnostics()) {
    return kStatusTheMessageIsIgnored;
  } else {
    api.SetApiName("HIDDEN_Unknown");
    api.SetOperation(operation);
  }
  api.SetIsVerboseOnly(true);
  return kStatusSuccess;
}

NimboStatus ConsumerStep(ApiEvent& api, EtwPropertyList& list) {
  if (list.size() < 4) return kStatusAnInvalidOrCorruptedEventWasFound;
  api.SetApiName("IWbemServices::PutInstance");
  api.SetNamespaceMove(GetEtwProperty<WString>(list, u"Namespace", 0, kUnit));
  api.SetEventFilterNameMove(GetEtwProperty<WString>(list, u"ESS", 1, kUnit));
  const WString consumer = GetEtwProperty<WString>(list, u"CONSUMER", 2, kUnit);
  api.SetFullCommandStringMove(GetEtwProperty<WString>(list, u"PossibleCause", 3, kUnit));
  const size_t equals = consumer.find(u'=');
  if (equals == WString::npos) {
    if (!Diagnostics()) return kStatusTheMessageIsIgnored;
    api.SetConsumerType(u"HIDDEN_ParsingError");
    api.SetConsumerName(consumer);
  } else {
    api.SetConsumerType(consumer.substr(0, equals));
    WString name = consumer.substr(equals + 1);
    if (name.size() >= 2 && name.front() == u'"' && name.back() == u'"') {
      name = name.substr(1, name.size() - 2);
    }
    api.SetConsumerNameMove(std::move(name));
  }
  if (!api.HasConsumerName() || !api.HasConsumerType()) {
    return kStatusAnInvalidOrCorruptedEventWasFound;
  }
  return kStatusSuccess;
}

}  // namespace

const winemu::EVENT_FILTER_DESCRIPTOR* GetWmiEventFilter() {
  static EtwEventIdFilter<2> filter;
  return filter.Fill({11, 5861});
}

void CopyWmiClientFields(ApiEvent& target, const ApiEvent& source) {
  if (source.HasUserName()) target.SetUserName(source.GetUserName());
  if (source.HasClientProcessId()) target.SetClientProcessId(source.GetClientProcessId());
  if (source.HasClientMachine()) target.SetClientMachine(source.GetClientMachine());
  if (source.HasClientMachineFQDN()) target.SetClientMachineFQDN(source.GetClientMachineFQDN());
  if (source.HasClientProcessCreationTime()) {
    target.SetClientProcessCreationTime(source.GetClientProcessCreationTime());
  }
  if (source.HasIsLocal()) target.SetIsLocal(source.GetIsLocal());
}

void DelayPermanentEventSubscriptionEvent(const std::string& key, std::shared_ptr<ApiEvent> record,
                                          bool in_order) {
  if (!record) return;
  std::shared_ptr<Event> measured = record;
  {
    HeldMaps& held = Holding();
    Mutex::LockGuard hold(held.lock);
    std::map<std::string, Held>& map = held.maps[in_order ? 1 : 0];
    auto found = map.find(key);
    if (found != map.end()) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Emit previous PermanentEventSubscription event for Hash:%s",
                  key.c_str());
      Send(std::move(found->second.record));
      map.erase(found);
    } else if (map.size() >= kWmiSubscriptionsParked) {
      auto oldest = map.begin();
      for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->second.storedAt < oldest->second.storedAt) oldest = it;
      }
      Send(std::move(oldest->second.record));
      map.erase(oldest);
    }
    map[key] = Held{winemu::GetTickCount64(), std::move(record)};
    held.count.store(held.maps[0].size() + held.maps[1].size());
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "DelayPermanentEventSubscriptionEvent(Hash:%s, InOrder:%s)",
              key.c_str(), in_order ? "true" : "false");
  if (measured->HasPerformanceEntry()) {
    const PerformanceEntryRef measurement = measured->GetPerformanceEntry();
    if (measurement) (void)measurement->BeginQueueWait();
  }
}

std::shared_ptr<ApiEvent> GetPermanentEventSubscriptionDelayedEvent(const std::string& key,
                                                                    bool in_order) {
  HeldMaps& held = Holding();
  Mutex::LockGuard hold(held.lock);
  std::map<std::string, Held>& map = held.maps[in_order ? 1 : 0];
  auto found = map.find(key);
  if (found == map.end()) return nullptr;
  std::shared_ptr<ApiEvent> record = std::move(found->second.record);
  map.erase(found);
  held.count.store(held.maps[0].size() + held.maps[1].size());
  TK_UNIT_LOG(kUnit, kLogDebug, "GetPermanentEventSubscriptionDelayedEvent(Hash:%s, InOrder:%s)",
              key.c_str(), in_order ? "true" : "false");
  return record;
}

size_t EmitDelayedWmiSubscriptionEvents(bool all) {
  HeldMaps& held = Holding();
  if (held.count.load() == 0) return 0;
  Mutex::LockGuard hold(held.lock);
  const uint64_t now = winemu::GetTickCount64();
  size_t sent = 0;
  for (auto& map : held.maps) {
    for (auto it = map.begin(); it != map.end();) {
      if (!all && it->second.storedAt + kWmiSubscriptionWaitMs >= now) {
        ++it;
        continue;
      }
      TK_UNIT_LOG(kUnit, kLogDebug, "Emit unpaired PermanentEventSubscription event for Hash:%s",
                  it->first.c_str());
      Send(std::move(it->second.record));
      it = map.erase(it);
      ++sent;
    }
  }
  held.count.store(held.maps[0].size() + held.maps[1].size());
  return sent;
}

size_t DelayedWmiSubscriptionCount() { return Holding().count.load(); }

NimboStatus HandleWmiEvent(const winemu::EVENT_RECORD* record,
                           const winemu::TRACE_EVENT_INFO* info) {
  if (record == nullptr || info == nullptr) return Dropped(nullptr, kStatusUnexpectedFailure);
  auto api = std::make_shared<ApiEvent>();
  api->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kWmiPerformanceSource, std::string()));
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  if (decoded != kStatusSuccess) return Dropped(api, decoded);
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  NimboStatus status = kStatusSuccess;
  WString operation;
  try {
    if (id == 11) {
      status = OperationStep(*api, list, operation);
    } else if (id == 5861) {
      status = ConsumerStep(*api, list);
    } else {
      TK_UNIT_LOG(kUnit, kLogDebug, "Unexpected Microsoft-Windows-WMI-Activity event id=%hu", id);
      return Dropped(api, kStatusUnexpectedFailure);
    }
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return Dropped(api, kStatusUnexpectedFailure);
  }
  if (status != kStatusSuccess) return Dropped(api, status);
  status = FillEtwEventFields(api.get(), record, false, false);
  if (status != kStatusSuccess) return Dropped(api, status);
  if (id == 11) {
    const WString op = api->HasOperation() ? api->GetOperation() : WString();
    if (api->GetApiName() != "IWbemServices::PutInstance" ||
        op.find(u"__FilterToConsumerBinding") == WString::npos) {
      (void)Events::Internal::EnqueueEvent(EventsState(), std::move(api));
      return kStatusSuccess;
    }
    std::string key;
    status = SubscriptionKey(Between(op, u"Consumer.Name=\\\""),
                             Between(op, u"__EventFilter.Name=\\\""), key);
    if (status != kStatusSuccess) return Dropped(api, status);
    std::shared_ptr<ApiEvent> partner = GetPermanentEventSubscriptionDelayedEvent(key, false);
    if (!partner) {
      DelayPermanentEventSubscriptionEvent(key, std::move(api), true);
      return kStatusSuccess;
    }
    CopyWmiClientFields(*partner, *api);
    Events::Internal::FinishEventMeasurement(api);
    Send(std::move(partner));
    return kStatusSuccess;
  }
  std::string key;
  status = SubscriptionKey(api->GetConsumerName(), api->GetEventFilterName(), key);
  if (status != kStatusSuccess) return Dropped(api, status);
  std::shared_ptr<ApiEvent> partner = GetPermanentEventSubscriptionDelayedEvent(key, true);
  if (!partner) {
    DelayPermanentEventSubscriptionEvent(key, std::move(api), false);
    return kStatusSuccess;
  }
  CopyWmiClientFields(*api, *partner);
  Events::Internal::FinishEventMeasurement(partner);
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(api));
  return kStatusSuccess;
}

}  // namespace ETW
