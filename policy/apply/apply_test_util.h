// Helpers for the tests of the apply workflow and the stored-policy entry
// points: the policy fixtures of policy/testdata, a signer with a key made
// at test time (its public key becomes the policy verification key), an
// artifacts manager whose answers the test sets, recording callbacks for the
// 24 sections, and a capture of the documents sent to the output intake.
// Confined to the test's thread except where noted (the recorder and the
// capture take a lock: callbacks run on the applying thread).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "document/text/text_conversion.h"
#include "platform/files/whole_file_test_util.h"
#include "policy/apply/policy_response.h"
#include "policy/apply/signed_policy.h"
#include "policy/interfaces/artifacts.h"
#include "policy/interfaces/policy_host_test_util.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/policy_config.h"
#include "testing/clock_pump.h"
#include "winemu/base/clock.h"

namespace tktest {

inline std::string ReadFixture(const std::string& name) {
  const std::filesystem::path path =
      std::filesystem::path(TK_SOURCE_ROOT) / "policy" / "testdata" / name;
  const std::string text = tktest::ReadWholeLinuxFile(path.string());
  EXPECT_FALSE(text.empty()) << path;
  return text;
}

inline Quorvel::QuorvelMap LoadFixture(const std::string& name) {
  Quorvel::QuorvelMap document;
  EXPECT_EQ(document.FromJson(ReadFixture(name), 0), kStatusSuccess) << name;
  return document;
}

// The signed data of an enrolled endpoint; with a token hash tamper
// protection is on.
inline std::string SignedData(bool tamper_protection) {
  std::string data = R"({"agent":{"features":{"tamper_protection":{"enabled":true}},)"
                     R"("protection":{"enabled":)";
  data += tamper_protection ? "true" : "false";
  // base64 of 32 bytes 0x01..0x20
  data += R"(,"uninstall_token_hash":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="}},)"
          R"("inputs":[{"type":"endpoint"}]})";
  return data;
}

