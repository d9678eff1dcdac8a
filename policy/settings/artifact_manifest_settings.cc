#include "policy/settings/artifact_manifest_settings.h"

#include <mutex>
#include <vector>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/text_conversion.h"
#include "foundation/crypto/pem_canonicalize.h"
#include "foundation/http/proxy.h"
#include "foundation/http/tls_config.h"
#include "platform/files/file.h"
#include "platform/paths/path_type.h"
#include "policy/policy_config.h"
#include "policy/policy_getters.h"
#include "policy/settings/management_server_settings.h"
#include "policy/settings/tls_proxy_settings.h"

namespace {

constexpr char kGlobalArtifactsPrefix[] = "inputs[0].policy.windows.advanced.artifacts.global";
constexpr char kUserArtifactsPrefix[] = "inputs[0].policy.windows.advanced.artifacts.user";
constexpr char kGlobalManifestVersionKey[] = "inputs[0].policy.global_manifest_version";
constexpr char kMaxDownloadSizeKey[] = "limits.max_artifact_download_size";
constexpr char kLatest[] = "latest";
constexpr uint32_t kDefaultCheckInterval = 3600;

std::mutex& DefaultUrlMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& DefaultUrl() {
  static auto* url = new std::string("https://artifacts.security.tarnvik.com");
  return *url;
}

// The key root of the kind's settings, which their readers read with paths
// of their own: noted as read whole.
const char* ArtifactsPrefix(uint32_t kind) {
  if (kind == Artifacts::kManifestGlobal) {
    PolicyMetadata::KeyReads::Note(kGlobalArtifactsPrefix);
    return kGlobalArtifactsPrefix;
  }
  if (kind == Artifacts::kManifestUser) {
    PolicyMetadata::KeyReads::Note(kUserArtifactsPrefix);
    return kUserArtifactsPrefix;
  }
  return nullptr;
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

// Fills the public key from the override: the PEM file it names, or the
// PEM text itself. 0 or -218 (the key as far as it was filled); `quiet`
// logs nothing.
NimboStatus ReadPublicKeyOverride(const std::string& value, std::string& public_key,
                                  bool quiet = false) {
  WString path;
  const bool names_object = StringLib::Utf8ToWide(value, path) == kStatusSuccess &&
                            GenericUtils::GetPathType(path) != GenericUtils::PathType::Missing;
  if (names_object) {
    Buffer contents;
    NimboStatus status = Vantrell::File::ReadWholeFile(
        path, contents, false, ArtifactManifestSettings::kMaxPublicKeyFileSize);
    if (status != kStatusSuccess) {
      if (!quiet) TK_LOG(kLogError, "Failed tor read artifact public key override");
      return kStatusProvidedPublicKeyWasInvalid;
    }
    public_key.assign(contents.Text(), contents.Size());
    status = CanonicalizePem(public_key, public_key);
    if (status != kStatusSuccess) {
      if (!quiet) {
        TK_LOG(kLogError, "Failed to parse artifact public key override: %s",
               NimboStatusToString(status));
      }
      return kStatusProvidedPublicKeyWasInvalid;
    }
    return kStatusSuccess;
  }
  NimboStatus status = CanonicalizePem(value, public_key);
  if (status != kStatusSuccess) {
    if (!quiet) {
      TK_LOG(kLogError, "Failed to parse artifact public key override: %s",
             NimboStatusToString(status));
    }
    return kStatusProvidedPublicKeyWasInvalid;
  }
  return kStatusSuccess;
}

}  // namespace

namespace PolicyRollback {

NimboStatus GetArtifactSetting(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                               uint32_t kind, const std::string& name, std::string& out) {
  const char* prefix = ArtifactsPrefix(kind);
  if (prefix == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  return PolicyMetadata::GetString(policy, response, std::string(prefix) + "." + name, out);
}

}  // namespace PolicyRollback

namespace ArtifactManifestSettings {

std::string DefaultGlobalBaseUrl() {
  std::lock_guard<std::mutex> guard(DefaultUrlMutex());
  return DefaultUrl();
}

// A seam only tests need: the program keeps the built-in URL.
void SetDefaultGlobalBaseUrl(const std::string& url) {
  std::lock_guard<std::mutex> guard(DefaultUrlMutex());
  DefaultUrl() = url;
}

std::string ConfiguredGlobalPublicKey(const Quorvel::QuorvelMap& policy) {
  // A scratch response: this look-up reports nothing of its own.
  Quorvel::QuorvelMap scratch;
  std::string value;
  if (PolicyRollback::GetArtifactSetting(policy, scratch, Artifacts::kManifestGlobal, "public_key",
                                         value) != kStatusSuccess ||
      value.empty()) {
    return {};
  }
  std::string key;
  return ReadPublicKeyOverride(value, key, true) == kStatusSuccess ? key : std::string();
}

}  // namespace ArtifactManifestSettings

NimboStatus ArtifactDownloadSettings::ReadManifestConfig(Artifacts::ManifestConfig& config,
                                                         const Quorvel::QuorvelMap& policy,
                                                         Quorvel::QuorvelMap& response) {
  const uint32_t kind = config.kind;
  NimboStatus result = kStatusSuccess;

  // 1. Starting values (the two flags start clear in the fresh record made
  // before every parse).
  config.tls = TlsConfig();
  config.publicKey.clear();
  config.baseUrls.clear();
  config.baseUrlIndex = 0;
  config.apiKey.clear();
  config.relativeUrl.clear();
  config.checkInterval = kDefaultCheckInterval;
  config.manifestVersion = kLatest;
  config.channel = "default";

  // 2. The management server.
  PolicyMaristoConfig::MaristoConfig maristo;
  NimboStatus status = PolicyMaristoConfig::ReadMaristoConfig(maristo, policy, response);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    result = status;
  }

