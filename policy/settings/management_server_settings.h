// The management server's connection settings as the policy gives them:
// base URLs, the access API key and the TLS settings of the "maristo" keys.
// Three readers need them (the user-artifact manifest settings, the
// response-actions section for file transfers, the cloud-services section
// for the audit call of an orphaned endpoint); each calls
// PolicyMaristoConfig::ReadMaristoConfig once per parse, which also
// registers the management server's proxy with the process-wide Proxy.
//
// Secrets: the API key, the client key and its pass phrase stay in the
// record. Nothing logged here shows them; Describe gives the lines a
// section's info block may log, with the API key masked. The record wipes
// the API key's storage when it goes.
//
// Thread-safety: the reader runs on the policy-parsing thread and writes
// only the caller's record; the proxy registration takes the proxy lock. A
// MaristoConfig has no lock of its own.
#pragma once

#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "foundation/http/tls_config.h"

namespace PolicyMaristoConfig {

struct MaristoConfig {
  MaristoConfig() = default;
  MaristoConfig(const MaristoConfig& other) = default;
  MaristoConfig& operator=(const MaristoConfig& other);
  // Overwrites the API key before its storage goes.
  ~MaristoConfig();

  // From "maristo.ssl", plus the CA of the user artifacts.
  TlsConfig tls;
  // Base URLs: scheme, host and optional path, without a trailing "/".
  std::vector<std::string> hosts;
  // "maristo.access_api_key". A credential: never logged.
  std::string accessApiKey;
};

// Reads, in this order, into a record emptied first: "maristo.protocol"
// ("https" when absent, not checked), "maristo.path", "maristo.hosts[0..]"
// (quietly, up to the first absent or empty entry; each made a URL with
// Util::BuildUrl), "maristo.access_api_key", the TLS keys of "maristo.ssl",
// the proxy keys "maristo.proxy_url" and "maristo.proxy_disable" (stored as
// the proxy of the management-server connections), and the user-artifacts
// CA "inputs[0].policy.windows.advanced.artifacts.user.ca_cert" (added to
// the TLS record's CAs). Every key is read whatever failed before. Returns 0
// or the last failure: kStatusNoValidHostsProvided no host, kStatusInvalidOrMalformedCACertificate
// an unusable user-artifacts CA, or the TLS reader's status
// (kStatusInvalidOrMalformedCACertificate, kStatusInvalidOrMalformedClientCertificate,
// kStatusInvalidOrMalformedClientKey, kStatusInvalidTLSValidationMode,
// kStatusInvalidTLSProtocolVersion, kStatusInvalidTLSCipher, kStatusInvalidTLSCurve).
NimboStatus ReadMaristoConfig(MaristoConfig& config, const Quorvel::QuorvelMap& policy,
                              Quorvel::QuorvelMap& response);

// The lines of a section's info block: "Hosts:" with one line per host, the
// API key as "<REDACTED>" or "(not set)", then the TLS description (which
// never shows the key or pass phrase).
std::vector<std::string> Describe(const MaristoConfig& config);

}  // namespace PolicyMaristoConfig

namespace Util {

// out := a URL made of the host, prefixed with protocol + "://" unless it
// begins with "https://" or "http://" (case-sensitive: a host's own scheme
// wins), with trailing "/" removed, then the path appended (preceded by "/"
// unless it begins with one) and trailing "/" removed again. 0, or kStatusInvalidParameter for an
// empty host (out untouched).
NimboStatus BuildUrl(std::string& out, const std::string& protocol, const std::string& host,
                     const std::string& path);

}  // namespace Util
