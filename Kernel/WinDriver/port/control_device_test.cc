// Tier-1: the control device's opener rule, handshake and working controls.
#include "Kernel/WinDriver/port/control_device.h"

#include "Kernel/KernelEmu/kernel_registry.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "winemu/processes/process_control.h"
#include "winemu/registry/registry.h"

namespace {

using namespace kernelemu;
using tktest::DriverFixture;

// Puts processes 300, 301 and 302 in place before the driver starts, so the flags test has ids it
// can mark, while an id such as 999 stays unknown.
class ControlDeviceTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    for (uint64_t pid : {300, 301, 302}) {
      ProcessFacts facts;
      facts.process_id = pid;
      InjectProcess(facts);
    }
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }

  // Builds an 8-byte header followed by 4 bytes for each pid, so one pid gives 12 bytes and two
  // give 16. The count is passed apart from the pids, which lets a case state a count that
  // disagrees with the data behind it.
  std::vector<uint8_t> FlagsRequest(uint32_t command, uint16_t count, std::vector<uint32_t> pids) {
    std::vector<uint8_t> buffer =
        tktest::PayloadOf(wire::ProcessFlagsRequest{command, count, 0}, 4 * pids.size());
    // An empty vector may hand out a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (!pids.empty()) {
      std::memcpy(wire::TailOf<wire::ProcessFlagsRequest>(buffer.data(), buffer.size()).data(),
                  pids.data(), 4 * pids.size());
    }
    return buffer;
  }
};

TEST_F(ControlDeviceTest, HandshakeAdmitsTheWorkingControlsOnly) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  std::vector<uint8_t> stats(24);
  // The same control, buffer and lengths succeed further down, so only the missing handshake can
  // explain this refusal.
  EXPECT_EQ(Ioctl(wire::IOCTL_TALLMARSH_SEND_STATISTICS, stats, 0, 24), STATUS_ACCESS_DENIED);
  ASSERT_EQ(Handshake(), STATUS_SUCCESS);
  EXPECT_EQ(windriver::AuthenticatedProcessId(), PsGetCurrentProcessId());
  uint64_t information = 0;
  EXPECT_EQ(Ioctl(wire::IOCTL_TALLMARSH_SEND_STATISTICS, stats, 0, 24, &information),
            STATUS_SUCCESS);
  EXPECT_EQ(information, 24u);
  std::vector<uint8_t> start(65);
  // Both lengths are the 65 bytes that a first start accepts, so the refusal comes from the state:
  // an opener that is already authenticated cannot start again.
  EXPECT_EQ(Ioctl(wire::IOCTL_TALLMARSH_AUTHENTICATE_START, start, 65, 65),
            STATUS_INVALID_PARAMETER);
  // Closing drops the authentication: a new opener must shake hands again.
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  EXPECT_EQ(windriver::AuthenticatedProcessId(), 0u);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(wire::IOCTL_TALLMARSH_SEND_STATISTICS, stats, 0, 24), STATUS_ACCESS_DENIED);
}

TEST_F(ControlDeviceTest, WrongSecretIsRefused) {
  uint8_t other[32];
  std::memcpy(other, wire::kDefaultHandshakeConstant, 32);
  // Flipping a single bit of the first byte is enough to make the two sides compute different
  // proofs.
  other[0] ^= 1;
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  // The driver's server proof does not match what the client expects.
  EXPECT_EQ(Handshake(other), -1);
  EXPECT_EQ(windriver::AuthenticatedProcessId(), 0u);
}

