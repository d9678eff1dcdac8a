#include "events/api/api_event_builder.h"

// Placeholder until this provider's builder is written: its records are dropped.
NimboStatus ApiEventBuilder::BuildWmiEvent(ApiEvent*, ProcessCachePtr&) {
  return kStatusNotImplemented;
}
