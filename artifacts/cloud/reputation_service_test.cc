#include "artifacts/cloud/reputation_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>

#include "artifacts/cloud/cloud_test_util.h"
#include "core/logging/log_capture_test_util.h"
#include "document/text/text_conversion.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/crypto/crypto_lib.h"
#include "policy/policy_config.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/security/cert_stores.h"

namespace ReputationService {
namespace {

using tktest::CloudPeer;
using tktest::ScriptedResponse;

// An RSA key pair of the test: the service's half is the private key.
struct SampleKey {
  SampleKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(out, key);
    char* data = nullptr;
    publicPem.assign(data, BIO_get_mem_data(out, &data));
    BIO_free(out);
    out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    privatePem.assign(data, BIO_get_mem_data(out, &data));
    BIO_free(out);
    EVP_PKEY_free(key);
  }
  static const SampleKey& Get() {
    static const SampleKey key;
    return key;
  }
  std::string publicPem;
  std::string privatePem;
};

// Bytes that pass as a PE image: "MZ", the NT header offset, "PE\0\0".
std::string PeBytes(size_t size, char fill = 'x') {
  std::string bytes(size, fill);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[60] = 64;
  bytes[61] = bytes[62] = bytes[63] = 0;
  bytes.replace(64, 4, std::string("PE\0\0", 4));
  return bytes;
}

std::shared_ptr<Buffer> BufferOf(const std::string& text) {
  auto buffer = std::make_shared<Buffer>();
  buffer->Assign(text.data(), text.size());
  return buffer;
}

std::map<std::string, std::string> Unzip(const std::string& archive) {
  std::map<std::string, std::string> out;
  for (const char16_t* name : {u"alert.json", u"data.json", u"error.txt", u"sample.bin"}) {
    std::vector<std::shared_ptr<Buffer>> entries;
    if (CompressLib::ExtractEntriesFromBuffer(archive.data(), archive.size(), name, entries) ==
            kStatusSuccess &&
        entries.size() == 1 && entries[0]) {
      out[winemu::Utf16ToUtf8(name)] = std::string(entries[0]->Text(), entries[0]->Size());
    }
  }
  return out;
}

// The plaintext of a package's sample, unwrapped with the test's key.
std::string Decrypt(const std::map<std::string, std::string>& package) {
  Quorvel::QuorvelMap data;
  EXPECT_EQ(data.FromJson(package.at("data.json"), 0), kStatusSuccess);
  std::string wrapped_text, wrapped, key_text, iv_text, key, iv;
  EXPECT_EQ(data.GetString("encryption", wrapped_text), kStatusSuccess);
  EXPECT_EQ(StringLib::Base64DecodeString(wrapped_text, wrapped), kStatusSuccess);
  Buffer in, plain;
  in.Assign(wrapped.data(), wrapped.size());
  CryptoLib* crypto = CryptoLib::GetInstance();
  EXPECT_EQ(crypto->RsaOaepDecrypt(SampleKey::Get().privatePem, in, plain), kStatusSuccess);
  Quorvel::QuorvelMap metadata;
  EXPECT_EQ(metadata.FromJson(std::string(plain.Text(), plain.Size()), 0), kStatusSuccess);
  EXPECT_EQ(metadata.GetString("key", key_text), kStatusSuccess);
  EXPECT_EQ(metadata.GetString("iv", iv_text), kStatusSuccess);
  EXPECT_EQ(StringLib::Base64DecodeString(key_text, key), kStatusSuccess);
  EXPECT_EQ(StringLib::Base64DecodeString(iv_text, iv), kStatusSuccess);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(iv.size(), 16u);
  Buffer cipher, sample;
  const std::string& bin = package.at("sample.bin");
  cipher.Assign(bin.data(), bin.size());
  EXPECT_EQ(crypto->AesCbcDecrypt(reinterpret_cast<const uint8_t*>(key.data()),
                                  reinterpret_cast<const uint8_t*>(iv.data()), cipher, sample),
            kStatusSuccess);
  return std::string(sample.Text(), sample.Size());
}

class ReputationServiceTest : public tktest::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    // The peer's CA in the machine's root store: the default TLS settings
    // of the lookups and uploads trust it as they trust any root.
    const std::string bundle = root_ + "/test-roots.pem";
    std::ofstream(bundle) << tktest::TestCertificates::Get().ca.cert_pem;
    winemu::SetSystemCaBundleForTesting(bundle);
    TlsConfig::ResetSystemCertificatesForTesting();
    (void)TlsConfig::RefreshSystemRootCertificates();
    PolicyConfig::GetInstance().state().cloudFeatures.sampleCollection.store(true);
    settings_.cloud = true;
    settings_.globalTelemetryEnabled = true;
    settings_.licenseUuid = "license-1";
    settings_.clusterUuid = "cluster-1";
    settings_.clusterName = "cluster";
    settings_.reputationUrl = peer_.BaseUrl() + "/v1/alerts-lookup/";
    settings_.productionCacheSize = 1204;
    settings_.diagnosticCacheSize = 1024;
    settings_.sampleCollectionEnabled = true;
    settings_.productionSampleBytesPerHour = 524288000;
    settings_.diagnosticSampleBytesPerHour = 524288000;
    settings_.maxSampleSize = 104857600;
    settings_.sampleCollectionEncryptionKey = SampleKey::Get().publicPem;
    TEST_SetClientTimeoutSeconds(60);
    ASSERT_EQ(CloudServices::Start(), kStatusSuccess);
    Configure();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : log_.lines()) std::fprintf(stderr, "LOG %s\n", line.text.c_str());
    }
    (void)CloudServices::Stop();
    TEST_ResetLookupBudget();
    TEST_SetClientTimeoutSeconds(0);
    (void)CloudServices::Configure(std::make_shared<const CloudServicesConfig>());
    PolicyConfig::GetInstance().state().cloudFeatures.sampleCollection.store(false);
    TlsConfig::ResetSystemCertificatesForTesting();
    winemu::SetSystemCaBundleForTesting(std::nullopt);
    CloudFixture::TearDown();
  }

  void Configure() {
    ASSERT_EQ(CloudServices::Configure(std::make_shared<const CloudServicesConfig>(settings_)),
              kStatusSuccess);
  }

  Quorvel::QuorvelMap Alert(const std::string& executable = "C:\\tools\\a.exe") {
    Quorvel::QuorvelMap alert;
    Quorvel::QuorvelMap process;
    EXPECT_EQ(process.SetString("name", "a.exe"), kStatusSuccess);
    EXPECT_EQ(process.SetString("executable", executable), kStatusSuccess);
    EXPECT_EQ(process.SetString("secret", "s3cr3t"), kStatusSuccess);
    EXPECT_EQ(alert.SetMap("process", process), kStatusSuccess);
    return alert;
  }

  // A file below C: with the bytes; its Windows path.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << bytes;
    return "C:\\" + name;
  }

  size_t LookupRequests(const std::string& path) {
    size_t count = 0;
    for (const auto& request : peer_.server().Requests()) {
      if (request.path == path) ++count;
    }
    return count;
  }

  CloudServicesConfig settings_;
  tktest::LogCapture log_{kLogTrace};
};