// The handshake values are read when the driver starts, so the test writes them to the registry
// and then restarts the driver that SetUp had already started with the defaults.
TEST_F(ControlDeviceTest, SecretComesFromTheInstalledSetting) {
  uint8_t constant[32], mask[32];
  for (int i = 0; i < 32; ++i) {
    constant[i] = static_cast<uint8_t>(0xA0 + i);
    mask[i] = static_cast<uint8_t>(i);
  }
  winemu::HKEY key = nullptr;
  ASSERT_EQ(
      winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, u"Software\\Tarnvik\\Vodazere\\Driver", 0,
                              nullptr, 0, winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
      0u);
  ASSERT_EQ(winemu::RegSetValueExW(key, u"HandshakeConstant", 0, winemu::REG_BINARY, constant, 32),
            0u);
  ASSERT_EQ(winemu::RegSetValueExW(key, u"HandshakeMask", 0, winemu::REG_BINARY, mask, 32), 0u);
  winemu::RegCloseKey(key);
  // Without this restart the driver would go on using the values it loaded in SetUp, and the
  // checks below would come out the other way round.
  Stop();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(Handshake(), -1) << "the built-in secret no longer fits";
  // Runs on the handle that has just seen a failed handshake: a failed attempt does not bar the
  // opener from trying again.
  EXPECT_EQ(Handshake(constant, mask), STATUS_SUCCESS);
}

TEST_F(ControlDeviceTest, DriverNonceIsFreshForEveryStart) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  std::vector<uint8_t> a(65), b(65);
  ASSERT_EQ(Ioctl(wire::IOCTL_TALLMARSH_AUTHENTICATE_START, a, 65, 65), STATUS_SUCCESS);
  // A second start is accepted while the first is still uncompleted, and it brings a new nonce in
  // the first 32 bytes of the reply.
  ASSERT_EQ(Ioctl(wire::IOCTL_TALLMARSH_AUTHENTICATE_START, b, 65, 65), STATUS_SUCCESS);
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 32),
            std::vector<uint8_t>(b.begin(), b.begin() + 32));
}

// Tries one buffer with a short input and one with a short output, each a single byte below 65,
// since the driver has to check both lengths.
TEST_F(ControlDeviceTest, ShortStartBuffersChangeNothing) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  for (auto [in, out] : {std::pair{64u, 65u}, std::pair{65u, 64u}}) {
    // The 0x5a fill makes a partial write visible: a refused start must leave all 65 bytes as they
    // were.
    std::vector<uint8_t> buffer(65, 0x5a);
    EXPECT_EQ(Ioctl(wire::IOCTL_TALLMARSH_AUTHENTICATE_START, buffer, in, out),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer, std::vector<uint8_t>(65, 0x5a));
  }
  std::vector<uint8_t> complete(65);
  EXPECT_EQ(Ioctl(wire::IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE, complete, 65, 0),
            STATUS_ACCESS_DENIED)
      << "no start was accepted";
}

TEST_F(ControlDeviceTest, CompleteFromAnotherProcessEndsTheAttempt) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  std::vector<uint8_t> start(65);
  ASSERT_EQ(Ioctl(wire::IOCTL_TALLMARSH_AUTHENTICATE_START, start, 65, 65), STATUS_SUCCESS);
  std::vector<uint8_t> complete(65);
  {
    // Poses as a different process until the end of the block; the complete after the block comes
    // from the process that made the start.
    ScopedCallerProcess other(PsGetCurrentProcessId() + 1);
    EXPECT_EQ(Ioctl(wire::IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE, complete, 65, 0),
              STATUS_ACCESS_DENIED);
  }
  EXPECT_EQ(Ioctl(wire::IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE, complete, 65, 0),
            STATUS_ACCESS_DENIED);
}

TEST_F(ControlDeviceTest, SecondOpenerIsBusy) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  // The slot counts openers, not processes: the second open comes from the same process and is
  // still refused until the first handle is closed.
  EXPECT_EQ(Open(), STATUS_DEVICE_BUSY);
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  EXPECT_EQ(Open(), STATUS_SUCCESS);
}

