// The services that three event sources lean on and that features above
// the events layer own: credential protection's reporting (the one
// consumer of its credential-access records), the firewall anti-tamper
// feature's event-callback list, and device control's decision on a
// volume. Each owner installs its service here when it starts; a service
// that is not installed behaves as described at its slot.
//
// Callers: the credential-access, firewall anti-tamper and volume-device
// sources (on the configuration thread and, for the decision, the events
// queue thread); the owners install and remove their services.
// Thread-safety: the slots are guarded by one lock; a call copies the slot
// and runs it without the lock. FirewallCallbackList has its own mutex.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/status.h"
#include "core/thread_annotations.h"
#include "eventlib/event.h"
#include "winemu/base/wstring.h"

namespace Events::Sources {

// A consumer of finished event records.
using EventCallback = NimboStatus (*)(const std::shared_ptr<Event>& event);

// Credential protection's reporting.
struct CredentialReporting {
  // 0 at once when a consumer is registered; otherwise switches the
  // driver's reporting on, registers the credential-access source's
  // callback and starts the workers, undoing all of it on a failure.
  std::function<NimboStatus()> startReporting;
  // 0 when no consumer is registered; -26 when another one is; otherwise
  // switches reporting off, joins the workers and forgets the consumer.
  std::function<NimboStatus(EventCallback callback)> stopReporting;
  // True while a consumer is registered.
  std::function<bool()> hasConsumer;
};
// Installs (or, with empty functions, removes) the service. Without one,
// a start fails with -106 and the source counts as stopped.
void SetCredentialReporting(CredentialReporting service);
CredentialReporting GetCredentialReporting();

// The firewall anti-tamper feature's event-callback list: an ordered list
// of shared entries, each holding one callback, guarded by the feature's
// mutex. Dispatch calls every entry in order with one event; entries added
// or removed meanwhile take effect from the next dispatch on.
class FirewallCallbackList {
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

 private:
  Mutex::CriticalSectionLock lock_;
  std::vector<std::shared_ptr<Entry>> entries_ TK_GUARDED_BY(lock_);
};
// The feature's list; empty while the feature has not installed one.
void SetFirewallCallbacks(std::shared_ptr<FirewallCallbackList> list);
std::shared_ptr<FirewallCallbackList> GetFirewallCallbacks();

// What device control is asked about one volume or device.
struct DeviceQuery {
  WString userName;
  WString serialNumber;
  WString vendorName;
  WString vendorIdentifier;
  WString productIdentifier;
  WString productName;
  WString deviceType;
  WString busType;
  WString deviceName;
  uint32_t requestedAccess = 0;
};
// Device control's decision: 0 with the protection flags and the mode word
// ("deny_all", "read_only", "no_execute", "audit"), or its failure.
using DeviceEvaluation =
    std::function<NimboStatus(const DeviceQuery& query, uint32_t& flags, std::string& mode)>;
// Without one installed the decision fails with -230 and the event keeps
// no decision.
void SetDeviceEvaluation(DeviceEvaluation evaluation);
DeviceEvaluation GetDeviceEvaluation();

}  // namespace Events::Sources
