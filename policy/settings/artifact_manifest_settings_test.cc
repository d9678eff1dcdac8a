#include "policy/settings/artifact_manifest_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/environment.h"
#include "core/logging/log_capture_test_util.h"
#include "policy/policy_config.h"
#include "testing/sandbox_fixture.h"

namespace {

constexpr char kDefaultUrl[] = "https://artifacts.test.invalid";
constexpr char kPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEu1SU1LfVLPHCozMxH2Mo4lgOEePz\n"
    "NwqPIfBTRdEuzmtvDJsdg0ljcNoH+mWPsxJWVcBoIz3G/j6eR1ocaeVByg==\n"
    "-----END PUBLIC KEY-----\n";

// A policy with management server hosts and an API key; Set adds text
// values at dotted paths, Global and User the artifact overrides.
class ManifestPolicy {
 public:
  explicit ManifestPolicy(const std::string& hosts = "[\"maristo.test.invalid\"]") {
    EXPECT_EQ(document_.FromJson("{\"inputs\":[{\"policy\":{}}],\"maristo\":{\"hosts\":" + hosts +
                                     ",\"access_api_key\":\"key-one\"}}",
                                 0),
              kStatusSuccess);
  }
  ManifestPolicy& Set(const std::string& path, const std::string& value) {
    EXPECT_EQ(document_.SetStringByPath(path, true, value), kStatusSuccess) << path;
    return *this;
  }
  ManifestPolicy& Global(const std::string& name, const std::string& value) {
    return Set("inputs[0].policy.windows.advanced.artifacts.global." + name, value);
  }
  ManifestPolicy& User(const std::string& name, const std::string& value) {
    return Set("inputs[0].policy.windows.advanced.artifacts.user." + name, value);
  }
  const Quorvel::QuorvelMap& document() const { return document_; }

 private:
  Quorvel::QuorvelMap document_;
};

class ManifestConfigTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    previous_url_ = ArtifactManifestSettings::DefaultGlobalBaseUrl();
    ArtifactManifestSettings::SetDefaultGlobalBaseUrl(kDefaultUrl);
  }
  void TearDown() override {
    ArtifactManifestSettings::SetDefaultGlobalBaseUrl(previous_url_);
    tktest::SandboxFixture::TearDown();
  }

  NimboStatus Read(const ManifestPolicy& policy, Artifacts::ManifestConfig& config) {
    Quorvel::QuorvelMap response;
    return manager_.ReadManifestConfig(config, policy.document(), response);
  }

  ArtifactDownloadSettings manager_;
  std::string previous_url_;
};

