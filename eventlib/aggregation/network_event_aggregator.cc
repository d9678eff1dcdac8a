// The network aggregation rules.
#include "eventlib/aggregation/network_event_aggregator.h"

#include <string>

#include "eventlib/aggregation/action_list.h"
#include "eventlib/network_event.h"

namespace {

NetworkEvent* AsNetwork(Event* event) {
  if (event == nullptr || event->EventType != NetworkEvent::kEventType) return nullptr;
  return dynamic_cast<NetworkEvent*>(event);
}

void AppendNumber(WString& out, uint32_t number) {
  for (char c : std::to_string(number)) out.push_back(static_cast<char16_t>(c));
}

}  // namespace

NimboStatus NetworkEventAggregator::GetKey(const EventRef& event, WString& key) {
  const NetworkEvent* network = AsNetwork(event.get());
  if (network == nullptr || !network->HasSourceAddress() || !network->HasSourcePort32() ||
      !network->HasDestinationAddress() || !network->HasDestinationPort32()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  const WString source = network->GetSourceAddress();
  const WString destination = network->GetDestinationAddress();
  if (source.empty() || destination.empty()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  WString built = source;
  built.push_back(u':');
  AppendNumber(built, network->GetSourcePort32());
  built.push_back(u'|');
  built.append(destination);
  built.push_back(u':');
  AppendNumber(built, network->GetDestinationPort32());
  // The process is part of the key: both ends of a connection on this host
  // (a loopback connection, say) share the addresses and ports, and one
  // end's opening must not pair with the other end's disconnect.
  if (network->HasUniquePid()) {
    built.push_back(u'|');
    const std::string& entity = network->GetUniquePid();
    built.append(entity.begin(), entity.end());
  }
  key = std::move(built);
  return kStatusSuccess;
}

bool NetworkEventAggregator::IsPair(const EventRef& aggregate, const EventRef& next) {
  const NetworkEvent* first = AsNetwork(aggregate.get());
  const NetworkEvent* second = AsNetwork(next.get());
  if (first == nullptr || second == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return false;
  }
  const auto last = Aggregation::LastAction(first, kUnit);
  if (!last) return false;
  const auto closing = Aggregation::FirstAction(second, kUnit);
  if (!closing) return false;
  if ((*last != "connection_accepted" && *last != "connection_attempted") ||
      *closing != "disconnect_received") {
    return false;
  }
  for (const NetworkEvent* e : {first, second}) {
    if (!e->HasOpcode() || !e->HasSourceAddress() || !e->HasDestinationAddress() ||
        !e->HasSourcePort32() || !e->HasDestinationPort32()) {
      return false;
    }
  }
  if (first->HasUniquePid() != second->HasUniquePid() ||
      (first->HasUniquePid() && first->GetUniquePid() != second->GetUniquePid())) {
    return false;
  }
  return first->GetSourceAddress() == second->GetSourceAddress() &&
         first->GetDestinationAddress() == second->GetDestinationAddress() &&
         first->GetSourcePort32() == second->GetSourcePort32() &&
         first->GetDestinationPort32() == second->GetDestinationPort32();
}

void NetworkEventAggregator::Merge(EventRef& aggregate, const EventRef& event) {
  if (event == nullptr) return;
  NetworkEvent* source = AsNetwork(event.get());
  if (source == nullptr) {
    TK_UNIT_LOG(kUnit, kLogError, "Unsupported event type being aggregated");
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return;
  }
  if (aggregate == nullptr) {
    auto created = std::make_shared<NetworkEvent>(false);
    created->SetTimestamp(source->GetTimestamp());
    aggregate = std::move(created);
  }
  auto* target = dynamic_cast<NetworkEvent*>(aggregate.get());
  // Held by nobody else, the event ends here: its fields are moved over.
  const NimboStatus status = event.use_count() == 1 ? NetworkEvent::MergeTaking(target, source)
                                                    : NetworkEvent::Merge(target, source);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
}

bool NetworkEventAggregator::ShouldAggregate(const EventRef& event) {
  return AsNetwork(event.get()) != nullptr;
}

bool NetworkEventAggregator::IsFinal(const EventRef& event) {
  const auto first = Aggregation::FirstAction(event.get(), kUnit);
  return first && *first == "disconnect_received";
}