TEST_F(ReputationServiceTest, TheReputationUrlGivesTheEndpoint) {
  struct Case {
    std::string url;
    std::string base;
    std::string prefix;
  };
  const std::string builtin = CloudServices::BuiltInReputationOrigin();
  const std::vector<Case> cases = {
      {"https://rep.example/v1/alerts-lookup/rules/abc", "https://rep.example",
       "/v1/alerts-lookup/"},
      {"https://rep.example", builtin, "/v1/alerts-lookup/"},
      {"rep.example/v1/", builtin, "/v1/alerts-lookup/"},
      {"https://rep.example/a/rules/b/rules/c", "https://rep.example", "/a/rules/b/"},
      {"https://rep.example/other/", "https://rep.example", "/other/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    settings_.reputationUrl = c.url;
    Configure();
    const EndpointSettings endpoint = GetEndpointSettings();
    EXPECT_EQ(endpoint.baseUrl, c.base);
    EXPECT_EQ(endpoint.pathPrefix, c.prefix);
  }
  settings_.reputationAuth = "token";
  Configure();
  EXPECT_EQ(GetEndpointSettings().headers.count("Auth"), 1u);
  settings_.reputationAuth.clear();
  settings_.licenseUuid.clear();
  Configure();
  EXPECT_EQ(GetEndpointSettings().headers.count("Auth"), 0u);
  EXPECT_EQ(GetEndpointSettings().headers.at("Tarnvik-License-UUID"), "");
}

TEST_F(ReputationServiceTest, ACacheSurvivesAConfigurationUnlessItsSizesChange) {
  const auto first = GetCache();
  Configure();
  EXPECT_EQ(GetCache(), first);
  settings_.diagnosticCacheSize = 10;
  Configure();
  EXPECT_NE(GetCache(), first);
}

TEST_F(ReputationServiceTest, ARuleLookupAsksThePeerOnceAndThenAnswersFromTheCache) {
  peer_.SetReputationAnswer("rules/r1",
                            CloudPeer::Json(CloudPeer::ReputationBody("block", {"process.name"})));
  settings_.strippedFields = {"process.secret"};
  settings_.globalTelemetryEnabled = false;  // a synchronous rule lookup still happens
  Configure();
  EXPECT_EQ(LookupAlert(0, "r1", Alert(), false, {}, true), 1);
  EXPECT_EQ(LookupAlert(0, "r1", Alert(), false, {}, true), 1);
  ASSERT_EQ(LookupRequests("/v1/alerts-lookup/rules/r1"), 1u);
  const tktest::RecordedRequest request = peer_.server().Requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Header("Tarnvik-Cluster-UUID").value_or(""), "cluster-1");
  EXPECT_EQ(request.Header("Tarnvik-License-UUID").value_or(""), "license-1");
  EXPECT_FALSE(request.Header("Auth").has_value());
  Quorvel::QuorvelMap body;
  ASSERT_EQ(body.FromJson(request.body, 0), kStatusSuccess);
  std::string name;
  EXPECT_EQ(body.GetStringByPath("alert.process.name", name), kStatusSuccess);
  EXPECT_NE(body.GetStringByPath("alert.process.secret", name), kStatusSuccess);
  // Asynchronous lookups need global telemetry.
  EXPECT_EQ(LookupAlert(4, "", Alert(), false, {}, false), 0);
  EXPECT_EQ(PendingLookupCount(), 0u);
}