TEST_F(ManifestConfigTest, GlobalSettingsFromDefaultsAndOverrides) {
  const std::string version = Environment::GetVersion();
  const std::string latest_url = "/downloads/endpoint/manifest/artifacts-" + version + ".zip";
  const struct {
    const char* label;
    std::function<void(ManifestPolicy&)> setup;
    const char* baseUrl;
    std::string relativeUrl;
    const char* manifestVersion;
    bool overridden;
    bool nonDefault;
    const char* channel;
    uint32_t interval;
  } cases[] = {
      {"defaults", [](ManifestPolicy&) {}, kDefaultUrl, latest_url, "latest", false, false,
       "default", 3600},
      {"override equal to the built-in URL",
       [](ManifestPolicy& p) { p.Global("base_url", kDefaultUrl); }, kDefaultUrl, latest_url,
       "latest", true, false, "default", 3600},
      {"override with two trailing slashes",
       [](ManifestPolicy& p) { p.Global("base_url", "https://mirror.test.invalid//"); },
       "https://mirror.test.invalid", latest_url, "latest", true, true, "default", 3600},
      {"pinned snapshot, case matters",
       [](ManifestPolicy& p) { p.Set("inputs[0].policy.global_manifest_version", "Latest"); },
       kDefaultUrl, "/downloads/endpoint/manifest/snapshot/Latest/artifacts-" + version + ".zip",
       "Latest", false, true, "default", 3600},
      {"pinned snapshot ignores the relative URL override",
       [](ManifestPolicy& p) {
         p.Set("inputs[0].policy.global_manifest_version", "2024-05-01");
         p.Global("manifest_relative_url", "/mine.zip");
       },
       kDefaultUrl,
       "/downloads/endpoint/manifest/snapshot/2024-05-01/artifacts-" + version + ".zip",
       "2024-05-01", false, true, "default", 3600},
      {"relative URL override on latest",
       [](ManifestPolicy& p) { p.Global("manifest_relative_url", "/mine.zip"); }, kDefaultUrl,
       "/mine.zip", "latest", false, true, "default", 3600},
      {"channel override", [](ManifestPolicy& p) { p.Global("channel", "beta"); }, kDefaultUrl,
       latest_url, "latest", false, false, "beta", 3600},
      {"interval override of 3600 stays default",
       [](ManifestPolicy& p) { p.Global("interval", "3600"); }, kDefaultUrl, latest_url, "latest",
       false, false, "default", 3600},
      {"other interval", [](ManifestPolicy& p) { p.Global("interval", "600"); }, kDefaultUrl,
       latest_url, "latest", false, true, "default", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ManifestPolicy policy;
    c.setup(policy);
    tktest::LogCapture log(kLogDebug);
    Artifacts::ManifestConfig config(Artifacts::kManifestGlobal);
    ASSERT_EQ(Read(policy, config), kStatusSuccess);
    ASSERT_EQ(config.baseUrls.size(), 1u);
    EXPECT_EQ(config.baseUrls[0], c.baseUrl);
    EXPECT_EQ(config.relativeUrl, c.relativeUrl);
    EXPECT_EQ(config.manifestVersion, c.manifestVersion);
    EXPECT_EQ(config.baseUrlOverridden, c.overridden);
    EXPECT_EQ(config.nonDefault, c.nonDefault);
    EXPECT_EQ(config.channel, c.channel);
    EXPECT_EQ(config.checkInterval, c.interval);
    EXPECT_TRUE(config.apiKey.empty());
    EXPECT_EQ(log.Count(kLogDebug, std::string("    Default configuration: ") +
                                       (c.nonDefault ? "false" : "true")),
              1u);
    const bool ignored = std::string(c.label).find("ignores") != std::string::npos;
    EXPECT_EQ(log.Count(kLogError, "ignoring the override"), ignored ? 1u : 0u);
  }
}

TEST_F(ManifestConfigTest, UserSettingsComeFromTheManagementServer) {
  ManifestPolicy policy("[\"maristo.test.invalid\",\"https://second.test.invalid/\"]");
  policy.Global("base_url", "https://mirror.test.invalid");
  tktest::LogCapture log(kLogDebug);
  Artifacts::ManifestConfig config(Artifacts::kManifestUser);
  ASSERT_EQ(Read(policy, config), kStatusSuccess);
  EXPECT_EQ(config.baseUrls, (std::vector<std::string>{"https://maristo.test.invalid",
                                                       "https://second.test.invalid"}));
  EXPECT_EQ(config.apiKey, "key-one");
  EXPECT_EQ(config.relativeUrl, "");
  EXPECT_EQ(config.manifestVersion, "latest");
  EXPECT_EQ(config.channel, "default");
  EXPECT_FALSE(config.nonDefault);
  EXPECT_EQ(log.Count(kLogInfo, "Read user artifacts manifest config:"), 1u);
  EXPECT_EQ(log.Count(kLogInfo, "    API Key Set    :true"), 1u);
  // The key itself never reaches the log.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find("key-one"), std::string::npos) << line.text;
  }

  // Without management server hosts the read fails, the rest is still read.
  ManifestPolicy no_hosts("[]");
  no_hosts.User("interval", "60");
  Quorvel::QuorvelMap response;
  Artifacts::ManifestConfig user(Artifacts::kManifestUser);
  EXPECT_EQ(manager_.ReadManifestConfig(user, no_hosts.document(), response),
            kStatusNoValidHostsProvided);
  EXPECT_EQ(user.checkInterval, 60u);
  EXPECT_EQ(user.apiKey, "key-one");

  Artifacts::ManifestConfig other(3);
  EXPECT_EQ(Read(policy, other), kStatusUnexpectedFailure);
}

