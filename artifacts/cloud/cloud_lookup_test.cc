/*
 * Runs the exception lookup against a local HTTPS peer and checks the request it sends, the
 * verdict it draws and how long it keeps its connection. The fixture points the alert settings at
 * the peer and makes the peer's CA the system root, and each test then scripts an answer and calls
 * IsCloudException. Settings, roots and the cached client are process-wide, so TearDown resets
 * them between tests. Many checks count the requests that reached the peer, because a false result
 * alone does not show whether the service was asked.
 */
#include "artifacts/cloud/cloud_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "artifacts/cloud/cloud_test_util.h"
#include "document/text/text_conversion.h"
#include "policy/policy_config.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "winemu/base/clock.h"
#include "winemu/security/cert_stores.h"

namespace CloudLookup {
namespace {

using tktest::CloudPeer;
using tktest::ScriptedResponse;

// Mixes upper and lower case, so a request that matches kShaLower proves that the hash was
// lowered.
constexpr char kSha[] = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
constexpr char kShaLower[] = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// The rule name is empty on purpose, to cover the header that must be left out. `extra` is
// inserted after the event object, inside the outer braces, so it has to start with a comma.
Quorvel::QuorvelMap Alert(const std::string& extra = "") {
  Quorvel::QuorvelMap alert;
  EXPECT_EQ(alert.FromJson(std::string(R"({"file": {"hash": {"sha256": ")") + kSha +
                               R"("}, "Ext": {"malware_classification": {"score": 0.97,
                                 "identifier": "model-1"}}},
                               "rule": {"name": "", "id": "r-1"},
                               "event": {"category": ["malware", "intrusion_detection"]})" +
                               extra + "}",
                           0),
            kStatusSuccess);
  return alert;
}

std::string B64(const std::string& text) {
  std::string out;
  EXPECT_EQ(StringLib::Base64Encode(text.data(), text.size(), out), kStatusSuccess);
  return out;
}

class CloudLookupTest : public tktest::CloudFixture {
 protected:
  // The roots must be in place before a test's first lookup, since creating the connection reads
  // them. The base SetUp comes first because UseRoots writes its file below root_.
  void SetUp() override {
    CloudFixture::SetUp();
    UseRoots(tktest::TestCertificates::Get().ca.cert_pem);
    PolicyConfig::GetInstance().state().cloudFeatures.malwareLookup.store(true);
    SetUrl(peer_.ScoreUrl());
  }
  // Releases the client first; a client left in the cache would carry this test's peer URL into
  // the next test.
  void TearDown() override {
    ReleaseCachedClient();
    SetUrl("");
    PolicyConfig::GetInstance().state().cloudFeatures.malwareLookup.store(false);
    TlsConfig::ResetSystemCertificatesForTesting();
    winemu::SetSystemCaBundleForTesting(std::nullopt);
    CloudFixture::TearDown();
  }
  void UseRoots(const std::string& pem) {
    const std::string bundle = root_ + "/roots.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is installed as the bundle.
    std::ofstream(bundle) << pem;
    winemu::SetSystemCaBundleForTesting(bundle);
    TlsConfig::ResetSystemCertificatesForTesting();
  }
  // Publishes a changed copy of the current settings, so the other alert settings stay as they
  // were. An empty URL also turns the lookup setting off.
  static void SetUrl(const std::string& url) {
    Alerts::PublishedSettings settings = Alerts::Settings().Get();
    settings.cloudLookup = !url.empty();
    settings.cloudLookupUrl = url;
    Alerts::Settings().Publish(settings);
  }
  // Counts only requests for the lower-case hash; one sent with the alert's own spelling would not
  // be counted.
  size_t ScoreRequests() {
    size_t count = 0;
    for (const auto& request : peer_.server().Requests()) {
      if (request.path == std::string("/score/") + kShaLower) ++count;
    }
    return count;
  }
};

TEST_F(CloudLookupTest, TheRequestCarriesTheAlertAsBase64HeadersAndTheIdentityHash) {
  // The cluster is "b" and the agent "a", so the expected hash of "ab" also fixes the order, agent
  // before cluster.
  SetIdentity("b", "a");
  Request request;
  ASSERT_EQ(BuildRequest(Alert(), request), kStatusSuccess);
  EXPECT_EQ(request.path, kShaLower);
  EXPECT_EQ(request.headers.at("Tarnvik-file.Ext.malware_classification.identifier"),
            B64("model-1"));
  EXPECT_EQ(request.headers.count("Tarnvik-file.Ext.malware_classification.score"), 1u);
  EXPECT_EQ(request.headers.count("Tarnvik-rule.name"), 0u);  // empty: no header
  EXPECT_EQ(request.headers.at("Tarnvik-rule.id"), B64("r-1"));
  EXPECT_EQ(request.headers.at("Tarnvik-event.category"), B64("malware,intrusion_detection"));
  EXPECT_EQ(request.headers.at("Tarnvik-Cluster-Hash"),
            "da23614e02469a0d7c7bd1bdab5c9c474b1904dc");  // SHA-1 of "ab"
  EXPECT_EQ(request.headers.at("Tarnvik-Cluster-IsCloud"), "false");
  EXPECT_EQ(request.headers.count("Tarnvik-License-UUID"), 1u);

  Quorvel::QuorvelMap no_hash;
  ASSERT_EQ(no_hash.FromJson(R"({"file": {"hash": {"md5": "x"}}})", 0), kStatusSuccess);
  EXPECT_EQ(BuildRequest(no_hash, request), kStatusAnInvalidOrCorruptedEventWasFound);
  EXPECT_FALSE(IsCloudException(no_hash));
  EXPECT_EQ(ScoreRequests(), 0u);
}

