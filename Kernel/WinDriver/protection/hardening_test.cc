// Tier-1: which processes get which logging bits and the no-remote-images
// policy.
#include "Kernel/WinDriver/protection/hardening.h"

#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/process/process_table.h"

namespace {

using namespace kernelemu;
using tktest::DriverFixture;
using windriver::HardenProcess;
using windriver::HardenProtectedChild;

// Starts the driver for each test and injects processes with chosen integrity and protection, the
// facts HardenProcess bases its choice on.
class HardeningTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  void Process(uint64_t pid, const std::u16string& image, uint32_t integrity, uint8_t protection) {
    ProcessFacts facts;
    facts.process_id = pid;
    facts.image_path = image;
    facts.integrity_level = integrity;
    facts.protection = protection;
    InjectProcess(facts);
  }
  // Reads the bits back through the same query HardenProcess uses, and fails the test if the query
  // itself fails.
  uint32_t Logging(uint64_t pid) {
    uint32_t bits = 0;
    EXPECT_EQ(ZwQueryProcessLogging(pid, &bits), STATUS_SUCCESS);
    return bits;
  }
};

TEST_F(HardeningTest, LoggingBitsFollowTheProcessAndTheBuild) {
  Process(10, u"\\Device\\HarddiskVolume3\\Windows\\System32\\lsass.exe", 0x4000, 0);
  Process(11, u"\\Device\\HarddiskVolume3\\Windows\\notepad.exe", 0x2000, 0);
  Process(12, u"\\Device\\HarddiskVolume3\\low.exe", 0x1000, 0);
  Process(13, u"\\Device\\HarddiskVolume3\\am.exe", 0x4000, kProtectedLightAntimalware);
  // The empty image name makes HardenProcess take the path from the injected process, which is how
  // process 10 is recognised as lsass.
  for (uint64_t pid : {10, 11, 12, 13}) EXPECT_EQ(HardenProcess(pid, 0x7f, {}), STATUS_SUCCESS);
  EXPECT_EQ(Logging(10), 0x7fu) << "lsass gets memory-read logging";
  EXPECT_EQ(Logging(11), 0x7eu);
  // 0x7f loses bit 0 because this is not lsass, and 0x10 because integrity 0x1000 is under 0x2000:
  // 0x7f - 0x01 - 0x10 = 0x6e.
  EXPECT_EQ(Logging(12), 0x6eu) << "no local execute-protection below medium";
  EXPECT_EQ(Logging(13), 0x6eu) << "nor for anti-malware protected-light";
  SetBuildNumberForTesting(22000);
  // Integrity 0x2000 is exactly the threshold and still counts as medium, so bit 0x10 stays in the
  // expected 0x3e.
  Process(14, u"\\x.exe", 0x2000, 0);
  EXPECT_EQ(HardenProcess(14, 0x7f, {}), STATUS_SUCCESS);
  EXPECT_EQ(Logging(14), 0x3eu) << "impersonation needs 26100";
  // 17000 lies between the two limits: past 16299, so the call is supported, but under 17763, so
  // it returns success before reading or writing any bits.
  SetBuildNumberForTesting(17000);
  Process(15, u"\\x.exe", 0x2000, 0);
  EXPECT_EQ(HardenProcess(15, 0x7f, {}), STATUS_SUCCESS);
  EXPECT_EQ(Logging(15), 0u) << "builds before 17763 change nothing";
}

TEST_F(HardeningTest, AgentChildCopyIsLeftAlone) {
  Process(20, u"\\agent.exe", 0x4000, 0);
  // Passing the flags directly replaces the table lookup. Process 20 would otherwise qualify for
  // logging, so the zero result comes from the trust mask alone.
  const uint32_t flags = windriver::kProcessTrustMask;
  EXPECT_EQ(HardenProcess(20, 0x7f, {}, &flags), STATUS_SUCCESS);
  EXPECT_EQ(Logging(20), 0u);
}