TEST_F(ManifestConfigTest, PublicKeyOverrideFromTextOrFile) {
  // Line breaks lost on the way: canonicalised when read.
  std::string flat = kPublicKey;
  for (char& ch : flat) {
    if (ch == '\n') ch = ' ';
  }
  WriteLinuxFile("manifest_key.pem", flat);
  WriteLinuxFile("bad_key.pem", "not a key");
  const struct {
    const char* label;
    std::string value;
    NimboStatus status;
    std::string publicKey;
  } cases[] = {
      {"PEM text", kPublicKey, kStatusSuccess, kPublicKey},
      {"PEM file", "C:\\manifest_key.pem", kStatusSuccess, kPublicKey},
      {"file without PEM", "C:\\bad_key.pem", kStatusProvidedPublicKeyWasInvalid, "not a key"},
      {"missing file is read as text", "C:\\missing.pem", kStatusProvidedPublicKeyWasInvalid, ""},
  };
  for (uint32_t kind : {Artifacts::kManifestGlobal, Artifacts::kManifestUser}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (kind == 1 ? " (global)" : " (user)"));
      ManifestPolicy policy;
      if (kind == Artifacts::kManifestGlobal) {
        policy.Global("public_key", c.value);
      } else {
        policy.User("public_key", c.value);
      }
      Artifacts::ManifestConfig config(kind);
      EXPECT_EQ(Read(policy, config), c.status);
      EXPECT_EQ(config.publicKey, c.publicKey);
      EXPECT_TRUE(config.nonDefault);
    }
  }
}

TEST_F(ManifestConfigTest, BadCaOverrideIsReportedAndTheRestIsRead) {
  ManifestPolicy policy;
  policy.Global("ca_cert", "not a certificate").Global("channel", "beta");
  tktest::LogCapture log(kLogError);
  Artifacts::ManifestConfig config(Artifacts::kManifestGlobal);
  EXPECT_EQ(Read(policy, config), kStatusInvalidOrMalformedCACertificate);
  EXPECT_EQ(log.Count(kLogError, "Failed to add CA override for global artifacts: "), 1u);
  EXPECT_TRUE(config.tls.settings.configuredCaPem.empty());
  EXPECT_EQ(config.channel, "beta");
  EXPECT_TRUE(config.nonDefault);
}

TEST_F(ManifestConfigTest, ApiKeyChangeCancelsTheBackoffAndSizeLimitIsRead) {
  tktest::LogCapture log(kLogInfo);
  const Artifacts::UserArtifactBackoff backoff{4, 123456};

  // First policy after start: reset without the message.
  manager_.SetUserArtifactBackoff(backoff);
  ManifestPolicy first;
  first.Set("global.windows.limits.max_artifact_download_size", "1048576");
  Artifacts::ManifestConfig config(Artifacts::kManifestUser);
  ASSERT_EQ(Read(first, config), kStatusSuccess);
  EXPECT_EQ(manager_.GetUserArtifactBackoff().failureCount, 0u);
  EXPECT_EQ(manager_.GetUserArtifactBackoff().retryDeadline, 0u);
  EXPECT_EQ(log.Count(kLogInfo, "Canceling maristo backoff due to api key change"), 0u);
  EXPECT_EQ(manager_.max_artifact_download_size(), 1048576u);

  // Same key: the back-off stays; the limit goes back to its default.
  manager_.SetUserArtifactBackoff(backoff);
  ASSERT_EQ(Read(ManifestPolicy(), config), kStatusSuccess);
  EXPECT_EQ(manager_.GetUserArtifactBackoff().failureCount, 4u);
  EXPECT_EQ(manager_.max_artifact_download_size(),
            ArtifactManifestSettings::kDefaultMaxArtifactDownloadSize);

  // A new key: cancelled, with the message.
  ManifestPolicy changed;
  changed.Set("maristo.access_api_key", "key-two");
  ASSERT_EQ(Read(changed, config), kStatusSuccess);
  EXPECT_EQ(manager_.GetUserArtifactBackoff().failureCount, 0u);
  EXPECT_EQ(log.Count(kLogInfo, "Canceling maristo backoff due to api key change"), 1u);
}

}  // namespace
