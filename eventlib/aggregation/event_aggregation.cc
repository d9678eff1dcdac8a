// The aggregation step of the events queue thread.
#include "eventlib/aggregation/event_aggregation.h"

void EventAggregation::HandleEvent(const EventRef& event, bool self_uninstall, const Send& send) {
  if (event == nullptr) return;
  if (self_uninstall) BeginStopping();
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

void EventAggregation::Configure(bool aggregate_process, bool aggregate_network) {
  process_.Configure(aggregate_process);
  network_.Configure(aggregate_network);
}

void EventAggregation::BeginStopping() {
  process_.BeginStopping();
  network_.BeginStopping();
}