TEST_F(HardeningTest, NoRemoteImagesForProtectedLightChildren) {
  struct Case {
    const char* name;
    uint32_t hardening;
    uint8_t protection, creator;
    uint32_t policy;
  } cases[] = {
      {"LSA child", 1, 0x41, 0, 1},
      {"off", 0, 0x41, 0, 0},
      {"anti-malware without bit 1", 1, 0x31, 0, 0},
      {"anti-malware with bit 1", 3, 0x31, 0, 1},
      {"created by Windows TCB", 1, 0x41, 0x61, 0},
      {"created by a protected process", 1, 0x41, 0x12, 0},
      {"full protection", 1, 0x42, 0, 0},
  };
  // Each case has its own process id because the policy bit is ORed in and would carry over from
  // an earlier case.
  uint64_t pid = 100;
  for (const Case& c : cases) {
    windriver::g_settings.HardeningFlags = c.hardening;
    EXPECT_EQ(HardenProtectedChild(c.protection, c.creator, pid), STATUS_SUCCESS) << c.name;
    // Refused cases also return STATUS_SUCCESS, so the policy read back is what tells them apart.
    EXPECT_EQ(ImageLoadPolicyOf(pid), c.policy) << c.name;
    ++pid;
  }
}

TEST_F(HardeningTest, LoggingCommandHardensRunningProcessesOnNewBits) {
  Process(30, u"\\lsass.exe", 0x4000, 0);
  // The payload is the flag word with its low byte first, here 0x01. The process was injected
  // beforehand, so the command has to reach processes that are already running.
  auto command = tktest::CommandBuffer(0x47, {0x01, 0, 0, 0});
  ASSERT_EQ(Command(command), STATUS_SUCCESS);
  EXPECT_EQ(Logging(30), 0x1u);
}

}  // namespace

namespace {

using namespace kernelemu;

// Provides one lsass process and one ordinary process for the path taken when the logging class is
// missing. The upper-case LSASS.EXE behind a full path checks that only the last component is
// compared, without regard to case.
class HardeningFallbackTest : public tktest::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ProcessFacts lsass;
    lsass.process_id = 40;
    lsass.image_path = u"\\Device\\HarddiskVolume3\\Windows\\System32\\LSASS.EXE";
    lsass.integrity_level = 0x4000;
    InjectProcess(lsass);
    ProcessFacts other;
    other.process_id = 41;
    other.image_path = u"\\Device\\HarddiskVolume3\\Windows\\notepad.exe";
    InjectProcess(other);
  }
  uint8_t Switches(uint64_t pid) {
    uint8_t bits = 0;
    EXPECT_EQ(ZwQueryProcessReadWriteLogging(pid, &bits), STATUS_SUCCESS);
    return bits;
  }
};

TEST_F(HardeningFallbackTest, MissingLoggingClassFallsBackToTheReadWriteSwitch) {
  // With the class missing, the logging query fails and HardenProcess goes on to the older switch.
  SetLoggingClassMissing(true);
  struct Case {
    uint64_t pid;
    uint32_t flags;
    uint8_t expected;
  } cases[] = {
      {40, 0x3, 0x3},  // lsass: reads and writes
      {40, 0x1, 0x1},
      {41, 0x3, 0x2},  // others never get read logging
      {41, 0x4, 0x0},  // suspend logging has no older switch
  };
  for (const Case& c : cases) {
    ASSERT_EQ(windriver::HardenProcess(c.pid, c.flags, {}), STATUS_SUCCESS) << c.pid;
    EXPECT_EQ(Switches(c.pid), c.expected) << c.pid << " flags " << c.flags;
    // Process 40 and process 41 are each used twice and the switch accumulates bits, so it is
    // cleared between cases.
    ASSERT_EQ(ZwSetProcessReadWriteLogging(c.pid, 0), STATUS_SUCCESS);
  }
}

TEST_F(HardeningFallbackTest, TheSwitchKeepsBitsAlreadySetAndFailsWhenAbsentToo) {
  SetLoggingClassMissing(true);
  // An unrelated bit is set first: 0x80 | 0x02 must give 0x82, which shows that the switch is read
  // before it is written.
  ASSERT_EQ(ZwSetProcessReadWriteLogging(41, 0x80), STATUS_SUCCESS);
  ASSERT_EQ(windriver::HardenProcess(41, 0x2, {}), STATUS_SUCCESS);
  EXPECT_EQ(Switches(41), 0x82);
  SetReadWriteLoggingClassMissing(true);
  // With both classes gone, the status of the failed switch query is handed back to the caller.
  EXPECT_EQ(windriver::HardenProcess(41, 0x2, {}), STATUS_INVALID_INFO_CLASS);
}

TEST_F(HardeningFallbackTest, ThePresentLoggingClassLeavesTheSwitchAlone) {
  ASSERT_EQ(windriver::HardenProcess(40, 0x3, {}), STATUS_SUCCESS);
  // Flags 0x3 on lsass would set both switch bits on the fallback path, so zero shows that a
  // successful logging set returns before it.
  EXPECT_EQ(Switches(40), 0);
}

}  // namespace
