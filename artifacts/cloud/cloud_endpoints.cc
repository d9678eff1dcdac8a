/*
 * Resolves each of two service base addresses to a run-time override or, while that is empty, to a
 * build-time constant, and joins fixed request paths to them, with both overrides behind one
 * shared mutex.
 */
#include "artifacts/cloud/cloud_endpoints.h"

#include <mutex>
#include <shared_mutex>

namespace CloudEndpoints {
namespace {

std::shared_mutex& Lock() {
  static std::shared_mutex lock;
  return lock;
}

std::string& OriginSetting() {
  static std::string value;
  return value;
}

std::string& TelemetrySetting() {
  static std::string value;
  return value;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string Origin() {
  std::shared_lock hold(Lock());
  return OriginSetting().empty() ? std::string(TK_CLOUD_SERVICES_ORIGIN) : OriginSetting();
}

// Tests only (see the header).
void SetOrigin(const std::string& origin) {
  std::unique_lock hold(Lock());
  OriginSetting() = Trimmed(origin);
}

std::string TelemetryOrigin() {
  std::shared_lock hold(Lock());
  return TelemetrySetting().empty() ? std::string(TK_TELEMETRY_ORIGIN) : TelemetrySetting();
}

// Tests only (see the header).
void SetTelemetryOrigin(const std::string& origin) {
  std::unique_lock hold(Lock());
  TelemetrySetting() = Trimmed(origin);
}

std::string ManifestApiUrl() { return Origin() + kManifestApiPath; }

std::string EndpointHealthUrl() { return TelemetryOrigin() + kEndpointHealthPath; }

}  // namespace CloudEndpoints
