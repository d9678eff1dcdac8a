// Tier-1: the port's command handler, above all the bounds of every
// command's payload against what was received.
#include "Kernel/WinDriver/port/commands.h"

#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/process/long_path_cache.h"

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using tktest::DriverFixture;

class CommandsTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  NTSTATUS Run(std::vector<uint8_t> buffer) { return Command(buffer); }
};

std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

TEST_F(CommandsTest, HeaderAndCodeAreChecked) {
  std::vector<uint8_t> short_input(15, 0);
  short_input[4] = 1;
  EXPECT_EQ(Command(short_input), STATUS_INVALID_PARAMETER);
  for (uint32_t code : {0x00u, 0x54u, 0x1bu, 0x2cu, 0x2du, 0x50u, 0x51u}) {
    EXPECT_EQ(Run(CommandBuffer(code)), STATUS_NOT_SUPPORTED) << code;
  }
  windriver::g_driver.driver_started = false;
  EXPECT_EQ(Run(CommandBuffer(0x01)), STATUS_DRIVER_INTERNAL_ERROR);
  windriver::g_driver.driver_started = true;
}

TEST_F(CommandsTest, SwitchWithAPayloadChangesNothing) {
  EXPECT_EQ(Run(CommandBuffer(0x01, {1})), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(windriver::g_settings.ProcessEvents.load(), 0u);
  EXPECT_EQ(Run(CommandBuffer(0x01)), STATUS_SUCCESS);
  EXPECT_EQ(windriver::g_settings.ProcessEvents.load(), 1u);
}

// Every command whose payload is read or written beyond its header: a
// declared length or a record count that reaches past the received bytes
// fails with a status and touches nothing outside the buffer.
TEST_F(CommandsTest, PayloadMustLieInsideTheReceivedBuffer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> buffer;
    NTSTATUS expected;
  };
  std::vector<uint8_t> capacity26 = U32(26);
  capacity26.resize(2628);
  std::vector<uint8_t> count150 = U32(150);
  count150.resize(44);
  std::vector<uint8_t> count151 = U32(151);
  count151.resize(44);
  std::vector<uint8_t> capacity25 = U32(25);
  capacity25.resize(2628);
  Case cases[] = {
      {"declared length past the input", CommandBuffer(0x15, {1, 0, 0, 0}, 100, 0),
       STATUS_INVALID_PARAMETER},
      {"file cache read, short input", CommandBuffer(0x31, std::vector<uint8_t>(100), 9488, 0),
       STATUS_INVALID_PARAMETER},
      {"name by hash, short input", CommandBuffer(0x37, std::vector<uint8_t>(64), 65552, 0),
       STATUS_INVALID_PARAMETER},
      {"name by hash, short payload", CommandBuffer(0x37, std::vector<uint8_t>(64)),
       STATUS_INVALID_PARAMETER},
      {"volumes whose records would not fit", CommandBuffer(0x32, capacity26),
       STATUS_BUFFER_TOO_SMALL},
      {"volume capacity 25", CommandBuffer(0x32, capacity25), STATUS_INVALID_PARAMETER},
      {"pattern list past the input", CommandBuffer(0x29, std::vector<uint8_t>(30), 4000, 0),
       STATUS_INVALID_PARAMETER},
      {"raw dump with a spare byte", CommandBuffer(0x52, std::vector<uint8_t>(24), 24, 5),
       STATUS_INVALID_PARAMETER},
  };
  for (Case& c : cases) EXPECT_EQ(Run(c.buffer), c.expected) << c.name;
  // Closed connections are read only while network reporting is on.
  windriver::g_settings.NetworkEvents = 1;
  EXPECT_EQ(Run(CommandBuffer(0x4b, count150)), STATUS_INVALID_PARAMETER)
      << "150 records claimed, one received";
  EXPECT_EQ(Run(CommandBuffer(0x4b, count151)), STATUS_INVALID_PARAMETER);
}

