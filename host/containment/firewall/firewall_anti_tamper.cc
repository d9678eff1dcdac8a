// The firewall anti-tamper feature's event records and their dispatch.
#include "host/containment/firewall/firewall_anti_tamper.h"

#include <algorithm>

#include "core/logging/logging.h"
#include "events/plugin/event_source.h"
#include "winemu/base/clock.h"
#include "winemu/base/format.h"

namespace FirewallAntiTamper {
namespace {

constexpr char kApiName[] = "INetFwRules::Add";
constexpr char kProvider[] = "Windows-Firewall";

}  // namespace

bool CallbackList::AddOnce(EventCallback callback) {
  Mutex::LockGuard hold(lock_);
  for (const std::shared_ptr<Entry>& entry : entries_) {
    if (entry->callback == callback) return false;
  }
  entries_.push_back(std::make_shared<Entry>(Entry{callback}));
  return true;
}

bool CallbackList::RemoveFirst(EventCallback callback) {
  Mutex::LockGuard hold(lock_);
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const auto& entry) { return entry->callback == callback; });
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

void CallbackList::Append(EventCallback callback) {
  Mutex::LockGuard hold(lock_);
  entries_.push_back(std::make_shared<Entry>(Entry{callback}));
}

bool CallbackList::Empty() {
  Mutex::LockGuard hold(lock_);
  return entries_.empty();
}

size_t CallbackList::Size() {
  Mutex::LockGuard hold(lock_);
  return entries_.size();
}

void CallbackList::Dispatch(const std::shared_ptr<Event>& event) {
  // The callbacks run on a copy of the list, outside the mutex: a start or
  // stop meanwhile never waits for a callback nor changes this walk.
  std::vector<std::shared_ptr<Entry>> entries;
  {
    Mutex::LockGuard hold(lock_);
    entries = entries_;
  }
  for (const std::shared_ptr<Entry>& entry : entries) {
    const NimboStatus status = entry->callback(event);
    if (status != kStatusSuccess) {
      TK_LOG(kLogDebug, "An error occurred while dispatching event to callback (%d)",
             static_cast<int>(status));
    }
  }
}

NimboStatus CallbackList::AddConsumer(EventCallback consumer) {
  if (AddOnce(consumer)) TK_LOG(kLogTrace, "Added FirewallAntiTamper event callback");
  return kStatusSuccess;
}

NimboStatus CallbackList::RemoveConsumer(EventCallback consumer) {
  if (RemoveFirst(consumer)) {
    TK_LOG(kLogTrace, "Removed FirewallAntiTamper event callback");
  } else {
    TK_LOG(kLogTrace, "Failed to remove FirewallAntiTamper event callback - not found");
  }
  return kStatusSuccess;
}

std::shared_ptr<CallbackList> Callbacks() {
  static const auto list = std::make_shared<CallbackList>();
  return list;
}

// The list is of the kind's interface, so the registration cannot be
// refused.
void Install() {
  (void)Events::RegisterSourceOwner(Events::SourceKind::kFirewallAntiTamper, Callbacks());
}

void Uninstall() {
  (void)Events::RegisterSourceOwner(Events::SourceKind::kFirewallAntiTamper, nullptr);
}

std::shared_ptr<ApiEvent> BuildTamperEvent(const Tampering& tampering) {
  auto event = std::make_shared<ApiEvent>();
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  event->SetTimestamp(now);
  event->SetEventCreated(now);
  event->SetApiName(kApiName);
  // The source bit under which the record is written out.
  event->SetEventFlag(Events::SourceMask(Events::kSourceFirewallAntiTamper));
  event->SetEventProvider(kProvider);
  event->SetEventOutcome(tampering.removed ? "success" : "failure");
  event->SetApiSummaryMove(winemu::Format(
      "%hs( %llu, %ws, %hs )", kApiName, static_cast<unsigned long long>(tampering.filterId),
      tampering.executable.c_str(), tampering.remoteAddress.c_str()));
  return event;
}

void ReportTampering(const Tampering& tampering) {
  Callbacks()->Dispatch(BuildTamperEvent(tampering));
}

}  // namespace FirewallAntiTamper
