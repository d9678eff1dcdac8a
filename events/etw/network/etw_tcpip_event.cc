// The Microsoft-Windows-TCPIP handler and its call-stack cache.
#include "events/etw/network/etw_tcpip_event.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/logging/unit_trace.h"
#include "eventlib/api_event.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/state/events_plugin_state.h"
#include "winemu/ipc/ip_text.h"

namespace ETW {
namespace {

constexpr char kUnit[] = "EtwTcpIpEvent";
constexpr int32_t kTcpIpPerformanceSource = 18;

using Cache = std::map<uint64_t, TcpIpCallStackEntry>;

Cache& TheCache() {
  static Cache* cache = new Cache();
  return *cache;
}

NimboStatus Dropped(const std::shared_ptr<ApiEvent>& record, NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record) Events::Internal::FinishEventMeasurement(record);
  return status;
}

void ActivityHalves(const winemu::EVENT_RECORD& event, uint64_t* low, uint64_t* high) {
  uint8_t bytes[16];
  std::memcpy(bytes, &event.EventHeader.ActivityId, 16);
  std::memcpy(low, bytes, 8);
  std::memcpy(high, bytes + 8, 8);
}

// Path comparison: case-sensitive, "\" and "/" alike, runs of separators
// as one.
bool SamePath(const WString& a, const char16_t* b) {
  auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  size_t i = 0;
  size_t j = 0;
  const size_t nb = std::char_traits<char16_t>::length(b);
  while (i < a.size() && j < nb) {
    if (separator(a[i]) && separator(b[j])) {
      while (i < a.size() && separator(a[i])) ++i;
      while (j < nb && separator(b[j])) ++j;
      continue;
    }
    if (a[i] != b[j]) return false;
    ++i;
    ++j;
  }
  return i == a.size() && j == nb;
}

NimboStatus ReadAddress(ApiEvent& api, const std::string& address) {
  uint16_t family = 0;
  if (address.size() >= 2) std::memcpy(&family, address.data(), 2);
  const auto* bytes = reinterpret_cast<const uint8_t*>(address.data());
  char text[winemu::kIpv6AddressTextSize] = {};
  if (address.size() == 16) {
    if (family != 2) return kStatusUnexpectedFailure;
    api.SetNetworkType("ipv4");
    (void)winemu::RtlIpv4AddressToStringA(bytes + 4, text);
  } else if (address.size() == 28) {
    if (family != 23) return kStatusUnexpectedFailure;
    api.SetNetworkType("ipv6");
    (void)winemu::RtlIpv6AddressToStringA(bytes + 8, text);
  } else {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unexpected sockaddr family=%hd size=%zu",
                static_cast<int16_t>(family), address.size());
    return kStatusUnexpectedFailure;
  }
  WString wide;
  for (const char* c = text; *c != '\0'; ++c) wide.push_back(static_cast<char16_t>(*c));
  api.SetDestinationIpAddressMove(std::move(wide));
  api.SetDestinationPort(static_cast<uint16_t>((bytes[2] << 8) | bytes[3]));
  return kStatusSuccess;
}

}  // namespace

uint64_t GetTcpIpKeywords() { return 0x400000000ull; }

const winemu::EVENT_FILTER_DESCRIPTOR* GetTcpIpEventFilter() {
  static EtwEventIdFilter<3> filter;
  return filter.Fill({1033, 1034, 1003});
}

