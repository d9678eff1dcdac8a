// The injection socket of the emulated providers: a packet read back as it
// was written, malformed packets refused, and a listener in a sandbox of its
// own that hands what a client sends to the sessions whose enabling lets it
// through, answers a malformed packet without emitting it, and leaves
// nothing behind when it stops.
#include "winemu/etw/etw_injection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/etw/api_providers.h"
#include "winemu/ipc/seqpacket_client.h"

namespace winemu {
namespace {

EtwEmitRecord SampleRecord() {
  EtwEmitRecord record;
  record.descriptor.Id = kAmsiScanBufferEvent;
  record.descriptor.Level = 4;
  record.descriptor.Keyword = 0x1;
  record.processId = 4321;
  record.threadId = 4322;
  record.timeStamp = 133000000000000123;
  record.flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
  record.userData = std::string("\x01\x00\x02\x00payload", 11);
  record.stack = {0x7FF612340010, 0x7FF612350020, 0x7FF8ABCD0030};
  record.stackMatchId = 77;
  record.processStartKey = 0x0001000000000101ull;
  record.activityId.Data1 = 0xABCDEF;
  return record;
}

void ExpectSame(const EtwEmitRecord& got, const EtwEmitRecord& want) {
  EXPECT_EQ(got.descriptor.Id, want.descriptor.Id);
  EXPECT_EQ(got.descriptor.Level, want.descriptor.Level);
  EXPECT_EQ(got.descriptor.Keyword, want.descriptor.Keyword);
  EXPECT_EQ(got.processId, want.processId);
  EXPECT_EQ(got.threadId, want.threadId);
  EXPECT_EQ(got.timeStamp, want.timeStamp);
  EXPECT_EQ(got.flags, want.flags);
  EXPECT_EQ(got.userData, want.userData);
  EXPECT_EQ(got.stack, want.stack);
  EXPECT_EQ(got.stackMatchId, want.stackMatchId);
  EXPECT_EQ(got.processStartKey, want.processStartKey);
  EXPECT_EQ(std::memcmp(&got.activityId, &want.activityId, sizeof(GUID)), 0);
}

TEST(EtwInjectionPacket, ReadsBackWhatWasWrittenAndRefusesMalformedPackets) {
  const EtwEmitRecord record = SampleRecord();
  const std::string packet = EncodeEtwInjection(kAmsiProvider, record);
  GUID provider{};
  EtwEmitRecord back;
  ASSERT_TRUE(DecodeEtwInjection(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(),
                                 &provider, &back));
  EXPECT_EQ(std::memcmp(&provider, &kAmsiProvider, sizeof provider), 0);
  ExpectSame(back, record);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string bad_magic = packet;
  bad_magic[0] ^= 0x5A;
  std::string bad_version = packet;
  bad_version[4] = 9;
  std::string many_frames = packet;
  many_frames[6] = static_cast<char>(0xFF);
  const Case cases[] = {
      {"empty", ""},
      {"shorter than its head", packet.substr(0, 50)},
      {"one byte of user data missing", packet.substr(0, packet.size() - 1)},
      {"a byte too many", packet + "x"},
      {"another magic", bad_magic},
      {"another version", bad_version},
      {"more frames than it holds", many_frames},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeEtwInjection(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                    c.bytes.size(), &provider, &back))
        << c.what;
  }
}

class EtwInjectionListenerTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    EtwResetForTesting();
  }
  void TearDown() override {
    listener_.Stop();
    EtwResetForTesting();
    SandboxFixture::TearDown();
  }
  EtwInjectionListener listener_;
};

TEST_F(EtwInjectionListenerTest, AnInjectedEventReachesTheSessionsThatLetItThrough) {
  const std::string path = EtwInjectionSocketPath();
  ASSERT_EQ(path, root_ + "/etw-" + std::to_string(getpid()) + "/injection");
  ASSERT_TRUE(listener_.Start(path));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u) << "the socket is the owner's alone";

  // No session takes the provider yet: the event is read and answered.
  EtwInjectionAnswer answer;
  ASSERT_EQ(EtwInjectEvent(path, kAmsiProvider, SampleRecord(), &answer), ERROR_SUCCESS);
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.sessions, 0u);

  // A session of its own with the provider at level 4; a second session
  // enables it at level 2 and so does not take a level-4 event.
  struct Props {
    EVENT_TRACE_PROPERTIES header{};
    char16_t name[64] = {};
  };
  const std::string base = "tk-inject-" + std::to_string(getpid());
  const std::u16string taking(base.begin(), base.end());
  const std::u16string strict = taking + u"-strict";
  TRACEHANDLE sessions[2] = {};
  const std::u16string* names[2] = {&taking, &strict};
  for (int i = 0; i < 2; ++i) {
    Props props;
    props.header.Wnode.BufferSize = sizeof props;
    props.header.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
    props.header.LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
    ASSERT_EQ(StartTraceW(&sessions[i], names[i]->c_str(), &props.header), 0u);
    ASSERT_EQ(EnableTraceEx(&kAmsiProvider, nullptr, sessions[i], 1, i == 0 ? 4 : 2, 0, 0,
                            EVENT_ENABLE_PROPERTY_STACK_TRACE, nullptr),
              0u);
  }
  ASSERT_EQ(EtwInjectEvent(path, kAmsiProvider, SampleRecord(), &answer), ERROR_SUCCESS);
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.sessions, 1u);

  // A malformed packet on the same connection kind: refused, nothing
  // emitted, and the listener keeps serving.
  SeqPacketClient raw;
  ASSERT_EQ(raw.Connect(path), ERROR_SUCCESS);
  const std::string garbage = "not an event";
  ASSERT_TRUE(raw.Send(garbage.data(), garbage.size(), nullptr, 0));
  std::vector<uint8_t> reply;
  ASSERT_TRUE(raw.Receive(&reply));
  ASSERT_EQ(reply.size(), 12u);
  int32_t status = 0;
  std::memcpy(&status, reply.data() + 4, sizeof status);
  EXPECT_EQ(status, -1);
  raw.Shutdown();
  ASSERT_EQ(EtwInjectEvent(path, kAmsiProvider, SampleRecord(), &answer), ERROR_SUCCESS);
  EXPECT_EQ(answer.sessions, 1u);

  listener_.Stop();
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is removed";
  EXPECT_EQ(EtwInjectEvent(path, kAmsiProvider, SampleRecord(), &answer), ERROR_FILE_NOT_FOUND);
}

TEST_F(EtwInjectionListenerTest, AStopEndsAConnectionThatStaysOpen) {
  const std::string path = EtwInjectionSocketPath();
  ASSERT_TRUE(listener_.Start(path));
  SeqPacketClient idle;
  ASSERT_EQ(idle.Connect(path), ERROR_SUCCESS);
  listener_.Stop();  // returns although the client never sends or closes
  std::vector<uint8_t> packet;
  EXPECT_FALSE(idle.Receive(&packet));
}

}  // namespace
}  // namespace winemu
