// Test helpers of the alert builders, populators and process templates: a
// fixture that makes alert documents independent of the machine (the test
// host's identity and facts, the document skeletons, a manual clock), a
// private process cache and image-fact table installed as the alert
// sources, and process records with every group of facts set. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "policy/interfaces/document_builder_test_util.h"
#include "policy/interfaces/document_builders.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/settings/process_identity.h"
#include "rules/alerts/alerts_test_util.h"
#include "rules/alerts/builder/alert_process_info.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/document_skeletons.h"
#include "rules/common_schema/document_skeletons_test_util.h"
#include "rules/common_schema/test_host_test_util.h"
#include "winemu/base/clock.h"

namespace tktest {

// Pids far above any pid the system hands out: a record under one never
// meets a live process, so every fact comes from the record.
inline constexpr uint32_t kRecordPidBase = 0x7FFF0000;

// A FILETIME `seconds` after 1970 plus `nanos` (in 100 ns steps).
inline uint64_t FileTimeAt(int64_t seconds, uint32_t nanos = 0) {
  return winemu::kFileTimeUnixEpoch + static_cast<uint64_t>(seconds) * 10000000ULL + nanos / 100;
}

// 2026-01-01T00:00:00Z, where the manual clock starts.
inline constexpr int64_t kClockStartSeconds = 1767225600;

struct RecordFacts {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint64_t creationTime = 0;  // none when 0
  std::u16string path;
  std::u16string name;
  std::u16string commandLine;
  std::vector<std::u16string> args;
  std::u16string user = u"alice";
  std::u16string domain = u"CORP";
  std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  std::string integrity = "high";
  std::string elevationType = "full";
  bool elevated = true;
  std::string protection = "";
  std::string sha256;
};

// A process record with every group the process details take from it.
inline Events::Cache::ProcessCachePtr MakeFullRecord(const RecordFacts& facts) {
  auto entry = Events::Cache::ProcessCacheType::Create();
  entry->SetPid(facts.pid);
  entry->SetUniquePid("record-" + std::to_string(facts.pid) + "-" + std::to_string(getpid()));
  entry->SetPpid(facts.ppid);
  if (facts.creationTime != 0) entry->SetCreationTime(facts.creationTime);
  entry->SetProcessPath(facts.path);
  entry->SetProcessName(facts.name);
  entry->SetCommandLine(facts.commandLine);
  entry->SetArgs(facts.args);
  entry->SetUserName(facts.user);
  entry->SetUserDomain(facts.domain);
  entry->SetUserSid(facts.sid);
  entry->SetProcessIntegrityLevel(facts.integrity);
  entry->SetElevationType(facts.elevationType);
  entry->SetProcessIsElevated(facts.elevated);
  entry->SetProcessProtection(facts.protection);
  if (!facts.sha256.empty()) entry->SetSha256(facts.sha256);
  return entry;
}

// Signed and versioned facts of an executable with the given digest.
inline Events::ImageInformation SignedImage(const std::string& sha256,
                                            const std::u16string& company,
                                            const std::u16string& product) {
  Events::ImageInformation facts;
  facts.hashesPresent = true;
  facts.sha256 = sha256;
  facts.versionInfoPresent = true;
  facts.versionInfo = {{u"CompanyName", company},
                       {u"FileDescription", product + u" host"},
                       {u"FileVersion", u"10.0.22631.1"},
                       {u"OriginalFilename", u"original.exe"},
                       {u"ProductName", product}};
  facts.signaturePresent = true;
  facts.signature.statusText.clear();
  facts.signature.isVerified = true;
  facts.signature.isTrusted = true;
  facts.signature.hasEmbeddedSignature = true;
  SignatureEntry signer;
  signer.signer.subjectName = company;
  signer.hasSigner = true;
  signer.statusName = u"trusted";
  facts.signature.signatures.push_back(signer);
  return facts;
}

// Alert documents that do not depend on the machine: the test host, the
// skeletons installed, a manual clock at 2026-01-01T00:00:00Z, and a test
// host for the builders (a private process cache, image facts from its
// table, the frames of the stacks a test hands over).
class AlertDocumentTest : public ::testing::Test {
 protected:
  AlertDocumentTest() : cache_(64), host_(std::make_shared<TestAlertHost>(&cache_)) {}

  void SetUp() override {
    ProcessIdentity::SetAgentId("5b1f0c3e-7d2a-4e11-9c0b-3f6a2d8e1a70");
    SetTestHost();
    PolicyComms::PublishDataStreams(PolicyComms::DefaultDataStreams());
    builder_.emplace(std::make_shared<tktest::NumberedSkeletonBuilder>());
    scope_ = std::make_unique<AlertHostScope>(host_);
  }
  void TearDown() override {
    scope_.reset();
    builder_.reset();
    Agent::TEST_Reset();
    ProcessIdentity::SetAgentId("");
    ProcessIdentity::SetHostId("");
    PolicyComms::PublishDataStreams(PolicyComms::PublishedDataStreams());
  }

  void AddRecord(const RecordFacts& facts) {
    ASSERT_EQ(cache_.AddProcess(facts.pid, MakeFullRecord(facts)), kStatusSuccess);
  }

  winemu::ScopedManualClock clock_;
  Events::Cache::ProcessCache cache_;
  std::shared_ptr<TestAlertHost> host_;
  std::optional<tktest::ScopedDocumentBuilder> builder_;
  std::unique_ptr<AlertHostScope> scope_;
};

// Whether the child `pid` has become `sleep` and is past its start-up: the
// program runs (its executable is sleep) and its image, its stack and the C
// library are mapped. A spawned child is ours at once, but what it is
// changes while it executes the program; tests wait for this condition,
// bounded by a minute.
inline bool WaitUntilRunsSleep(uint32_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    std::error_code error;
    if (std::filesystem::read_symlink(proc + "/exe", error).filename() == "sleep") {
      std::ifstream maps(proc + "/maps");
      std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
      if (text.find("/sleep") != std::string::npos && text.find("[stack]") != std::string::npos &&
          text.find("libc") != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The text at `path`, or "<none>".
inline std::string TextAt(const Quorvel::QuorvelMap& document, const char* path) {
  std::string value;
  return document.GetStringByPath(path, value) == kStatusSuccess ? value : "<none>";
}

// The keys of the map at `path` (none when it is no map).
inline std::vector<std::string> KeysAt(const Quorvel::QuorvelMap& document, const char* path) {
  Quorvel::QuorvelMap map;
  std::vector<std::string> keys;
  if (document.GetMapByPath(path, map) == kStatusSuccess) (void)map.GetKeys(keys);
  return keys;
}

// The lookup flags the producers pass: cache, live facts and the
// executable's file facts, without waiting for a record.
inline constexpr uint32_t kNoWait = AlertDetails::LookupFlags::UseProcessCache |
                                    AlertDetails::LookupFlags::GatherProcessDetails |
                                    AlertDetails::LookupFlags::AddExecutableInfo;

// The stack a test hands a producer: the module names of its frames
// (TestAlertHost writes them).
using Frames = TestAlertHost::Frames;

}  // namespace tktest
