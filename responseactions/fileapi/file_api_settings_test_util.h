// Points the response actions' management-server settings at a test file
// API server: its hosts, the API key it expects and the test CA that signed
// its certificate (replacing any trusted before). Used by the tests and the
// benchmarks that talk to a local server. Caller holds no settings lock.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "responseactions/feature_state.h"
#include "testing/test_certificates.h"

namespace tkfileapi {

inline NimboStatus PointSettingsAt(std::vector<std::string> hosts, const std::string& api_key) {
  ResponseActions::FeatureState& state = ResponseActions::State();
  TlsConfig tls;
  const NimboStatus added =
      TlsConfig::AppendConfiguredCaCertificate(tls, tktest::TestCertificates::Get().ca.cert_pem);
  Mutex::LockGuard hold(state.settingsLock);
  state.settings.maristo.hosts = std::move(hosts);
  state.settings.maristo.accessApiKey = api_key;
  state.settings.maristo.tls = tls;
  return added;
}

}  // namespace tkfileapi
