#include "policy/settings/tls_proxy_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"
#include "testing/test_certificates.h"

namespace {

constexpr const char* kPrefix = "output.lodestack.ssl";

Quorvel::QuorvelMap PolicyFromJson(const std::string& json) {
  Quorvel::QuorvelMap policy;
  EXPECT_EQ(policy.FromJson(json, 0), kStatusSuccess) << json;
  return policy;
}

// {"output":{"lodestack":{"ssl": <ssl>}}}, or no "ssl" when ssl is empty.
Quorvel::QuorvelMap SslPolicy(const std::string& ssl) {
  if (ssl.empty()) return PolicyFromJson(R"({"output":{"lodestack":{"hosts":["h"]}}})");
  return PolicyFromJson(R"({"output":{"lodestack":{"ssl":)" + ssl + "}}}");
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

struct TlsCase {
  const char* name;
  const char* ssl;  // JSON of the ssl map; "" for none
  NimboStatus status;
  bool enabled;
  bool verify_peer;
  bool verify_host;
  std::vector<uint16_t> protocols;
  std::vector<uint16_t> ciphers;
  std::vector<uint16_t> curves;
  const char* fingerprint;
  const char* ca_sha256;
};

TEST(PolicyTlsConfig, ReadsEachKeyAndReportsTheLastBadValue) {
  const std::vector<TlsCase> cases = {
      {"no ssl map", "", kStatusSuccess, false, true, true, {}, {}, {}, "", ""},
      {"empty ssl map", "{}", kStatusSuccess, true, true, true, {}, {}, {}, "", ""},
      {"mode none",
       R"({"verification_mode":"none"})",
       kStatusSuccess,
       true,
       false,
       false,
       {},
       {},
       {},
       "",
       ""},
      {"mode certificate",
       R"({"verification_mode":"certificate"})",
       kStatusSuccess,
       true,
       true,
       false,
       {},
       {},
       {},
       "",
       ""},
      {"mode full",
       R"({"verification_mode":"full"})",
       kStatusSuccess,
       true,
       true,
       true,
       {},
       {},
       {},
       "",
       ""},
      {"mode is case-sensitive",
       R"({"verification_mode":"Full"})",
       kStatusInvalidTLSValidationMode,
       true,
       true,
       true,
       {},
       {},
       {},
       "",
       ""},
      {"protocols exact, lower case refused",
       R"({"supported_protocols":["TLSv1.2","tlsv1.3"]})",
       kStatusInvalidTLSProtocolVersion,
       true,
       true,
       true,
       {2},
       {},
       {},
       "",
       ""},
      {"protocols keep order and duplicates, empty skipped",
       R"({"supported_protocols":["TLSv1.3","","TLSv1.0","TLSv1.3"]})",
       kStatusSuccess,
       true,
       true,
       true,
       {3, 0, 3},
       {},
       {},
       "",
       ""},
      {"cipher by any of its names",
       R"({"cipher_suites":["AES128-GCM-SHA256","TLS_AES_256_GCM_SHA384","ECDHE-RSA-AES-128-CBC-SHA"]})",
       kStatusSuccess,
       true,
       true,
       true,
       {},
       {5, 23, 12},
       {},
       "",
       ""},
      {"unknown cipher dropped",
       R"({"cipher_suites":["RC4-SHA","NULL-MD5"]})",
       kStatusInvalidTLSCipher,
       true,
       true,
       true,
       {},
       {0},
       {},
       "",
       ""},
      {"curves",
       R"({"curve_types":["X25519","P-384","p-256"]})",
       kStatusInvalidTLSCurve,
       true,
       true,
       true,
       {},
       {},
       {3, 1},
       "",
       ""},
      {"fingerprint lower-cased and pin kept",
       R"({"ca_trusted_fingerprint":"ABCDEF0123","ca_sha256":"PinBase64="})",
       kStatusSuccess,
       true,
       true,
       true,
       {},
       {},
       {},
       "abcdef0123",
       "PinBase64="},
      {"later failure wins",
       R"({"verification_mode":"strict","curve_types":["bad"]})",
       kStatusInvalidTLSCurve,
       true,
       true,
       true,
       {},
       {},
       {},
       "",
       ""},
      {"a list that is not a list reads as empty",
       R"({"supported_protocols":"TLSv1.2"})",
       kStatusSuccess,
       true,
       true,
       true,
       {},
       {},
       {},
       "",
       ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const TlsCase& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.name);
    Quorvel::QuorvelMap policy = SslPolicy(c.ssl);
    Quorvel::QuorvelMap response;
    TlsConfig tls;
    tls.verifyPeer = false;  // the reader turns both checks on first
    tls.verifyHost = false;
    EXPECT_EQ(PolicyTlsConfig::ReadTlsConfig(tls, policy, kPrefix, response), c.status);
    EXPECT_EQ(tls.enabled, c.enabled);
    EXPECT_EQ(tls.verifyPeer, c.verify_peer);
    EXPECT_EQ(tls.verifyHost, c.verify_host);
    EXPECT_EQ(tls.protocols, c.protocols);
    EXPECT_EQ(tls.cipherSuites, c.ciphers);
    EXPECT_EQ(tls.curves, c.curves);
    EXPECT_EQ(tls.settings.pinnedCaFingerprint, c.fingerprint);
    EXPECT_EQ(tls.caSha256, c.ca_sha256);
    EXPECT_TRUE(tls.settings.configuredCaPem.empty());
  }
}

TEST(PolicyTlsConfig, BadCaIsSkippedAndTheNextOneIsTaken) {
  const tktest::TestCertificates& certs = tktest::TestCertificates::Get();
  Quorvel::QuorvelMap policy = SslPolicy(R"({"certificate_authorities":["not a pem","",)" +
                                         JsonString(certs.ca.cert_pem) + "]}");
  Quorvel::QuorvelMap response;
  TlsConfig tls;
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(PolicyTlsConfig::ReadTlsConfig(tls, policy, kPrefix, response),
            kStatusInvalidOrMalformedCACertificate);
  EXPECT_EQ(log.Count(kLogError, "Failed to append CA: "), 1u);
  EXPECT_NE(tls.settings.configuredCaPem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(tls.settings.combinedCaPem.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST(PolicyTlsConfig, ClientKeyAndCertificateNeverReachTheLog) {
  const tktest::TestCertificates& certs = tktest::TestCertificates::Get();
  const std::string passphrase = "pass-phrase-value-7731";
  // A key body line, which must never show in a log line.
  const std::string key_line = certs.client.key_pem.substr(certs.client.key_pem.find('\n') + 1, 40);
  Quorvel::QuorvelMap policy =
      SslPolicy(R"({"verification_mode":"full","key":)" + JsonString(certs.client.key_pem) +
                R"(,"key_passphrase":")" + passphrase + R"(","certificate":)" +
                JsonString(certs.client.cert_pem) + "}");
  Quorvel::QuorvelMap response;
  TlsConfig tls;
  tktest::LogCapture log;
  EXPECT_EQ(PolicyTlsConfig::ReadTlsConfig(tls, policy, kPrefix, response), kStatusSuccess);
  EXPECT_NE(tls.clientKeyPem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(tls.clientCertPem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(tls.keyPassphrase, passphrase);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find(passphrase), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(key_line), std::string::npos) << line.text;
  }

  // A second policy without them leaves no key of the first behind.
  Quorvel::QuorvelMap bare = SslPolicy("{}");
  EXPECT_EQ(PolicyTlsConfig::ReadTlsConfig(tls, bare, kPrefix, response), kStatusSuccess);
  EXPECT_TRUE(tls.clientKeyPem.empty());
  EXPECT_TRUE(tls.clientCertPem.empty());
  EXPECT_TRUE(tls.keyPassphrase.empty());
}

TEST(PolicyTlsConfig, UnusableKeyAndCertificateGiveTheirStatusesWithoutTheValue) {
  struct Case {
    const char* ssl;
    NimboStatus status;
    const char* line;
  };
  const std::vector<Case> cases = {
      {R"({"key":"secret-not-a-key"})", kStatusInvalidOrMalformedClientKey,
       "Failed to append key: "},
      {R"({"certificate":"secret-not-a-cert"})", kStatusInvalidOrMalformedClientCertificate,
       "Failed to append certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ssl);
    Quorvel::QuorvelMap policy = SslPolicy(c.ssl);
    Quorvel::QuorvelMap response;
    TlsConfig tls;
    tktest::LogCapture log;
    EXPECT_EQ(PolicyTlsConfig::ReadTlsConfig(tls, policy, kPrefix, response), c.status);
    EXPECT_EQ(log.Count(kLogError, c.line), 1u);
    EXPECT_EQ(log.Count(kLogError, "secret-not-a"), 0u);
    EXPECT_TRUE(tls.clientKeyPem.empty());
    EXPECT_TRUE(tls.clientCertPem.empty());
  }
}

TEST(PolicyTlsConfig, StrictModeHearsOfMissingKeysButNotOfListEnds) {
  Quorvel::QuorvelMap policy = PolicyFromJson(
      R"({"inputs":[{"policy":{"strict":"advanced"}}],"output":{"lodestack":{"ssl":{}}}})");
  Quorvel::QuorvelMap response;
  TlsConfig tls;
  tktest::LogCapture log;
  EXPECT_EQ(PolicyTlsConfig::ReadTlsConfig(tls, policy, kPrefix, response), kStatusSuccess);
  for (const char* key : {"verification_mode", "ca_trusted_fingerprint", "key", "key_passphrase",
                          "certificate", "ca_sha256"}) {
    EXPECT_GE(
        log.Count(kLogInfo, std::string("Strict mode failure, missing ") + kPrefix + "." + key), 1u)
        << key;
  }
  EXPECT_EQ(log.Count(kLogInfo, "[0]"), 0u);
}

TEST(ProxyConfig, DisableWinsAndAddressesGetTheirPort) {
  struct Case {
    const char* name;
    const char* maristo;  // JSON members of "maristo"
    const char* url;
    bool disabled;
    size_t set_lines;
  };
  const std::vector<Case> cases = {
      {"nothing set", R"("x":1)", "", false, 0},
      {"disable wins over an address", R"("proxy_disable":true,"proxy_url":"http://p:1")", "", true,
       0},
      {"disable false reads the address", R"("proxy_disable":false,"proxy_url":"proxy.lan")",
       "http://proxy.lan:80", false, 1},
      {"https default port", R"("proxy_url":"https://proxy.lan")", "https://proxy.lan:443", false,
       1},
      {"socks default port", R"("proxy_url":"socks5://proxy.lan")", "socks5://proxy.lan:1080",
       false, 1},
      {"explicit port kept", R"("proxy_url":"http://proxy.lan:3128")", "http://proxy.lan:3128",
       false, 1},
      {"empty address", R"("proxy_url":"")", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quorvel::QuorvelMap policy = PolicyFromJson(std::string(R"({"maristo":{)") + c.maristo + "}}");
    Quorvel::QuorvelMap response;
    ProxyConfig::ProxySettings proxy{"stale", true};
    tktest::LogCapture log(kLogDebug);
    EXPECT_EQ(ProxyConfig::ReadProxyConfig(proxy, policy, "maristo", response), kStatusSuccess);
    EXPECT_EQ(proxy.url, c.url);
    EXPECT_EQ(proxy.disabled, c.disabled);
    EXPECT_EQ(log.Count(kLogDebug, "Proxy URL explicitly set to"), c.set_lines);
    EXPECT_EQ(log.Count(kLogDebug, "Proxy URL explicitly disabled"), c.disabled ? 1u : 0u);
  }
}

TEST(ProxyConfig, ProxyPasswordIsMaskedInTheLog) {
  Quorvel::QuorvelMap policy =
      PolicyFromJson(R"({"maristo":{"proxy_url":"http://user:hunter2pw@proxy.lan:8080"}})");
  Quorvel::QuorvelMap response;
  ProxyConfig::ProxySettings proxy;
  tktest::LogCapture log;
  EXPECT_EQ(ProxyConfig::ReadProxyConfig(proxy, policy, "maristo", response), kStatusSuccess);
  EXPECT_EQ(proxy.url, "http://user:hunter2pw@proxy.lan:8080");
  EXPECT_EQ(log.Count(kLogDebug, "Proxy URL explicitly set to"), 1u);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find("hunter2pw"), std::string::npos) << line.text;
  }
}

}  // namespace
