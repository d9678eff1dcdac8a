// The one redaction rule, as the bundle, `inspect` and the refused-policy log
// line apply it.
#include "install/diagnostics/config_redaction.h"

#include <gtest/gtest.h>

#include <string>

#include "policy/internal/secret_text.h"

namespace {

// Every value under a secret's key is hidden, whatever its case, spelling or
// kind; keys that hold none of the secrets' names are shown.
TEST(ConfigRedaction, OneRuleForEveryKeyAndValueKind) {
  struct Case {
    const char* json_value;  // the value under the key, as JSON
    const char* key;
    bool redacted;
  };
  const Case cases[] = {
      {"\"hunter2\"", "password", true},
      {"\"hunter2\"", "Password", true},  // case does not let a secret out
      {"\"hunter2\"", "PASSWORD", true},
      {"\"hunter2\"", "keystore_password", true},
      {"\"hunter2\"", "passwd", true},
      {"\"p\"", "key_passphrase", true},
      {"\"p\"", "pass_phrase", true},
      {"\"k-123\"", "api_key", true},
      {"\"k-123\"", "apiKey", true},
      {"\"k-123\"", "api-key", true},
      {"\"k-123\"", "apikey", true},
      {"\"pem\"", "key", true},
      {"\"pem\"", "ssl.key", true},
      {"\"pem\"", "private_key", true},
      {"\"pem\"", "privateKey", true},
      {"\"bearer x\"", "reputation_auth", true},
      {"\"bearer x\"", "Authorization", true},
      {"\"s\"", "client_secret", true},
      {"\"s\"", "secrets", true},
      {"\"c\"", "credentials", true},
      {"\"c\"", "proxy_credential", true},
      {"\"c\"", "cred", true},
      {"\"c\"", "creds", true},
      {"12345", "token", true},  // a numeric token is still a token
      {"\"t\"", "access_tokens", true},
      {"true", "uninstall_token_hash", true},
      // Public material and names: shown.
      {"\"k\"", "authtoken", true},  // one word that holds a secret's name
      {"\"k\"", "secretkey", true},
      {"\"k\"", "accesskey", true},
      {"\"k\"", "AccessKey", true},
      {"\"k\"", "SECRETKEY", true},
      {"\"pem\"", "ca_cert", true},
      {"\"pem\"", "certificate", true},
      {"\"pem\"", "certificate_authorities", true},
      {"\"pem\"", "public_key", true},
      {"\"pem\"", "publicKey", true},
      {"\"a\"", "unread_keys", true},
      {"\"m\"", "monkey", true},
      {"\"m\"", "hotkey", true},
      {"\"r\"", "route_key", true},
      {"\"r\"", "routekey2", true},
      {"true", "credential_access", false},
      {"\"r\"", "routekey", false},
      {"\"r\"", "RouteKey", false},
      {"\"example.org\"", "host", false},
      {"443", "port", false},
      {"null", "token", false},  // nothing to hide
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << " key " << cases[i].key);
    const std::string value = cases[i].json_value;
    const std::string text =
        "{\"advanced\":{\"alerts\":{\"" + std::string(cases[i].key) + "\":" + value + "}}}";
    Quorvel::QuorvelMap configuration;
    ASSERT_EQ(configuration.FromJson(text, 1), kStatusSuccess);
    const std::string expected =
        "{\"advanced\":{\"alerts\":{\"" + std::string(cases[i].key) +
        "\":" + (cases[i].redacted ? std::string("\"<REDACTED>\"") : value) + "}}}";
    EXPECT_EQ(EndpointDiagnostics::EndpointConfigRedacted(configuration).ToJsonString(), expected);
    // The policy manager's log line uses the same rule.
    EXPECT_EQ(PolicySecrets::RedactedJson(configuration), expected);
    // The input stays as it was.
    EXPECT_EQ(configuration.ToJsonString(), text);
  }
}

TEST(ConfigRedaction, VectorsAndMapsUnderCredentialKeys) {
  Quorvel::QuorvelMap configuration;
  ASSERT_EQ(configuration.FromJson(
                R"({"output":{"certificate_authorities":["a","b",7],"hosts":["h1","h2"],)"
                R"("servers":[{"url":"u","api_key":"k"}],"certificate":{"path":"p","key":"k"},)"
                R"("tokens":["t1","t2"]}})",
                1),
            kStatusSuccess);
  EXPECT_EQ(EndpointDiagnostics::EndpointConfigRedacted(configuration).ToJsonString(),
            R"({"output":{"certificate":{"key":"<REDACTED>","path":"p"},)"
            R"("certificate_authorities":["<REDACTED>","<REDACTED>","<REDACTED>"],)"
            R"("hosts":["h1","h2"],"servers":[{"api_key":"<REDACTED>","url":"u"}],)"
            R"("tokens":["<REDACTED>","<REDACTED>"]}})");
}

TEST(ConfigRedaction, YamlOfJsonOrYamlAndEmptyForBadText) {
  std::string yaml;
  EndpointDiagnostics::RedactConfigYaml(
      yaml, R"({"output":{"elasticsearch":{"api_key":"abc:def","hosts":["h"]}}})");
  EXPECT_NE(yaml.find("<REDACTED>"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("abc:def"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("- h"), std::string::npos) << yaml;

  EndpointDiagnostics::RedactConfigYaml(yaml, "output:\n  Password: swordfish\n  port: 9\n");
  EXPECT_EQ(yaml.find("swordfish"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("port: 9"), std::string::npos) << yaml;

  for (const char* bad : {"", "{", "- a list\n- not a map\n"}) {
    EndpointDiagnostics::RedactConfigYaml(yaml, bad);
    EXPECT_EQ(yaml, "") << bad;
  }
}

}  // namespace