  // 3. A new API key ends the back-off the old one earned.
  {
    Mutex::LockGuard guard(lock_);
    if (maristo.accessApiKey != management_api_key_) {
      if (!management_api_key_.empty()) {
        TK_LOG(kLogInfo, "Canceling maristo backoff due to api key change");
      }
      user_artifact_backoff_.failureCount = 0;
      user_artifact_backoff_.retryDeadline = 0;
    }
    management_api_key_ = maristo.accessApiKey;
  }

  // 4. The download size limit.
  uint64_t max_download_size = ArtifactManifestSettings::kDefaultMaxArtifactDownloadSize;
  (void)PolicyMetadata::GetGlobalU64(policy, response, kMaxDownloadSizeKey, max_download_size);
  max_artifact_download_size_.store(max_download_size, std::memory_order_release);

  const std::string product_version = Environment::GetVersion();
  if (kind == Artifacts::kManifestGlobal) {
    // 5.1 and 5.2: the base URL.
    const std::string default_url = ArtifactManifestSettings::DefaultGlobalBaseUrl();
    std::string base_url;
    (void)PolicyRollback::GetArtifactSetting(policy, response, kind, "base_url", base_url);
    if (!base_url.empty()) {
      config.baseUrlOverridden = true;
    } else {
      base_url = default_url;
    }
    if (base_url != default_url) {
      config.nonDefault = true;
    }
    while (!base_url.empty() && base_url.back() == '/') {
      TK_LOG(kLogDebug, "Removing trailing / from (%s)", Proxy::MaskCredentials(base_url).c_str());
      base_url.pop_back();
    }
    config.baseUrls.push_back(base_url);

    // 5.3 to 5.6: the manifest version and its relative URL.
    (void)PolicyMetadata::GetString(policy, response, kGlobalManifestVersionKey,
                                    config.manifestVersion);
    std::string relative_override;
    (void)PolicyRollback::GetArtifactSetting(policy, response, kind, "manifest_relative_url",
                                             relative_override);
    if (config.manifestVersion != kLatest) {
      config.nonDefault = true;
      if (!relative_override.empty()) {
        TK_LOG(kLogError,
               "Manifest relative URL is overriden in advanced policy but artifacts are pinned to "
               "%s, ignoring the override",
               config.manifestVersion.c_str());
      }
      config.relativeUrl = "/downloads/endpoint/manifest/snapshot/" + config.manifestVersion +
                           "/artifacts-" + product_version + ".zip";
    } else if (!relative_override.empty()) {
      config.relativeUrl = relative_override;
      config.nonDefault = true;
    } else {
      config.relativeUrl = "/downloads/endpoint/manifest/artifacts-" + product_version + ".zip";
    }

    // 5.7: TLS with the system roots and an optional CA override.
    status = TlsConfig::RefreshSystemRootCertificates();
    if (status != kStatusSuccess && status != kStatusAlreadyExists) {
      TK_TRACE_SET(status);
    }
    std::string ca_override;
    (void)PolicyRollback::GetArtifactSetting(policy, response, kind, "ca_cert", ca_override);
    if (!ca_override.empty()) {
      config.nonDefault = true;
      status = TlsConfig::AppendConfiguredCaCertificate(config.tls, ca_override);
      if (status != kStatusSuccess) {
        TK_LOG(kLogError, "Failed to add CA override for global artifacts: %s",
               NimboStatusToString(status));
        result = kStatusInvalidOrMalformedCACertificate;
      }
    }

    // 5.8 and 5.9: channel and proxy.
    (void)PolicyRollback::GetArtifactSetting(policy, response, kind, "channel", config.channel);
    ProxyConfig::ProxySettings proxy;
    (void)ProxyConfig::ReadProxyConfig(proxy, policy, kGlobalArtifactsPrefix, response);
    Proxy::Instance().SetSource(Proxy::kSourceGlobalOverride, proxy.url, proxy.disabled);
  } else if (kind == Artifacts::kManifestUser) {
    // 6. The management server serves the user manifest.
    config.tls = maristo.tls;
    config.apiKey = maristo.accessApiKey;
    config.baseUrls = maristo.hosts;
    ProxyConfig::ProxySettings proxy;
    (void)ProxyConfig::ReadProxyConfig(proxy, policy, kUserArtifactsPrefix, response);
    Proxy::Instance().SetSource(Proxy::kSourceUserOverride, proxy.url, proxy.disabled);
  } else {
    // 7.
    TK_TRACE_SET(kStatusUnexpectedFailure);
    result = kStatusUnexpectedFailure;
  }

