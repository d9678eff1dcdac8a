// Helpers of the enrichment tests of the sources: a call stack as the
// driver lays it out and as the driver link reads it onto a record, the token of another process on
// an event, and image facts that give every asked image one trusted signer. Thread-safety: used
// from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/translation/call_stacks.h"
#include "eventlib/captured_call_stack.h"
#include "eventlib/event.h"
#include "events/state/events_hooks_test_util.h"
#include "events/state/events_plugin_state.h"

namespace tktest {

// The frame flag of a return address in private memory.
inline constexpr uint32_t kPrivateFrame = wire::kFramePrivate;
// The frame flag of a return address in an image.
inline constexpr uint32_t kImageFrame = wire::kFrameImage;

struct RawFrame {
  uint64_t address;  // allocation base (64 KiB aligned) plus offset
  uint32_t flags;
};

// A wire::CallStackRecord of the frames (at most 64), as bytes.
inline std::vector<uint8_t> RawRecord(const std::vector<RawFrame>& frames) {
  wire::CallStackRecord record;
  std::memset(&record, 0, sizeof record);
  for (size_t i = 0; i < frames.size() && i < 64; ++i) {
    record.frames[i].allocation_base_high = static_cast<uint32_t>(frames[i].address >> 16);
    record.frames[i].offset = static_cast<uint32_t>(frames[i].address & 0xFFFF);
    record.frames[i].frame_flags = frames[i].flags;
  }
  record.frame_count = static_cast<uint8_t>(frames.size());
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// A driver's record as the driver link reads it onto a record (a record
// whose frames cannot be read gives its readStatus and no frames).
inline CapturedCallStack Capture(const std::vector<uint8_t>& record) {
  CapturedCallStack stack;
  (void)Kernel::DecodeCallStack(record.data(), record.size(), stack);
  return stack;
}

// The record of the frames, read.
inline CapturedCallStack RawStack(const std::vector<RawFrame>& frames) {
  return Capture(RawRecord(frames));
}

// An image frame and a private one, and the fields they give an event.
inline CapturedCallStack MixedStack() {
  return RawStack({{0x7FF800010000 + 0x10, kImageFrame}, {0x30000 + 0x8, kPrivateFrame}});
}
inline void ExpectMixedStackFields(const Event& event) {
  ASSERT_TRUE(event.HasCallStack());
  EXPECT_EQ(event.GetCallStack().size(), 2u);
  EXPECT_EQ(event.GetCallStackSummary(), u"Unknown|Unbacked");
  EXPECT_TRUE(event.HasCallStackContainsUnbacked() && event.GetCallStackContainsUnbacked());
}

// Puts the token ids of the acting process on the event.
inline void GiveToken(Event& event, int64_t low, int64_t high) {
  event.SetTokenProcUniqueLow(low);
  event.SetTokenProcUniqueHigh(high);
}

// Every image asked about has one trusted signer `signer`; the paths asked
// are appended to `asked`.
inline void SignEveryImage(Events::EventsPluginState& state, const WString& signer,
                           std::vector<WString>& asked) {
  state.imageFacts = Events::ImageFactsFrom(
      [signer, &asked](const WString& path, uint32_t, Events::ImageInformation& facts) {
        asked.push_back(path);
        SignatureEntry entry;
        entry.signer.subjectName = signer;
        entry.hasSigner = true;
        entry.statusName = u"trusted";
        facts.signature.signatures.push_back(entry);
        facts.signature.isVerified = true;
        facts.signaturePresent = true;
        return kStatusSuccess;
      });
}

}  // namespace tktest
