#include "events/api/api_event_builder.h"

// Placeholder until this provider's builder is written: its records are dropped.
NimboStatus ApiEventBuilder::BuildNetworkApiEvent(ApiEvent*) { return kStatusNotImplemented; }
NimboStatus ApiEventBuilder::BuildDeviceIoControlEvent(ApiEvent*) { return kStatusNotImplemented; }
NimboStatus ApiEventBuilder::BuildAmsiEvent(ApiEvent*) { return kStatusNotImplemented; }
NimboStatus ApiEventBuilder::BuildLdapEvent(ApiEvent*) { return kStatusNotImplemented; }
