#include "service/logging/logging_feature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/security/security_descriptor.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "service/logging/logging_writer.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

namespace {

namespace fs = std::filesystem;

// Which levels currently have a sink; with every other sink removed this is
// exactly the set the configuration registered.
std::vector<unsigned> EnabledLevels() {
  std::vector<unsigned> levels;
  for (unsigned level = 0; level < kLogLevelCount; ++level) {
    if (Logging::IsLevelEnabled(level)) levels.push_back(level);
  }
  return levels;
}

std::vector<unsigned> UpTo(unsigned last) {
  std::vector<unsigned> levels;
  for (unsigned level = 0; level <= last; ++level) levels.push_back(level);
  return levels;
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LoggingFeatureTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    Logging::RemoveAllSinks();
    log_dir_ = fs::path(root_) / "logs";
    Logging::SetLogDirectoryOverrideForTest(u"C:\\logs");
    Logging::SetPolicyConfigForTest(&policy_);
    std::string message;
    ASSERT_EQ(Logging::Configure({}, message), kStatusSuccess);
  }
  void TearDown() override {
    Logging::Stop();
    std::string message;
    (void)Logging::Configure({}, message);
    Logging::RemoveAllSinks();
    Logging::SetPolicyConfigForTest(nullptr);
    Logging::SetLogDirectoryOverrideForTest(u"");
    SandboxFixture::TearDown();
  }

  fs::path log_dir_;
  PolicyConfig policy_;
};

