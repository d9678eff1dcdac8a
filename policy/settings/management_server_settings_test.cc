#include "policy/settings/management_server_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "foundation/http/proxy.h"
#include "testing/test_certificates.h"

namespace {

Quorvel::QuorvelMap PolicyFromJson(const std::string& json) {
  Quorvel::QuorvelMap policy;
  EXPECT_EQ(policy.FromJson(json, 0), kStatusSuccess) << json;
  return policy;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

TEST(UtilBuildUrl, JoinsProtocolHostAndPath) {
  struct Case {
    const char* protocol;
    const char* host;
    const char* path;
    const char* url;
  };
  const std::vector<Case> cases = {
      {"https", "server.lan", "", "https://server.lan"},
      {"http", "https://server.lan", "", "https://server.lan"},
      {"https", "http://server.lan:8220", "", "http://server.lan:8220"},
      {"https", "HTTPS://server.lan", "", "https://HTTPS://server.lan"},  // scheme test is exact
      {"https", "server.lan/", "api", "https://server.lan/api"},
      {"https", "server.lan//", "/api/", "https://server.lan/api"},
      {"https", "server.lan/base", "api//", "https://server.lan/base/api"},
      {"ftp", "server.lan", "", "ftp://server.lan"},  // not checked here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.protocol << " " << c.host << " " << c.path);
    std::string url = "untouched";
    EXPECT_EQ(Util::BuildUrl(url, c.protocol, c.host, c.path), kStatusSuccess);
    EXPECT_EQ(url, c.url);
  }
  std::string url = "untouched";
  EXPECT_EQ(Util::BuildUrl(url, "https", "", "api"), kStatusInvalidParameter);
  EXPECT_EQ(url, "untouched");
}

struct MaristoCase {
  const char* name;
  const char* maristo;  // JSON members of "maristo"
  NimboStatus status;
  std::vector<std::string> hosts;
};

TEST(PolicyMaristoConfig, ReadsHostsAndReportsTheLastFailure) {
  const std::vector<MaristoCase> cases = {
      {"default protocol", R"("hosts":["server.lan"])", kStatusSuccess, {"https://server.lan"}},
      {"host keeps its own scheme",
       R"("protocol":"http","hosts":["https://a.lan","b.lan"])",
       kStatusSuccess,
       {"https://a.lan", "http://b.lan"}},
      {"path joined", R"("path":"api/","hosts":["a.lan/"])", kStatusSuccess, {"https://a.lan/api"}},
      {"empty entry ends the list",
       R"("hosts":["a.lan","","c.lan"])",
       kStatusSuccess,
       {"https://a.lan"}},
      {"no hosts", R"("access_api_key":"k")", kStatusNoValidHostsProvided, {}},
      {"first host empty", R"("hosts":[""])", kStatusNoValidHostsProvided, {}},
      {"TLS failure is the later one",
       R"("ssl":{"verification_mode":"off"},"access_api_key":"k")",
       kStatusInvalidTLSValidationMode,
       {}},
  };
  for (const MaristoCase& c : cases) {
    SCOPED_TRACE(c.name);
    Quorvel::QuorvelMap policy = PolicyFromJson(std::string(R"({"maristo":{)") + c.maristo + "}}");
    Quorvel::QuorvelMap response;
    PolicyMaristoConfig::MaristoConfig config;
    config.hosts = {"stale"};
    config.accessApiKey = "stale";
    tktest::LogCapture log(kLogError);
    EXPECT_EQ(PolicyMaristoConfig::ReadMaristoConfig(config, policy, response), c.status);
    EXPECT_EQ(config.hosts, c.hosts);
    EXPECT_EQ(log.Count(kLogError, "Failed to read maristo.hosts: No valid hosts"),
              c.hosts.empty() ? 1u : 0u);
  }
}

TEST(PolicyMaristoConfig, EverythingIsReadWithoutHostsAndTheKeyStaysOutOfTheLog) {
  const tktest::TestCertificates& certs = tktest::TestCertificates::Get();
  const std::string api_key = "QXBpS2V5U2VjcmV0OTk4";
  Quorvel::QuorvelMap policy = PolicyFromJson(
      R"({"maristo":{"access_api_key":")" + api_key +
      R"(","ssl":{"verification_mode":"certificate"},"proxy_url":"proxy.lan:3128"},)"
      R"("inputs":[{"policy":{"windows":{"advanced":{"artifacts":{"user":{"ca_cert":)" +
      JsonString(certs.ca.cert_pem) + "}}}}}}]}");
  Quorvel::QuorvelMap response;
  PolicyMaristoConfig::MaristoConfig config;
  tktest::LogCapture log;
  EXPECT_EQ(PolicyMaristoConfig::ReadMaristoConfig(config, policy, response),
            kStatusNoValidHostsProvided);
  EXPECT_EQ(config.accessApiKey, api_key);
  EXPECT_TRUE(config.tls.enabled);
  EXPECT_FALSE(config.tls.verifyHost);
  EXPECT_NE(config.tls.settings.configuredCaPem.find("BEGIN CERTIFICATE"), std::string::npos);
  ProxyEntry entry = Proxy::Instance().GetEntry(Proxy::kEntryMaristo);
  EXPECT_EQ(entry.url, "http://proxy.lan:3128");
  EXPECT_FALSE(entry.disabled);

  std::vector<std::string> described = PolicyMaristoConfig::Describe(config);
  bool masked = false;
  for (const std::string& line : described) {
    EXPECT_EQ(line.find(api_key), std::string::npos) << line;
    masked = masked || line.find("<REDACTED>") != std::string::npos;
  }
  EXPECT_TRUE(masked);
}

