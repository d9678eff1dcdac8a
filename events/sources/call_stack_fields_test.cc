// The call-stack fields of an event, and of a process's parent, from the raw
// stack the driver captured: one frame per return address up to the first
// one in private memory, with its symbol text, protection, private size and
// call-site bytes; the summary of the frames' modules with runs folded; the
// hardware-breakpoint mark. The raw stack is used up; a missing, cut or
// malformed one sets no stack field.
#include "events/sources/call_stack_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "eventlib/stack_frame_nested.h"
#include "events/sources/enrichment_test_util.h"

namespace {

using tktest::kImageFrame;
using tktest::kPrivateFrame;
using tktest::RawFrame;

constexpr uint32_t kModuleFrame = EventsUtils::kFrameInModule;

uint32_t Protection(uint32_t protection) {
  return protection << EventsUtils::kFrameProtectionShift;
}

// Puts a call-site slot (leading bytes all `lead`, trailing all `trail`)
// for frame `frame` into slot `slot` of a raw stack.
void AddCallSite(std::vector<uint8_t>& raw, size_t slot, uint8_t frame, uint8_t lead,
                 uint8_t trail) {
  wire::CallStackRecord record;
  std::memcpy(&record, raw.data(), sizeof record);
  std::memset(record.code_blocks[slot].code, lead, 64);
  std::memset(record.code_blocks[slot].code + 64, trail, 64);
  record.code_blocks[slot].frame_index = frame;
  if (record.code_blocks_used < slot + 1) record.code_blocks_used = static_cast<uint8_t>(slot + 1);
  std::memcpy(raw.data(), &record, sizeof record);
}

TEST(DecodeEventCallStack, FramesStopAtTheFirstUnbackedOneAndRunsOfAModuleFold) {
  struct Case {
    const char* name;
    std::vector<RawFrame> frames;
    std::vector<std::u16string> symbols;
    const char16_t* summary;
    bool unbacked;
  };
  const Case cases[] = {
      {"image frames only",
       {{0x7FF812340000 + 0x1A2B, kImageFrame}, {0x7FF812340000 + 0x2000, kModuleFrame}},
       {u"Unknown+0x1a2b", u"Unknown+0x2000"},
       u"Unknown",
       false},
      {"a private frame ends the stack",
       {{0x7FF812340000 + 0x10, kImageFrame},
        {0x1F0000 + 0x44, kPrivateFrame},
        {0x1F0000 + 0x88, kPrivateFrame},
        {0x7FF812340000 + 0x20, kImageFrame}},
       {u"Unknown+0x10", u"Unbacked+0x44"},
       u"Unknown|Unbacked",
       true},
      {"a module frame at address 0 counts as unbacked",
       {{0x7FF812340000 + 0x10, kImageFrame}, {0, kModuleFrame}, {0x7FF812340000, kImageFrame}},
       {u"Unknown+0x10", u"Unbacked+0x0"},
       u"Unknown|Unbacked",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEvent event;
    event.SetRawCallstack(tktest::RawStack(c.frames));
    ASSERT_EQ(EventsUtils::DecodeEventCallStack(event), kStatusSuccess);
    EXPECT_FALSE(event.HasRawCallstack());
    ASSERT_TRUE(event.HasCallStack());
    const std::vector<StackFrameNested> frames = event.GetCallStack();
    ASSERT_EQ(frames.size(), c.symbols.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].GetSymbolInfo(), c.symbols[i]) << i;
      EXPECT_FALSE(frames[i].HasInstructionPointer()) << i;
      EXPECT_FALSE(frames[i].HasModulePath()) << i;
    }
    EXPECT_EQ(event.GetCallStackSummary(), c.summary);
    EXPECT_EQ(event.HasCallStackContainsUnbacked(), c.unbacked);
    if (c.unbacked) EXPECT_TRUE(event.GetCallStackContainsUnbacked());
    EXPECT_FALSE(event.HasHardwareBreakpointSet());
  }
}

TEST(DecodeEventCallStack, ProtectionPrivateSizeAndCallSiteBytesOfEachFrame) {
  std::vector<uint8_t> raw = tktest::RawStack({
      {0x7FF812340000 + 0x10, kImageFrame | Protection(0x20)},      // execute-read: no text
      {0x7FF812350000 + 0x20, kImageFrame | Protection(0x40) | 3},  // RWX, three private pages
      {0x7FF812360000 + 0x30, kModuleFrame | Protection(0x104)},    // read-write, guard
  });
  AddCallSite(raw, 0, 1, 0xAB, 0x01);
  AddCallSite(raw, 1, 1, 0xCD, 0x02);  // a second slot of frame 1: ignored
  AddCallSite(raw, 2, 7, 0xEF, 0x03);  // a slot of a frame beyond the count: ignored
  FileEvent event;
  event.SetRawCallstack(raw);
  ASSERT_EQ(EventsUtils::DecodeEventCallStack(event), kStatusSuccess);
  const std::vector<StackFrameNested> frames = event.GetCallStack();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(frames[0].HasProtection());
  EXPECT_EQ(frames[1].GetProtection(), "RWX");
  EXPECT_EQ(frames[2].GetProtection(), "RW-");
  EXPECT_FALSE(frames[0].HasAllocPrivateBytes());
  EXPECT_EQ(frames[1].GetAllocPrivateBytes(), 3u * 4096u);
  EXPECT_FALSE(frames[0].HasCallsiteLeadingBytes());
  std::string leading;
  std::string trailing;
  for (int i = 0; i < 64; ++i) {
    leading += "ab";
    trailing += "01";
  }
  EXPECT_EQ(frames[1].GetCallsiteLeadingBytes(), leading);
  EXPECT_EQ(frames[1].GetCallsiteTrailingBytes(), trailing);
  EXPECT_FALSE(frames[2].HasCallsiteLeadingBytes());
  EXPECT_EQ(event.GetCallStackSummary(), u"Unknown");
}

