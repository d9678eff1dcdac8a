// The memory-dump handler (id 3) with a stand-in worker that writes the
// dump file, under a manual clock for the one-a-minute limit, and the
// uninstall handler (id 1).
#include "service/crash/memory_dump.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "install/services/service_settings.h"
#include "platform/files/platform_file.h"
#include "platform/generic_utils.h"
#include "platform/install_layout.h"
#include "platform/process/process_dump.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/service_manager.h"
#include "platform/security/service_protection.h"
#include "service/crash/crash_dump_path.h"
#include "service/crash/crash_handling.h"
#include "service/endpoint_core.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/system/services/service_manager.h"

namespace {

NimboStatus g_worker_status = kStatusSuccess;
int g_worker_runs = 0;

NimboStatus FakeWorker(uint64_t, const winemu::MINIDUMP_EXCEPTION_INFORMATION* exception) {
  ++g_worker_runs;
  if (exception != nullptr) return kStatusInvalidParameter;  // a command dump has none
  if (g_worker_status != kStatusSuccess) return g_worker_status;
  WString path;
  (void)InstallLib::GetCrashDumpPath(path);
  std::string linux_path;
  if (!winemu::DosPathToLinux(path, &linux_path)) return kStatusInvalidParameter;
  std::ofstream(linux_path, std::ios::binary) << "MDMP dump bytes";
  return kStatusSuccess;
}

std::string Body(uint8_t compress, uint32_t kind, size_t size = sizeof(MemoryDump::Request)) {
  MemoryDump::Request request;
  request.compress = compress;
  request.timeoutMs = 60000;
  request.kind = kind;
  std::string body(reinterpret_cast<const char*>(&request), sizeof(request));
  body.resize(size, '\0');
  return body;
}

class MemoryDumpTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    InstallLib::InitializeInstallConfiguration();
    MemoryDump::ResetRateLimitForTesting();
    Exception::SetMemoryDumpWorker(&FakeWorker);
    g_worker_status = kStatusSuccess;
    g_worker_runs = 0;
    WString path;
    (void)InstallLib::GetCrashDumpPath(path);
    ASSERT_TRUE(winemu::DosPathToLinux(path, &dump_));
  }
  void TearDown() override {
    Exception::RestoreMemoryDumpWorker();
    tktest::SandboxFixture::TearDown();
  }
  std::string dump_;  // Linux path of the service dump
  winemu::ScopedManualClock clock_;
};

TEST_F(MemoryDumpTest, BodiesOfAnotherSizeOrKindAreRefused) {
  const struct {
    size_t size;
    uint32_t kind;
  } cases[] = {{23, 0}, {25, 0}, {0, 0}, {24, 2}};
  for (const auto& c : cases) {
    std::string reply;
    EXPECT_EQ(MemoryDump::HandleMemoryDump(Body(0, c.kind, c.size), reply), kStatusInvalidParameter)
        << c.size << " " << c.kind;
    EXPECT_TRUE(reply.empty());
  }
  EXPECT_EQ(g_worker_runs, 0);
}

TEST_F(MemoryDumpTest, ServiceDumpsAreLimitedToOneAMinute) {
  std::string reply;
  ASSERT_EQ(MemoryDump::HandleMemoryDump(Body(0, 0), reply), kStatusSuccess);
  std::string expected_path;
  ASSERT_TRUE(winemu::DosPathToLinux(winemu::Utf8ToUtf16(reply), &expected_path));
  EXPECT_EQ(expected_path, dump_);
  const struct {
    uint64_t advance_ms;
    NimboStatus status;
    const char* reply;
  } steps[] = {
      {0, kStatusTooManyRequests,
       "Ignoring too-frequent memory dump request, please wait 61 seconds."},
      {30500, kStatusTooManyRequests,
       "Ignoring too-frequent memory dump request, please wait 30 seconds."},
      {29500, kStatusTooManyRequests,
       "Ignoring too-frequent memory dump request, please wait 1 seconds."},
      {1, kStatusSuccess, nullptr},
  };
  for (const auto& step : steps) {
    clock_->Advance(step.advance_ms);
    reply.clear();
    EXPECT_EQ(MemoryDump::HandleMemoryDump(Body(0, 0), reply), step.status);
    if (step.reply != nullptr) {
      EXPECT_EQ(reply, step.reply);
    }
  }
  EXPECT_EQ(g_worker_runs, 2);
}

