#include "core/diagnostics/kernel_live_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "core/logging/logging.h"
#include "testing/clock_pump.h"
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
  const uint64_t start = clock->TickCount64();
  std::atomic<bool> done{false};
  NimboStatus status = kStatusSuccess;
  std::thread dump([&] {
    status = System::KernelLiveDump(path_, false, false, 1000);
    EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_OPERATION_ABORTED);
    done = true;
  });
  // Time moves only when the test moves it: once the watchdog waits for
  // its 1000 ms and the dump for its 60000 ms, one move of 1000 ms ends the
  // watchdog's wait alone, however late either thread began.
  const bool both_wait =
      tktest::WaitForClockWaiter(start + 1000) && tktest::WaitForClockWaiter(start + 60000);
  EXPECT_TRUE(both_wait) << "the watchdog and the dump did not both wait on the clock";
  clock->Advance(1000);
  EXPECT_TRUE(!both_wait || tktest::WaitFor([&] { return done.load(); }))
      << "the watchdog's time-out did not end the dump";
  {
    // After a failure above, the dump still running ends on its own time.
    tktest::ClockPump pump(clock.clock(), 1000);
    dump.join();
  }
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
