// The shared objects that event records hold one reference to without
// looking inside: the per-event performance measurement of the events
// queue and the proceed event of a held image or driver load, which the
// driver link creates and signals when its last reference goes. Only their
// names are known here; their owners define them.
//
// Thread-safety: a shared_ptr's count is thread-safe; the records guard the
// pointer itself with their field lock.
#pragma once

#include <memory>

namespace EventPerformanceMonitor {
struct Measurement;
}  // namespace EventPerformanceMonitor

class ProceedEventHandle;

using PerformanceEntryRef = std::shared_ptr<EventPerformanceMonitor::Measurement>;
using ProceedEventRef = std::shared_ptr<ProceedEventHandle>;
