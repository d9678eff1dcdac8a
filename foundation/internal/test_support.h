// Test-only helpers shared by the foundation tests: a sandbox fixture whose
// system certificate stores start empty and hex test vectors as bytes (the
// clock pump comes from testing/clock_pump.h). Confined to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/http/tls_config.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/security/cert_stores.h"

namespace tktest {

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
