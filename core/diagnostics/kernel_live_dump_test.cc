#include "core/diagnostics/kernel_live_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/logging/logging.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/system/info/system_debug.h"

namespace {

class KernelLiveDumpTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    winemu::SetLiveDumpDurationMs(0);
    winemu::ClearApiFaults();
    tktest::SandboxFixture::TearDown();
  }
  bool DumpExists() { return access((root_ + "/memory.dmp").c_str(), F_OK) == 0; }
  const WString path_ = u"C:\\memory.dmp";
};

TEST_F(KernelLiveDumpTest, WritesTheDumpWithTheRequestedFlags) {
  WriteLinuxFile("memory.dmp", "an older dump that must be replaced entirely");
  ASSERT_EQ(System::KernelLiveDump(path_, true, true, System::kLiveDumpNoTimeout), kStatusSuccess);
  const std::string dump = ReadLinuxFile("memory.dmp");
  EXPECT_NE(dump.find("flags=0x00000006"), std::string::npos);
  EXPECT_NE(dump.find("pages=kernel+user"), std::string::npos);
  EXPECT_EQ(dump.find("older dump"), std::string::npos);

  ASSERT_EQ(System::KernelLiveDump(path_, false, false, 5000), kStatusSuccess)
      << "a dump that ends in time releases its watchdog";
  EXPECT_NE(ReadLinuxFile("memory.dmp").find("flags=0x00000000"), std::string::npos);
}

TEST_F(KernelLiveDumpTest, TheWatchdogCancelsADumpThatTakesTooLong) {
  winemu::ScopedManualClock clock;
  winemu::SetLiveDumpDurationMs(60000);
  std::atomic<bool> done{false};
  NimboStatus status = kStatusSuccess;
  std::thread dump([&] {
    status = System::KernelLiveDump(path_, false, false, 1000);
    EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_OPERATION_ABORTED);
    done = true;
  });
  // Time moves only when the test moves it; the watchdog's 1000 ms pass
  // long before the dump's 60000 ms.
  for (int i = 0; i < 5000 && !done; ++i) {
    clock->Advance(50);
    usleep(1000);
  }
  dump.join();
  EXPECT_EQ(status, kStatusCanceled);
  EXPECT_FALSE(DumpExists()) << "the partial dump is removed";
}

TEST_F(KernelLiveDumpTest, FailuresLeaveNoFileBehind) {
  {
    winemu::ScopedApiFault fault("NtSystemDebugControl", "", winemu::STATUS_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(System::KernelLiveDump(path_, false, false, System::kLiveDumpNoTimeout),
              kStatusExternalFailure);
    EXPECT_EQ(winemu::GetLastError(),
              winemu::Win32ErrorFromNtStatus(winemu::STATUS_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(Logging::GetThreadSystemStatus(), winemu::GetLastError());
  }
  EXPECT_FALSE(DumpExists());
  EXPECT_EQ(System::KernelLiveDump(u"C:\\no\\such\\dir\\memory.dmp", false, false,
                                   System::kLiveDumpNoTimeout),
            kStatusErrorCreatingFile);
}

}  // namespace