TEST_F(LoggingFeatureTest, ConfigureRegistersEachHandlerAtItsLevelAndAbove) {
  struct Step {
    Logging::Configuration configuration;
    NimboStatus status;
    const char* message;
    std::vector<unsigned> levels;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"names in any case",
       {{{{u"FILE", "Info"}}, kStatusSuccess, "Successfully configured logging", UpTo(6)}}},
      {"a handler missing from the next configuration is withdrawn",
       {{{{u"stdout", "trace"}, {u"file", "warning"}}, kStatusSuccess, nullptr, UpTo(8)},
        {{{u"file", "error"}}, kStatusSuccess, nullptr, UpTo(3)}}},
      {"an unknown handler changes nothing",
       {{{{u"stderr", "notice"}}, kStatusSuccess, nullptr, UpTo(5)},
        {{{u"syslog", "info"}}, kStatusInvalidParameter, "Failed to configure logging", UpTo(5)}}},
      {"an unknown level changes nothing",
       {{{{u"stderr", "notice"}}, kStatusSuccess, nullptr, UpTo(5)},
        {{{u"stderr", "loud"}, {u"file", "info"}},
         kStatusInvalidParameter,
         "Failed to configure logging",
         UpTo(5)}}},
      {"an empty configuration removes every handler",
       {{{{u"debugview", "debug"}}, kStatusSuccess, nullptr, UpTo(7)},
        {{}, kStatusSuccess, "Successfully configured logging", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    ASSERT_EQ(Logging::Configure({}, message), kStatusSuccess);
    for (const Step& step : c.steps) {
      EXPECT_EQ(Logging::Configure(step.configuration, message), step.status);
      if (step.message != nullptr) {
        EXPECT_EQ(message, step.message);
      }
      EXPECT_EQ(EnabledLevels(), step.levels);
    }
  }
}

TEST_F(LoggingFeatureTest, DirectoryOverTheLimitDropsTheFileHandler) {
  fs::create_directories(log_dir_);
  ASSERT_EQ(Logging::Start(), kStatusSuccess);
  std::string message;
  ASSERT_EQ(Logging::Configure({{u"file", "info"}}, message), kStatusSuccess);

  // A sparse file held open without delete sharing cannot be deleted, so
  // the directory stays over the limit.
  const fs::path big = log_dir_ / "big.bin";
  { std::ofstream(big) << "x"; }
  fs::resize_file(big, Logging::kDirectoryLimit + 1);
  auto holder = std::make_unique<Vantrell::File>();
  ASSERT_EQ(PlatformFile::Open(*holder, false, u"C:\\logs\\big.bin", FileAccessKind::Write, false,
                               winemu::FILE_SHARE_READ, false),
            kStatusSuccess);

  EXPECT_EQ(Logging::Configure({{u"file", "info"}, {u"stderr", "error"}}, message),
            kStatusFeatureIsDisabled);
  EXPECT_EQ(message, "Disabled file logging because maximum limit was reached");
  EXPECT_EQ(Logging::AppliedConfigurationForTest(), (Logging::Configuration{{u"stderr", "error"}}));
  EXPECT_EQ(Logging::DirectoryLimitFlag(), 1);

  // Once the files can go, the check empties the directory and the file
  // handler comes back.
  holder.reset();
  EXPECT_FALSE(Logging::EnforceDirectoryLimit());
  EXPECT_FALSE(fs::exists(big));
  EXPECT_EQ(Logging::Configure({{u"file", "info"}}, message), kStatusSuccess);
  EXPECT_EQ(Logging::DirectoryLimitFlag(), 0);
}

TEST_F(LoggingFeatureTest, TheMinuteCheckNoticesTheDirectoryCrossingItsLimit) {
  winemu::ScopedManualClock clock;
  fs::create_directories(log_dir_);
  ASSERT_EQ(Logging::Start(), kStatusSuccess);
  ASSERT_EQ(Logging::DirectoryLimitFlag(), 0);
  const fs::path big = log_dir_ / "big.bin";
  { std::ofstream(big) << "x"; }
  fs::resize_file(big, Logging::kDirectoryLimit);
  Vantrell::File holder;
  ASSERT_EQ(PlatformFile::Open(holder, false, u"C:\\logs\\big.bin", FileAccessKind::Write, false,
                               winemu::FILE_SHARE_READ, false),
            kStatusSuccess);

  tktest::LogCapture capture(kLogWarning);
  bool seen = false;
  {
    tktest::ClockPump pump(clock.clock(), 1000);
    for (int i = 0; i < 2000 && !seen; ++i) {
      for (const auto& line : capture.lines()) {
        seen = seen || line.text.find(
                           "Log directory transitioned to over limit from not over "
                           "limit") != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(seen);
  holder.Close();
  Logging::Stop();
}

TEST_F(LoggingFeatureTest, FileHandlerWritesOneJsonRecordPerCall) {
  ASSERT_EQ(Logging::Start(), kStatusSuccess);
  std::string message;
  ASSERT_EQ(Logging::Configure({{u"file", "info"}}, message), kStatusSuccess);
  TK_LOG(kLogInfo, "Vodazere info: %s", "probe");
  TK_LOG(kLogDebug, "not at this level");
  Logging::Stop();

  const std::vector<std::string> lines = ReadLines(log_dir_ / "endpoint-000000.log");
  const std::string* probe = nullptr;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("not at this level"), std::string::npos);
    if (line.find("probe") != std::string::npos) probe = &line;
  }
  ASSERT_NE(probe, nullptr) << lines.size() << " lines";
  Quorvel::QuorvelMap record;
  ASSERT_EQ(record.FromJson(*probe, 0), kStatusSuccess);
  std::string text;
  ASSERT_EQ(record.GetStringByPath("log.level", text), kStatusSuccess);
  EXPECT_EQ(text, "info");
  ASSERT_EQ(record.GetStringByPath("log.origin.file.name", text), kStatusSuccess);
  EXPECT_EQ(text, "logging_feature_test.cc");
  ASSERT_EQ(record.GetStringByPath("message", text), kStatusSuccess);
  EXPECT_EQ(text.rfind("logging_feature_test.cc:", 0), 0u) << text;
  EXPECT_NE(text.find("Vodazere info: probe"), std::string::npos);
  ASSERT_EQ(record.GetStringByPath("agent.type", text), kStatusSuccess);
  EXPECT_EQ(text, "endpoint");
  ASSERT_EQ(record.GetStringByPath("orx.version", text), kStatusSuccess);
  EXPECT_EQ(text, "8.10.0");
  int64_t pid = 0;
  ASSERT_EQ(record.GetS64ByPath("process.pid", pid), kStatusSuccess);
  EXPECT_EQ(pid, static_cast<int64_t>(getpid()));
  ASSERT_EQ(record.GetStringByPath("@timestamp", text), kStatusSuccess);
  EXPECT_EQ(text.size(), 24u) << text;
}

// The writer runs only while documents wait: each line reaches the file
// without a stop, and between bursts no writer is left waiting.
TEST_F(LoggingFeatureTest, TheFileWriterRunsOnlyWhileDocumentsWait) {
  winemu::ScopedManualClock clock;
  ASSERT_EQ(Logging::Start(), kStatusSuccess);
  std::string message;
  ASSERT_EQ(Logging::Configure({{u"file", "info"}}, message), kStatusSuccess);
  const auto in_file = [&](const std::string& text) {
    for (const std::string& line : ReadLines(log_dir_ / "endpoint-000000.log")) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // The writer's pause is on the installed clock: moving it ends the pause.
  const tktest::WaitBound pump(std::chrono::seconds(60), std::chrono::milliseconds(1),
                               [&] { clock.clock().Advance(1000); });
  for (const char* probe : {"first burst", "second burst"}) {
    SCOPED_TRACE(probe);
    TK_LOG(kLogInfo, "probe %s", probe);
    ASSERT_TRUE(tktest::WaitFor(
        [&] { return !Logging::FileWriterRunningForTest() && in_file(probe); }, pump));
    EXPECT_EQ(Logging::PendingFileDocumentsForTest(), 0u);
  }
  Logging::Stop();
  EXPECT_FALSE(Logging::FileWriterRunningForTest());
}

TEST_F(LoggingFeatureTest, StoppedFeatureKeepsCallsForTheNextStart) {
  std::string message;
  ASSERT_EQ(Logging::Configure({{u"file", "info"}}, message), kStatusSuccess);
  TK_LOG(kLogInfo, "logged while stopped");
  EXPECT_GE(Logging::PendingFileDocumentsForTest(), 1u);
  ASSERT_EQ(Logging::Start(), kStatusSuccess);
  Logging::Stop();
  bool found = false;
  for (const std::string& line : ReadLines(log_dir_ / "endpoint-000000.log")) {
    found = found || line.find("logged while stopped") != std::string::npos;
  }
  EXPECT_TRUE(found);
  // A restart runs both threads again (the policy plugin's stop clears the
  // section callbacks between runs).
  policy_.ClearConfigCallbacks();
  EXPECT_EQ(Logging::Start(), kStatusSuccess);
}

TEST_F(LoggingFeatureTest, StartFailsWhenTheSectionCallbackCannotBeRegistered) {
  ASSERT_EQ(policy_.RegisterConfigCallback("logging", &Logging::OnLoggingConfig), kStatusSuccess);
  EXPECT_EQ(Logging::Start(), kStatusAlreadyExists);
  // Both threads were stopped: the next start (with the callback slot free)
  // can run them again.
  policy_.ClearConfigCallbacks();
  EXPECT_EQ(Logging::Start(), kStatusSuccess);
  EXPECT_EQ(Logging::Start(), kStatusInvalidOrUnpermittedStateEncountered);
}

TEST_F(LoggingFeatureTest, SectionCallbackRecordsTheOutcomeInThePolicyResponse) {
  struct Case {
    PolicyLogging::HandlerLevels levels;
    const char* status;
  };
  const std::vector<Case> cases = {
      {{{u"stderr", "warning"}}, "success"},
      {{{u"stderr", "nonsense"}}, "failure"},
  };
  for (const Case& c : cases) {
    auto section = std::make_shared<PolicyConfig::LoggingSection>();
    section->handlerLevels = c.levels;
    PolicyConfig::ArtifactMap artifacts;
    Quorvel::QuorvelMap response;
    EXPECT_EQ(Logging::OnLoggingConfig(section, artifacts, response), kStatusSuccess);
    EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureLogging), c.status);
  }
}

class LoggingWriterTest : public tktest::SandboxFixture {
 protected:
  std::shared_ptr<Quorvel::QuorvelMap> Document(const std::string& text) {
    auto document = std::make_shared<Quorvel::QuorvelMap>();
    (void)document->SetString("message", text);
    return document;
  }
};

TEST_F(LoggingWriterTest, RecognisesOnlyItsOwnFileNames) {
  fs::create_directories(fs::path(root_) / "w");
  LoggingWriter writer;
  ASSERT_EQ(writer.Open(u"C:\\w", u"endpoint"), kStatusSuccess);
  struct Case {
    const char16_t* name;
    NimboStatus status;
    uint64_t index;
  };
  const std::vector<Case> cases = {
      {u"ENDPOINT-000003.LOG", kStatusSuccess, 3}, {u"endpoint-999999.log", kStatusSuccess, 999999},
      {u"endpoint-12.log", kStatusNotFound, 0},    {u"endpoint-000003.txt", kStatusNotFound, 0},
      {u"", kStatusInvalidParameter, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.name));
    EXPECT_EQ(writer.ParseFileIndex(c.name), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(writer.file_index(), c.index);
    }
  }
}

TEST_F(LoggingWriterTest, ContinuesTheNewestFileAndRotatesKeepingFourOld) {
  const fs::path dir = fs::path(root_) / "w";
  fs::create_directories(dir);
  { std::ofstream(dir / "endpoint-000002.log") << "old\n"; }
  { std::ofstream(dir / "endpoint-000007.log") << "newest\n"; }
  { std::ofstream(dir / "notes.txt") << "not ours\n"; }
  fs::last_write_time(dir / "endpoint-000002.log",
                      fs::last_write_time(dir / "endpoint-000007.log") - std::chrono::hours(1));

  LoggingWriter writer;
  ASSERT_EQ(writer.Open(u"C:\\w", u"endpoint"), kStatusSuccess);
  EXPECT_EQ(writer.file_index(), 7u);
  ASSERT_EQ(writer.WriteBatch({Document("appended")}), kStatusSuccess);
  EXPECT_EQ(ReadLines(dir / "endpoint-000007.log").size(), 2u);

  // Every line fills a file: each write rotates to the next index.
  writer.set_maximum_size_for_test(1);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(writer.WriteBatch({Document("line")}), kStatusSuccess);
  std::vector<std::string> ours;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("endpoint-", 0) == 0) ours.push_back(name);
  }
  std::sort(ours.begin(), ours.end());
  // The first write still goes to file 7; after the last rotation four old
  // files remain and file 15 is created by the next write.
  EXPECT_EQ(ours, (std::vector<std::string>{"endpoint-000011.log", "endpoint-000012.log",
                                            "endpoint-000013.log", "endpoint-000014.log"}));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_EQ(writer.file_index(), 15u);
}

