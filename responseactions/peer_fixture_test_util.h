// The fixture of the tests that fetch from and send to a management server:
// the feature fixture with a test file-API server of its own (TLS on
// 127.0.0.1, port 0) that the settings point at, the service's launcher as
// the child runner and the interpreter image in the sandbox; actions go in
// through the intake's handler table as the agent link sends them.
// Confined to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/action_handlers.h"
#include "platform/hashing/hash.h"
#include "platform/install_layout.h"
#include "responseactions/command/execute_test_util.h"
#include "responseactions/fileapi/file_api_settings_test_util.h"
#include "responseactions/response_actions_test_util.h"
#include "testing/file_api_peer/file_api_peer.h"
#include "testing/test_certificates.h"
#include "winemu/files/volumes/volumes.h"

namespace tkpeer {

inline std::string Sha256Of(const std::string& content) {
  FileHashes hashes;
  EXPECT_EQ(Hash::HashBuffer(content.data(), static_cast<int32_t>(content.size()), &hashes, false,
                             false, true),
            kStatusSuccess);
  return hashes.sha256;
}

// `size` bytes that differ from chunk to chunk.
inline std::string Pattern(size_t size, uint32_t seed = 7) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + seed + i / 4096) % 251);
  return text;
}

inline std::string ContentField(const Quorvel::QuorvelMap& document, const std::string& key) {
  std::string value;
  (void)document.GetStringByPath("EndpointActions.data.output.content." + key, value);
  return value;
}

class PeerFixture : public tkprobe::FeatureFixture {
 protected:
  static constexpr char kApiKey[] = "transfer-test-key";

  void SetUp() override {
    FeatureFixture::SetUp();
    tkexec::InstallLauncher();
    tkexec::PlaceInterpreter();
    tktest::FileApiPeer::Options options;
    options.api_key = kApiKey;
    options.chunk_size = 65536;
    options.store_dir = root_ + "/server";
    std::filesystem::create_directories(options.store_dir);
    peer_.emplace(options);
    ASSERT_TRUE(peer_->ok());
  }
  void TearDown() override {
    StopFeature();
    peer_.reset();
    (void)ResponseActions::Execute::SetChildLauncher(nullptr);
    FeatureFixture::TearDown();
  }

  void Begin() {
    StartFeature();
    PointAtPeer();
  }
  void Restart() {
    FeatureFixture::Restart();
    PointAtPeer();
  }
  void PointAtPeer() {
    ASSERT_EQ(tkfileapi::PointSettingsAt({peer_->BaseUrl()}, kApiKey), kStatusSuccess);
  }
  template <typename Change>
  void Tune(Change change) {
    ResponseActions::FeatureState& state = ResponseActions::State();
    Mutex::LockGuard hold(state.settingsLock);
    change(state.settings);
  }

  // Sends one action through the intake's handler table; the parse's status.
  NimboStatus Send(const std::string& command, const std::string& id,
                   const Quorvel::QuorvelMap& parameters) {
    ResponseActions::ActionRequest action;
    action.command = command;
    action.actionId = id;
    action.comment = "comment of " + id;
    action.receivedAt = NowSeconds();
    EXPECT_EQ(action.document.SetMapShared("parameters", parameters), kStatusSuccess);
    bool queues = false;
    return AgentComms::StartRegisteredAction(action, queues);
  }

  Quorvel::QuorvelMap Response(const std::string& id) {
    EXPECT_TRUE(WaitForResponses(id)) << id;
    auto sent = sent_->For(id);
    return sent.empty() ? Quorvel::QuorvelMap() : std::move(sent.front());
  }

  static std::string LinuxPath(const WString& path) {
    std::string out;
    EXPECT_TRUE(winemu::DosPathToLinux(path, &out));
    return out;
  }
  static std::string ResponseActionsDirectory() {
    return LinuxPath(InstallLib::GetResponseActionsDirectory(true));
  }
  static std::string TransactionPath(const std::string& command, const std::string& id) {
    return LinuxPath(ResponseActions::TransactionDirectory(command, id));
  }

  // The download requests of the file `file_id` the server saw: its
  // "Range" headers ("" for a whole-file request) and the queries.
  std::vector<std::pair<std::string, std::string>> Downloads(const std::string& file_id) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& request : peer_->server().Requests()) {
      if (request.path != std::string("/api/maristo/file/") + file_id) continue;
      out.emplace_back(request.Header("Range").value_or(""), request.query);
    }
    return out;
  }

  std::optional<tktest::FileApiPeer> peer_;
};

}  // namespace tkpeer