TEST(DecodeEventCallStack, AMissingCutOrMalformedRawStackSetsNoStackField) {
  std::vector<uint8_t> overlong = tktest::RawStack({{0x20000, kPrivateFrame}});
  overlong[offsetof(wire::CallStackRecord, frame_count)] = 65;
  std::vector<uint8_t> tooManySites = tktest::RawStack({{0x20000, kPrivateFrame}});
  tooManySites[offsetof(wire::CallStackRecord, code_blocks_used)] = 4;
  std::vector<uint8_t> cut = tktest::RawStack({{0x20000, kPrivateFrame}});
  cut.pop_back();
  std::vector<uint8_t> longer = tktest::RawStack({{0x20000, kPrivateFrame}});
  longer.push_back(0);
  // A frame neither in a module nor unbacked fails the whole stack; the
  // breakpoint mark, read before the frames, stays.
  std::vector<uint8_t> unclassified =
      tktest::RawStack({{0x7FF812340000, kImageFrame}, {0x7FF812340000 + 0x8, 0}});
  unclassified[offsetof(wire::CallStackRecord, capture_flags)] = 1;
  struct Case {
    const char* name;
    bool present;
    std::vector<uint8_t> raw;
    NimboStatus status;
    bool breakpoint;
  };
  const Case cases[] = {
      {"no raw stack", false, {}, kStatusNotFound, false},
      {"1681 bytes", true, cut, kStatusDataSizeIsIncorrect, false},
      {"1683 bytes", true, longer, kStatusDataSizeIsIncorrect, false},
      {"more frames than the record holds", true, overlong, kStatusInvalidValue, false},
      {"more call sites than the record holds", true, tooManySites, kStatusInvalidValue, false},
      {"a frame of no kind", true, unclassified, kStatusUnexpectedFailure, true},
      {"no frame captured", true, tktest::RawStack({}), kStatusSuccess, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEvent event;
    if (c.present) event.SetRawCallstack(c.raw);
    EXPECT_EQ(EventsUtils::DecodeEventCallStack(event), c.status);
    EXPECT_FALSE(event.HasCallStack());
    EXPECT_FALSE(event.HasCallStackSummary());
    EXPECT_FALSE(event.HasCallStackContainsUnbacked());
    EXPECT_FALSE(event.HasRawCallstack());  // used up, whatever came of it
    EXPECT_EQ(event.HasHardwareBreakpointSet(), c.breakpoint);
  }
}

TEST(DecodeParentCallStack, TheCreatingThreadsStackFillsTheParentFields) {
  std::vector<uint8_t> raw = tktest::MixedStack();
  raw[offsetof(wire::CallStackRecord, capture_flags)] = 1;
  ProcessEvent event(false);
  event.SetRawParentCallstackMove(std::move(raw));
  ASSERT_EQ(EventsUtils::DecodeParentCallStack(event), kStatusSuccess);
  EXPECT_FALSE(event.HasRawParentCallstack());
  ASSERT_TRUE(event.HasParentCallStack());
  EXPECT_EQ(event.GetParentCallStack().size(), 2u);
  EXPECT_EQ(event.GetParentCallStackSummary(), u"Unknown|Unbacked");
  EXPECT_TRUE(event.HasParentCallStackContainsUnbacked() &&
              event.GetParentCallStackContainsUnbacked());
  EXPECT_TRUE(event.HasParentHardwareBreakpointSet() && event.GetParentHardwareBreakpointSet());
  // The event's own stack fields are not the parent's.
  EXPECT_FALSE(event.HasCallStack());
  EXPECT_FALSE(event.HasHardwareBreakpointSet());

  ProcessEvent without(false);
  EXPECT_EQ(EventsUtils::DecodeParentCallStack(without), kStatusNotFound);
  EXPECT_FALSE(without.HasParentCallStack());
}

TEST(PageProtectionToLetters, TheFirstAccessBitSetChoosesTheLetters) {
  const struct {
    uint32_t protection;
    const char* letters;
  } cases[] = {{0x1, "---"},   {0x2, "R--"},  {0x4, "RW-"},   {0x8, "RC-"},
               {0x10, "--X"},  {0x20, "R-X"}, {0x40, "RWX"},  {0x80, "RCX"},
               {0x104, "RW-"}, {0x22, "R--"}, {0x100, "   "}, {0, "   "}};
  for (const auto& c : cases) {
    EXPECT_EQ(EventsUtils::PageProtectionToLetters(c.protection), c.letters) << c.protection;
  }
}

}  // namespace
