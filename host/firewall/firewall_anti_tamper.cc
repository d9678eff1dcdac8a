// The firewall anti-tamper feature's event records and their dispatch.
#include "host/firewall/firewall_anti_tamper.h"

#include "events/plugin/event_source.h"
#include "winemu/base/clock.h"
#include "winemu/base/format.h"

namespace FirewallAntiTamper {
namespace {

constexpr char kApiName[] = "INetFwRules::Add";
constexpr char kProvider[] = "Windows-Firewall";

}  // namespace

std::shared_ptr<Events::Sources::FirewallCallbackList> Callbacks() {
  // Made once, on the first call from whichever thread comes first, and shared from then on.
  // Entries stay in this one list across Uninstall and a later Install.
  static const auto list = std::make_shared<Events::Sources::FirewallCallbackList>();
  return list;
}

void Install() { Events::Sources::SetFirewallCallbacks(Callbacks()); }

// Takes the list away from the events layer only; the static in Callbacks keeps it alive, so
// ReportTampering still dispatches to its entries.
void Uninstall() { Events::Sources::SetFirewallCallbacks(nullptr); }

std::shared_ptr<ApiEvent> BuildTamperEvent(const Tampering& tampering) {
  auto event = std::make_shared<ApiEvent>();
  // Read once, so that both times of the record are equal.
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  event->SetTimestamp(now);
  event->SetEventCreated(now);
  event->SetApiName(kApiName);
  // The source bit under which the record is written out.
  event->SetEventFlag(Events::SourceMask(Events::kSourceFirewallAntiTamper));
  event->SetEventProvider(kProvider);
  event->SetEventOutcome(tampering.removed ? "success" : "failure");
  // The executable is wide text (%ws), the other strings narrow (%hs): filter 42 and app.exe give
  // "INetFwRules::Add( 42, app.exe, " and then the address.
  event->SetApiSummaryMove(winemu::Format(
      "%hs( %llu, %ws, %hs )", kApiName, static_cast<unsigned long long>(tampering.filterId),
      tampering.executable.c_str(), tampering.remoteAddress.c_str()));
  return event;
}

void ReportTampering(const Tampering& tampering) {
  Callbacks()->Dispatch(BuildTamperEvent(tampering));
}

}  // namespace FirewallAntiTamper