TEST_F(ReputationServiceTest, AQueuedLookupStartsTheWorkerAndItEndsOnceNothingWaits) {
  peer_.SetReputationAnswer("event-codes/ransomware", CloudPeer::Json(CloudPeer::ReputationBody(
                                                          "block", {"process.executable"})));
  const std::string path = "/v1/alerts-lookup/event-codes/ransomware";
  // Started with nothing queued: no worker waits.
  EXPECT_FALSE(WorkerActiveForTesting());
  const std::vector<std::string> executables = {"C:\\tools\\one.exe", "C:\\tools\\two.exe"};
  for (size_t i = 0; i < executables.size(); ++i) {
    SCOPED_TRACE(executables[i]);
    // Each lookup queued while no worker runs is still performed, by a
    // worker it starts, which then ends.
    EXPECT_EQ(LookupAlert(4, "", Alert(executables[i]), false, {}, false), 0);
    ASSERT_TRUE(tktest::WaitFor([&] {
      return LookupRequests(path) == i + 1 && PendingLookupCount() == 0 &&
             !WorkerActiveForTesting();
    }));
  }
  // Both answers are in the cache: asked again, the peer is not.
  for (const std::string& executable : executables) {
    EXPECT_EQ(LookupAlert(4, "", Alert(executable), false, {}, true), 1) << executable;
  }
  EXPECT_EQ(LookupRequests(path), executables.size());
}

TEST_F(ReputationServiceTest, AnswersGiveVerdictsOnlyFromExactConclusions) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"block", CloudPeer::Json(R"({"conclusion": "block"})"), 1},
      {"exception", CloudPeer::Json(R"({"conclusion": "exception"})"), 2},
      {"other case", CloudPeer::Json(R"({"conclusion": "Block"})"), 0},
      {"not found", ScriptedResponse::Status(404, ""), 0},
      {"server error", ScriptedResponse::Status(500, "down"), 0},
      {"empty body", CloudPeer::Json(""), 0},
      {"not JSON", CloudPeer::Json("{"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.SetReputationAnswer("rules/r2", c.answer);
    EXPECT_EQ(LookupAlert(0, "r2", Alert(), false, {}, true), c.expected);
  }
  settings_.disabledAlertSources = {"rules"};
  Configure();
  const size_t before = LookupRequests("/v1/alerts-lookup/rules/r2");
  EXPECT_EQ(LookupAlert(0, "r2", Alert(), false, {}, true), 0);
  EXPECT_EQ(LookupRequests("/v1/alerts-lookup/rules/r2"), before);
}