TEST_F(CommandsTest, FileSizeLimitBounds) {
  EXPECT_EQ(Run(CommandBuffer(0x15, U32(157286400))), STATUS_SUCCESS);
  EXPECT_EQ(windriver::g_settings.FileSizeLimit.load(), 157286400u);
  EXPECT_EQ(Run(CommandBuffer(0x15, U32(1000))), STATUS_SUCCESS);
  EXPECT_EQ(Run(CommandBuffer(0x15, U32(157286401))), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Run(CommandBuffer(0x15, U32(0))), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(windriver::g_settings.FileSizeLimit.load(), 1000u);
}

TEST_F(CommandsTest, ReparseLockTakesOneFileAtATime) {
  std::vector<uint8_t> first(24, 1), second(24, 2);
  EXPECT_EQ(Run(CommandBuffer(0x35, first)), STATUS_SUCCESS);
  EXPECT_EQ(Run(CommandBuffer(0x35, second)), STATUS_ALREADY_SET);
  EXPECT_EQ(windriver::CommandStateSnapshot().reparse_identity[0], 1);
  EXPECT_EQ(Run(CommandBuffer(0x36)), STATUS_SUCCESS);
  EXPECT_EQ(Run(CommandBuffer(0x35, second)), STATUS_SUCCESS);
}

TEST_F(CommandsTest, PatternListsAreParsedOnlyInsideThePayload) {
  const auto chain = tktest::PatternChain({{u"*\\secret.txt"}, {u"*.key"}});
  EXPECT_EQ(Run(CommandBuffer(0x29, chain)), STATUS_SUCCESS);
  EXPECT_EQ(windriver::CommandStateSnapshot().file_patterns, 2u);
  // A name length that reaches past the payload.
  auto broken = tktest::PatternChain({{u"*.key"}});
  tktest::PatternAt(broken)->pattern_bytes = 0xff;
  EXPECT_EQ(Run(CommandBuffer(0x29, broken)), STATUS_INVALID_PARAMETER);
  // A next offset that points back into the record (a loop).
  auto looping = tktest::PatternChain({{u"*.key"}});
  looping.resize(looping.size() + 4);
  tktest::PatternAt(looping)->next = 4;
  EXPECT_EQ(Run(CommandBuffer(0x29, looping)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(windriver::CommandStateSnapshot().file_patterns, 2u) << "the old list stays";
  EXPECT_EQ(Run(CommandBuffer(0x29, std::vector<uint8_t>(20))), STATUS_SUCCESS);
  EXPECT_EQ(windriver::CommandStateSnapshot().file_patterns, 0u) << "a short payload clears";
}

TEST_F(CommandsTest, NameByHashGivesTheWholeLongName) {
  const std::u16string name(1500, u'n');  // 3000 bytes
  uint64_t key = 0;
  ASSERT_EQ(windriver::g_long_paths.Insert(name.data(), 3000, &key), STATUS_SUCCESS);
  std::vector<uint8_t> payload =
      tktest::PayloadOf(wire::NameByHashAnswer{key, 0, 0},
                        wire::kNameByHashPayloadSize - sizeof(wire::NameByHashAnswer));
  auto buffer = CommandBuffer(0x37, payload);
  ASSERT_EQ(Command(buffer), STATUS_SUCCESS);
  const std::span<uint8_t> answer = tktest::CommandPayload(buffer);
  EXPECT_EQ(wire::BodyAs<wire::NameByHashAnswer>(answer)->byte_length, 3000);
  EXPECT_EQ(std::memcmp(wire::TailOf<wire::NameByHashAnswer>(answer.data(), answer.size()).data(),
                        name.data(), 3000),
            0);
  wire::BodyAs<wire::NameByHashAnswer>(payload.data(), payload.size())->key = key + 1;
  EXPECT_EQ(Run(CommandBuffer(0x37, payload)), STATUS_NOT_FOUND);
}

TEST_F(CommandsTest, StopSendingSilencesTheSendPaths) {
  EXPECT_EQ(Run(CommandBuffer(0x4f)), STATUS_SUCCESS);
  wire::ProcessBody* body = windriver::AllocateBody();
  EXPECT_EQ(windriver::QueueAsyncMessage(body), STATUS_SHUTDOWN_IN_PROGRESS);
  uint32_t length = 12;
  wire::VerdictReply reply{};
  EXPECT_EQ(windriver::SendSyncMessage(body, &reply, &length), STATUS_SERVER_DISABLED);
  windriver::FreeBody(body);
}

TEST_F(CommandsTest, NetworkOptionBitsNeedNetworkEvents) {
  EXPECT_EQ(Run(CommandBuffer(0x3d)), STATUS_SERVER_DISABLED);
  EXPECT_EQ(Run(CommandBuffer(0x1c)), STATUS_SUCCESS);
  EXPECT_EQ(windriver::g_settings.NetworkOptions.load(), 1u);
  EXPECT_EQ(Run(CommandBuffer(0x3d)), STATUS_SUCCESS);
  EXPECT_EQ(windriver::g_settings.NetworkOptions.load(), 9u);
  EXPECT_EQ(Run(CommandBuffer(0x1d)), STATUS_SUCCESS);
  EXPECT_EQ(windriver::g_settings.NetworkOptions.load(), 0u);
}

}  // namespace
