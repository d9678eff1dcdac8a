#include "policy/settings/tls_proxy_settings.h"

#include <cstdint>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "foundation/http/proxy.h"
#include "policy/internal/secret_text.h"
#include "policy/policy_getters.h"

namespace PolicyTlsConfig {
namespace {

using NameLookup = bool (*)(std::string_view name, uint16_t& id);

// Keeps the status of the last failure met.
void Note(NimboStatus& result, NimboStatus status) {
  result = status;
  TK_TRACE_SET(status);
}

std::string ListKey(const std::string& prefix, const char* list, size_t index) {
  return prefix + "." + list + "[" + std::to_string(index) + "]";
}

// Reads prefix.list[0], [1], ... quietly until the first index that is not
// there, calling visit for every non-empty entry.
template <typename Visit>
void ForEachEntry(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                  const std::string& prefix, const char* list, Visit visit) {
  for (size_t index = 0;; ++index) {
    PolicySecrets::WipedText entry;
    if (PolicyMetadata::GetString(policy, response, ListKey(prefix, list, index), entry.text,
                                  false) != kStatusSuccess) {
      return;
    }
    if (!entry.text.empty()) visit(entry.text);
  }
}

// One of the name lists: cleared, then filled with the codes of the names
// found, in list order.
void ReadNameList(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                  const std::string& prefix, const char* list, NameLookup lookup,
                  NimboStatus failure, NimboStatus& result, std::vector<uint16_t>& out) {
  out.clear();
  ForEachEntry(policy, response, prefix, list, [&](const std::string& name) {
    uint16_t code = 0;
    if (lookup(name, code)) {
      out.push_back(code);
      return;
    }
    switch (failure) {
      case kStatusInvalidTLSProtocolVersion:
        TK_LOG(kLogError, "Failed to parse TLS protocol %s", name.c_str());
        break;
      case kStatusInvalidTLSCipher:
        TK_LOG(kLogError, "Failed to parse TLS cipher %s", name.c_str());
        break;
      default:
        TK_LOG(kLogError, "Failed to parse TLS curve type %s", name.c_str());
        break;
    }
    Note(result, failure);
  });
}

// The client key or certificate: replaced by the canonical PEM of the value
// (PEM text or a file path) when the value is not empty.
void ReadPem(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
             const std::string& key, std::string& out, const char* what, NimboStatus failure,
             NimboStatus& result) {
  // A key of an earlier read must not stay beside a new one.
  PolicySecrets::Wipe(out);
  PolicySecrets::WipedText value;
  (void)PolicyMetadata::GetString(policy, response, key, value.text);
  if (value.text.empty()) return;
  const NimboStatus status = TlsConfig::AppendPemOrPath(out, value.text);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to append %s: %s", what, NimboStatusToString(status));
    Note(result, failure);
  }
}

}  // namespace

NimboStatus ReadTlsConfig(TlsConfig& tls, const Quorvel::QuorvelMap& policy,
                          const std::string& prefix, Quorvel::QuorvelMap& response) {
  const NimboStatus refresh = TlsConfig::RefreshSystemRootCertificates();
  if (refresh != kStatusSuccess && refresh != kStatusAlreadyExists) TK_TRACE_SET(refresh);

  tls.verifyPeer = true;
  tls.verifyHost = true;
  Quorvel::QuorvelMap section;
  if (PolicyMetadata::GetMap(policy, response, prefix, section, false) != kStatusSuccess) {
    return kStatusSuccess;
  }
  tls.enabled = true;
  NimboStatus result = kStatusSuccess;

  std::string mode = "full";
  (void)PolicyMetadata::GetString(policy, response, prefix + ".verification_mode", mode);
  if (mode == "none") {
    tls.verifyPeer = false;
    tls.verifyHost = false;
    TK_LOG(kLogWarning, "TLS peer and hostname verification disabled");
  } else if (mode == "certificate") {
    tls.verifyHost = false;
    TK_LOG(kLogWarning, "TLS hostname verification disabled");
  } else if (mode != "full") {
    TK_LOG(kLogInfo, "Unrecognized %s.verification_mode: %s", prefix.c_str(), mode.c_str());
    Note(result, kStatusInvalidTLSValidationMode);
  }

  std::string fingerprint;
  (void)PolicyMetadata::GetString(policy, response, prefix + ".ca_trusted_fingerprint",
                                  fingerprint);
  StringLib::ToLowerInPlace(fingerprint);
  tls.settings.pinnedCaFingerprint = std::move(fingerprint);

  ForEachEntry(policy, response, prefix, "certificate_authorities", [&](const std::string& ca) {
    const NimboStatus status = TlsConfig::AppendConfiguredCaCertificate(tls, ca);
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to append CA: %s", NimboStatusToString(status));
      Note(result, kStatusInvalidOrMalformedCACertificate);
    }
  });

  ReadPem(policy, response, prefix + ".key", tls.clientKeyPem, "key",
          kStatusInvalidOrMalformedClientKey, result);

  PolicySecrets::Wipe(tls.keyPassphrase);
  (void)PolicyMetadata::GetString(policy, response, prefix + ".key_passphrase", tls.keyPassphrase);

  ReadPem(policy, response, prefix + ".certificate", tls.clientCertPem, "certificate",
          kStatusInvalidOrMalformedClientCertificate, result);

  tls.caSha256.clear();
  (void)PolicyMetadata::GetString(policy, response, prefix + ".ca_sha256", tls.caSha256);

  ReadNameList(policy, response, prefix, "supported_protocols", &TlsConfig::FindProtocol,
               kStatusInvalidTLSProtocolVersion, result, tls.protocols);
  ReadNameList(policy, response, prefix, "cipher_suites", &TlsConfig::FindCipher,
               kStatusInvalidTLSCipher, result, tls.cipherSuites);
  ReadNameList(policy, response, prefix, "curve_types", &TlsConfig::FindCurve,
               kStatusInvalidTLSCurve, result, tls.curves);
  return result;
}

}  // namespace PolicyTlsConfig

namespace ProxyConfig {

NimboStatus ReadProxyConfig(ProxySettings& proxy, const Quorvel::QuorvelMap& policy,
                            const std::string& prefix, Quorvel::QuorvelMap& response) {
  proxy.url.clear();
  proxy.disabled = false;
  (void)PolicyMetadata::GetBool(policy, response, prefix + ".proxy_disable", proxy.disabled);
  if (proxy.disabled) {
    TK_LOG(kLogDebug, "Proxy URL explicitly disabled");
    return kStatusSuccess;
  }
  std::string url;
  (void)PolicyMetadata::GetString(policy, response, prefix + ".proxy_url", url);
  if (!url.empty()) {
    // A proxy address may carry a user name and password.
    TK_LOG(kLogDebug, "Proxy URL explicitly set to %s", Proxy::MaskCredentials(url).c_str());
    Proxy::AddDefaultPort(url, proxy.url);
  }
  return kStatusSuccess;
}

}  // namespace ProxyConfig
