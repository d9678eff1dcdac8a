// The driver's call-stack record read into typed frames: each frame's
// address, kind of memory, protection, private pages and call-site bytes as
// the flag bits say; a record of the wrong size or with counts beyond its
// slots gives its error and no frames, never a read past its end.
#include "driverlink/translation/call_stacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "eventlib/file_event.h"
#include "eventlib/process_event.h"

namespace {

std::vector<uint8_t> Bytes(const wire::CallStackRecord& record) {
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// Two frames: an image frame with three modified pages, read-write-execute,
// whose call site the second sample gives; a private one.
wire::CallStackRecord TwoFrames() {
  wire::CallStackRecord record;
  std::memset(&record, 0, sizeof record);
  record.frame_count = 2;
  record.frames[0].allocation_base_high = 0x7FF81234;
  record.frames[0].offset = 0x1A2B;
  record.frames[0].frame_flags = wire::kFrameImage | (0x40u << wire::kFrameProtectionShift) | 3;
  record.frames[1].allocation_base_high = 0x1F;
  record.frames[1].offset = 0x44;
  record.frames[1].frame_flags = wire::kFramePrivate | (0x04u << wire::kFrameProtectionShift);
  record.code_blocks_used = 2;
  record.code_blocks[0].frame_index = 9;  // a frame beyond the count: no one's
  record.code_blocks[1].frame_index = 0;
  std::memset(record.code_blocks[1].code, 0xAB, 64);
  std::memset(record.code_blocks[1].code + 64, 0x01, 64);
  record.capture_flags = 1;
  record.process_id = 4321;
  record.process_create_time = 77;
  return record;
}

TEST(DecodeCallStack, EachFrameCarriesWhatItsFlagsSay) {
  const std::vector<uint8_t> raw = Bytes(TwoFrames());
  CapturedCallStack stack;
  ASSERT_EQ(Kernel::DecodeCallStack(raw.data(), raw.size(), stack), kStatusSuccess);
  EXPECT_EQ(stack.readStatus, kStatusSuccess);
  EXPECT_TRUE(stack.hardwareBreakpoint);
  EXPECT_EQ(stack.processId, 4321u);
  EXPECT_EQ(stack.processCreateTime, 77u);
  ASSERT_EQ(stack.frames.size(), 2u);
  const CapturedStackFrame& image = stack.frames[0];
  EXPECT_EQ(image.address, 0x7FF812341A2Bu);
  EXPECT_EQ(image.offset, 0x1A2Bu);
  EXPECT_TRUE(image.image);
  EXPECT_FALSE(image.privateMemory || image.mapped);
  EXPECT_EQ(image.protection, 0x40u);
  EXPECT_EQ(image.privateBytes, 3u * 4096u);
  ASSERT_TRUE(image.hasCallSite);
  EXPECT_EQ(image.leadingBytes[0], 0xAB);
  EXPECT_EQ(image.leadingBytes[63], 0xAB);
  EXPECT_EQ(image.trailingBytes[0], 0x01);
  EXPECT_EQ(image.trailingBytes[63], 0x01);
  const CapturedStackFrame& unbacked = stack.frames[1];
  EXPECT_EQ(unbacked.address, 0x1F0044u);
  EXPECT_TRUE(unbacked.privateMemory);
  EXPECT_EQ(unbacked.protection, 0x04u);
  EXPECT_EQ(unbacked.privateBytes, 0u);
  EXPECT_FALSE(unbacked.hasCallSite);
}

// A record cut short or with bytes beyond the layout, or one whose counts
// name more slots than it has: its error, and no frame on the record.
TEST(DecodeCallStack, AWrongSizeOrCountGivesItsErrorAndNoFrames) {
  std::vector<uint8_t> cut = Bytes(TwoFrames());
  cut.pop_back();
  std::vector<uint8_t> longer = Bytes(TwoFrames());
  longer.push_back(0);
  wire::CallStackRecord frames = TwoFrames();
  frames.frame_count = 65;
  wire::CallStackRecord sites = TwoFrames();
  sites.code_blocks_used = 4;
  const struct {
    const char* name;
    std::vector<uint8_t> raw;
    NimboStatus status;
    bool onRecord;  // the record carries a capture (without frames)
  } cases[] = {
      {"empty", {}, kStatusDataSizeIsIncorrect, false},
      {"1681 bytes", cut, kStatusDataSizeIsIncorrect, false},
      {"1683 bytes", longer, kStatusDataSizeIsIncorrect, false},
      {"65 frames", Bytes(frames), kStatusInvalidValue, true},
      {"4 call sites", Bytes(sites), kStatusInvalidValue, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedCallStack stack;
    stack.frames.resize(1);  // untouched by a record of the wrong size
    EXPECT_EQ(Kernel::DecodeCallStack(c.raw.data(), c.raw.size(), stack), c.status);
    EXPECT_EQ(stack.frames.empty(), c.onRecord);

    FileEvent event;
    EXPECT_EQ(Kernel::SetStackCapture(event, c.raw.data(), c.raw.size()), c.status);
    ProcessEvent creation(false);
    EXPECT_EQ(Kernel::SetParentStackCapture(creation, c.raw.data(), c.raw.size()), c.status);
    ASSERT_EQ(event.HasStackCapture(), c.onRecord);
    ASSERT_EQ(creation.HasParentStackCapture(), c.onRecord);
    if (!c.onRecord) continue;
    for (const CapturedCallStack& captured :
         {event.GetStackCapture(), creation.GetParentStackCapture()}) {
      EXPECT_TRUE(captured.frames.empty());
      EXPECT_EQ(captured.readStatus, c.status);
      // The flags and the process are read before the counts.
      EXPECT_TRUE(captured.hardwareBreakpoint);
      EXPECT_EQ(captured.processId, 4321u);
    }
  }
  CapturedCallStack none;
  EXPECT_EQ(Kernel::DecodeCallStack(nullptr, sizeof(wire::CallStackRecord), none),
            kStatusDataSizeIsIncorrect);
}

TEST(SetStackCapture, AWellFormedRecordPutsItsFramesOnTheRecord) {
  const std::vector<uint8_t> raw = Bytes(TwoFrames());
  FileEvent event;
  ASSERT_EQ(Kernel::SetStackCapture(event, raw.data(), raw.size()), kStatusSuccess);
  CapturedCallStack expected;
  ASSERT_EQ(Kernel::DecodeCallStack(raw.data(), raw.size(), expected), kStatusSuccess);
  EXPECT_EQ(event.GetStackCapture(), expected);
  EXPECT_FALSE(event.HasCallStack());  // the readable fields are the events feature's
}

}  // namespace