  if (kind == Artifacts::kManifestGlobal || kind == Artifacts::kManifestUser) {
    // 8. The public key override.
    std::string public_key;
    (void)PolicyRollback::GetArtifactSetting(policy, response, kind, "public_key", public_key);
    if (!public_key.empty()) {
      config.nonDefault = true;
      status = ReadPublicKeyOverride(public_key, config.publicKey);
      if (status != kStatusSuccess) {
        result = status;
      }
    }

    // 9. The check interval.
    status = PolicyMetadata::GetU32(
        policy, response, std::string(ArtifactsPrefix(kind)) + ".interval", config.checkInterval);
    if (status != kStatusSuccess) {
      TK_TRACE_SET(status);
    }
    if (config.checkInterval != kDefaultCheckInterval) {
      config.nonDefault = true;
    }
  }

  // 10. The effective settings (the API key only as set or not).
  const bool global = kind == Artifacts::kManifestGlobal;
  TK_LOG(kLogInfo, "Read %s artifacts manifest config:", global ? "global" : "user");
  for (size_t index = 0; index < config.baseUrls.size(); ++index) {
    // A URL may carry "user:password@"; that part is never logged.
    TK_LOG(kLogInfo, "    Base URL[%zu]       :%s", index,
           Proxy::MaskCredentials(config.baseUrls[index]).c_str());
  }
  TK_LOG(kLogInfo, "    Relative URL   :%s", config.relativeUrl.c_str());
  TK_LOG(kLogInfo, "    Public Key Set :%s", TrueFalse(!config.publicKey.empty()));
  TK_LOG(kLogInfo, "    API Key Set    :%s", TrueFalse(!config.apiKey.empty()));
  TK_LOG(kLogDebug, "    Max artifact download size: %llu",
         static_cast<unsigned long long>(max_download_size));
  if (global) {
    TK_LOG(kLogInfo, "    Channel        :%s", config.channel.c_str());
    TK_LOG(kLogDebug, "    Default configuration: %s", TrueFalse(!config.nonDefault));
  }
  TK_LOG(kLogInfo, "    TLS:");
  for (const std::string& line : TlsConfig::Describe(config.tls)) {
    TK_LOG(kLogInfo, "        %s", line.c_str());
  }
  if (result != kStatusSuccess) {
    TK_TRACE_CLEANUP(result);
  }
  return result;
}

Artifacts::UserArtifactBackoff ArtifactDownloadSettings::GetUserArtifactBackoff() {
  Mutex::LockGuard guard(lock_);
  return user_artifact_backoff_;
}

void ArtifactDownloadSettings::SetUserArtifactBackoff(
    const Artifacts::UserArtifactBackoff& backoff) {
  Mutex::LockGuard guard(lock_);
  user_artifact_backoff_ = backoff;
}
