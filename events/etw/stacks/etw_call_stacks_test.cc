/*
 * Runs both stack walks against a made-up process whose modules sit at fixed bases, so that each
 * frame resolves to a known name. SetUp fills the memory map, Event and Frames build the input,
 * and one table of stacks is expected to give the same module, behaviours and called address under
 * either walk. The other tests cover what happens before a walk, namely thread starts, empty
 * stacks and branch records, and the small helpers. The thread-start function has to be registered
 * before the first analysis, as its address is looked up once per process.
 */
#include "events/etw/stacks/etw_call_stacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "eventlib/api_event.h"
#include "events/etw/etw_context.h"
#include "events/process_view/process_address_map.h"
#include "winemu/processes/modules/modules.h"

namespace {

constexpr uint64_t kKey = 0x000B000000000042ull;
// Each module of the test process is 0x10000 bytes at its own base; a frame
// lies 0x100 into it.
const std::map<std::u16string, uint64_t> kBases = {
    {u"ntdll.dll", 0x10000000},  {u"kernelbase.dll", 0x10100000}, {u"kernel32.dll", 0x10200000},
    {u"user32.dll", 0x10300000}, {u"mswsock.dll", 0x10400000},    {u"psapi.dll", 0x10500000},
    {u"ws2_32.dll", 0x10600000}, {u"app.exe", 0x10700000},        {u"Unbacked", 0x10800000},
};
// Lies within the ntdll region, so such a frame resolves to ntdll and only its distance from this
// address marks it as a thread start.
const uint64_t kThreadStart = 0x10000000 + 0x5000;  // RtlUserThreadStart inside ntdll

// Throws for a name missing from kBases, so a typing error in a case fails loudly.
uint64_t Frame(const std::u16string& name) { return kBases.at(name) + 0x100; }

class EtwCallStacksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the analysis resolves its thread-start functions.
    winemu::RegisterProcAddress(u"ntdll.dll", "RtlUserThreadStart",
                                reinterpret_cast<void*>(kThreadStart));
  }
  void SetUp() override {
    ASSERT_EQ(ETW::FillCachedSystemInfo(), kStatusSuccess);
    MemoryMap::Reset();
    for (const auto& [name, base] : kBases) {
      auto region = std::make_shared<MemoryRegion>();
      region->Base = base;
      region->Size = 0x10000;
      region->Name = name;
      region->IsImage = name != u"Unbacked";
      region->Path = region->IsImage ? u"c:\\m\\" + name : name;
      // With the provenance unbacked as well, Close reports "shellcode" rather than
      // "sensitive_api".
      if (name == u"Unbacked") region->Provenance = u"Unbacked";
      region->SetGroupFlags();
      ASSERT_EQ(MemoryMap::AddRegion(kKey, region), kStatusSuccess);
    }
  }
  void TearDown() override {
    MemoryMap::Reset();
    // The forced walk is process-wide and would otherwise leak into the next test.
    ETW::SetSecondWalkForTesting(-1);
  }
  // An empty stack leaves the field unset, which is how an event without a delivered stack looks
  // to the analysis.
  static std::unique_ptr<ApiEvent> Event(const std::vector<uint64_t>& stack) {
    auto event = std::make_unique<ApiEvent>();
    event->SetProcessStartKey(static_cast<int64_t>(kKey));
    if (!stack.empty()) event->SetEtwCallStack(stack);
    return event;
  }
  // Lets a test compare an event without any behaviours to an empty list.
  static std::vector<std::string> Behaviours(const ApiEvent& event) {
    return event.HasApiBehaviors() ? event.GetApiBehaviors() : std::vector<std::string>();
  }
};

// One stack and what both walks must make of it. Behaviours are compared as a whole list, so an
// extra one fails the case too.
struct WalkCase {
  const char* what;
  std::vector<std::u16string> modules;  // frame names, innermost first; u"start+8" a thread start
  std::u16string finalModule;
  std::vector<std::string> behaviours;
  std::u16string calledIn;  // the module of the called address; empty: none
};

std::vector<uint64_t> Frames(const WalkCase& c) {
  std::vector<uint64_t> frames;
  // "start+8" becomes 0x10005008, which is 8 bytes into the 64-byte window behind the thread
  // start.
  for (const auto& m : c.modules) frames.push_back(m == u"start+8" ? kThreadStart + 8 : Frame(m));
  return frames;
}

