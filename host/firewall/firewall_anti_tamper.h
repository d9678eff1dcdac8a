// FirewallAntiTamper: the firewall anti-tamper feature's side of its
// events. For every tampering with a firewall filter that affects the
// agent's traffic the feature builds one API event record (API name
// "INetFwRules::Add", provider "Windows-Firewall", outcome "success" when
// it removed the offending filter, else "failure") and calls each entry of
// its event-callback list with it. The list is installed into the events
// layer, where the firewall anti-tamper event source adds and removes its
// own entry.
//
// Callers: the feature's start and stop (Install, Uninstall) and its
// detection (ReportTampering).
// Thread-safety: the list has its own mutex; dispatch walks a copy of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "eventlib/api_event.h"
#include "events/sources/protection_hooks.h"
#include "winemu/base/wstring.h"

namespace FirewallAntiTamper {

// The feature's callback list (made on first use).
std::shared_ptr<Events::Sources::FirewallCallbackList> Callbacks();
// Makes the list reachable from the events layer, or (Uninstall) not.
void Install();
void Uninstall();

// One detected tampering: the filter's id, the executable it lets through
// and its remote address.
struct Tampering {
  uint64_t filterId = 0;
  WString executable;
  std::string remoteAddress;
  bool removed = false;
};
// The event record of one tampering.
std::shared_ptr<ApiEvent> BuildTamperEvent(const Tampering& tampering);
// Builds the record and calls every entry of the list with it.
void ReportTampering(const Tampering& tampering);

}  // namespace FirewallAntiTamper