// The log is as private as its directory's descriptor makes it: the
// directory the writer makes is owner-only, and so are the files in it; a
// directory whose descriptor lets everyone read passes that on.
TEST_F(LoggingWriterTest, DirectoryAndFilesHaveTheModesTheirDescriptorsImply) {
  struct Case {
    const char* name;
    bool everyone_read;
    fs::perms directory;
    fs::perms file;
  };
  const Case cases[] = {
      {"made", false, fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write},
      {"shared", true,
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
           fs::perms::others_read | fs::perms::others_exec,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
           fs::perms::others_read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::path(root_) / c.name;
    const WString path = u"C:\\" + winemu::Utf8ToUtf16(c.name);
    if (c.everyone_read) {
      fs::create_directories(dir);
      ASSERT_EQ(PlatformFile::GrantSystemFullAccess(path, true), kStatusSuccess);
    }
    LoggingWriter writer;
    ASSERT_EQ(writer.Open(path, u"endpoint"), kStatusSuccess);
    ASSERT_EQ(writer.WriteBatch({Document("line")}), kStatusSuccess);
    EXPECT_EQ(fs::status(dir).permissions(), c.directory);
    EXPECT_EQ(fs::status(dir / "endpoint-000000.log").permissions(), c.file);
  }
}

TEST_F(LoggingWriterTest, IndexWrapsAndAFileInPlaceOfTheDirectoryDropsEverything) {
  const fs::path dir = fs::path(root_) / "w";
  fs::create_directories(dir);
  { std::ofstream(dir / "endpoint-999999.log") << "last\n"; }
  LoggingWriter writer;
  ASSERT_EQ(writer.Open(u"C:\\w", u"endpoint"), kStatusSuccess);
  writer.set_maximum_size_for_test(1);
  {
    // The writer drops a line it cannot write and only traces why: keep the
    // trace, so that a failure here says which step failed.
    tktest::LogCapture trace;
    ASSERT_EQ(writer.WriteBatch({Document("wraps")}), kStatusSuccess);
    std::string traced;
    for (const tktest::LogCapture::Line& line : trace.lines()) traced += line.text + "\n";
    EXPECT_EQ(writer.file_index(), 0u) << traced;
  }
  EXPECT_EQ(ReadLines(dir / "endpoint-999999.log").size(), 2u);

  { std::ofstream(fs::path(root_) / "plain") << "file"; }
  LoggingWriter refused;
  EXPECT_EQ(refused.Open(u"C:\\plain", u"endpoint"), kStatusNotADirectory);
  EXPECT_EQ(refused.WriteBatch({Document("dropped")}), kStatusSuccess);
  EXPECT_FALSE(refused.is_open());
}

}  // namespace