const std::vector<WalkCase> kWalkCases = {
    {"api path",
     {u"ntdll.dll", u"kernelbase.dll", u"kernel32.dll", u"app.exe"},
     u"app.exe",
     {},
     u"kernel32.dll"},
    {"innermost user code", {u"app.exe"}, u"app.exe", {"direct_syscall"}, u""},
    {"native call", {u"ntdll.dll", u"app.exe"}, u"app.exe", {"native_api"}, u"ntdll.dll"},
    {"foreign api family",
     {u"ntdll.dll", u"kernelbase.dll", u"user32.dll", u"app.exe"},
     u"app.exe",
     {},
     u"user32.dll"},
    {"mswsock is user code",
     {u"ntdll.dll", u"kernelbase.dll", u"mswsock.dll"},
     u"mswsock.dll",
     {},
     u"mswsock.dll"},  // an API-layer frame records its address first
    {"only a wrapper",
     {u"ntdll.dll", u"kernelbase.dll", u"psapi.dll"},
     u"Undetermined",
     {"proxy_call"},
     u""},
    {"ends at the thread start",
     {u"ntdll.dll", u"kernelbase.dll", u"start+8"},
     u"Undetermined",
     {},
     u""},
    {"cut before the thread start",
     {u"ntdll.dll", u"kernelbase.dll"},
     u"Undetermined",
     {"truncated_stack"},
     u""},
    {"through an intermediary",
     {u"ntdll.dll", u"kernelbase.dll", u"ws2_32.dll", u"app.exe"},
     u"app.exe",
     {},
     u"ws2_32.dll"},
    {"from unbacked memory",
     {u"ntdll.dll", u"kernelbase.dll", u"Unbacked"},
     u"Unbacked",
     {"shellcode"},
     u"kernelbase.dll"},
};

TEST_F(EtwCallStacksTest, BothWalksFindTheFinalUserModule) {
  // The expectations hold no per-walk exceptions; a stack on which the walks differ does not fit
  // this table.
  for (int second : {0, 1}) {
    ETW::SetSecondWalkForTesting(second);
    for (const WalkCase& c : kWalkCases) {
      SCOPED_TRACE(std::string(c.what) + (second ? " (second walk)" : " (first walk)"));
      auto event = Event(Frames(c));
      ASSERT_EQ(ETW::AnalyzeEtwCallStack(*event), kStatusSuccess);
      EXPECT_EQ(event->GetCallStackFinalUserModuleName(), c.finalModule);
      EXPECT_EQ(Behaviours(*event), c.behaviours);
      // An undetermined result must leave the acting address unset, ask for a memory scan and give
      // the stack summary as its reason.
      if (c.finalModule != u"Undetermined") {
        EXPECT_EQ(event->GetActingAddress(), Frame(c.finalModule));
      } else {
        EXPECT_FALSE(event->HasActingAddress());
        EXPECT_TRUE(event->GetForceMemoryScan());
        EXPECT_FALSE(event->GetActingRegionReason().empty());
      }
      if (c.calledIn.empty()) {
        EXPECT_FALSE(event->HasCalledAddress());
      } else {
        EXPECT_EQ(event->GetCalledAddress(), Frame(c.calledIn));
      }
    }
  }
}

