/*
 * Feeds hand-filled records to the Win32k event builder and checks the status, summary, symbol and
 * behaviours it leaves on them. The polling counts, the running-provider override, the memory map
 * and the published settings are process-wide, so the fixture sets them up before each test and
 * puts them back afterwards. Polling depends on the gaps between calls, so those tests move a
 * manual clock by hand and can hit the interval to the millisecond. Hook installations run from
 * one table of cases, a fresh event for each.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "eventlib/api_event.h"
#include "events/api/api_builder_testing.h"
#include "events/api/api_event_builder.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/etw_context.h"
#include "events/process_view/process_address_map.h"
#include "events/state/events_plugin_state.h"
#include "winemu/base/clock.h"

namespace {

constexpr int64_t kKey = 0x6400;
constexpr uint64_t kUnbackedBase = 0x30000000;

class Win32kEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ETW::SetEventsStateForTesting(&state_);
    ApiEventTesting::ResetKeyStatePolling();
    // Zero is still an override: the builder does not ask the ETW controller for its flags until
    // TearDown passes nullopt.
    ApiEventTesting::SetRunningProviders(0);
    MemoryMap::Reset();
    auto region = std::make_shared<MemoryRegion>();
    // The only region of this process covers 0x30000000 to 0x30000fff, so a procedure at the base
    // plus 8 falls inside it and one at 0x5000000 falls outside.
    region->Base = kUnbackedBase;
    region->Size = 0x1000;
    region->Protection = "RWX";
    region->Name = u"Unbacked";
    ASSERT_EQ(MemoryMap::AddRegion(kKey, region), kStatusSuccess);
  }
  void TearDown() override {
    MemoryMap::Reset();
    ApiEventTesting::SetRunningProviders(std::nullopt);
    ApiEventTesting::ResetKeyStatePolling();
    // The published pointer has to go before state_ is destroyed with the fixture.
    ETW::SetEventsStateForTesting(nullptr);
  }

  // One GetAsyncKeyState record of `pid` through the builder; its
  // behaviours, or "verbose" when it was only verbose.
  std::vector<std::string> Poll(uint32_t pid) {
    ApiEvent event;
    event.SetEventId(1003);
    event.SetPid(pid);
    event.SetApiName("GetAsyncKeyState");
    EXPECT_EQ(ApiEventBuilder::BuildWin32kEvent(&event), kStatusSuccess);
    if (event.HasIsVerboseOnly() && event.GetIsVerboseOnly()) return {"verbose"};
    return event.HasApiBehaviors() ? event.GetApiBehaviors() : std::vector<std::string>{};
  }

  winemu::ScopedManualClock clock_;
  Events::EventsPluginState state_;
};

TEST_F(Win32kEventTest, HookInstallationsNameTheirProcedureOrModule) {
  enum Set { kType = 1, kApi = 2, kProcedure = 4, kStartKey = 8, kModule = 16 };
  // The fields mask picks which setters run on the event. A null summary expects none or an empty
  // one; a null symbol expects that no procedure symbol was set.
  struct Case {
    const char* name;
    bool threatIntelligence;
    int fields;
    uint64_t procedure;
    NimboStatus status;
    const char* summary;
    const char* symbol;
  };
  const int all = kType | kApi | kProcedure | kStartKey | kModule;
  // For 0x5000000 the builder gets the name Data, drops it and cuts hook.dll from the module path,
  // so the same procedure without a module fails. The row without an API name still expects a
  // summary, because the builder stores it before that last check.
  const Case cases[] = {
      {"module name without the memory map", false, all, kUnbackedBase + 8, kStatusSuccess,
       "SetWindowsHookEx( WH_KEYBOARD_LL, hook.dll )", nullptr},
      {"no module without the memory map", false, all & ~kModule, 0,
       kStatusAnInvalidOrCorruptedEventWasFound, nullptr, nullptr},
      {"unbacked procedure", true, all, kUnbackedBase + 8, kStatusSuccess,
       "SetWindowsHookEx( WH_KEYBOARD_LL, Unbacked )", "Unbacked"},
      {"procedure in data falls back to the module", true, all, 0x5000000, kStatusSuccess,
       "SetWindowsHookEx( WH_KEYBOARD_LL, hook.dll )", nullptr},
      {"procedure in data without a module", true, all & ~kModule, 0x5000000,
       kStatusAnInvalidOrCorruptedEventWasFound, nullptr, nullptr},
      {"no procedure while the map is kept", true, all & ~kProcedure, 0,
       kStatusAnInvalidOrCorruptedEventWasFound, nullptr, nullptr},
      {"no start key while the map is kept", true, all & ~kStartKey, kUnbackedBase,
       kStatusAnInvalidOrCorruptedEventWasFound, nullptr, nullptr},
      {"no hook type", false, all & ~kType, 0, kStatusAnInvalidOrCorruptedEventWasFound, nullptr,
       nullptr},
      {"no API name", false, all & ~kApi, 0, kStatusInvalidFormat,
       "SetWindowsHookEx( WH_KEYBOARD_LL, hook.dll )", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The keyboard flag lacks the threat-intelligence bit, so those rows must ignore even a
    // procedure that lies in the mapped region.
    ApiEventTesting::SetRunningProviders(c.threatIntelligence ? ETW::kFlagThreatIntelligence
                                                              : ETW::kFlagKeyboard);
    ApiEvent event;
    event.SetEventId(1002);
    event.SetPid(77);
    if (c.fields & kType) event.SetHookType("WH_KEYBOARD_LL");
    if (c.fields & kApi) event.SetApiName("SetWindowsHookEx");
    if (c.fields & kProcedure) event.SetProcedure(c.procedure);
    if (c.fields & kStartKey) event.SetProcessStartKey(kKey);
    if (c.fields & kModule) event.SetHookModule(u"C:\\Tools\\hook.dll");
    EXPECT_EQ(ApiEventBuilder::BuildWin32kEvent(&event), c.status);
    EXPECT_EQ(event.HasApiSummary() ? event.GetApiSummary() : "", c.summary ? c.summary : "");
    if (c.symbol == nullptr) {
      EXPECT_FALSE(event.HasProcedureSymbol());
    } else {
      const WString symbol = event.GetProcedureSymbol();
      EXPECT_EQ(std::string(symbol.begin(), symbol.end()), c.symbol);
    }
  }
}

TEST_F(Win32kEventTest, OtherIdsAndIncompleteRecords) {
  EXPECT_EQ(ApiEventBuilder::BuildWin32kEvent(nullptr), kStatusUnexpectedFailure);
  ApiEvent no_id;
  EXPECT_EQ(ApiEventBuilder::BuildWin32kEvent(&no_id), kStatusAnInvalidOrCorruptedEventWasFound);
  ApiEvent window;
  window.SetEventId(1001);
  EXPECT_EQ(ApiEventBuilder::BuildWin32kEvent(&window), kStatusSuccess);
  EXPECT_FALSE(window.HasApiSummary());
  ApiEvent unknown;
  unknown.SetEventId(1004);
  EXPECT_EQ(ApiEventBuilder::BuildWin32kEvent(&unknown), kStatusInvalidValue);

  // Called directly because BuildWin32kEvent hides these failures: for an event without a pid it
  // would mark the event verbose and return success.
  bool multiple = true;
  EXPECT_FALSE(ApiEventBuilder::DetectKeyStatePolling(nullptr, multiple));
  ApiEvent no_pid;
  EXPECT_FALSE(ApiEventBuilder::DetectKeyStatePolling(&no_pid, multiple));
}

// An event is rapid once its count exceeds the threshold, 10 by default: the tenth call is still
// verbose and the eleventh is not. Each gap of 2999 ms is one short of the 3000 ms interval, so no
// count is lost although the run spans 29990 ms.
TEST_F(Win32kEventTest, TheEleventhQuickCallIsTheFirstRapidOne) {
  for (int call = 1; call <= 10; ++call) {
    EXPECT_EQ(Poll(10), std::vector<std::string>{"verbose"}) << call;
    clock_->Advance(2999);
  }
  EXPECT_EQ(Poll(10), std::vector<std::string>{"rapid_background_polling"});
  clock_->Advance(100);
  EXPECT_EQ(Poll(10), std::vector<std::string>{"rapid_background_polling"});
}

TEST_F(Win32kEventTest, APauseOfTheIntervalClearsEveryCount) {
  for (int call = 1; call <= 11; ++call) (void)Poll(10);
  EXPECT_EQ(Poll(10), std::vector<std::string>{"rapid_background_polling"});
  // A gap equal to the interval already clears the counts, so the next call is number 1 again and
  // not number 13.
  clock_->Advance(3000);
  EXPECT_EQ(Poll(10), std::vector<std::string>{"verbose"});
  // The count starts again from one: ten more calls before the next rapid one.
  for (int call = 2; call <= 11; ++call) {
    clock_->Advance(10);
    const bool rapid = call == 11;
    EXPECT_EQ(Poll(10), std::vector<std::string>{rapid ? "rapid_background_polling" : "verbose"})
        << call;
  }
}

// Process 10 calls every 4000 ms, but the previous tick is shared, so the calls of process 20 cut
// each gap to 2000 ms. The twelfth call of process 10 is then rapid, and the second behaviour
// follows from the map holding another pid, whatever that one's count.
TEST_F(Win32kEventTest, EveryProcessKeepsTheOthersCountsAlive) {
  // Calls of another process less than the interval apart keep the first
  // process's count although its own calls are further apart.
  for (int call = 1; call <= 11; ++call) {
    (void)Poll(10);
    clock_->Advance(2000);
    (void)Poll(20);
    clock_->Advance(2000);
  }
  EXPECT_EQ(Poll(10),
            (std::vector<std::string>{"rapid_background_polling", "multiple_polling_processes"}));
}

// Both settings are read on each call, so values stored after SetUp take effect. With a threshold
// of 2 the third call is the first rapid one, and a pause of exactly 500 ms starts over.
TEST_F(Win32kEventTest, ThresholdAndIntervalComeFromTheSettings) {
  state_.settings.getAsyncKeyStateCountThreshold.store(2);
  state_.settings.maxGetAsyncKeyStateIntervalMs.store(500);
  EXPECT_EQ(Poll(10), std::vector<std::string>{"verbose"});
  EXPECT_EQ(Poll(10), std::vector<std::string>{"verbose"});
  EXPECT_EQ(Poll(10), std::vector<std::string>{"rapid_background_polling"});
  clock_->Advance(500);
  EXPECT_EQ(Poll(10), std::vector<std::string>{"verbose"});
}

}  // namespace
