// The shared objects that event records hold one reference to: the
// per-event performance measurement of the events queue (only its name is
// known here; its owner defines it) and the proceed event of a held driver
// load, which the driver link creates and which is set by the rules engine
// once it has evaluated the load's record, or by itself when its last
// reference goes.
//
// Thread-safety: a shared_ptr's count is thread-safe; the records guard the
// pointer itself with their field lock.
#pragma once

#include <memory>

namespace EventPerformanceMonitor {
struct Measurement;
}  // namespace EventPerformanceMonitor

// The proceed event of a held driver load; the driver link defines it.
class ProceedEventHandle {
 public:
  virtual ~ProceedEventHandle() = default;
  // Lets the held load go on (the driver's wait ends); setting it again
  // changes nothing.
  virtual void Set() = 0;
};

using PerformanceEntryRef = std::shared_ptr<EventPerformanceMonitor::Measurement>;
using ProceedEventRef = std::shared_ptr<ProceedEventHandle>;
