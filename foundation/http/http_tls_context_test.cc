#include "foundation/http/http_tls_context.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/logging/log_capture_test_util.h"
#include "foundation/http/http_lib.h"
#include "foundation/internal/http_test_support.h"
#include "testing/https_test_server.h"
#include "testing/test_certificates.h"
#include "winemu/security/cert_stores.h"

namespace {

using tktest::HttpsTestServer;
using tktest::ScriptedResponse;
using Chain = HttpsTestServer::Chain;

using tktest::Certs;

class HttpTlsContextTest : public tktest::HttpFixture {
 protected:
  // One GET of /t on a server presenting `chain`, with the transport
  // settings the test set up.
  NimboStatus Fetch(HttpsTestServer& server, HttpClient::Response& transfer) {
    server.SetResponse("/t", ScriptedResponse::Status(200, "tls ok"));
    transfer.url = server.Url("/t");
    wrapper_.settings.httpsOnly = true;
    return wrapper_.Perform(transfer, "TLS", 1);
  }
  static HttpsTestServer::Options ServerOptions(Chain chain) {
    HttpsTestServer::Options options;
    options.chain = chain;
    return options;
  }

  HttpLib::NativeCurlWrapper wrapper_;
};

TEST_F(HttpTlsContextTest, VerificationOutcomes) {
  struct Case {
    const char* name;
    Chain chain;
    std::string ca_pem;
    bool verify_ca;
    bool verify_host;
    NimboStatus status;
  };
  const Case cases[] = {
      {"trusted", Chain::kServer, Certs().ca.cert_pem, true, true, kStatusSuccess},
      {"several CAs in one entry", Chain::kOtherServer,
       Certs().ca.cert_pem + Certs().other_ca.cert_pem, true, true, kStatusSuccess},
      {"duplicate CA", Chain::kServer, Certs().ca.cert_pem + Certs().ca.cert_pem, true, true,
       kStatusSuccess},
      {"untrusted CA", Chain::kOtherServer, Certs().ca.cert_pem, true, true,
       kStatusCertificateVerificationFailed},
      {"untrusted CA, no peer check", Chain::kOtherServer, "", false, true, kStatusSuccess},
      {"wrong host", Chain::kWrongHost, Certs().ca.cert_pem, true, true,
       kStatusCertificateVerificationFailed},
      {"wrong host, no host check", Chain::kWrongHost, Certs().ca.cert_pem, true, false,
       kStatusSuccess},
  };
  for (const Case& c : cases) {
    HttpsTestServer server(ServerOptions(c.chain));
    ASSERT_TRUE(server.ok()) << server.error();
    wrapper_.settings.caPem = c.ca_pem;
    wrapper_.settings.verifyCa = c.verify_ca;
    wrapper_.settings.verifyHost = c.verify_host;
    HttpClient::Response transfer;
    EXPECT_EQ(Fetch(server, transfer), c.status) << c.name;
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(transfer.content.body, "tls ok") << c.name;
      // Without peer verification the failed chain is still recorded.
      EXPECT_EQ(transfer.content.peerCertificates.empty(), c.verify_ca) << c.name;
    }
  }
}

