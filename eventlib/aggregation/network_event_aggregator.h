// The rules that fold a network connection and its disconnection into one
// network record: every network event with both addresses (not empty) and
// both ports is held under "source:port|destination:port"; an event whose
// first action is "disconnect_received" closes its group; a record whose
// last action is "connection_accepted" or "connection_attempted" pairs with
// a disconnection of the same addresses and ports.
//
// Thread-safety: as EventAggregator: the events queue thread alone offers
// and releases; Configure may come from any thread.
#pragma once

#include "eventlib/aggregation/event_aggregator.h"
#include "winemu/base/wstring.h"

class NetworkEventAggregator : public EventAggregator<WString> {
 public:
  static constexpr char kUnit[] = "NetworkEventAggregator";

 protected:
  // kStatusUnexpectedFailure (traced) when an address or a port is missing or an address is
  // empty.
  NimboStatus GetKey(const EventRef& event, WString& key) override;
  bool IsPair(const EventRef& aggregate, const EventRef& next) override;
  // Network records only, into a new NetworkEvent (no defaults) carrying
  // the first merged event's time; another kind is logged and skipped.
  void Merge(EventRef& aggregate, const EventRef& event) override;
  bool ShouldAggregate(const EventRef& event) override;
  bool IsFinal(const EventRef& event) override;
};