// The service setting is written after the driver has started and takes effect on the next open
// without a restart, unlike the handshake values.
TEST_F(ControlDeviceTest, LaunchProtectedServiceAdmitsOnlyProtectedOpeners) {
  winemu::HKEY key = nullptr;
  ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                    u"System\\CurrentControlSet\\Services\\TarnvikEndpoint", 0,
                                    nullptr, 0, winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0u);
  // 3 is the Windows service setting for light antimalware protection, which pairs with the
  // process protection given to the caller below.
  const uint32_t three = 3;
  ASSERT_EQ(winemu::RegSetValueExW(key, u"LaunchProtected", 0, winemu::REG_DWORD,
                                   reinterpret_cast<const uint8_t*>(&three), 4),
            0u);
  winemu::RegCloseKey(key);
  EXPECT_EQ(Open(), STATUS_ACCESS_DENIED);
  winemu::SetProcessProtectionForTesting(static_cast<winemu::DWORD>(PsGetCurrentProcessId()),
                                         kProtectedLightAntimalware);
  EXPECT_EQ(Open(), STATUS_SUCCESS);
  // The checks above are EXPECT, not ASSERT, so this reset is reached even when they fail and
  // later tests do not inherit a protected caller.
  winemu::ResetProcessControlForTesting();
}

// The cases run in order against one table, and the flag checks after the loop depend on what the
// accepted ones left there. A request must be exactly as long as its count says: count 1 needs 8 +
// 4 = 12 bytes, so 16 bytes are refused.
TEST_F(ControlDeviceTest, ProcessFlagsCommandsCheckTheirLength) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(Handshake(), STATUS_SUCCESS);
  auto& table = windriver::g_process_table;
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    uint32_t length;
    NTSTATUS expected;
  } cases[] = {
      {"mark one", FlagsRequest(2, 1, {300}), 12, STATUS_SUCCESS},
      {"mark with a spare word", FlagsRequest(2, 1, {301, 0}), 16, STATUS_INVALID_PARAMETER},
      {"count 0 for 2", FlagsRequest(2, 0, {0}), 12, STATUS_INVALID_PARAMETER},
      {"count 0 for 6", FlagsRequest(6, 0, {0}), 12, STATUS_INVALID_PARAMETER},
      {"count 0 for 7", FlagsRequest(7, 0, {0}), 12, STATUS_INVALID_PARAMETER},
      {"command 8", FlagsRequest(8, 1, {300}), 12, STATUS_INVALID_PARAMETER},
      {"too short", FlagsRequest(2, 1, {}), 8, STATUS_INVALID_PARAMETER},
      {"credential target", FlagsRequest(6, 1, {301}), 12, STATUS_SUCCESS},
      {"unknown id stops the walk", FlagsRequest(2, 2, {302, 999}), 16, STATUS_UNSUCCESSFUL},
  };
  for (Case& c : cases) {
    EXPECT_EQ(Ioctl(wire::IOCTL_TALLMARSH_PROCESS_FLAGS, c.request, c.length, 0), c.expected)
        << c.name;
  }
  // Asking for all bits shows that the expected flag is the only one set. Process 301 has just the
  // credential flag because its earlier mark request was refused for its length.
  EXPECT_EQ(table.TestFlags(300, ~0u), windriver::kProcessProtected);
  EXPECT_EQ(table.TestFlags(301, ~0u), windriver::kProcessCredentialTarget);
  EXPECT_EQ(table.TestFlags(302, ~0u), windriver::kProcessProtected) << "earlier ids keep theirs";
  // Command 3 accepts count 0, which commands 2, 6 and 7 refuse, and then takes the protected flag
  // from the marked processes without naming them.
  auto clear_all = FlagsRequest(3, 0, {0});
  EXPECT_EQ(Ioctl(wire::IOCTL_TALLMARSH_PROCESS_FLAGS, clear_all, 12, 0), STATUS_SUCCESS);
  EXPECT_EQ(table.TestFlags(300, windriver::kProcessProtected), 0u);
  EXPECT_EQ(table.TestFlags(302, windriver::kProcessProtected), 0u);
}

}  // namespace