TEST_F(CloudLookupTest, OnlyAnExactExceptionTrustsTheFileAndTheConnectionIsKept) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"exception", CloudPeer::Json(R"({"status": "exception"})"), true},
      {"other case", CloudPeer::Json(R"({"status": "Exception"})"), false},
      {"clean", CloudPeer::Json(R"({"status": "clean"})"), false},
      {"not found", ScriptedResponse::Status(404, ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.SetScoreAnswer(kShaLower, c.answer);
    EXPECT_EQ(IsCloudException(Alert()), c.expected);
  }
  // One request for each of the four cases: the 404 is not retried, since only a certificate
  // failure leads to a second attempt.
  EXPECT_EQ(ScoreRequests(), cases.size());
  // The remote port is the client's end of the connection, so a single distinct port means that
  // all four requests shared one connection.
  std::set<int> ports;
  for (const auto& request : peer_.server().Requests()) ports.insert(request.remote_port);
  EXPECT_EQ(ports.size(), 1u);  // one kept connection
  const tktest::RecordedRequest request = peer_.server().Requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.Header("Tarnvik-Cluster-UUID").value_or(""), "cluster-1");
}

TEST_F(CloudLookupTest, APlainHttpServiceIsNeverAsked) {
  tktest::HttpsTestServer::Options options;
  options.tls = false;
  CloudPeer plain(options);
  ASSERT_TRUE(plain.ok());
  // The peer would answer "exception", so a false result with no request counted shows that the
  // URL was refused before anything was sent.
  plain.SetScoreAnswer(kShaLower, CloudPeer::Json(R"({"status": "exception"})"));
  SetUrl(plain.ScoreUrl());
  EXPECT_FALSE(IsCloudException(Alert()));
  EXPECT_EQ(plain.server().RequestCount(), 0u);
}

TEST_F(CloudLookupTest, ACertificateFailureRetriesOnceWithRenewedRoots) {
  // The connection is made while the roots lack the peer's CA.
  UseRoots(tktest::TestCertificates::Get().other_ca.cert_pem);
  peer_.SetScoreAnswer(kShaLower, CloudPeer::Json(R"({"status": "exception"})"));
  EXPECT_FALSE(IsCloudException(Alert()));
  // The failed handshake leaves the client cached, and no request reached the peer. The next
  // lookup therefore starts with the old roots, which is the state the retry needs.
  ASSERT_TRUE(CachedClient());
  EXPECT_EQ(ScoreRequests(), 0u);
  // The machine's roots gain it: the next lookup fails once, reads the roots
  // again and succeeds on the kept connection.
  const auto& ca = tktest::TestCertificates::Get().ca;
  ASSERT_TRUE(winemu::AddCertificateToSystemStore(
      winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT",
      std::vector<uint8_t>(ca.der.begin(), ca.der.end()), "peer-ca.pem"));
  EXPECT_TRUE(IsCloudException(Alert()));
  // Two attempts were made, but only the one with the renewed roots got past the handshake to be
  // recorded.
  EXPECT_EQ(ScoreRequests(), 1u);
}

TEST_F(CloudLookupTest, AnIdleConnectionIsDroppedAfterFiveMinutesWithoutASuccess) {
  winemu::ScopedManualClock clock;
  // The wall time of the host, so that the test certificates are valid.
  const auto since_1970 = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Converts to Windows file time, which counts 100 ns units from 1601: microseconds times 10,
  // plus the distance from 1601 to 1970.
  clock->SetSystemTime(static_cast<uint64_t>(since_1970.count()) * 10 + 116444736000000000ull);
  peer_.SetScoreAnswer(kShaLower, CloudPeer::Json(R"({"status": "clean"})"));
  std::atomic<bool> stopped{false};
  EXPECT_FALSE(IsCloudException(Alert()));
  const std::shared_ptr<Client> first = CachedClient();
  ASSERT_TRUE(first);
  // 299 s is just inside the 300 s lifetime, so the client survives and the next lookup renews it.
  // The later 301 s are counted from that renewal and go past the limit.
  clock->Advance(299000);
  ExpireClient(&stopped);
  EXPECT_FALSE(IsCloudException(Alert()));  // reuses it and renews its last use
  EXPECT_EQ(CachedClient(), first);
  clock->Advance(301000);
  ExpireClient(&stopped);
  EXPECT_FALSE(CachedClient());
  EXPECT_FALSE(IsCloudException(Alert()));
  // `first` still owns the old client, so a new client can't be given the same address and the
  // comparison is reliable.
  EXPECT_NE(CachedClient(), first);
}

TEST_F(CloudLookupTest, TheMalwareLookupSwitchGatesEveryRequest) {
  // The URL stays configured, so the switch alone has to stop the request.
  PolicyConfig::GetInstance().state().cloudFeatures.malwareLookup.store(false);
  peer_.SetScoreAnswer(kShaLower, CloudPeer::Json(R"({"status": "exception"})"));
  EXPECT_FALSE(IsCloudException(Alert()));
  EXPECT_EQ(ScoreRequests(), 0u);
}

}  // namespace
}  // namespace CloudLookup