NimboStatus HandleTcpIpEvent(const winemu::EVENT_RECORD* record,
                             const winemu::TRACE_EVENT_INFO* info) {
  if (record == nullptr || info == nullptr) return Dropped(nullptr, kStatusUnexpectedFailure);
  auto api = std::make_shared<ApiEvent>();
  api->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kTcpIpPerformanceSource, std::string()));
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  if (id == 1003) {
    const NimboStatus stored = FillEtwEventFields(api.get(), record, false, false);
    Events::Internal::FinishEventMeasurement(api);
    return stored;
  }
  if (id == 1034) {
    api->SetEventOutcome("failure");
  } else if (id != 1033) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unknown Microsoft-Windows-TCPIP event id=%hu", id);
    return Dropped(api, kStatusUnexpectedFailure);
  }
  api->SetApiName("connect");
  api->SetNetworkTransport("tcp");
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  if (decoded != kStatusSuccess) return Dropped(api, decoded);
  if (list.size() < 8) return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
  try {
    const NimboStatus address =
        ReadAddress(*api, GetEtwProperty<std::string>(list, u"RemoteAddress", 3, kUnit));
    if (address != kStatusSuccess) return Dropped(api, address);
    api->SetPid(GetEtwProperty<uint32_t>(list, u"ProcessId", 5, kUnit));
    const uint64_t tcb = GetEtwProperty<uint64_t>(list, u"Tcb", 7, kUnit);
    uint64_t low = 0;
    uint64_t high = 0;
    ActivityHalves(*record, &low, &high);
    if (tcb != low) return Dropped(api, kStatusUnexpectedFailure);
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return Dropped(api, kStatusUnexpectedFailure);
  }
  const NimboStatus filled = FillEtwEventFields(api.get(), record, false, false);
  if (filled != kStatusSuccess) return Dropped(api, filled);
  if (api->HasCallStackFinalUserModuleName()) {
    const WString module = api->GetCallStackFinalUserModuleName();
    if (SamePath(module, u"wininet.dll") || SamePath(module, u"webio.dll")) {
      Events::Internal::FinishEventMeasurement(api);
      return kStatusSuccess;
    }
  }
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(api));
  return kStatusSuccess;
}

NimboStatus ApplyTcpIpCallStackCache(ApiEvent& record, const winemu::EVENT_RECORD& event,
                                     uint64_t& start_key, std::vector<uint64_t>& stack,
                                     bool& from_cache) {
  uint64_t key = 0;
  uint64_t high = 0;
  ActivityHalves(event, &key, &high);
  if (high != 0) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Cache& cache = TheCache();
  const uint16_t id = event.EventHeader.EventDescriptor.Id;
  if (id == 1033 || id == 1034) {
    if (!stack.empty()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    auto found = cache.find(key);
    if (found != cache.end()) {
      TcpIpCallStackEntry& entry = found->second;
      record.SetPid(entry.ProcessId);
      start_key = entry.ProcessStartKey;
      record.SetProcessStartKey(static_cast<int64_t>(entry.ProcessStartKey));
      record.SetTid(entry.ThreadId);
      stack = std::move(entry.CallStack);
      cache.erase(found);
      from_cache = true;
    }
    if (cache.size() > kTcpIpCallStackCacheLimit) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Resetting TCP/IP callstack cache due to unexpected size");
      cache.clear();
    }
    return kStatusSuccess;
  }
  if (id == 1003) {
    TcpIpCallStackEntry& entry = cache[key];
    entry.ProcessId = event.EventHeader.ProcessId;
    entry.ThreadId = event.EventHeader.ThreadId;
    entry.ProcessStartKey = start_key;
    entry.CallStack = std::move(stack);
    stack.clear();
    return kStatusTheMessageIsIgnored;
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "Unhandled Microsoft-Windows-TCPIP event id=%hu", id);
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}

size_t TcpIpCallStackCacheSize() { return TheCache().size(); }

size_t TcpIpCallStackCacheBytes() {
  // A red-black tree node: three links and the colour, then the pair.
  constexpr size_t kNode = 4 * sizeof(void*) + sizeof(Cache::value_type);
  size_t bytes = 0;
  for (const auto& [key, entry] : TheCache()) {
    (void)key;
    bytes += kNode + entry.CallStack.capacity() * sizeof(uint64_t);
  }
  return bytes;
}

void ResetTcpIpCallStackCache() { TheCache().clear(); }

}  // namespace ETW