// An EC P-256 key made for the test.
class Signer {
 public:
  Signer() : key_(EVP_EC_gen("P-256")) {}
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::vector<uint8_t> PublicKeyDer() const {
    const int length = i2d_PUBKEY(key_, nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* at = der.data();
    i2d_PUBKEY(key_, &at);
    return der;
  }

  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_), 1);
    EXPECT_EQ(EVP_DigestSign(context, nullptr, &length,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    std::vector<uint8_t> signature(length);
    EXPECT_EQ(EVP_DigestSign(context, signature.data(), &length,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return Base64(signature.data(), signature.size());
  }

  // Puts inputs[0].signed {"data", "signature"} into the policy.
  void SignPolicy(Quorvel::QuorvelMap& policy, const std::string& data) const {
    Quorvel::QuorvelMap input;
    ASSERT_EQ(policy.GetMapAt("inputs", 0, input), kStatusSuccess);
    Quorvel::QuorvelMap signed_section;
    ASSERT_EQ(signed_section.SetString("data", Base64(data.data(), data.size())), kStatusSuccess);
    ASSERT_EQ(signed_section.SetString("signature", Sign(data)), kStatusSuccess);
    ASSERT_EQ(input.SetMap("signed", signed_section), kStatusSuccess);
  }

  static std::string Base64(const void* bytes, size_t length) {
    std::string out;
    EXPECT_EQ(StringLib::Base64Encode(bytes, length, out), kStatusSuccess);
    return out;
  }

 private:
  EVP_PKEY* key_;
};

// An artifacts manager whose answers the test sets. Thread-safe enough for
// the apply thread and the test thread (a lock around every field).
class FakeManager : public Artifacts::Manager {
 public:
  NimboStatus Start() override { return kStatusSuccess; }
  void Stop() override {}
  void RemoveStagedArtifacts() override { staged_removals.fetch_add(1); }
  std::atomic<int> staged_removals{0};
  NimboStatus DownloadUserArtifacts(const Artifacts::ManifestConfig&, const Buffer&,
                                    Quorvel::QuorvelMap& response) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++user_downloads;
    if (!user_download_answer.empty()) {
      Response::SetActionResult(response, Response::kDownloadUserArtifacts, user_download_answer,
                                Response::kActionSuccess);
    }
    return user_download_status;
  }
  NimboStatus DownloadGlobalManifest(std::string&, std::string&, std::string&) override {
    return kStatusDownloadFailed;
  }
  NimboStatus ProcessGlobalManifest(const std::string&, const std::string&, const std::string&,
                                    const std::string&, const std::string&, bool) override {
    return kStatusDownloadFailed;
  }
  NimboStatus GetCurrentManifest(uint32_t kind,
                                 std::shared_ptr<const Artifacts::Manifest>& out) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (kind != Artifacts::kManifestGlobal || !global_manifest) return kStatusNotFound;
    out = global_manifest;
    return kStatusSuccess;
  }
  NimboStatus LoadGlobalManifestFromDisk(const std::string&) override { return kStatusNotFound; }
  std::string GetManifestType() override { return "stable"; }
  void RevertToStable(const std::string&) override {}
  void SetCurrentManifestEtag(const std::string&) override {}
  void SetUserAgent(const std::string& user_agent) override {
    std::lock_guard<std::mutex> hold(mutex_);
    user_agent_ = user_agent;
  }
  std::string GetUserAgent() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return user_agent_;
  }
  void WakeDownloadThread() override {}
  NimboStatus GetArtifacts(uint32_t kind, std::string& version, Artifacts::ArtifactContents& out,
                           std::string& manifest_type) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto& source = kind == Artifacts::kManifestGlobal ? global : user;
    if (source.empty()) return kStatusNotFound;
    out = source;
    version = kind == Artifacts::kManifestGlobal ? "1.0.100" : "1.0.4";
    manifest_type = "stable";
    return kStatusSuccess;
  }
  NimboStatus ReadGlobalArtifact(const std::string& identifier, Buffer& out) override {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = global.find(identifier);
    if (found == global.end()) return kStatusNotFound;
    out = found->second;
    return kStatusSuccess;
  }

  // Both kinds installed: every list artifact (empty lists) and one more
  // artifact of each kind.
  void InstallBoth() {
    std::lock_guard<std::mutex> hold(mutex_);
    const Buffer empty_list(std::string_view("{\"entries\":[]}"));
    for (const char* id : {"global-exceptionlist-windows", "global-trustlist-windows-v1",
                           "global-eventfilterlist-windows-v1"}) {
      global[id] = empty_list;
    }
    for (const char* id :
         {"endpoint-exceptionlist-windows-v1", "endpoint-eventfilterlist-windows-v1",
          "endpoint-trustlist-windows-v1"}) {
      user[id] = empty_list;
    }
    global["global-malware-model-v1"] = Buffer(std::string_view("model"));
    user["endpoint-custom-note-v1"] = Buffer(std::string_view("note"));
    auto manifest = std::make_shared<Artifacts::Manifest>();
    manifest->snapshot = "2026-01-01";
    global_manifest = manifest;
  }
  void InstallGlobalOnly() {
    InstallBoth();
    std::lock_guard<std::mutex> hold(mutex_);
    user.clear();
  }
  void Uninstall() {
    std::lock_guard<std::mutex> hold(mutex_);
    user.clear();
    global.clear();
    global_manifest.reset();
  }

  NimboStatus user_download_status = kStatusSuccess;
  // A success answer the manager gives download_user_artifacts itself.
  std::string user_download_answer;
  int user_downloads = 0;
  Artifacts::ArtifactContents global;
  Artifacts::ArtifactContents user;
  std::shared_ptr<const Artifacts::Manifest> global_manifest;

 private:
  std::mutex mutex_;
  std::string user_agent_;
};

// What the section callbacks saw.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;              // section names in call order
  std::map<std::string, NimboStatus> results;  // what a section's callback returns
  std::vector<std::string> merged_keys;        // artifact identifiers of the last call
  std::string trustlist_text;                  // "endpoint-trustlist-windows-v1" seen
  bool null_settings = false;
  // Runs inside the named section's callback (on the applying thread).
  std::map<std::string, std::function<void()>> during;

  static Recorder& Get() {
    static Recorder recorder;
    return recorder;
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(mutex);
    calls.clear();
    results.clear();
    merged_keys.clear();
    trustlist_text.clear();
    null_settings = false;
    during.clear();
  }
  size_t CallCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls.size();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls;
  }
};