TEST_F(MemoryDumpTest, FailedWorkerIsNotCountedAgainstTheLimit) {
  g_worker_status = kStatusFailureInAnExternalSoftwareComponent;
  std::string reply;
  EXPECT_EQ(MemoryDump::HandleMemoryDump(Body(0, 0), reply),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(reply, "Dump failed.");
  g_worker_status = kStatusSuccess;
  reply.clear();
  EXPECT_EQ(MemoryDump::HandleMemoryDump(Body(0, 0), reply), kStatusSuccess);
}

TEST_F(MemoryDumpTest, CompressedDumpReplacesTheOldArchiveAndLeavesOnlyIt) {
  const std::string archive = dump_ + ".zip";
  std::ofstream(archive, std::ios::binary) << "an older archive";
  std::string reply;
  ASSERT_EQ(MemoryDump::HandleMemoryDump(Body(1, 0), reply), kStatusSuccess) << reply;
  std::string reply_path;
  ASSERT_TRUE(winemu::DosPathToLinux(winemu::Utf8ToUtf16(reply), &reply_path));
  EXPECT_EQ(reply_path, archive);
  EXPECT_FALSE(std::filesystem::exists(dump_));
  std::ifstream in(archive, std::ios::binary);
  std::string head(2, '\0');
  in.read(head.data(), 2);
  EXPECT_EQ(head, "PK");
}

TEST_F(MemoryDumpTest, LiveKernelDumpGoesToTheTemporaryDirectory) {
  WString temp;
  ASSERT_EQ(GenericUtils::GetTempDirectory(temp), kStatusSuccess);
  std::string linux_temp;
  ASSERT_TRUE(winemu::DosPathToLinux(temp, &linux_temp));
  std::filesystem::create_directories(linux_temp);
  std::string reply;
  ASSERT_EQ(MemoryDump::HandleMemoryDump(Body(0, 1), reply), kStatusSuccess) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 11), "\\kernel.dmp");
  std::string linux_path;
  ASSERT_TRUE(winemu::DosPathToLinux(winemu::Utf8ToUtf16(reply), &linux_path));
  EXPECT_TRUE(std::filesystem::exists(linux_path));
  std::filesystem::remove(linux_path);
  EXPECT_EQ(g_worker_runs, 0);
}

// Whether an address or thread sanitizer runs the program: gcc says so with
// its macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TK_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TK_UNDER_SANITIZER 1
#endif
#endif

TEST_F(MemoryDumpTest, WorkerCommandDumpsItsParent) {
#if defined(TK_UNDER_SANITIZER)
  GTEST_SKIP() << "the worker writes a full-memory dump, which of a sanitizer's process would copy "
                  "its shadow memory (terabytes of readable address space)";
#endif
  const pid_t worker = fork();
  if (worker == 0) {
    _exit(MemoryDump::RunMemoryDumpWorkerCommand(0, 0, 0) == kStatusSuccess ? 0 : 1);
  }
  int status = -1;
  for (int i = 0; i < 1200 && waitpid(worker, &status, WNOHANG) != worker; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!WIFEXITED(status)) {
    kill(worker, SIGKILL);
    waitpid(worker, &status, 0);
    FAIL() << "the worker did not end in time";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(dump_, std::ios::binary);
  std::string head(32, '\0');
  ASSERT_TRUE(in.read(head.data(), 32));
  uint32_t signature = 0;
  std::memcpy(&signature, head.data(), 4);
  EXPECT_EQ(signature, winemu::kMiniDumpSignature);
  // The dump holds the service's memory: only the system, administrators
  // and the installer's service may read it, whatever its folder allows.
  WString path;
  ASSERT_EQ(InstallLib::GetCrashDumpPath(path), kStatusSuccess);
  Vantrell::File file;
  ASSERT_EQ(PlatformFile::Open(file, false, path, FileAccessKind::Read, false,
                               PlatformFile::DefaultShareMode, false),
            kStatusSuccess);
  WString dacl;
  ASSERT_EQ(PlatformFile::GetFileDaclSddl(file, dacl), kStatusSuccess);
  EXPECT_EQ(dacl, PlatformProcesses::kProtectedDumpSddl);
}

// The uninstall command cancels the output back-off and drops the agent
// service's launch protection.
TEST_F(MemoryDumpTest, UninstallCancelsTheBackoffAndDropsTheLaunchProtection) {
  winemu::ResetServiceManager();
  Service::TEST_ResetProcessProtected();
  ASSERT_EQ(
      Service::CreateAutoStartService(
          StringLib::Unicode(u"\"C:\\Program Files\\x\\tarnvik-endpoint.exe\" run"),
          StringLib::Unicode(Util::kEndpointServiceName), StringLib::Unicode(u"Tarnvik Vodazere")),
      kStatusSuccess);
  ASSERT_EQ(Util::SetEndpointServiceLaunchProtection(true), kStatusSuccess);
  bool is_protected = false;
  ASSERT_EQ(Util::IsEndpointServiceLaunchProtected(is_protected), kStatusSuccess);
  ASSERT_TRUE(is_protected);
  EndpointCore::UninstallInProgress.store(false);
  std::string reply;
  EXPECT_EQ(ServiceFunctions::HandleUninstall("", reply), kStatusSuccess);
  EXPECT_TRUE(EndpointCore::UninstallInProgress.load());
  EXPECT_TRUE(reply.empty());
  ASSERT_EQ(Util::IsEndpointServiceLaunchProtected(is_protected), kStatusSuccess);
  EXPECT_FALSE(is_protected);
  EndpointCore::UninstallInProgress.store(false);
  winemu::ResetServiceManager();
}

}  // namespace
