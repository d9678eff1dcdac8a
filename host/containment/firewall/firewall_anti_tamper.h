// FirewallAntiTamper: the firewall anti-tamper feature's side of its
// events. For every tampering with a firewall filter that affects the
// agent's traffic the feature builds one API event record (API name
// "INetFwRules::Add", provider "Windows-Firewall", outcome "success" when
// it removed the offending filter, else "failure") and calls each entry of
// its event-callback list with it. The list is registered as the owner of
// the firewall anti-tamper source's kind in the events layer's source
// table, through which that source adds and removes its own entry.
//
// Callers: the feature's start and stop (Install, Uninstall) and its
// detection (ReportTampering); the source on the configuration thread.
// Thread-safety: the list has its own mutex; dispatch walks a copy of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "eventlib/api_event.h"
#include "events/plugin/source_owner.h"
#include "winemu/base/wstring.h"

namespace FirewallAntiTamper {

using Events::Sources::EventCallback;

// The feature's event-callback list: an ordered list of shared entries,
// each holding one callback, guarded by the list's mutex. Dispatch calls
// every entry in order with one event; entries added or removed meanwhile
// take effect from the next dispatch on. As the source's feed it counts as
// consumed while it holds any entry.
class CallbackList final : public Events::Sources::EventFeed {
 public:
  struct Entry {
    EventCallback callback = nullptr;
  };
  // False (and nothing added) when an entry with this callback is present.
  bool AddOnce(EventCallback callback);
  // Removes the first entry with this callback; false when there is none.
  bool RemoveFirst(EventCallback callback);
  // Appends an entry, also when one with the callback is present (other
  // subscribers of the feature).
  void Append(EventCallback callback);
  bool Empty();
  size_t Size();
  // Calls every entry; a non-zero result is logged at debug level.
  void Dispatch(const std::shared_ptr<Event>& event);

  // The feed: any entry counts; adding and removing trace what they did
  // and return 0.
  bool HasConsumer() override { return !Empty(); }
  NimboStatus AddConsumer(EventCallback consumer) override;
  NimboStatus RemoveConsumer(EventCallback consumer) override;

 private:
  Mutex::CriticalSectionLock lock_;
  std::vector<std::shared_ptr<Entry>> entries_ TK_GUARDED_BY(lock_);
};

// The feature's callback list (made on first use).
std::shared_ptr<CallbackList> Callbacks();
// Registers the list as the firewall anti-tamper source's owner, or
// (Uninstall) withdraws it.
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