// The callback of section N of the seeding order. The last section answers
// every action nobody answered with success, so that a fully successful
// apply finalizes as success.
template <size_t N>
NimboStatus RecordingCallback(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                              PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response) {
  const std::string& name = PolicyConfig::SeedingOrder()[N];
  Recorder& recorder = Recorder::Get();
  std::function<void()> during;
  NimboStatus result = kStatusSuccess;
  {
    std::lock_guard<std::mutex> hold(recorder.mutex);
    recorder.calls.push_back(name);
    if (!settings || settings->Name() != name) recorder.null_settings = true;
    recorder.merged_keys.clear();
    for (const auto& entry : artifacts) recorder.merged_keys.push_back(entry.first);
    auto trust = artifacts.find("endpoint-trustlist-windows-v1");
    if (trust != artifacts.end()) recorder.trustlist_text = std::string(trust->second.View());
    auto found = recorder.results.find(name);
    if (found != recorder.results.end()) result = found->second;
    auto hook = recorder.during.find(name);
    if (hook != recorder.during.end()) during = hook->second;
  }
  if (during) during();
  if (name == "comms") {
    Response::SetActionResultFromStatus(
        response, Response::kConfigureOutput,
        result == kStatusSuccess ? "Output configured" : "Output refused", result);
  }
  if (N + 1 == PolicyConfig::kSectionCount) {
    for (int32_t a = 0; a < Response::kActionCount; ++a) {
      const auto action = static_cast<Response::Action>(a);
      if (action == Response::kAgentConnectivity) continue;  // answered after the callbacks
      if (Response::GetActionStatus(response, action).empty()) {
        Response::SetActionResult(response, action, "configured", Response::kActionSuccess);
      }
    }
  }
  return result;
}

template <size_t N>
void RegisterOne(PolicyConfig& config) {
  EXPECT_EQ(config.RegisterConfigCallback(PolicyConfig::SeedingOrder()[N], &RecordingCallback<N>),
            kStatusSuccess);
}
template <size_t... I>
void RegisterAll(PolicyConfig& config, std::index_sequence<I...>) {
  (RegisterOne<I>(config), ...);
}
inline void RegisterAllCallbacks(PolicyConfig& config) {
  RegisterAll(config, std::make_index_sequence<PolicyConfig::kSectionCount>());
}

// Keeps every document sent to the output intake while alive.
class SentDocuments {
 public:
  SentDocuments() { host_->send = &Capture; }
  // The policy host that takes the documents, for a test's other answers.
  FakePolicyHost& host() { return *host_; }
  ~SentDocuments() {
    std::lock_guard<std::mutex> hold(Mutex());
    Documents().clear();
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(Mutex());
    return Documents().size();
  }
  // A copy of the last document sent (empty map when none).
  Quorvel::QuorvelMap Last() {
    std::lock_guard<std::mutex> hold(Mutex());
    Quorvel::QuorvelMap copy;
    if (!Documents().empty()) (void)copy.CopyFrom(*Documents().back());
    return copy;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::unique_ptr<Quorvel::QuorvelMap>>& Documents() {
    static std::vector<std::unique_ptr<Quorvel::QuorvelMap>> documents;
    return documents;
  }
  static NimboStatus Capture(const Quorvel::QuorvelMap& document, uint32_t) {
    auto copy = std::make_unique<Quorvel::QuorvelMap>();
    (void)copy->CopyFrom(document);
    std::lock_guard<std::mutex> hold(Mutex());
    Documents().push_back(std::move(copy));
    return kStatusSuccess;
  }
  ScopedPolicyHost host_;
};

// The status text of an action in a sent policy-change document.
inline std::string SentActionStatus(const Quorvel::QuorvelMap& document, Response::Action action,
                                    std::string* message = nullptr) {
  Quorvel::QuorvelMap applied;
  if (document.GetMapByPath("Vodazere.policy.applied", applied) != kStatusSuccess) return "";
  uint64_t count = 0;
  if (applied.GetVectorSize("actions", count) != kStatusSuccess) return "";
  const std::string name = Response::ActionToString(action);
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    std::string entry_name;
    if (applied.GetMapAt("actions", i, entry) != kStatusSuccess) continue;
    (void)entry.GetString("name", entry_name);
    if (entry_name != name) continue;
    std::string status;
    (void)entry.GetString("status", status);
    if (message != nullptr) (void)entry.GetString("message", *message);
    return status;
  }
  return "";
}

}  // namespace tktest
