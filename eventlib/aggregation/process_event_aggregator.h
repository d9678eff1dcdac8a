// The rules that fold a process start and its end into one process record:
// every process event but an "already running" one is held under its
// process's entity id (UniquePid); an event whose last action is "end"
// closes its group; a record whose last action is "start" pairs with an
// event whose first action is "end". A process event without an entity id
// is never held (there is no key that could tell two such processes apart)
// and goes on alone.
//
// Thread-safety: as EventAggregator: the events queue thread alone offers
// and releases; Configure may come from any thread.
#pragma once

#include <string>

#include "eventlib/aggregation/event_aggregator.h"

class ProcessEventAggregator : public EventAggregator<std::string> {
 public:
  static constexpr char kUnit[] = "ProcessEventAggregator";

 protected:
  // kStatusUnexpectedFailure (traced) for an event without UniquePid or with an empty one.
  NimboStatus GetKey(const EventRef& event, std::string& key) override;
  bool IsPair(const EventRef& aggregate, const EventRef& next) override;
  // Process records only, into a new ProcessEvent (no defaults) carrying
  // the first merged event's time; another kind is logged and skipped.
  void Merge(EventRef& aggregate, const EventRef& event) override;
  bool ShouldAggregate(const EventRef& event) override;
  bool IsFinal(const EventRef& event) override;
};