TEST_F(EtwCallStacksTest, ThreadStartsEmptyStacksAndBranchRecords) {
  // The frame equals the function's address exactly; 8 bytes further it would go through a walk
  // instead.
  auto start = Event({kThreadStart});
  ASSERT_EQ(ETW::AnalyzeEtwCallStack(*start), kStatusSuccess);
  EXPECT_EQ(start->GetCallStackFinalUserModuleName(), u"Kernel");
  EXPECT_FALSE(start->HasEtwCallStack());
  EXPECT_TRUE(Behaviours(*start).empty());

  auto empty = Event({});
  ASSERT_EQ(ETW::AnalyzeEtwCallStack(*empty), kStatusSuccess);
  EXPECT_EQ(empty->GetCallStackFinalUserModuleName(), u"Undetermined");
  EXPECT_EQ(empty->GetActingRegionReason(), u"Empty");
  EXPECT_TRUE(empty->GetForceMemoryScan());

  const std::vector<uint64_t> stack = {Frame(u"ntdll.dll"), Frame(u"kernel32.dll"),
                                       Frame(u"app.exe")};
  // A branch record 4 bytes below each return address agrees.
  auto agrees = Event(stack);
  // A distance of 4 is inside the accepted 1 to 11 bytes, so the delivered stack and the branch
  // record both stay in the event.
  std::vector<uint64_t> below = stack;
  for (auto& a : below) a -= 4;
  agrees->SetLbrCallStack(below);
  ASSERT_EQ(ETW::AnalyzeEtwCallStack(*agrees), kStatusSuccess);
  EXPECT_EQ(agrees->GetEtwCallStack(), stack);
  EXPECT_TRUE(agrees->HasLbrCallStack());
  EXPECT_TRUE(Behaviours(*agrees).empty());

  // One entry 12 bytes below contradicts it: the branch record replaces it.
  auto spoofed = Event(stack);
  std::vector<uint64_t> branches = below;
  // The smallest distance that is rejected. The address, 0x102000f4, is still inside kernel32, so
  // the walk over the replaced stack finds the same modules.
  branches[1] = stack[1] - 12;
  spoofed->SetLbrCallStack(branches);
  ASSERT_EQ(ETW::AnalyzeEtwCallStack(*spoofed), kStatusSuccess);
  EXPECT_EQ(spoofed->GetEtwCallStack(), branches);
  EXPECT_FALSE(spoofed->HasLbrCallStack());
  EXPECT_EQ(spoofed->GetCallStackSummaryOriginal(), u"ntdll.dll|kernel32.dll|app.exe");
  // The raw text shows the delivered addresses, not the branch addresses that took their place.
  EXPECT_EQ(spoofed->GetEtwCallStackRaw(), "10000100|10200100|10700100");
  EXPECT_TRUE(spoofed->HasCpuBrand());
  const auto behaviours = Behaviours(*spoofed);
  EXPECT_NE(std::find(behaviours.begin(), behaviours.end(), "stack_spoofing"), behaviours.end());

  // Without an ETW stack there is nothing to spoof.
  auto lbr_only = Event({});
  // An empty delivered stack cannot agree, so the branch record takes its place, but
  // "stack_spoofing" needs a delivered stack.
  lbr_only->SetLbrCallStack(below);
  ASSERT_EQ(ETW::AnalyzeEtwCallStack(*lbr_only), kStatusSuccess);
  EXPECT_TRUE(Behaviours(*lbr_only).empty());
  EXPECT_EQ(lbr_only->GetEtwCallStack(), below);
}

TEST_F(EtwCallStacksTest, SummariesFoldRunsOfOneModule) {
  EXPECT_EQ(ETW::SummarizeCallStack(kKey, {}), u"Empty");
  // The second ntdll frame is folded into the first, while kernel32 appears twice because app.exe
  // stands between its frames.
  EXPECT_EQ(ETW::SummarizeCallStack(
                kKey, {Frame(u"ntdll.dll"), Frame(u"ntdll.dll") + 8, Frame(u"kernel32.dll"),
                       Frame(u"app.exe"), Frame(u"kernel32.dll")}),
            u"ntdll.dll|kernel32.dll|app.exe|kernel32.dll");
  // The address lies in none of the registered regions, and the map answers with a region of this
  // name.
  EXPECT_EQ(ETW::SummarizeCallStack(kKey, {0x1234}), u"Unknown");
  // The window is open at both ends: 63 bytes in is near, while 64 bytes in and the start itself
  // are not.
  EXPECT_TRUE(ETW::IsNearFunctionStart(kThreadStart + 63, kThreadStart));
  EXPECT_FALSE(ETW::IsNearFunctionStart(kThreadStart + 64, kThreadStart));
  EXPECT_FALSE(ETW::IsNearFunctionStart(kThreadStart, kThreadStart));
  EXPECT_FALSE(ETW::IsNearFunctionStart(8, 0));
  EXPECT_EQ(ETW::JoinAsHex({0x10, 0xABC}), "10|abc");
  EXPECT_EQ(ETW::JoinAsHex({}), "");
}

}  // namespace
