// Helpers of the ETW collection's tests: a plugin state of the test's own
// that the handlers queue into (the process source off, so records go
// straight to the queue, and the sources marked running, so API records
// are taken), the records it took, and events laid out as a provider writes
// them, either dispatched straight through the record callback or emitted
// through the emulated sessions.
// Thread-safety: the fixture is used from the test's thread; the queue is
// the plugin state's own (thread-safe).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eventlib/event.h"
#include "events/etw/decoding/etw_callback.h"
#include "events/etw/etw_context.h"
#include "events/process_view/process_address_map.h"
#include "events/state/events_plugin_state.h"
#include "winemu/base/api_faults.h"
#include "winemu/etw/etw.h"
#include "winemu/etw/providers.h"
#include "winemu/etw/tdh.h"

namespace tktest {

// A process id that is neither the test's nor the system's.
inline constexpr uint32_t kEtwTestPid = 4321;

class EtwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winemu::EtwResetForTesting();
    winemu::EnsureEmulatedProviderSchemas();
    state_.settings.effectiveSourceWord.store(0);
    state_.sourcesRunning.store(1);
    ETW::SetEventsStateForTesting(&state_);
    ASSERT_EQ(ETW::FillCachedSystemInfo(), kStatusSuccess);
  }
  void TearDown() override {
    winemu::ClearApiFaults();
    winemu::EtwResetForTesting();
    ETW::SetEventsStateForTesting(nullptr);
    MemoryMap::Reset();
  }

  // The records queued so far, in order.
  std::vector<std::shared_ptr<Event>> Taken() {
    std::vector<std::shared_ptr<Event>> out;
    std::shared_ptr<Event> event;
    while (state_.eventsQueue.TryPop(event)) out.push_back(std::move(event));
    return out;
  }

  // Dispatches one event of `provider` through the record callback, as a
  // consumer thread would.
  NimboStatus Dispatch(const winemu::GUID& provider, uint16_t id, const std::string& data,
                       uint32_t pid = kEtwTestPid, uint8_t version = 0, uint8_t opcode = 0) {
    winemu::EVENT_RECORD record{};
    record.EventHeader.ProviderId = provider;
    record.EventHeader.EventDescriptor.Id = id;
    record.EventHeader.EventDescriptor.Version = version;
    record.EventHeader.EventDescriptor.Opcode = opcode;
    record.EventHeader.ProcessId = pid;
    record.EventHeader.ThreadId = pid + 1;
    record.EventHeader.TimeStamp = 133000000000000000;
    record.UserData = data.empty() ? nullptr : const_cast<char*>(data.data());
    record.UserDataLength = static_cast<uint16_t>(data.size());
    return ETW::DispatchEtwEvent(&record);
  }

  // Runs `handler` on one event with its schema information, returning
  // the handler's own status.
  template <typename Handler>
  NimboStatus Handle(Handler handler, const winemu::GUID& provider, uint16_t id,
                     const std::string& data, uint32_t pid = kEtwTestPid, uint8_t version = 0) {
    winemu::EVENT_RECORD record{};
    record.EventHeader.ProviderId = provider;
    record.EventHeader.EventDescriptor.Id = id;
    record.EventHeader.EventDescriptor.Version = version;
    record.EventHeader.ProcessId = pid;
    record.EventHeader.ThreadId = pid + 1;
    record.EventHeader.TimeStamp = 133000000000000000;
    record.UserData = data.empty() ? nullptr : const_cast<char*>(data.data());
    record.UserDataLength = static_cast<uint16_t>(data.size());
    std::vector<uint64_t> storage(512);
    auto* info = reinterpret_cast<winemu::TRACE_EVENT_INFO*>(storage.data());
    uint32_t size = static_cast<uint32_t>(storage.size() * 8);
    if (winemu::TdhGetEventInformation(&record, 0, nullptr, info, &size) != 0) info = nullptr;
    return handler(&record, info);
  }

  Events::EventsPluginState state_;
};

}  // namespace tktest
