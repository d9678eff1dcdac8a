#include "events/api/api_event_builder.h"

// Placeholder until this provider's builder is written: its records are dropped.
NimboStatus ApiEventBuilder::BuildThreatIntelligenceEvent(ApiEvent*, ProcessCachePtr&,
                                                          ProcessCachePtr&) {
  return kStatusNotImplemented;
}
