// The process aggregation rules.
#include "eventlib/aggregation/process_event_aggregator.h"

#include "eventlib/aggregation/action_list.h"
#include "eventlib/process_event.h"

NimboStatus ProcessEventAggregator::GetKey(const EventRef& event, std::string& key) {
  if (event == nullptr || !event->HasUniquePid()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  std::string pid = event->GetUniquePid();
  if (pid.empty()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  key = std::move(pid);
  return kStatusSuccess;
}

bool ProcessEventAggregator::IsPair(const EventRef& aggregate, const EventRef& next) {
  const auto last = Aggregation::LastAction(aggregate.get(), kUnit);
  if (!last) return false;
  const auto first = Aggregation::FirstAction(next.get(), kUnit);
  if (!first) return false;
  return *last == "start" && *first == "end";
}

void ProcessEventAggregator::Merge(EventRef& aggregate, const EventRef& event) {
  if (event == nullptr) return;
  auto* source = event->EventType == ProcessEvent::kEventType
                     ? dynamic_cast<ProcessEvent*>(event.get())
                     : nullptr;
  if (source == nullptr) {
    TK_UNIT_LOG(kUnit, kLogError, "Unsupported event type being aggregated");
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return;
  }
  if (aggregate == nullptr) {
    auto created = std::make_shared<ProcessEvent>(false);
    created->SetTimestamp(source->GetTimestamp());
    aggregate = std::move(created);
  }
  auto* target = dynamic_cast<ProcessEvent*>(aggregate.get());
  // Held by nobody else, the event ends here: its fields are moved over.
  const NimboStatus status = event.use_count() == 1 ? ProcessEvent::MergeTaking(target, source)
                                                    : ProcessEvent::Merge(target, source);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
}

bool ProcessEventAggregator::ShouldAggregate(const EventRef& event) {
  if (event == nullptr || event->EventType != ProcessEvent::kEventType) return false;
  // An already running process is reported as it is, never held.
  return !event->HasOpcode() || event->GetOpcode() != 3;
}

bool ProcessEventAggregator::IsFinal(const EventRef& event) {
  const auto last = Aggregation::LastAction(event.get(), kUnit);
  return last && *last == "end";
}
