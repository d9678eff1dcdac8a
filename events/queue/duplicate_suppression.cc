#include "events/queue/duplicate_suppression.h"

#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "eventlib/network_event.h"

namespace {

constexpr char kUniqueUnit[] = "Unique";
constexpr char kDeduplicateUnit[] = "Deduplicate";
constexpr uint32_t kClosedConnectionPort = 0xFFFFFFFFu;
// Capacity of a process's connection cache.
constexpr uint64_t kConnectionCacheCapacity = 1000;

bool IsConnectionOpcode(int32_t opcode) {
  switch (opcode) {
    case 12:  // connection_attempted
    case 13:  // disconnect_received
    case 15:  // connection_accepted
    case 16:  // connection_attempted
    case 55:  // the same for IPv6
    case 56:
    case 57:
    case 58:
      return true;
    default:
      return false;
  }
}

bool IsDisconnectOpcode(int32_t opcode) { return opcode == 13 || opcode == 56; }

}  // namespace

namespace Unique {

NimboStatus IsRepeated(Events::EventsPluginState& state, const std::shared_ptr<Event>& event,
                       const Quorvel::QuorvelMap& document, bool& repeated) {
  repeated = false;
  if (event == nullptr) return TK_UNIT_FAIL(kUniqueUnit, kStatusInvalidParameter);
  if (!event->HasPid()) return TK_UNIT_FAIL(kUniqueUnit, kStatusAnInvalidOrCorruptedEventWasFound);
  Events::CachedProcess process;
  NimboStatus found = kStatusRequestedProcessWasNotFound;
  if (state.processCache) {
    found = state.processCache->GetProcess(event->GetPid(), Events::kLookupLiveAndRetired, process);
  }
  if (found == kStatusSuccess && process == nullptr) found = kStatusRequestedProcessWasNotFound;
  if (found != kStatusSuccess) return TK_UNIT_FAIL(kUniqueUnit, found);

  Mutex::LockGuard rules(state.uniqueRulesLock);
  for (const Events::UniqueRule& rule : state.uniqueRules) {
    std::string key;
    bool readable = true;
    for (size_t i = 0; i < rule.fields.size(); ++i) {
      std::string value;
      const NimboStatus read = document.GetStringByPath(rule.fields[i], value);
      if (read != kStatusSuccess) {
        TK_UNIT_TRACE_CLEANUP(kUniqueUnit, read);
        readable = false;
        break;
      }
      if (i != 0) key += "||";
      key += value;
    }
    if (!readable || key.empty()) continue;

    Mutex::LockGuard hold(process->UniqueEventsLock);
    auto& counters = process->UniqueEvents[rule.identity];
    if (counters == nullptr) {
      counters = std::make_shared<LruCache<std::string, uint64_t>>(rule.history);
    }
    uint64_t count = 0;
    const bool seen = counters->Get(key, count) == kStatusSuccess;
    if (!seen) count = 0;
    if (seen && count >= rule.limit) {
      repeated = true;
      break;
    }
    (void)counters->Put(key, count + 1);  // a failed store only forgets the key
  }
  return kStatusSuccess;
}

}  // namespace Unique

namespace EventsUtilities {

NimboStatus MakeConnectionKey(const NetworkEvent& event, std::string& key) {
  const WString wide =
      u"tcp||" + event.GetSourceIpAddress() + u"||" + event.GetDestinationIpAddress() + u"||";
  key.clear();
  (void)StringLib::WideToUtf8(wide, key);  // an unconvertible address gives an empty prefix
  key += std::to_string(event.GetDestinationPort32());
  return kStatusSuccess;
}

}  // namespace EventsUtilities

namespace Deduplicate {

bool IsConnectionOpening(int32_t opcode) {
  return IsConnectionOpcode(opcode) && !IsDisconnectOpcode(opcode);
}

NimboStatus IsDuplicate(Events::EventsPluginState& state, const std::shared_ptr<Event>& event,
                        bool& duplicate, bool* never_connected) {
  duplicate = false;
  if (never_connected != nullptr) *never_connected = false;
  if (event == nullptr) return TK_UNIT_FAIL(kDeduplicateUnit, kStatusInvalidParameter);
  if (!state.settings.deduplicateNetworkEvents.load(std::memory_order_relaxed) ||
      event->EventType != NetworkEvent::kEventType || !event->HasOpcode() ||
      !IsConnectionOpcode(event->GetOpcode())) {
    return kStatusSuccess;
  }
  TK_UNIT_RETURN_IF_ERROR(kDeduplicateUnit,
                          CheckConnection(state, event, duplicate, never_connected));
  return kStatusSuccess;
}

NimboStatus CheckConnection(Events::EventsPluginState& state, const std::shared_ptr<Event>& event,
                            bool& duplicate, bool* never_connected) {
  duplicate = false;
  if (never_connected != nullptr) *never_connected = false;
  if (event == nullptr || event->EventType != NetworkEvent::kEventType) {
    return TK_UNIT_FAIL(kDeduplicateUnit, kStatusNotFound);
  }
  if (!event->HasPid()) {
    return TK_UNIT_FAIL(kDeduplicateUnit, kStatusAnInvalidOrCorruptedEventWasFound);
  }
  Events::CachedProcess process;
  if (!state.processCache ||
      state.processCache->GetProcess(event->GetPid(), Events::kLookupLiveAndRetired, process) !=
          kStatusSuccess ||
      process == nullptr) {
    return TK_UNIT_FAIL(kDeduplicateUnit, kStatusNotFound);
  }
  if (!event->HasOpcode()) return TK_UNIT_FAIL(kDeduplicateUnit, kStatusUnexpectedFailure);
  const auto& network = static_cast<const NetworkEvent&>(*event);
  if (!network.HasSourceIpAddress() || !network.HasDestinationIpAddress() ||
      !network.HasSourcePort32() || !network.HasDestinationPort32()) {
    return TK_UNIT_FAIL(kDeduplicateUnit, kStatusAnInvalidOrCorruptedEventWasFound);
  }
  std::string key;
  (void)EventsUtilities::MakeConnectionKey(network, key);  // always 0
  const int32_t opcode = event->GetOpcode();
  const bool disconnect = IsDisconnectOpcode(opcode);
  const uint32_t source_port = network.GetSourcePort32();

  Mutex::LockGuard hold(process->DeduplicationLock);
  if (process->DeduplicationState == nullptr) {
    process->DeduplicationState =
        std::make_shared<LruCache<std::string, uint32_t>>(kConnectionCacheCapacity);
  }
  LruCache<std::string, uint32_t>& connections = *process->DeduplicationState;
  uint32_t stored = 0;
  bool unseen = false;
  if (connections.Get(key, stored) != kStatusSuccess) {
    if (disconnect) {
      duplicate = true;
      unseen = true;
    } else {
      (void)connections.Put(key, source_port);  // a failed store only forgets the connection
    }
  } else {
    duplicate = stored != source_port;
    if (!duplicate && disconnect) (void)connections.Put(key, kClosedConnectionPort);
  }
  const int64_t threshold = state.settings.deduplicateBelowBytes.load(std::memory_order_relaxed);
  if (duplicate && threshold != 0 && (network.HasSourceBytes() || network.HasDestinationBytes())) {
    int64_t bytes = 0;
    if (network.HasSourceBytes()) bytes += network.GetSourceBytes();
    if (network.HasDestinationBytes()) bytes += network.GetDestinationBytes();
    if (bytes > threshold) duplicate = false;
  }
  if (never_connected != nullptr) *never_connected = duplicate && unseen;
  return kStatusSuccess;
}

}  // namespace Deduplicate