TEST(PolicyMaristoConfig, ApiKeyNeverReachesTheLog) {
  const std::string api_key = "QXBpS2V5U2VjcmV0MTIz";
  Quorvel::QuorvelMap policy = PolicyFromJson(
      R"({"inputs":[{"policy":{"strict":"advanced"}}],"maristo":{"hosts":["https://u:pw5531@a.lan/"],"access_api_key":")" +
      api_key + R"("}})");
  Quorvel::QuorvelMap response;
  PolicyMaristoConfig::MaristoConfig config;
  tktest::LogCapture log;
  EXPECT_EQ(PolicyMaristoConfig::ReadMaristoConfig(config, policy, response), kStatusSuccess);
  EXPECT_EQ(config.hosts, std::vector<std::string>{"https://u:pw5531@a.lan"});
  EXPECT_EQ(log.Count(kLogDebug, "Removing trailing / from"), 1u);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find(api_key), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("pw5531"), std::string::npos) << line.text;
  }
  // The response carries strict-mode notes, never the key.
  EXPECT_EQ(response.ToJsonString().find(api_key), std::string::npos);
}

TEST(PolicyMaristoConfig, ProxyDisableAndBadUserArtifactsCa) {
  Quorvel::QuorvelMap policy = PolicyFromJson(
      R"({"maristo":{"hosts":["a.lan"],"proxy_disable":true,"proxy_url":"http://p:1"},)"
      R"("inputs":[{"policy":{"windows":{"advanced":{"artifacts":{"user":{"ca_cert":"bogus"}}}}}}]})");
  Quorvel::QuorvelMap response;
  PolicyMaristoConfig::MaristoConfig config;
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(PolicyMaristoConfig::ReadMaristoConfig(config, policy, response),
            kStatusInvalidOrMalformedCACertificate);
  EXPECT_EQ(log.Count(kLogError, "Failed to append CA certificate for Maristo: "), 1u);
  ProxyEntry entry = Proxy::Instance().GetEntry(Proxy::kEntryMaristo);
  EXPECT_TRUE(entry.disabled);
  EXPECT_TRUE(entry.url.empty());
  EXPECT_TRUE(entry.valid);
  EXPECT_TRUE(config.tls.settings.configuredCaPem.empty());
}

}  // namespace
