// Memory protection's host for tests: MemoryHostScope installs a test's own
// host (usually a StandaloneHost with the few answers the test needs
// replaced) for its scope, then puts the previous one back.
#pragma once

#include <memory>
#include <utility>

#include "protections/memory/memory_host.h"

namespace tktest {

class MemoryHostScope {
 public:
  explicit MemoryHostScope(std::shared_ptr<MemoryProtection::MemoryHost> host)
      : previous_(MemoryProtection::UseHost(std::move(host))) {}
  ~MemoryHostScope() { (void)MemoryProtection::UseHost(previous_); }
  MemoryHostScope(const MemoryHostScope&) = delete;
  MemoryHostScope& operator=(const MemoryHostScope&) = delete;

 private:
  std::shared_ptr<MemoryProtection::MemoryHost> previous_;
};

}  // namespace tktest
