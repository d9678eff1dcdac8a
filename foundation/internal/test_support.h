// Test-only helpers shared by the foundation tests: a pump that keeps a
// manual clock moving while the code under test waits on it, a sandbox
// fixture whose system certificate stores start empty, and hex test vectors
// as bytes. Confined to the test's thread, except the pump's own thread,
// which only advances the clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tls_config.h"
#include "testing/sandbox_fixture.h"
#include "winemu/cert_stores.h"
#include "winemu/clock.h"

namespace tktest {

// Advances a manual clock by `step_ms` about every real millisecond until
// destroyed, so that waits on the manual clock inside the code under test
// (retry sleeps, transfer timeouts) end promptly and in order.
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
    stop_.store(true);
    thread_.join();
  }
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;

 private:
  // Declared before the thread, so that it exists when the thread starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every test gets its own sandbox; the machine ROOT store is not seeded from
// the host bundle and the process-wide certificate cache starts empty (and
// is emptied again afterwards).
class CertStoreSandboxFixture : public SandboxFixture {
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

// The bytes of a hex test vector ("0aff..." gives {0x0a, 0xff, ...}); an
// odd last digit is ignored.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace tktest
