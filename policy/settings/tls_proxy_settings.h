// The TLS and proxy keys that every outgoing connection of the policy
// carries. PolicyTlsConfig::ReadTlsConfig fills a TlsConfig record (the
// foundation's TLS settings of a client) from the map whose name ends in
// ".ssl" (for example "output.lodestack.ssl" or "maristo.ssl"), and
// ProxyConfig::ReadProxyConfig fills a ProxySettings record from a prefix's
// ".proxy_url" and ".proxy_disable" keys. The callers (output, Kafka and
// management-server settings, the artifact manifest settings) hand the proxy
// record to the process-wide Proxy with their connection kind.
//
// Keys are read through the typed getters (policy_getters.h), so an absent
// key is reported to strict mode, except the probes and list entries, which
// are read quietly. No reader stops at a bad value: everything is read and
// the last failure's status is returned.
//
// Secrets: the client key and its pass phrase stay in the record; no line
// logged here carries them, nor a CA, key or certificate text, and a proxy
// address is logged with any "user:password@" masked.
//
// Thread-safety: the readers run on the policy-parsing thread and write only
// the caller's record; the foundation's certificate refresh takes its own
// lock.
#pragma once

#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "foundation/http/tls_config.h"

namespace PolicyTlsConfig {

// Reads the TLS keys below `prefix` (P) into `tls`:
//  - the system root certificates are refreshed first, on every call;
//  - verifyPeer and verifyHost become true; when there is no map at P the
//    reader stops there with 0 and leaves `enabled` as it was;
//  - enabled := true; P.verification_mode "full" (default), "certificate"
//    or "none" (warning lines for the last two); any other text:
//    kStatusInvalidTLSValidationMode and both checks on;
//  - P.ca_trusted_fingerprint lower-cased into settings.pinnedCaFingerprint;
//  - P.certificate_authorities[0..] (until the first absent index, empty
//    entries skipped), each appended as a configured CA:
//    kStatusInvalidOrMalformedCACertificate per bad one;
//  - P.key and P.certificate (PEM text or the path of a PEM file) replace the
//    client key and certificate: kStatusInvalidOrMalformedClientKey and
//    kStatusInvalidOrMalformedClientCertificate when unusable;
//    P.key_passphrase replaces the pass phrase;
//  - P.ca_sha256 (empty when absent);
//  - P.supported_protocols[..], P.cipher_suites[..], P.curve_types[..]
//    replace the three lists, names matched exactly (a cipher suite by any of
//    its three names), duplicates kept; an unknown name is dropped with
//    kStatusInvalidTLSProtocolVersion, kStatusInvalidTLSCipher or kStatusInvalidTLSCurve.
// Returns 0 or the status of the last failure; the record keeps what was read.
NimboStatus ReadTlsConfig(TlsConfig& tls, const Quorvel::QuorvelMap& policy,
                          const std::string& prefix, Quorvel::QuorvelMap& response);

}  // namespace PolicyTlsConfig

namespace ProxyConfig {

// The policy's proxy of one connection.
struct ProxySettings {
  // The proxy address with scheme and port; empty: none set.
  std::string url;
  // The policy switched the proxy off for the connection.
  bool disabled = false;
};

// Reads P.proxy_disable and, unless it is true (a disable wins over an
// address), P.proxy_url, completed with the scheme's default port. The
// record starts empty. Always 0.
NimboStatus ReadProxyConfig(ProxySettings& proxy, const Quorvel::QuorvelMap& policy,
                            const std::string& prefix, Quorvel::QuorvelMap& response);

}  // namespace ProxyConfig
