// The Win32k provider's records: a window-hook installation is summarised
// with its hook type and the procedure (or module) that receives the hook,
// and a GetAsyncKeyState call is judged against the process-wide polling
// counts: a process that calls it more often than the threshold with no
// pause of the interval setting between any two calls is polling the
// keyboard in the background.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/logging/unit_trace.h"
#include "eventlib/api_event.h"
#include "events/api/api_builder_testing.h"
#include "events/api/api_event_builder.h"
#include "events/etw/control/etw_controller.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/etw_context.h"
#include "events/state/events_plugin_state.h"
#include "winemu/base/clock.h"
#include "winemu/base/format.h"

namespace {

constexpr char kUnit[] = "ApiEvent";

constexpr int32_t kWindowCreationId = 1001;
constexpr int32_t kHookInstallationId = 1002;
constexpr int32_t kKeyStateQueryId = 1003;

NimboStatus Fail(NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

// The GetAsyncKeyState counts. The builders run on the events queue
// thread alone; the lock only keeps a stray caller from corrupting the map.
struct KeyStatePollingState {
  std::mutex lock;
  bool started = false;
  uint64_t previousTick = 0;
  std::map<uint32_t, uint32_t> counts;
};

KeyStatePollingState& PollingState() {
  static KeyStatePollingState* state = new KeyStatePollingState();
  return *state;
}

std::mutex g_runningLock;
std::optional<uint64_t> g_runningForTesting;

uint64_t RunningProviders() {
  {
    std::lock_guard<std::mutex> hold(g_runningLock);
    if (g_runningForTesting) return *g_runningForTesting;
  }
  return ETW::ActiveFlags();
}

WString LastComponent(const WString& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == WString::npos ? path : path.substr(slash + 1);
}

NimboStatus BuildHookInstallation(ApiEvent& event) {
  if (!event.HasHookType()) return Fail(kStatusAnInvalidOrCorruptedEventWasFound);
  WString name;
  // The hook procedure can be named only while the Threat-Intelligence
  // collection keeps the memory map of the process.
  if ((RunningProviders() & ETW::kFlagThreatIntelligence) != 0) {
    if (!event.HasProcedure() || !event.HasProcessStartKey()) {
      return Fail(kStatusAnInvalidOrCorruptedEventWasFound);
    }
    ApiEventBuilder::NameRegion(name, static_cast<uint64_t>(event.GetProcessStartKey()),
                                event.GetProcedure(), nullptr, true);
    if (name == u"Data") {
      name.clear();
    } else {
      event.SetProcedureSymbol(name);
    }
  }
  if (name.empty()) {
    if (!event.HasHookModule()) return Fail(kStatusAnInvalidOrCorruptedEventWasFound);
    name = LastComponent(event.GetHookModule());
  }
  const std::string hook_type = event.GetHookType();
  event.SetApiSummary(
      winemu::Format("SetWindowsHookEx( %hs, %ws )", hook_type.c_str(), name.c_str()));
  if (!event.HasApiName() || event.GetApiName().empty() || event.GetApiSummary().empty()) {
    return Fail(kStatusInvalidFormat);
  }
  return kStatusSuccess;
}

}  // namespace

namespace ApiEventTesting {

void ResetKeyStatePolling() {
  KeyStatePollingState& state = PollingState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.started = false;
  state.previousTick = 0;
  state.counts.clear();
}

// A seam only tests need: the program's builders always read the ETW
// controller's running providers.
void SetRunningProviders(std::optional<uint64_t> flags) {
  std::lock_guard<std::mutex> hold(g_runningLock);
  g_runningForTesting = flags;
}

}  // namespace ApiEventTesting

NimboStatus ApiEventBuilder::BuildWin32kEvent(ApiEvent* event) {
  if (event == nullptr) return Fail(kStatusUnexpectedFailure);
  if (!event->HasEventId()) return Fail(kStatusAnInvalidOrCorruptedEventWasFound);
  const int32_t id = event->GetEventId();
  switch (id) {
    case kWindowCreationId:
      return kStatusSuccess;
    case kHookInstallationId:
      return BuildHookInstallation(*event);
    case kKeyStateQueryId: {
      bool multiple = false;
      if (DetectKeyStatePolling(event, multiple)) {
        event->AppendApiBehaviors("rapid_background_polling");
        if (multiple) event->AppendApiBehaviors("multiple_polling_processes");
      } else {
        event->SetIsVerboseOnly(true);
      }
      return kStatusSuccess;
    }
    default:
      TK_UNIT_LOG(kUnit, kLogDebug, "Unknown Microsoft-Windows-Win32k event id=%hu",
                  static_cast<unsigned short>(id));
      return Fail(kStatusInvalidValue);
  }
}

bool ApiEventBuilder::DetectKeyStatePolling(ApiEvent* event, bool& multiple) {
  if (event == nullptr) {
    (void)Fail(kStatusUnexpectedFailure);
    return false;
  }
  if (!event->HasPid()) {
    (void)Fail(kStatusAnInvalidOrCorruptedEventWasFound);
    return false;
  }
  const uint32_t pid = event->GetPid();
  const Events::PublishedSettings& settings = ETW::EventsState().settings;
  const uint64_t interval = settings.maxGetAsyncKeyStateIntervalMs.load();
  const uint32_t threshold = settings.getAsyncKeyStateCountThreshold.load();

  KeyStatePollingState& state = PollingState();
  std::lock_guard<std::mutex> hold(state.lock);
  const uint64_t now = winemu::GetTickCount64();
  if (!state.started) {
    state.started = true;
    state.previousTick = now;
  }
  if (now - state.previousTick >= interval) {
    TK_UNIT_LOG(
        kUnit, kLogDebug, "[GetAsyncKeyState] state cleared current=%llx last=%llx interval=%llx",
        static_cast<unsigned long long>(now), static_cast<unsigned long long>(state.previousTick),
        static_cast<unsigned long long>(interval));
    state.counts.clear();
  }
  state.previousTick = now;

  auto found = state.counts.find(pid);
  if (found == state.counts.end()) {
    state.counts.emplace(pid, 1);
    TK_UNIT_LOG(kUnit, kLogDebug, "[GetAsyncKeyState] pid:%u count=1", pid);
    return false;
  }
  const uint32_t count = ++found->second;
  if (count > threshold) {
    multiple = state.counts.size() > 1;
    TK_UNIT_LOG(kUnit, kLogDebug, "[GetAsyncKeyState] pid:%u count=%u rapid=1 multiple=%d", pid,
                count, multiple ? 1 : 0);
    return true;
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "[GetAsyncKeyState] pid:%u count=%u (of %u)", pid, count,
              threshold);
  return false;
}