TEST_F(HttpTlsContextTest, FailedChainIsRecordedWithFingerprints) {
  HttpsTestServer server(ServerOptions(Chain::kOtherServerWithCa));
  ASSERT_TRUE(server.ok()) << server.error();
  wrapper_.settings.caPem = Certs().ca.cert_pem;
  HttpClient::Response transfer;
  ASSERT_EQ(Fetch(server, transfer), kStatusCertificateVerificationFailed);
  const auto& peers = transfer.content.peerCertificates;
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].sha256Hex, Certs().other_server.sha256_hex);
  EXPECT_EQ(peers[1].sha256Hex, Certs().other_ca.sha256_hex);
  for (const HttpLib::CertEntry& peer : peers) {
    EXPECT_TRUE(std::regex_match(peer.sha256Hex, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(peer.kind, HttpLib::kCertEntryCa);
    EXPECT_EQ(peer.pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  }
}

TEST_F(HttpTlsContextTest, MissingIntermediateComesFromTheSystemStore) {
  HttpsTestServer server(ServerOptions(Chain::kChainedServerLeafOnly));
  ASSERT_TRUE(server.ok()) << server.error();
  wrapper_.settings.caPem = Certs().ca.cert_pem;
  HttpClient::Response without;
  ASSERT_EQ(Fetch(server, without), kStatusCertificateVerificationFailed);
  ASSERT_EQ(without.content.peerCertificates.size(), 1u);
  EXPECT_EQ(without.content.peerCertificates[0].sha256Hex, Certs().chained_server.sha256_hex);

  const std::vector<uint8_t> ca(Certs().ca.der.begin(), Certs().ca.der.end());
  const std::vector<uint8_t> intermediate(Certs().intermediate.der.begin(),
                                          Certs().intermediate.der.end());
  ASSERT_TRUE(winemu::AddCertificateToSystemStore(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT",
                                                  ca, "root.pem"));
  ASSERT_TRUE(winemu::AddCertificateToSystemStore(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA",
                                                  intermediate, "intermediate.pem"));
  ASSERT_EQ(TlsConfig::RefreshSystemRootCertificates(), kStatusSuccess);
  ASSERT_FALSE(TlsConfig::GetSystemIntermediateCertificates().empty());
  HttpClient::Response with;
  EXPECT_EQ(Fetch(server, with), kStatusSuccess);
  EXPECT_EQ(with.content.body, "tls ok");
}

TEST_F(HttpTlsContextTest, ServerNameIndicationCanBeRemoved) {
  HttpsTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  wrapper_.settings.caPem = Certs().ca.cert_pem;
  for (bool remove : {false, true, false}) {
    // A new handle per case, so no connection is reused.
    HttpLib::NativeCurlWrapper wrapper;
    wrapper.settings = wrapper_.settings;
    wrapper.settings.httpsOnly = true;
    wrapper.settings.removeSni = remove;
    server.SetResponse("/sni", ScriptedResponse::Status(200, "sni"));
    HttpClient::Response transfer;
    transfer.url = server.Url("/sni");
    ASSERT_EQ(wrapper.Perform(transfer, "SNI", 1), kStatusSuccess) << remove;
    const auto handshakes = server.Handshakes();
    ASSERT_FALSE(handshakes.empty());
    const tktest::RecordedHandshake& last = handshakes.back();
    EXPECT_FALSE(last.HasExtension(static_cast<int>(HttpLib::kClearServerNameExtension)));
    if (remove) {
      EXPECT_FALSE(last.server_name.has_value());
      EXPECT_FALSE(last.HasExtension(0));
    } else {
      EXPECT_EQ(last.server_name, "localhost");
    }
  }
}

TEST_F(HttpTlsContextTest, MutualTlsSendsTheClientCertificate) {
  HttpsTestServer::Options options;
  options.client_cert = HttpsTestServer::ClientCertMode::kRequire;
  HttpsTestServer server(options);
  ASSERT_TRUE(server.ok()) << server.error();
  wrapper_.settings.caPem = Certs().ca.cert_pem;
  HttpClient::Response refused;
  EXPECT_NE(Fetch(server, refused), kStatusSuccess);

  HttpLib::NativeCurlWrapper with_certificate;
  with_certificate.settings = wrapper_.settings;
  with_certificate.settings.clientCertPem = Certs().client.cert_pem;
  with_certificate.settings.clientKeyPem = Certs().client.key_pem;
  with_certificate.settings.httpsOnly = true;
  HttpClient::Response transfer;
  transfer.url = server.Url("/t");
  ASSERT_EQ(with_certificate.Perform(transfer, "mTLS", 1), kStatusSuccess);
  EXPECT_EQ(server.Requests().back().client_cert_common_name, "tarnvik-test-client");
}

TEST_F(HttpTlsContextTest, UnparseablePemIsRefusedBeforeConnecting) {
  HttpsTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    std::string ca;
    std::string cert;
    std::string key;
    NimboStatus status;
  };
  const Case cases[] = {
      {"not a certificate", "", "", kStatusInvalidOrMalformedCACertificate},
      {Certs().ca.cert_pem, "garbage", Certs().client.key_pem,
       kStatusInvalidOrMalformedClientCertificate},
      {Certs().ca.cert_pem, Certs().client.cert_pem, "garbage", kStatusInvalidOrMalformedClientKey},
  };
  tktest::LogCapture capture;
  for (const Case& c : cases) {
    wrapper_.settings.caPem = c.ca;
    wrapper_.settings.clientCertPem = c.cert;
    wrapper_.settings.clientKeyPem = c.key;
    HttpClient::Response transfer;
    EXPECT_EQ(Fetch(server, transfer), c.status);
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  // The refusals leave the handle usable.
  wrapper_.settings.caPem = Certs().ca.cert_pem;
  wrapper_.settings.clientCertPem.clear();
  wrapper_.settings.clientKeyPem.clear();
  HttpClient::Response transfer;
  EXPECT_EQ(Fetch(server, transfer), kStatusSuccess);
  // The private key never reaches the log.
  const std::string key_line = Certs().client.key_pem.substr(28, 40);
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.text.find(key_line), std::string::npos) << line.text;
  }
}

TEST_F(HttpTlsContextTest, CallbacksRefuseMissingData) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(HttpLib::ConfigureSslContext(nullptr, context, nullptr), CURLE_SSL_CERTPROBLEM);
  HttpLib::TlsContextData data;
  data.configuredEntries.push_back({Certs().ca.cert_pem, "", 7});
  EXPECT_EQ(HttpLib::ConfigureSslContext(nullptr, context, &data), CURLE_SSL_CERTPROBLEM);
  data.configuredEntries = {{Certs().ca.cert_pem, "", HttpLib::kCertEntryCa}};
  EXPECT_EQ(HttpLib::ConfigureSslContext(nullptr, context, &data), CURLE_OK);
  SSL_CTX_free(context);
  EXPECT_EQ(HttpLib::VerifyPeerChain(nullptr, nullptr), 0);
}

}  // namespace
