// The driver's call-stack record read into typed frames: each frame's
// address, kind of memory, protection, private pages and call-site bytes as
// the flag bits say; a record of the wrong size or with counts beyond its
// slots gives its error and no frames, never a read past its end.
#include "driverlink/translation/call_stacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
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
  ASSERT_TRUE(image.hasCallSite());
  const CapturedCallSite* site = stack.CallSiteOf(image);
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->leadingBytes[0], 0xAB);
  EXPECT_EQ(site->leadingBytes[63], 0xAB);
  EXPECT_EQ(site->trailingBytes[0], 0x01);
  EXPECT_EQ(site->trailingBytes[63], 0x01);
  // The sample that names no frame is not kept.
  EXPECT_EQ(stack.callSites.size(), 1u);
  const CapturedStackFrame& unbacked = stack.frames[1];
  EXPECT_EQ(unbacked.address, 0x1F0044u);
  EXPECT_TRUE(unbacked.privateMemory);
  EXPECT_EQ(unbacked.protection, 0x04u);
  EXPECT_EQ(unbacked.privateBytes, 0u);
  EXPECT_FALSE(unbacked.hasCallSite());
  EXPECT_EQ(stack.CallSiteOf(unbacked), nullptr);
}

// The samples go once into the stack's short list, sized to those kept
// (the first sample of a frame is its call site, a later one for the same
// frame or one for a frame past the count is dropped), and the frames name
// theirs by index; each list is allocated to its size, never regrown.
TEST(DecodeCallStack, CallSitesAreKeptOnceInAListSizedToThem) {
  const auto fill = [](wire::CodeBlock& block, uint8_t frame, uint8_t leading, uint8_t trailing) {
    block.frame_index = frame;
    std::memset(block.code, leading, kCallSiteHalf);
    std::memset(block.code + kCallSiteHalf, trailing, kCallSiteHalf);
  };
  wire::CallStackRecord full;
  std::memset(&full, 0, sizeof full);
  full.frame_count = 64;
  for (size_t i = 0; i < 64; ++i) full.frames[i].frame_flags = wire::kFrameImage;
  full.code_blocks_used = 3;
  fill(full.code_blocks[0], 63, 0x10, 0x11);
  fill(full.code_blocks[1], 2, 0x20, 0x21);
  fill(full.code_blocks[2], 40, 0x30, 0x31);
  wire::CallStackRecord doubled = full;
  fill(doubled.code_blocks[2], 63, 0x40, 0x41);  // a second sample of frame 63
  wire::CallStackRecord past = full;
  past.frame_count = 40;  // frames 40 and 63 lie past the count
  wire::CallStackRecord none = full;
  none.code_blocks_used = 0;
  const struct {
    const char* name;
    wire::CallStackRecord record;
    size_t frames;
    // frame index -> the leading byte of its sample; all others have none.
    std::vector<std::pair<size_t, uint8_t>> sites;
  } cases[] = {
      {"three samples", full, 64, {{2, 0x20}, {40, 0x30}, {63, 0x10}}},
      {"a frame sampled twice", doubled, 64, {{2, 0x20}, {63, 0x10}}},
      {"samples past the count", past, 40, {{2, 0x20}}},
      {"no samples", none, 64, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> raw = Bytes(c.record);
    CapturedCallStack stack;
    ASSERT_EQ(Kernel::DecodeCallStack(raw.data(), raw.size(), stack), kStatusSuccess);
    ASSERT_EQ(stack.frames.size(), c.frames);
    EXPECT_EQ(stack.frames.capacity(), c.frames);
    EXPECT_EQ(stack.callSites.size(), c.sites.size());
    EXPECT_EQ(stack.callSites.capacity(), c.sites.size());
    size_t sampled = 0;
    for (size_t i = 0; i < stack.frames.size(); ++i) {
      const CapturedCallSite* site = stack.CallSiteOf(stack.frames[i]);
      EXPECT_EQ(stack.frames[i].hasCallSite(), site != nullptr) << i;
      if (site == nullptr) continue;
      ++sampled;
      const auto expected = std::find_if(c.sites.begin(), c.sites.end(),
                                         [i](const auto& entry) { return entry.first == i; });
      ASSERT_NE(expected, c.sites.end()) << "frame " << i << " has a sample";
      EXPECT_EQ(site->leadingBytes.front(), expected->second) << i;
      EXPECT_EQ(site->leadingBytes.back(), expected->second) << i;
      EXPECT_EQ(site->trailingBytes.front(), expected->second + 1) << i;
      EXPECT_EQ(site->trailingBytes.back(), expected->second + 1) << i;
    }
    EXPECT_EQ(sampled, c.sites.size());
  }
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
    stack.callSites.resize(1);
    EXPECT_EQ(Kernel::DecodeCallStack(c.raw.data(), c.raw.size(), stack), c.status);
    EXPECT_EQ(stack.frames.empty(), c.onRecord);
    EXPECT_EQ(stack.callSites.empty(), c.onRecord);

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
      EXPECT_TRUE(captured.callSites.empty());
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
