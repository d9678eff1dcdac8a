// The entries of a bundle: user artifacts up to the limit, crash lines,
// the log step and its fallback entries, and the unit output's pieces.
#include "install/diagnostics/diagnostics_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/logging/log_capture_test_util.h"
#include "foundation/storage/vault_config.h"
#include "install/diagnostics/diagnostics_outputs.h"
#include "install/diagnostics/diagnostics_test_util.h"
#include "winemu/base/handles.h"

namespace {

using BundleTest = tktest::DiagnosticsFixture;

// Exercises the bundle's entry steps one by one and as whole builds, against files written under
// the fixture's root. Most tests hand a tktest::RecordingSink to a step and compare the names,
// types, descriptions and contents it received; one drives UnitResultSink itself. The host comes
// from the fixture as host_, and the last test takes it out of use and puts it back, so later
// builds depend on that restore.
constexpr uint64_t kMiB = 1024 * 1024;

// The three files total 101 MiB. After a-list.bin the sum is 60 MiB, after b-list.bin 100 MiB,
// which equals kUserArtifactLimit (104857600 bytes) and is still accepted; c-list.bin would make
// 101 MiB and is refused. An implementation that stopped on reaching the limit, and not on passing
// it, would lose b-list.bin here.
TEST_F(BundleTest, UserArtifactsStopAtOneHundredMebibytes) {
  const std::string dir = Linux(InstallLib::CacheArtifactsDirectory) + "/user-artifacts/";
  // WriteSizedFile takes its path relative to the root, so the root and the slash after it are cut
  // off again.
  std::filesystem::create_directories(dir);
  // Listed by name: 60 and 40 MiB reach the limit exactly, the third passes it.
  WriteSizedFile(dir.substr(root_.size() + 1) + "a-list.bin", 60 * kMiB);
  WriteSizedFile(dir.substr(root_.size() + 1) + "b-list.bin", 40 * kMiB);
  WriteSizedFile(dir.substr(root_.size() + 1) + "c-list.bin", 1 * kMiB);
  tktest::LogCapture log;
  tktest::RecordingSink sink;
  // The checks below need names, types and descriptions, not the 100 MiB of content.
  sink.DropFileContent();
  EndpointDiagnostics::ArchiveUserArtifacts(sink);
  EXPECT_EQ(sink.names(),
            (std::vector<std::string>{"user-artifacts\\a-list.bin", "user-artifacts\\b-list.bin"}));
  EXPECT_EQ(sink.entries()[0].type, "application/octet-stream");
  EXPECT_EQ(sink.entries()[0].description, "Tarnvik Kovagard user artifact");
  // Exactly one message is expected: the step reports the skip once.
  EXPECT_EQ(log.Count(kLogInfo, "User artifacts total size exceeds 100MB, skipping the rest"), 1u);
}

TEST_F(BundleTest, CrashLinesOnlyForCrashFiles) {
  tktest::RecordingSink sink;
  // First run with no crash files present: the step must add nothing, not an empty crash_info.txt.
  EndpointDiagnostics::ArchiveCrashInfo(sink);
  EXPECT_TRUE(sink.entries().empty()) << "no crash files, no entry";

  const std::string cache = CacheLinux().substr(root_.size() + 1);
  WriteSizedFile(cache + "/CrashDumps/b.dmp", 1234);
  WriteSizedFile(cache + "/CrashDumps/c.DMP", 10);  // the extension is compared exactly
  WriteSizedFile(cache + "/CrashDumps/d.dmp.txt", 10);
  EndpointDiagnostics::ArchiveCrashInfo(sink);
  const auto crash = sink.Named("crash_info.txt");
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_EQ(crash[0].description, "Crash information summary");
  std::string expected_path;
  // The path is written in quotes with each backslash doubled, so "a\b" appears as "a\\b"; the
  // expected text is built the same way.
  for (char c : winemu::Utf16ToUtf8(InstallLib::GetCacheDirectory() + u"CrashDumps\\b.dmp")) {
    if (c == '\\') expected_path += '\\';
    expected_path += c;
  }
  const std::string& text = crash[0].content;
  // rfind with position 0 tests for a prefix. The comparison ends before the time, which differs
  // from run to run.
  EXPECT_EQ(text.rfind("\"" + expected_path + "\", 1234 bytes, written: ", 0), 0u) << text;
  // ctime's own line end, then the line's.
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << text;
  EXPECT_EQ(text.find("c.DMP"), std::string::npos) << text;
  EXPECT_EQ(text.find("d.dmp.txt"), std::string::npos) << text;
}

// Runs the log step twice over the same two files, once with a sink that accepts files and once
// with one that refuses them, while a writer holds the second file open and a directory named
// "diagnostics" already exists in the cache.
TEST_F(BundleTest, LogFilesWithTheirFallbackEntriesDespiteALeftOverWorkDirectory) {
  WriteLinuxFile("logs/endpoint-000001.log", "one\n");
  WriteLinuxFile("logs/endpoint-000002.log", "two\n");
  // The current log file, held open by its writer as the logging feature
  // holds it (sharing reading and deletion only).
  winemu::HANDLE writer =
      winemu::CreateFileW(u"C:\\logs\\endpoint-000002.log", winemu::GENERIC_WRITE,
                          winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE, nullptr,
                          winemu::OPEN_EXISTING, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  // Without a valid writer handle the sharing case would not be exercised, so the test stops here.
  ASSERT_TRUE(winemu::IsValidHandleValue(writer));
  // Closes the writer on every way out of the test, including the early return of a failed ASSERT.
  struct CloseWriter {
    winemu::HANDLE handle;
    ~CloseWriter() { (void)winemu::CloseHandle(handle); }
  } close_writer{writer};
  // What an earlier build that died left behind.
  std::filesystem::create_directories(CacheLinux() + "/diagnostics");

  {
    tktest::RecordingSink sink;
    EndpointDiagnostics::ArchiveLogFiles(sink, *host_);
    EXPECT_EQ(sink.names(),
              (std::vector<std::string>{"logs\\endpoint-000001.log", "logs\\endpoint-000002.log"}));
    // The second file is the one still open for writing; its full content must arrive all the
    // same.
    EXPECT_EQ(sink.entries()[1].content, "two\n");
  }
  {
    // A file that cannot be added is replaced by the failure's text, for
    // every file, not only the first.
    tktest::RecordingSink sink;
    sink.FailFiles();
    EndpointDiagnostics::ArchiveLogFiles(sink, *host_);
    ASSERT_EQ(sink.entries().size(), 2u);
    for (const auto& entry : sink.entries()) {
      EXPECT_EQ(entry.content, "Failed to append, error: I/O error") << entry.name;
      EXPECT_EQ(entry.description, "Tarnvik Kovagard log file");
    }
  }
  // The step's own work directories are gone; the old one is not ours.
  for (const auto& entry : std::filesystem::directory_iterator(CacheLinux())) {
    // The old directory is "diagnostics" without the dash, so it does not match this prefix; a
    // work directory such as "diagnostics-" plus a suffix would.
    EXPECT_NE(entry.path().filename().string().rfind("diagnostics-", 0), 0u) << entry.path();
  }
}

TEST_F(BundleTest, TheUnitOutputHasNoLogsNorTopButEveryOtherPiece) {
  WriteLinuxFile("logs/endpoint-000001.log", "one\n");
  const std::string secret = "s3cr3t-api-key-value";
  const std::string config =
      R"({"output":{"elasticsearch":{"api_key":")" + secret + R"(","hosts":["h:9200"]}}})";
  // Storing the configuration may fail where the test runs; the configuration entry is then not
  // checked, while the other pieces still are.
  const bool stored = VaultConfig::StoreConfig(config.data(), config.size()) == kStatusSuccess;

  EndpointDiagnostics::UnitResultSink sink;
  // Starts with one empty unit because CollectUnits replaces the vector's content and does not
  // append to it.
  std::vector<EndpointDiagnostics::DiagnosticUnit> units(1);  // replaced
  ASSERT_EQ(sink.CollectUnits(units, 0), kStatusSuccess);
  std::map<std::string, EndpointDiagnostics::DiagnosticUnit> by_name;
  for (const auto& unit : units) {
    // npos means the name does not start with "logs".
    EXPECT_EQ(unit.name.rfind("logs", 0), std::string::npos) << unit.name;
    by_name[unit.name] = unit;
  }
  EXPECT_EQ(by_name.count("top.json"), 0u);
  EXPECT_EQ(host_->MetricsRequests(), 0) << "the statistics never ran";
  for (const char* name :
       {"metrics.json", "policy_response.json", "system_info.txt", "version.txt"}) {
    // These counts come before the lookups below because operator[] inserts an empty unit for a
    // missing name.
    EXPECT_EQ(by_name.count(name), 1u) << name;
  }
  EXPECT_EQ(by_name["metrics.json"].contentType, "application/json");
  EXPECT_EQ(by_name["version.txt"].content, Environment::GetVersionDescription());
  EXPECT_EQ(by_name["system_info.txt"].content.rfind("=== Operating System ===\n", 0), 0u);
  EXPECT_EQ(by_name["system_info.txt"].description, "System information");
  if (stored) {
    const std::string& yaml = by_name["tarnvik-endpoint.yaml"].content;
    // Two checks are needed: the marker shows that a replacement took place, and the missing
    // secret shows that no second copy of it was left in the text.
    EXPECT_NE(yaml.find("<REDACTED>"), std::string::npos) << yaml;
    EXPECT_EQ(yaml.find(secret), std::string::npos) << yaml;
    EXPECT_EQ(by_name["tarnvik-endpoint.yaml"].description, "Tarnvik Kovagard config");
  }
}

TEST(BundleContentTypes, MimeTexts) {
  using EndpointDiagnostics::ContentType;
  EXPECT_STREQ(EndpointDiagnostics::ContentTypeName(ContentType::TextCsv), "text/csv");
  EXPECT_STREQ(EndpointDiagnostics::ContentTypeName(ContentType::ApplicationZip),
               "application/zip");
  // 9 lies outside the enumerators 0 to 5. The enum has a fixed underlying type, so the cast is
  // well defined and reaches the fallback text.
  EXPECT_STREQ(EndpointDiagnostics::ContentTypeName(static_cast<ContentType>(9)),
               "application/octet-stream");
}

TEST_F(BundleTest, WithoutAHostTheLogsTopAndRecorderAreLeftOutAndTheRestIsBuilt) {
  WriteLinuxFile("logs/endpoint-000001.log", "one\n");
  const std::shared_ptr<EndpointDiagnostics::BundleHost> previous =
      EndpointDiagnostics::UseHost(nullptr);
  // UseHost hands back the host it replaced, which is what makes the restore further down
  // possible.
  EXPECT_EQ(previous, host_);
  ASSERT_NE(EndpointDiagnostics::Host(), nullptr) << "the empty host stands in";

  tktest::RecordingSink sink;
  // The 0 asks for logs and top statistics and the flag for a CPU trace, so their absence below
  // comes from the empty host and not from the request.
  EndpointDiagnostics::CollectDiagnostics(sink, 0, EndpointDiagnostics::kFlagCpuTrace);
  for (const std::string& name : sink.names()) {
    EXPECT_NE(name.rfind("logs", 0), 0u) << name;
  }
  EXPECT_TRUE(sink.Named("top.json").empty());
  const auto errors = sink.Named("CPU_Trace_Error.txt");
  ASSERT_EQ(errors.size(), 1u);
  // A recorder that cannot be started still leaves a trace in the bundle: its failure becomes an
  // entry of its own.
  EXPECT_EQ(errors[0].content.rfind("WPR start command failed with status: ", 0), 0u)
      << errors[0].content;
  EXPECT_EQ(sink.Named("version.txt").size(), 1u);
  // The fixture's host was out of use during the build, so it must not have been asked for
  // metrics.
  EXPECT_EQ(host_->MetricsRequests(), 0);

  // The sandbox host back in place serves the next build.
  (void)EndpointDiagnostics::UseHost(previous);
  tktest::RecordingSink again;
  // The shared_ptr returned by Host() lives until the end of this statement, which keeps the
  // dereferenced host valid for the whole call.
  EndpointDiagnostics::ArchiveLogFiles(again, *EndpointDiagnostics::Host());
  EXPECT_EQ(again.names(), (std::vector<std::string>{"logs\\endpoint-000001.log"}));
}

}  // namespace