TEST_F(ReputationServiceTest, DiagnosticAlertsGetAHundredLookupsAnHour) {
  peer_.SetReputationAnswer("rules/r3",
                            CloudPeer::Json(CloudPeer::ReputationBody("block", {"process.name"})));
  // The answer is cached, so the budget alone decides.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(LookupAlert(0, "r3", Alert(), true, {}, true), 1) << i;
  EXPECT_EQ(LookupAlert(0, "r3", Alert(), true, {}, true), 0);
  EXPECT_EQ(LookupAlert(0, "r3", Alert(), false, {}, true), 1);
}

TEST_F(ReputationServiceTest, AQueuedLookupUploadsItsSampleEncryptedForTheService) {
  const std::string original = PeBytes(70000, 'q');
  const std::string path = WriteFile("tool.exe", original);
  peer_.SetReputationAnswer(
      "event-codes/ransomware",
      CloudPeer::Json(CloudPeer::ReputationBody("exception", {"process.name"}, "process.executable",
                                                "s1", peer_.BaseUrl())));
  (void)peer_.UploadUrl("s1");
  const std::vector<SampleCandidate> candidates = {
      {"process.executable", winemu::Utf8ToUtf16(path), nullptr}};
  EXPECT_EQ(LookupAlert(4, "", Alert(path), false, candidates, false), 0);
  ASSERT_TRUE(peer_.WaitForUploads(1, 30000));
  const std::map<std::string, std::string> package = Unzip(peer_.Uploads().at("s1"));
  ASSERT_EQ(package.count("sample.bin"), 1u);
  EXPECT_EQ(package.count("error.txt"), 0u);
  EXPECT_EQ(Decrypt(package), original);
  Quorvel::QuorvelMap alert;
  ASSERT_EQ(alert.FromJson(package.at("alert.json"), 0), kStatusSuccess);
  uint64_t left = 0;
  ASSERT_EQ(alert.GetU64ByPath("remaining_hourly_bytes_quota.production", left), kStatusSuccess);
  EXPECT_EQ(left, 524288000u - original.size());
  Quorvel::QuorvelMap data;
  ASSERT_EQ(data.FromJson(package.at("data.json"), 0), kStatusSuccess);
  uint64_t size = 0;
  ASSERT_EQ(data.GetU64("full_file_size", size), kStatusSuccess);
  EXPECT_EQ(size, original.size());
  // Nothing of the job stays behind.
  ASSERT_TRUE(tktest::WaitFor([] { return UploadJobCount() == 0; }));
  std::string directory = winemu::Utf16ToUtf8(SampleDirectory().substr(3));
  for (char& c : directory) c = c == '\\' ? '/' : c;
  size_t left_over = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/" + directory, error)) {
    (void)entry;
    ++left_over;
  }
  EXPECT_EQ(left_over, 0u);
}

TEST_F(ReputationServiceTest, OnlyPeImagesAndOnlyHttpsLocationsAreAccepted) {
  const std::string text_path = WriteFile("notes.txt", std::string(5000, 'n'));
  // A plain http location is dropped from the answer.
  peer_.SetReputationAnswer(
      "rules/r4", CloudPeer::Json(CloudPeer::ReputationBody("block", {}, "process.executable",
                                                            "plain", "http://127.0.0.1:9")));
  LookupRequest request(0, "r4", Alert(text_path), false);
  EXPECT_EQ(Lookup(request, true), 1);
  EXPECT_TRUE(request.items.empty());

  // A file on disk that is not a PE image is never read for the service.
  peer_.SetReputationAnswer(
      "rules/r5", CloudPeer::Json(CloudPeer::ReputationBody("block", {}, "process.executable",
                                                            "text", peer_.BaseUrl())));
  LookupRequest second(0, "r5", Alert(text_path), false);
  ASSERT_EQ(Lookup(second, true), 1);
  ASSERT_EQ(second.items.size(), 1u);
  UploadJob job;
  CollectSamples(second, job, {});
  ASSERT_EQ(job.items.size(), 1u);
  EXPECT_EQ(job.items[0].errorText, "Not executable file");
  EXPECT_TRUE(job.items[0].encryptedPath.empty());
  (void)peer_.UploadUrl("text");
  PackageUploadJob(job);
  ASSERT_EQ(job.packagingStatus, kStatusSuccess);
  ASSERT_TRUE(job.items[0].packaged);
  std::string on_disk_path = winemu::Utf16ToUtf8(job.items[0].packagePath.substr(3));
  for (char& c : on_disk_path) c = c == '\\' ? '/' : c;
  std::ifstream disk(root_ + "/" + on_disk_path, std::ios::binary);
  const std::string on_disk((std::istreambuf_iterator<char>(disk)),
                            std::istreambuf_iterator<char>());
  const std::map<std::string, std::string> local = Unzip(on_disk);
  UploadJobItems(job);
  ASSERT_TRUE(peer_.WaitForUploads(1));
  const std::string body = peer_.Uploads()["text"];
  const std::map<std::string, std::string> package = Unzip(body);
  ASSERT_EQ(package.count("error.txt"), 1u)
      << package.size() << " local " << local.size() << " disk " << on_disk.size() << " body "
      << body.size() << " same " << (body == on_disk);
  EXPECT_EQ(package.at("error.txt"), "Not executable file");
  EXPECT_EQ(package.count("sample.bin"), 0u);
}

