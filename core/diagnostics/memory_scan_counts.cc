#include "core/diagnostics/memory_scan_counts.h"

namespace MemoryScanCounts {

Counts& Get() {
  static auto* const counts = new Counts();
  return *counts;
}

}  // namespace MemoryScanCounts
