// The addresses of the maker's cloud services: one HTTPS origin (scheme and
// host) for the cloud manifest API and the alert reputation lookup, and the
// base address of the telemetry service that receives the endpoint health
// reports. Both are settings of the build (TK_CLOUD_SERVICES_ORIGIN,
// TK_TELEMETRY_ORIGIN); a policy reaches other hosts only through its own
// keys (the reputation URL, the QA section's manifest URL). The request
// paths below them are fixed.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>

namespace CloudEndpoints {

inline constexpr char kManifestApiPath[] = "/v1/manifest";
inline constexpr char kAlertsLookupPrefix[] = "/v1/alerts-lookup/";
inline constexpr char kEndpointHealthPath[] = "/v3/send/endpoint-health";

// The cloud services origin, without a trailing "/".
std::string Origin();
// A seam only tests need (a local peer in place of the maker's service):
// replaces the origin; an empty text restores the build's default. The
// agent itself never moves its origin.
void SetOrigin(const std::string& origin);

// The telemetry service's base address, without a trailing "/".
std::string TelemetryOrigin();
// The same seam for the telemetry service, tests only.
void SetTelemetryOrigin(const std::string& origin);

// Origin() + "/v1/manifest".
std::string ManifestApiUrl();
// TelemetryOrigin() + "/v3/send/endpoint-health".
std::string EndpointHealthUrl();

}  // namespace CloudEndpoints
