// Test support of the HTTP client and transport tests: their fixture (a
// sandbox whose system certificate stores start empty) and the manual clock
// pump that keeps a transfer's waits moving, both from the shared foundation
// test helpers, and the test certificates their servers and clients use.
// Test-only; confined to the test's thread (the clock pump runs its own).
#pragma once

#include "foundation/internal/test_support.h"
#include "testing/test_certificates.h"

namespace tktest {

using HttpFixture = CertStoreSandboxFixture;

// The certificates the local test servers and the clients use.
inline const TestCertificates& Certs() { return TestCertificates::Get(); }

}  // namespace tktest
