// The aggregation step of the events queue thread: the process and the
// network aggregator side by side, and the order in which the thread uses
// them. Each event that reaches the point of being sent is offered to the
// process aggregator, then, when refused, to the network aggregator; an
// event both refuse is sent at once. Then whatever is ready leaves, the
// process aggregator's first. Besides that, the thread calls ReleaseReady
// once per pass of its loop, so a group whose window has passed leaves on
// time on an idle host too, and Drain when it ends, so that no held event
// is dropped at stop.
//
// The events feature owns one EventAggregation (built off, with empty
// groups); the events configuration switches it with Configure.
//
// Thread-safety: HandleEvent, ReleaseReady and Drain belong to the events
// queue thread alone; Configure and BeginStopping may be called from any
// thread (the flags are atomic).
#pragma once

#include <functional>
#include <memory>

#include "eventlib/aggregation/network_event_aggregator.h"
#include "eventlib/aggregation/process_event_aggregator.h"

class EventAggregation {
 public:
  using EventRef = std::shared_ptr<Event>;
  // Hands an event or a combined record to the output. Its result is not
  // the aggregation's business.
  using Send = std::function<void(const EventRef&)>;

  // The step for one event. With self_uninstall (the event reports the
  // agent's own uninstall) every aggregator that is on starts stopping
  // first, so that this event and every held one leave without waiting.
  void HandleEvent(const EventRef& event, bool self_uninstall, const Send& send);

  // Sends every ready combined record: the process aggregator's, then the
  // network aggregator's.
  void ReleaseReady(const Send& send);

  // Sends every held group of both aggregators, whatever their windows and
  // flags; afterwards nothing is held.
  void Drain(const Send& send);

  // The policy switches (aggregate process / network events).
  void Configure(bool aggregate_process, bool aggregate_network);
  void BeginStopping();

  ProcessEventAggregator& process() { return process_; }
  NetworkEventAggregator& network() { return network_; }

 private:
  ProcessEventAggregator process_;
  NetworkEventAggregator network_;
};
