// The archive and unit outputs: what a real zip holds as Python reads it,
// earlier archives removed, "top.json" added from its own thread while the
// builder adds, a CPU trace stored uncompressed, and requests at once.
#include "install/diagnostics/diagnostics_outputs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "document/values/quorvel_map.h"
#include "install/diagnostics/diagnostics_test_util.h"
#include "service/commands/local_commands.h"
#include "winemu/base/clock.h"

namespace {

// Moves the manual clock by 50 ms about every real millisecond, and at the
// pace of real time while a recorder runs (its run-time limit is on the
// same clock, and a busy machine must not end it early).
class BundlePump {
 public:
  BundlePump(winemu::ManualClock& clock, std::atomic<int>& paused)
      : thread_([this, &clock, &paused] {
          while (!stop_.load()) {
            clock.Advance(paused.load() == 0 ? 50 : 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~BundlePump() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ArchiveTest : public tktest::DiagnosticsFixture {
 protected:
  std::vector<std::string> Archives() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(CacheLinux())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("endpoint-diagnostics-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  // entry name -> compression method, from Python's listing (which must
  // also find every checksum right).
  std::map<std::string, int> Listing(const std::string& linux_path) {
    const auto listed = tktest::PythonZipListing(linux_path);
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_NE(listed.output.find("\nok\n"), std::string::npos) << listed.output;
    std::map<std::string, int> methods;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
      const size_t bar = line.find('|');
      if (bar != std::string::npos) methods[line.substr(0, bar)] = std::stoi(line.substr(bar + 1));
    }
    return methods;
  }
};

TEST_F(ArchiveTest, TheArchiveHoldsEveryEntryAndReplacesEarlierOnes) {
  WriteLinuxFile("logs/endpoint-000001.log", "log line\n");
  const std::string cache = CacheLinux().substr(root_.size() + 1);
  WriteLinuxFile(cache + "/endpoint-diagnostics-000001.zip", "old");
  WriteLinuxFile(cache + "/endpoint-diagnostics-123456.zip", "old");
  WriteLinuxFile(cache + "/Vodazere-Diagnostics-1.zip", "kept");
  WriteSizedFile(Linux(InstallLib::CacheArtifactsDirectory).substr(root_.size() + 1) +
                     "/user-artifacts/list.bin",
                 3000);
  // Bytes that deflate cannot shrink (an encrypted or compressed list) are
  // stored as they are.
  std::string noise(64 * 1024, '\0');
  uint64_t state = 88172645463325252ull;
  for (char& c : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  WriteLinuxFile(Linux(InstallLib::CacheArtifactsDirectory).substr(root_.size() + 1) +
                     "/user-artifacts/sealed.bin",
                 noise);
  winemu::ScopedManualClock clock;
  WString path;
  {
    BundlePump pump(clock.clock(), host_->RecorderRuns());
    EndpointDiagnostics::ZipArchiveSink sink;
    ASSERT_EQ(sink.CollectArchive(path, 0), kStatusSuccess);
  }
  const std::string name = winemu::Utf16ToUtf8(path.substr(path.find_last_of(u'\\') + 1));
  EXPECT_EQ(name.size(), std::string("endpoint-diagnostics-XXXXXX.zip").size()) << name;
  EXPECT_EQ(Archives(), std::vector<std::string>{name});
  EXPECT_EQ(ReadLinuxFile(cache + "/Vodazere-Diagnostics-1.zip"), "kept");

  const auto methods = Listing(Linux(path));
  for (const char* entry :
       {"logs/endpoint-000001.log", "metrics.json", "policy_response.json", "system_info.txt",
        "version.txt", "user-artifacts/list.bin", "top.json"}) {
    ASSERT_EQ(methods.count(entry), 1u) << entry << " in " << testing::PrintToString(methods);
    EXPECT_EQ(methods.at(entry), 8) << entry;
  }
  ASSERT_EQ(methods.count("user-artifacts/sealed.bin"), 1u);
  EXPECT_EQ(methods.at("user-artifacts/sealed.bin"), 0);
  EXPECT_EQ(tktest::PythonZipEntry(Linux(path), "logs/endpoint-000001.log"), "log line\n");
  // Six samples make five intervals of the busy process.
  EXPECT_EQ(host_->MetricsRequests(), 6);
  Quorvel::QuorvelMap top;
  ASSERT_EQ(top.FromJson(tktest::PythonZipEntry(Linux(path), "top.json"), 1), kStatusSuccess);
  uint64_t reports = 0;
  ASSERT_EQ(top.GetVectorSize("reports", reports), kStatusSuccess);
  EXPECT_EQ(reports, 5u);
  // No work directory outlives the build.
  for (const auto& entry : std::filesystem::directory_iterator(CacheLinux())) {
    EXPECT_NE(entry.path().filename().string().rfind("diagnostics", 0), 0u) << entry.path();
  }
}

TEST_F(ArchiveTest, ACpuTraceIsStoredUncompressed) {
  std::filesystem::create_directories(root_ + "/Windows/System32");
  const std::string recorder = root_ + "/Windows/System32/wpr.exe";
  {
    std::ofstream(recorder) << "#!/bin/sh\n"
                               "root=$(cd \"$(dirname \"$0\")/../..\" && pwd)\n"
                               "if [ \"$1\" = -stop ]; then\n"
                               "  printf 'PROFILE' > \"$root$(printf '%s' \"${2#??}\" | tr '\\\\' "
                               "'/')\"\n"
                               "fi\n";
  }
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  winemu::ScopedManualClock clock;
  WString path;
  {
    BundlePump pump(clock.clock(), host_->RecorderRuns());
    EndpointDiagnostics::ZipArchiveSink sink;
    ASSERT_EQ(sink.CollectArchive(path, EndpointDiagnostics::kFlagCpuTrace), kStatusSuccess);
  }
  const auto methods = Listing(Linux(path));
  ASSERT_EQ(methods.count("CPU_Trace.etl.zip"), 1u);
  EXPECT_EQ(methods.at("CPU_Trace.etl.zip"), 0);
  EXPECT_EQ(methods.count("CPU_Trace_Error.txt"), 0u);
  EXPECT_EQ(methods.count("top.json"), 1u);
  WriteLinuxFile("trace.zip", tktest::PythonZipEntry(Linux(path), "CPU_Trace.etl.zip"));
  const auto inner = Listing(root_ + "/trace.zip");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(tktest::PythonZipEntry(root_ + "/trace.zip", inner.begin()->first), "PROFILE");
}

TEST_F(ArchiveTest, RequestsAtOnce) {
  WriteLinuxFile("logs/endpoint-000001.log", "log line\n");
  winemu::ScopedManualClock clock;
  WString first;
  WString second;
  std::vector<EndpointDiagnostics::DiagnosticUnit> units;
  NimboStatus first_status = kStatusUnexpectedFailure;
  NimboStatus second_status = kStatusUnexpectedFailure;
  {
    BundlePump pump(clock.clock(), host_->RecorderRuns());
    std::thread a([&] {
      EndpointDiagnostics::ZipArchiveSink sink;
      first_status = sink.CollectArchive(first, 0);
    });
    std::thread b([&] {
      EndpointDiagnostics::ZipArchiveSink sink;
      second_status = sink.CollectArchive(second, 0);
    });
    std::thread c([&] {
      EndpointDiagnostics::UnitResultSink sink;
      (void)sink.CollectUnits(units, 0);
    });
    a.join();
    b.join();
    c.join();
  }
  ASSERT_EQ(first_status, kStatusSuccess);
  ASSERT_EQ(second_status, kStatusSuccess);
  EXPECT_NE(first, second);
  // The builds ran one after the other: twelve samples, and the later build
  // removed the earlier archive.
  EXPECT_EQ(host_->MetricsRequests(), 12);
  const std::vector<std::string> left = Archives();
  ASSERT_EQ(left.size(), 1u);
  const WString kept = InstallLib::GetCacheDirectory() + winemu::Utf8ToUtf16(left[0]);
  EXPECT_TRUE(kept == first || kept == second);
  const auto methods = Listing(Linux(kept));
  EXPECT_EQ(methods.count("top.json"), 1u);
  EXPECT_EQ(methods.count("logs/endpoint-000001.log"), 1u);
  std::set<std::string> unit_names;
  for (const auto& unit : units) unit_names.insert(unit.name);
  EXPECT_EQ(unit_names.count("metrics.json"), 1u);
  EXPECT_EQ(unit_names.count("top.json"), 0u);
}

}  // namespace

namespace {

// Local command 7 as the service answers it: the flags byte in, the
// archive's path out (also printed on the service's standard output).
TEST_F(ArchiveTest, LocalCommandSevenAnswersTheArchivePath) {
  winemu::ScopedManualClock clock;
  std::string reply;
  NimboStatus status = kStatusUnexpectedFailure;
  {
    BundlePump pump(clock.clock(), host_->RecorderRuns());
    testing::internal::CaptureStdout();
    status = ServiceComms::HandleDiagnostics(std::string(1, '\0'), reply);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The host's own name of the archive, not the agent's.
    EXPECT_EQ(printed,
              "Diagnostics archive file written to " + Linux(winemu::Utf8ToUtf16(reply)) + "\n");
  }
  ASSERT_EQ(status, kStatusSuccess);
  const WString path = winemu::Utf8ToUtf16(reply);
  EXPECT_EQ(path.rfind(InstallLib::GetCacheDirectory() + u"endpoint-diagnostics-", 0), 0u);
  EXPECT_EQ(Listing(Linux(path)).count("version.txt"), 1u);
  // Without the bundle (its plugin stopped) the command says so.
  EndpointCore::RemoveDiagnostics();
  EXPECT_EQ(ServiceComms::HandleDiagnostics(std::string(1, '\0'), reply), kStatusNotImplemented);
  EndpointCore::InstallDiagnostics();
}

}  // namespace
