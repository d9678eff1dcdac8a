/*
 * Runs SslSocket against a PipewellPeer that presents chosen test certificates, and checks the
 * status of Connect, the captured log and what the peer recorded of the handshake. Trusting builds
 * the client's TLS settings and Server the peer's options; a test adjusts these, constructs the
 * peer, then a socket on its address, and connects. The table-driven tests make a new peer and
 * socket for each row, so entry 0 of the peer's connections belongs to that row. The host-parsing
 * test calls a static function and needs no peer.
 */
#include "comms/transports/transport_ssl_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "testing/pipewell_peer.h"
#include "testing/test_certificates.h"

namespace {

using Comms::Transport::SocketSettings;
using Comms::Transport::SslSocket;
using tktest::PipewellPeer;
using tktest::TestCertificates;

const TestCertificates& Certs() { return TestCertificates::Get(); }

// Client settings that have `ca_pem` as a configured trust anchor. The append is checked with
// EXPECT because ASSERT returns without a value, which a function returning TlsConfig cannot do.
TlsConfig Trusting(const std::string& ca_pem) {
  TlsConfig tls;
  tls.enabled = true;
  EXPECT_EQ(TlsConfig::AppendConfiguredCaCertificate(tls, ca_pem), kStatusSuccess);
  return tls;
}

// `leaf` and `extra` are names of test certificates, not PEM text. `extra` is what the peer sends
// after its leaf, and sending a certificate does not make the client trust it.
PipewellPeer::Options Server(std::string leaf, std::vector<std::string> extra = {}) {
  PipewellPeer::Options options;
  options.tls = true;
  options.leaf = std::move(leaf);
  options.chain_extra = std::move(extra);
  return options;
}

// Each failing row differs from an accepted one in a single respect. "wrong_host_server" is
// refused while the host check is on and accepted with only that check off, which shows that its
// chain is good and the name alone caused the refusal.
TEST(SslSocketTest, VerifiesChainAndHost) {
  struct Case {
    const char* name;
    PipewellPeer::Options server;
    bool use_ip;
    bool verify_peer;
    bool verify_host;
    NimboStatus status;
    const char* server_name;  // expected SNI on success
  };
  // An empty server name means the handshake must succeed without SNI: TLS does not allow an IP
  // literal there, and no name is expected when host verification is off. A null name marks a
  // failing row, for which the peer's record is not read.
  const Case cases[] = {
      {"trusted server", Server("server"), false, true, true, kStatusSuccess, "localhost"},
      {"chain through an intermediate", Server("chained_server", {"intermediate"}), false, true,
       true, kStatusSuccess, "localhost"},
      {"IP literal sends no server name", Server("server"), true, true, true, kStatusSuccess, ""},
      {"untrusted chain", Server("other_server"), false, true, true,
       kStatusCertificateVerificationFailed, nullptr},
      {"wrong host name", Server("wrong_host_server"), false, true, true,
       kStatusCertificateVerificationFailed, nullptr},
      {"certificate mode ignores the host", Server("wrong_host_server"), false, true, false,
       kStatusSuccess, ""},
      {"no verification", Server("other_server"), false, false, false, kStatusSuccess, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipewellPeer peer(c.server);
    ASSERT_TRUE(peer.ok()) << peer.error();
    TlsConfig tls = Trusting(Certs().ca.cert_pem);
    tls.verifyPeer = c.verify_peer;
    tls.verifyHost = c.verify_host;
    SslSocket socket(SocketSettings{c.use_ip ? peer.IpAddress() : peer.Address(), tls});
    tktest::LogCapture log(kLogError);
    EXPECT_EQ(socket.Connect(3), c.status);
    EXPECT_EQ(socket.IsConnected(), c.status == kStatusSuccess);
    if (c.status == kStatusCertificateVerificationFailed) {
      EXPECT_EQ(log.Count(kLogError, "Certificate verification failed, openssl error code"), 1u);
    }
    if (c.server_name != nullptr) {
      // Connect returning means only that the client's side is finished; in TLS 1.3 the server
      // completes later. Waiting first keeps at(0) from reading a record that does not exist yet.
      ASSERT_TRUE(peer.WaitForConnections(1));
      EXPECT_EQ(peer.Connections().at(0).server_name, c.server_name);
    }
  }
}

// The three blocks share one `tls`. A session CA is stored in the socket's own copy of the
// settings, so the one accepted in the first block cannot help the later sockets.
TEST(SslSocketTest, PinnedCaIsAcceptedOnlyWhenTheChainVerifiesToIt) {
  // The trust store holds a CA that none of these servers chains to; the
  // servers send the pinned CA after their certificate.
  const std::string pin = Certs().ca.sha256_hex;
  // With the intermediate as the only configured anchor, the first verification fails for these
  // servers, and the outcome rests on the second one, made with the pinned CA as sole anchor.
  TlsConfig tls = Trusting(Certs().intermediate.cert_pem);
  tls.settings.pinnedCaFingerprint = pin;
  {
    PipewellPeer peer(Server("server", {"ca"}));
    ASSERT_TRUE(peer.ok());
    tktest::LogCapture log(kLogInfo);
    SslSocket socket(SocketSettings{peer.Address(), tls});
    EXPECT_EQ(socket.Connect(3), kStatusSuccess);
    EXPECT_EQ(log.Count(kLogInfo, "Added session CA cert, fingerprint: " + pin), 1u);
    EXPECT_TRUE(socket.Settings().tls.settings.sessionCaAdded);
    // The session CA is now in this socket's trust store: no second record.
    EXPECT_EQ(socket.Connect(3), kStatusSuccess);
    // The count stays at 1 after two connects: the second finds the CA in the trust store,
    // verifies at once and never reaches the pin.
    EXPECT_EQ(log.Count(kLogInfo, "Added session CA cert"), 1u);
  }
  {
    // The pinned CA is in the chain the server sent, but the chain fails
    // for another reason (the host name): no session CA, no connection.
    PipewellPeer peer(Server("wrong_host_server", {"ca"}));
    ASSERT_TRUE(peer.ok());
    tktest::LogCapture log(kLogInfo);
    SslSocket socket(SocketSettings{peer.Address(), tls});
    EXPECT_EQ(socket.Connect(3), kStatusCertificateVerificationFailed);
    EXPECT_EQ(log.Count(kLogInfo, "Added session CA cert"), 0u);
    EXPECT_FALSE(socket.Settings().tls.settings.sessionCaAdded);
  }
  {
    // The server sends a certificate with the pinned fingerprint that has
    // nothing to do with its own chain.
    PipewellPeer peer(Server("other_server", {"ca"}));
    ASSERT_TRUE(peer.ok());
    SslSocket socket(SocketSettings{peer.Address(), tls});
    EXPECT_EQ(socket.Connect(3), kStatusCertificateVerificationFailed);
    EXPECT_FALSE(socket.Settings().tls.settings.sessionCaAdded);
  }
}

// The protocol the peer negotiated is compared, not just the status, so a setting that was
// silently ignored would show. For example, {kTlsProtocol12, 9} must give TLSv1.2: id 9 neither
// fails the connect nor widens the range.
TEST(SslSocketTest, AppliesProtocolsCiphersAndCurves) {
  struct Case {
    const char* name;
    std::vector<uint16_t> protocols;
    std::vector<uint16_t> ciphers;
    std::vector<uint16_t> curves;
    NimboStatus status;
    const char* protocol;
  };
  // An empty list leaves that setting unrestricted by the test. Suites 22 and 23 with no protocol
  // list must still end in TLSv1.3, while a list with nothing usable, such as cipher 0 or curve 7,
  // fails the connect instead of falling back to defaults.
  const Case cases[] = {
      {"TLS 1.2 only", {kTlsProtocol12}, {}, {}, kStatusSuccess, "TLSv1.2"},
      {"TLS 1.2 and 1.3", {kTlsProtocol12, kTlsProtocol13}, {}, {}, kStatusSuccess, "TLSv1.3"},
      {"unknown protocol ids add nothing", {kTlsProtocol12, 9}, {}, {}, kStatusSuccess, "TLSv1.2"},
      {"TLS 1.3 suites only", {}, {22, 23}, {}, kStatusSuccess, "TLSv1.3"},
      {"TLS 1.2 cipher", {kTlsProtocol12}, {16}, {}, kStatusSuccess, "TLSv1.2"},
      {"ciphers OpenSSL lacks", {}, {0}, {}, kStatusOpenSSLFailedToSetCiphers, nullptr},
      {"curve X25519", {}, {}, {kTlsCurveX25519}, kStatusSuccess, "TLSv1.3"},
      {"unknown curve", {}, {}, {7}, kStatusOpenSSLFailedToSetCurves, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipewellPeer peer(Server("server"));
    ASSERT_TRUE(peer.ok());
    TlsConfig tls = Trusting(Certs().ca.cert_pem);
    tls.protocols = c.protocols;
    tls.cipherSuites = c.ciphers;
    tls.curves = c.curves;
    SslSocket socket(SocketSettings{peer.Address(), tls});
    EXPECT_EQ(socket.Connect(3), c.status);
    if (c.protocol != nullptr) {
      ASSERT_TRUE(peer.WaitForConnections(1));
      EXPECT_EQ(peer.Connections().at(0).protocol, c.protocol);
    }
  }
}

TEST(SslSocketTest, TrustBundleMustHoldACertificate) {
  // The reset comes before the settings are used, and Trusting is bypassed so that no CA is
  // configured either. The peer itself is sound, so the failure can come only from the trust
  // bundle.
  TlsConfig::ResetSystemCertificatesForTesting();
  TlsConfig tls;
  tls.enabled = true;
  PipewellPeer peer(Server("server"));
  ASSERT_TRUE(peer.ok());
  SslSocket socket(SocketSettings{peer.Address(), tls});
  EXPECT_EQ(socket.Connect(3), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_FALSE(socket.IsConnected());
}

TEST(SslSocketTest, ClientCertificate) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    NimboStatus status;
    const char* subject;  // seen by the server on success
  };
  const auto& certs = Certs();
  // A half-set pair is a settings error, kStatusInvalidParameter. When both halves are present the
  // pair goes to OpenSSL, so a mismatched key and plain garbage both come back as
  // kStatusOpenSSLLibraryCallFailed.
  const Case cases[] = {
      {"certificate and key", certs.client.cert_pem, certs.client.key_pem, kStatusSuccess,
       "tarnvik-test-client"},
      {"certificate without key", certs.client.cert_pem, "", kStatusInvalidParameter, nullptr},
      {"key without certificate", "", certs.client.key_pem, kStatusInvalidParameter, nullptr},
      {"key of another certificate", certs.client.cert_pem, certs.other_client.key_pem,
       kStatusOpenSSLLibraryCallFailed, nullptr},
      {"not PEM", "garbage", "garbage", kStatusOpenSSLLibraryCallFailed, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipewellPeer::Options options = Server("server");
    // The peer insists on a client certificate, so the successful row proves that the certificate
    // was really sent.
    options.require_client_cert = true;
    PipewellPeer peer(options);
    ASSERT_TRUE(peer.ok());
    TlsConfig tls = Trusting(certs.ca.cert_pem);
    tls.clientCertPem = c.cert;
    tls.clientKeyPem = c.key;
    tktest::LogCapture log(kLogTrace);
    SslSocket socket(SocketSettings{peer.Address(), tls});
    EXPECT_EQ(socket.Connect(3), c.status);
    if (c.subject != nullptr) {
      ASSERT_TRUE(peer.WaitForConnections(1));
      EXPECT_NE(peer.Connections().at(0).client_subject.find(c.subject), std::string::npos);
    }
    // The key never reaches the log.
    const std::string key_body = certs.client.key_pem.substr(40, 40);
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.text.find(key_body), std::string::npos) << line.text;
    }
  }
}

TEST(SslSocketTest, ExpectedPeerHost) {
  struct Case {
    const char* address;
    NimboStatus status;
    const char* host;
  };
  // Brackets are needed for IPv6 because the host otherwise ends at the first ':'. "nohost" is
  // refused since it has no ':' to end the host, and "[fe80::1" since its bracket never closes.
  const Case cases[] = {
      {"[fe80::1]:5044", kStatusSuccess, "fe80::1"},
      {"logs.example:5044", kStatusSuccess, "logs.example"},
      {"10.0.0.1:5044", kStatusSuccess, "10.0.0.1"},
      {"", kStatusInvalidParameter, nullptr},
      {"[]:5044", kStatusInvalidParameter, nullptr},
      {"[fe80::1", kStatusInvalidParameter, nullptr},
      {"nohost", kStatusInvalidParameter, nullptr},
      {":5044", kStatusInvalidParameter, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string host;
    EXPECT_EQ(SslSocket::ExpectedPeerHost(host, c.address), c.status);
    if (c.host != nullptr) {
      EXPECT_EQ(host, c.host);
    }
  }
}

}  // namespace
