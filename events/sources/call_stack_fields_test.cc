// The call-stack fields of an event from the raw stack the driver captured:
// one frame per return address, the summary of the frames' modules with
// runs folded, and whether any frame ran from private memory; a missing,
// cut or overlong raw stack sets nothing.
#include "events/sources/call_stack_fields.h"

#include <gtest/gtest.h>

#include <vector>

#include "eventlib/file_event.h"
#include "eventlib/stack_frame_nested.h"
#include "events/sources/enrichment_test_util.h"

namespace {

using tktest::kImageFrame;
using tktest::kPrivateFrame;
using tktest::RawFrame;

TEST(EnrichCallStack, FramesSummaryAndUnbackedFlagComeFromTheRawStack) {
  struct Case {
    const char* name;
    std::vector<RawFrame> frames;
    const char16_t* summary;
    bool unbacked;
  };
  const Case cases[] = {
      {"image frames only",
       {{0x7FF812340000 + 0x1A2B, kImageFrame}, {0x7FF812340000 + 0x2000, kImageFrame}},
       u"Unknown",
       false},
      {"private frame between images",
       {{0x7FF812340000 + 0x10, kImageFrame},
        {0x1F0000 + 0x44, kPrivateFrame},
        {0x1F0000 + 0x88, kPrivateFrame},
        {0x7FF812340000 + 0x20, kImageFrame}},
       u"Unknown|Unbacked|Unknown",
       true},
      {"one private frame", {{0x20000, kPrivateFrame}}, u"Unbacked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEvent event;
    event.SetRawCallstack(tktest::RawStack(c.frames));
    ASSERT_EQ(EventsUtils::EnrichCallStack(event), kStatusSuccess);
    ASSERT_TRUE(event.HasCallStack());
    const std::vector<StackFrameNested> frames = event.GetCallStack();
    ASSERT_EQ(frames.size(), c.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].GetInstructionPointer(), c.frames[i].address) << i;
      const bool is_private = c.frames[i].flags == kPrivateFrame;
      EXPECT_EQ(frames[i].HasModulePath(), is_private) << i;
      if (is_private) {
        EXPECT_EQ(frames[i].GetModulePath(), EventsUtils::kUnbackedModule);
      }
    }
    EXPECT_EQ(event.GetCallStackSummary(), c.summary);
    ASSERT_TRUE(event.HasCallStackContainsUnbacked());
    EXPECT_EQ(event.GetCallStackContainsUnbacked(), c.unbacked);
  }
}

TEST(EnrichCallStack, AMissingOrMalformedRawStackSetsNothing) {
  std::vector<uint8_t> overlong = tktest::RawStack({{0x20000, kPrivateFrame}});
  overlong[offsetof(wire::CallStackRecord, frame_count)] = 65;
  std::vector<uint8_t> cut = tktest::RawStack({{0x20000, kPrivateFrame}});
  cut.pop_back();
  struct Case {
    const char* name;
    bool present;
    std::vector<uint8_t> raw;
    NimboStatus status;
  };
  const Case cases[] = {
      {"no raw stack", false, {}, kStatusNotFound},
      {"cut short", true, cut, kStatusInvalidValue},
      {"more frames than the record holds", true, overlong, kStatusInvalidValue},
      {"no frame captured", true, tktest::RawStack({}), kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEvent event;
    if (c.present) event.SetRawCallstack(c.raw);
    EXPECT_EQ(EventsUtils::EnrichCallStack(event), c.status);
    EXPECT_FALSE(event.HasCallStack());
    EXPECT_FALSE(event.HasCallStackSummary());
    EXPECT_FALSE(event.HasCallStackContainsUnbacked());
    EXPECT_EQ(event.HasRawCallstack(), c.present);
  }
}

}  // namespace
