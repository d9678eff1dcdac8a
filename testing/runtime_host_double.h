// A runtime host for tests (core/runtime_host.h): the resume-grace option
// and the tick of the last system CPU update are plain values the test
// sets, and the host counts how often the CPU information was asked for.
// ScopedRuntimeHost installs one for its scope and puts the previous host
// back at its end.
// Thread-safety: every value is an atomic; any thread may ask the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/runtime_host.h"

namespace tktest {

class TestRuntimeHost : public Core::RuntimeHost {
 public:
  bool ResumeGraceEnabled() override { return resume_grace.load(); }
  uint64_t SystemCpuLastUpdate() override {
    ++cpu_update_requests;
    return cpu_last_update.load();
  }

  std::atomic<bool> resume_grace{false};
  std::atomic<uint64_t> cpu_last_update{0};
  std::atomic<uint32_t> cpu_update_requests{0};
};

class ScopedRuntimeHost {
 public:
  ScopedRuntimeHost()
      : host_(std::make_shared<TestRuntimeHost>()), previous_(Core::UseRuntimeHost(host_)) {}
  ~ScopedRuntimeHost() { (void)Core::UseRuntimeHost(previous_); }
  ScopedRuntimeHost(const ScopedRuntimeHost&) = delete;
  ScopedRuntimeHost& operator=(const ScopedRuntimeHost&) = delete;

  TestRuntimeHost& operator*() const { return *host_; }
  TestRuntimeHost* operator->() const { return host_.get(); }

 private:
  const std::shared_ptr<TestRuntimeHost> host_;
  const std::shared_ptr<Core::RuntimeHost> previous_;
};

}  // namespace tktest
