// The services that features above the events layer give the sources of
// their kinds. Three sources of the source table (events/plugin/
// source_table.h) stand on a feature that this library cannot name: the
// credential-access source on credential protection's reporting, the
// firewall anti-tamper source on that feature's event-callback list, and
// the volume-device source on device control's decision. Each such feature
// fills its kind's owner slot in the table with one call,
// RegisterSourceOwner, when it starts, and withdraws it when it stops; the
// source reaches its owner only through that slot. A slot with no owner
// behaves as described at the interface the kind takes.
//
// Callers: the features above the events layer (registration) and the three
// sources (on the configuration thread and, for the device decision, the
// events queue thread).
// Thread-safety: the slots are guarded by the table's lock; a source copies
// the owner's pointer and calls it without the lock, so an owner's methods
// are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "events/plugin/event_source.h"
#include "winemu/base/wstring.h"

class Event;

namespace Events {

// The base of every owner service; the kind's interface is one of those
// below.
class SourceOwner {
 public:
  virtual ~SourceOwner() = default;

 protected:
  SourceOwner() = default;
};

// Fills the owner slot of `kind` in the program's source table
// (InstalledSources) with `owner`, or empties it with an empty pointer. 0; kStatusInvalidParameter
// when the kind takes no owner or `owner` is not of the interface the kind takes (credential access
// and firewall anti-tamper: Sources::EventFeed; volume device: Sources::DeviceDecision), the slot
// then unchanged. The table keeps its own reference until the slot is emptied.
[[nodiscard]] NimboStatus RegisterSourceOwner(SourceKind kind, std::shared_ptr<SourceOwner> owner);

namespace Sources {

// A consumer of finished event records.
using EventCallback = NimboStatus (*)(const std::shared_ptr<Event>& event);

// The owner of a feed of finished records that calls its consumers on its
// own threads (credential protection, firewall anti-tamper). Without an
// owner the source's start fails with kStatusNotSupported and the source counts as
// stopped.
class EventFeed : public SourceOwner {
 public:
  // True while the feed has any consumer.
  virtual bool HasConsumer() = 0;
  // Makes `consumer` a consumer of the feed; 0 also when it is one already.
  [[nodiscard]] virtual NimboStatus AddConsumer(EventCallback consumer) = 0;
  // Withdraws `consumer`; 0 also when it is none, unless the owner says
  // otherwise.
  [[nodiscard]] virtual NimboStatus RemoveConsumer(EventCallback consumer) = 0;
};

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

// Device control's decision on a removable volume. Without an owner the
// decision fails with kStatusObjectIsNotInitialized and the event keeps no decision.
class DeviceDecision : public SourceOwner {
 public:
  // 0 with the protection flags and the mode word ("deny_all",
  // "read_only", "no_execute", "audit"), or device control's failure.
  [[nodiscard]] virtual NimboStatus Decide(const DeviceQuery& query, uint32_t& flags,
                                           std::string& mode) = 0;
};

}  // namespace Sources
}  // namespace Events