TEST_F(ReputationServiceTest, ChunksAndSizesAreBoundedByTheFile) {
  const std::string bytes = PeBytes(8192);
  LookupRequest request(1, "", Alert(), false);
  SampleItem chunk;
  chunk.alertField = "process.executable";
  chunk.uploadUrl = "https://x";
  chunk.isChunkUpload = true;
  chunk.offset = 4096;
  chunk.length = 4096;
  SampleItem out;
  ASSERT_TRUE(PrepareSample(request, BufferOf(bytes), chunk, out));
  EXPECT_TRUE(out.errorText.empty()) << out.errorText;
  EXPECT_FALSE(out.encryptedPath.empty());
  EXPECT_EQ(out.fullFileSize, bytes.size());
  chunk.length = 4097;
  ASSERT_TRUE(PrepareSample(request, BufferOf(bytes), chunk, out));
  EXPECT_EQ(out.errorText, "Failed to read the chunk, file to small");
  // In memory, bytes that are not a PE image are refused too.
  chunk.isChunkUpload = false;
  ASSERT_TRUE(PrepareSample(request, BufferOf(std::string(9000, 'z')), chunk, out));
  EXPECT_EQ(out.errorText, "Not executable file");
  // From disk: a file of exactly the largest size is taken, one byte more is not.
  settings_.maxSampleSize = 8192;
  Configure();
  SampleItem whole = chunk;
  whole.filePath = winemu::Utf8ToUtf16(WriteFile("exact.exe", bytes));
  ASSERT_TRUE(PrepareSample(request, nullptr, whole, out));
  EXPECT_TRUE(out.errorText.empty()) << out.errorText;
  whole.filePath = winemu::Utf8ToUtf16(WriteFile("big.exe", PeBytes(8193)));
  ASSERT_TRUE(PrepareSample(request, nullptr, whole, out));
  EXPECT_EQ(out.errorText, "File too big");
  // The budget: a refused charge drops the item.
  settings_.productionSampleBytesPerHour = 100;
  Configure();
  EXPECT_FALSE(PrepareSample(request, BufferOf(bytes), chunk, out));
  // An empty encryption key fails the wrapping.
  settings_.productionSampleBytesPerHour = 524288000;
  settings_.sampleCollectionEncryptionKey.clear();
  Configure();
  ASSERT_TRUE(PrepareSample(request, BufferOf(bytes), chunk, out));
  EXPECT_EQ(out.errorText.rfind("RSA encryption failed: ", 0), 0u) << out.errorText;
  EXPECT_TRUE(out.encryptedPath.empty());
}

TEST_F(ReputationServiceTest, ItemsWhosePackageFailedAreNotUploaded) {
  UploadJob job;
  SampleItem item;
  item.uploadUrl = peer_.UploadUrl("never");
  item.errorText = "x";
  item.packaged = false;
  job.items.push_back(item);
  job.packaged = true;
  job.packagingStatus = kStatusFailureCompressingPayload;
  UploadJobItems(job);
  EXPECT_EQ(peer_.Uploads().count("never"), 0u);
}

}  // namespace
}  // namespace ReputationService
