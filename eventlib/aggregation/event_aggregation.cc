// The aggregation step of the events queue thread.
#include "eventlib/aggregation/event_aggregation.h"

void EventAggregation::HandleEvent(const EventRef& event, bool selfUninstall, const Send& send) {
  if (event == nullptr) return;
  if (selfUninstall) BeginStopping();
  if (process_.AddEvent(event) != kStatusSuccess && network_.AddEvent(event) != kStatusSuccess) {
    send(event);
  }
  ReleaseReady(send);
}

void EventAggregation::ReleaseReady(const Send& send) {
  while (EventRef aggregate = process_.PopReady()) send(aggregate);
  while (EventRef aggregate = network_.PopReady()) send(aggregate);
}

void EventAggregation::Drain(const Send& send) {
  while (EventRef aggregate = process_.TakeAny()) send(aggregate);
  while (EventRef aggregate = network_.TakeAny()) send(aggregate);
}

void EventAggregation::Configure(bool aggregateProcess, bool aggregateNetwork) {
  process_.Configure(aggregateProcess);
  network_.Configure(aggregateNetwork);
}

void EventAggregation::BeginStopping() {
  process_.BeginStopping();
  network_.BeginStopping();
}
