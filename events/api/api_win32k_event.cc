#include "events/api/api_event_builder.h"

// Placeholder until this provider's builder is written: its records are dropped.
NimboStatus ApiEventBuilder::BuildWin32kEvent(ApiEvent*) { return kStatusNotImplemented; }
bool ApiEventBuilder::DetectKeyStatePolling(ApiEvent*, bool& multiple) {
  multiple = false;
  return false;
}
