#include "policy/settings/management_server_settings.h"

#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "foundation/http/proxy.h"
#include "policy/internal/secret_text.h"
#include "policy/policy_getters.h"
#include "policy/settings/tls_proxy_settings.h"

namespace Util {
namespace {

void RemoveTrailingSlashes(std::string& url) {
  while (!url.empty() && url.back() == '/') {
    // A host may carry "user:password@".
    TK_LOG(kLogDebug, "Removing trailing / from (%s)", Proxy::MaskCredentials(url).c_str());
    url.pop_back();
  }
}

}  // namespace

NimboStatus BuildUrl(std::string& out, const std::string& protocol, const std::string& host,
                     const std::string& path) {
  if (host.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  std::string url;
  if (!StringLib::HasPrefix(host, "https://") && !StringLib::HasPrefix(host, "http://")) {
    url = protocol + "://";
  }
  url += host;
  RemoveTrailingSlashes(url);
  if (!path.empty()) {
    if (path.front() != '/') url += '/';
    url += path;
  }
  RemoveTrailingSlashes(url);
  out = std::move(url);
  return kStatusSuccess;
}

}  // namespace Util

namespace PolicyMaristoConfig {
namespace {

constexpr const char* kUserArtifactsCaKey = "advanced.artifacts.user.ca_cert";

void Note(NimboStatus& result, NimboStatus status) {
  result = status;
  TK_TRACE_SET(status);
}

}  // namespace

MaristoConfig& MaristoConfig::operator=(const MaristoConfig& other) {
  if (this == &other) return *this;
  tls = other.tls;
  hosts = other.hosts;
  PolicySecrets::Wipe(accessApiKey);
  accessApiKey = other.accessApiKey;
  return *this;
}

MaristoConfig::~MaristoConfig() { PolicySecrets::Wipe(accessApiKey); }

NimboStatus ReadMaristoConfig(MaristoConfig& config, const Quorvel::QuorvelMap& policy,
                              Quorvel::QuorvelMap& response) {
  config.tls = TlsConfig();
  config.hosts.clear();
  PolicySecrets::Wipe(config.accessApiKey);
  NimboStatus result = kStatusSuccess;

  std::string protocol = "https";
  (void)PolicyMetadata::GetString(policy, response, "maristo.protocol", protocol);
  std::string path;
  (void)PolicyMetadata::GetString(policy, response, "maristo.path", path);

  for (size_t index = 0;; ++index) {
    std::string host;
    const std::string key = "maristo.hosts[" + std::to_string(index) + "]";
    if (PolicyMetadata::GetString(policy, response, key, host, false) != kStatusSuccess ||
        host.empty()) {
      break;
    }
    std::string url;
    if (Util::BuildUrl(url, protocol, host, path) == kStatusSuccess && !url.empty()) {
      config.hosts.push_back(std::move(url));
    }
  }
  if (config.hosts.empty()) {
    TK_LOG(kLogError, "Failed to read maristo.hosts: No valid hosts");
    Note(result, kStatusNoValidHostsProvided);
  }

  (void)PolicyMetadata::GetString(policy, response, "maristo.access_api_key", config.accessApiKey);

  TlsConfig tls;
  const NimboStatus tls_status =
      PolicyTlsConfig::ReadTlsConfig(tls, policy, "maristo.ssl", response);
  if (tls_status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to read maristo.ssl options: %s", NimboStatusToString(tls_status));
    Note(result, tls_status);
  }
  config.tls = std::move(tls);

  ProxyConfig::ProxySettings proxy;
  const NimboStatus proxy_status = ProxyConfig::ReadProxyConfig(proxy, policy, "maristo", response);
  if (proxy_status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to read Maristo proxy settings: %s",
           NimboStatusToString(proxy_status));
    Note(result, proxy_status);
  }
  Proxy::Instance().SetSource(Proxy::kSourceMaristo, proxy.url, proxy.disabled);

  PolicySecrets::WipedText ca;
  (void)PolicyMetadata::GetWindowsString(policy, response, kUserArtifactsCaKey, ca.text);
  if (!ca.text.empty()) {
    const NimboStatus status = TlsConfig::AppendConfiguredCaCertificate(config.tls, ca.text);
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to append CA certificate for Maristo: %s",
             NimboStatusToString(status));
      Note(result, kStatusInvalidOrMalformedCACertificate);
    }
  }
  return result;
}

std::vector<std::string> Describe(const MaristoConfig& config) {
  std::vector<std::string> lines;
  lines.push_back("Hosts:");
  for (const std::string& host : config.hosts) {
    lines.push_back("    " + Proxy::MaskCredentials(host));
  }
  lines.push_back(std::string("API key                  : ") +
                  PolicySecrets::Mask(config.accessApiKey));
  for (std::string& line : TlsConfig::Describe(config.tls)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace PolicyMaristoConfig
