// The addresses of the maker's cloud services: one HTTPS origin (scheme and
// host) for the cloud manifest API and the alert reputation lookup, and the
// base address of the telemetry service that receives the endpoint health
// reports. Both are settings: the build gives their defaults
// (TK_CLOUD_SERVICES_ORIGIN, TK_TELEMETRY_ORIGIN) and a local run or a test
// replaces them. The request paths below them are fixed.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>

namespace CloudEndpoints {

inline constexpr char kManifestApiPath[] = "/v1/manifest";
inline constexpr char kAlertsLookupPrefix[] = "/v1/alerts-lookup/";
inline constexpr char kEndpointHealthPath[] = "/v3/send/endpoint-health";

// The cloud services origin, without a trailing "/".
std::string Origin();
// Replaces the origin; an empty text restores the build's default.
void SetOrigin(const std::string& origin);

// The telemetry service's base address, without a trailing "/".
std::string TelemetryOrigin();
void SetTelemetryOrigin(const std::string& origin);

// Origin() + "/v1/manifest".
std::string ManifestApiUrl();
// TelemetryOrigin() + "/v3/send/endpoint-health".
std::string EndpointHealthUrl();

}  // namespace CloudEndpoints
