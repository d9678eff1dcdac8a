// Test support shared by the HTTP client and transport tests: a fixture with
// its own C: drive whose system certificate stores start empty, and a
// helper that keeps a manual clock moving while a transfer waits on it.
// Test-only; confined to the test's thread (the clock pump runs its own).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "foundation/tls_config.h"
#include "testing/sandbox_fixture.h"
#include "winemu/cert_stores.h"
#include "winemu/clock.h"

namespace tktest {

// Every test gets its own sandbox; the machine ROOT store is not seeded from
// the host bundle and the process-wide certificate cache starts empty.
class HttpFixture : public SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    winemu::SetSystemCaBundleForTesting(std::string());
    TlsConfig::ResetSystemCertificatesForTesting();
  }
  void TearDown() override {
    TlsConfig::ResetSystemCertificatesForTesting();
    winemu::SetSystemCaBundleForTesting(std::nullopt);
    SandboxFixture::TearDown();
  }
};

// Advances a manual clock by `step_ms` every real millisecond until
// destroyed, so that waits on the manual clock inside a transfer end
// promptly and in order.
class ClockPump {
 public:
  ClockPump(winemu::ManualClock& clock, uint64_t step_ms)
      : thread_([this, &clock, step_ms] {
          while (!stop_.load()) {
            clock.Advance(step_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ClockPump() {
    stop_ = true;
    thread_.join();
  }
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tktest
