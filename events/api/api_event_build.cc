#include "events/api/api_event_builder.h"

// Placeholder until the builder is written: every record is dropped.
NimboStatus ApiEventBuilder::Build(ApiEvent*, ProcessCachePtr&) { return kStatusNotImplemented; }
NimboStatus ApiEventBuilder::ClassifyCallStack(ApiEvent*, ProcessCachePtr&) {
  return kStatusNotImplemented;
}
