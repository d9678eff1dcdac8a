// Fuzz target of the ETW decoding: the input is one event record as a
// consumer thread receives it (which provider of the table, the event id,
// version and opcode, the extended items a session that asks for stacks and
// start keys attaches, and the user data, as it is or laid out by the
// event's schema with the input's values). It goes through the record
// callback's dispatch: the schema information from the emulated TDH, the
// property decoding, the common fields and the provider's handler. The
// records the handlers queue are taken and written out whole. Nothing may
// read outside the user data or the extended items.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eventlib/event.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/decoding/etw_callback.h"
#include "events/etw/etw_context.h"
#include "events/etw/kernel/etw_thread_pool_event.h"
#include "events/etw/kernel/etw_threat_intel_event.h"
#include "events/etw/network/etw_tcpip_event.h"
#include "events/etw/stacks/etw_kernel_lbr_event.h"
#include "events/etw/system/etw_wmi_event.h"
#include "events/state/events_plugin_state.h"
#include "fuzz/fuzz_support.h"
#include "winemu/etw/api_providers.h"
#include "winemu/etw/etw.h"
#include "winemu/etw/providers.h"

namespace {

using tkfuzz::Check;

constexpr uint32_t kPid = 4321;  // neither this process nor the system

Events::EventsPluginState& State() {
  // Never destroyed: the handlers keep reaching it until the run ends.
  static Events::EventsPluginState* state = [] {
    auto* made = new Events::EventsPluginState;
    winemu::EnsureEmulatedProviderSchemas();
    winemu::EnsureApiProviderSchemas();
    made->settings.effectiveSourceWord.store(0);
    made->sourcesRunning.store(1);
    ETW::SetEventsStateForTesting(made);
    Check(ETW::FillCachedSystemInfo() == kStatusSuccess);
    return made;
  }();
  return *state;
}

void TakeRecords(Events::EventsPluginState& state) {
  std::shared_ptr<Event> event;
  while (state.eventsQueue.TryPop(event)) {
    std::string json;
    (void)event->ToJson(json, false, true, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Events::EventsPluginState& state = State();
  tkfuzz::Input in(data, size);
  const auto& table = ETW::ProviderTable();
  winemu::EVENT_RECORD record{};
  record.EventHeader.ProviderId = table[in.Byte() % table.size()].guid;
  record.EventHeader.EventDescriptor.Id = in.U16();
  record.EventHeader.EventDescriptor.Version = in.Byte();
  record.EventHeader.EventDescriptor.Opcode = in.Byte();
  const uint8_t flags = in.Byte();
  record.EventHeader.ProcessId = (flags & 1) != 0 ? ETW::AgentPid() : kPid;
  record.EventHeader.ThreadId = kPid + 1;
  record.EventHeader.TimeStamp = 133000000000000000;
  // The extended items: a process start key and a 64-bit stack (a match id
  // and return addresses), each with the size the input gives it.
  std::vector<winemu::EVENT_HEADER_EXTENDED_DATA_ITEM> items;
  std::vector<std::string> item_data;
  item_data.reserve(2);
  if ((flags & 2) != 0) {
    item_data.push_back(in.Bytes(in.Byte() % 17));
    items.push_back({0, winemu::EVENT_HEADER_EXT_TYPE_PROCESS_START_KEY, 0, 0, 0});
  }
  if ((flags & 4) != 0) {
    item_data.push_back(in.Bytes(in.Byte() * 8u + (flags >> 5)));
    items.push_back({0, winemu::EVENT_HEADER_EXT_TYPE_STACK_TRACE64, 0, 0, 0});
  }
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].DataSize = static_cast<uint16_t>(item_data[i].size());
    items[i].DataPtr = reinterpret_cast<uint64_t>(item_data[i].data());
  }
  record.ExtendedDataCount = static_cast<uint16_t>(items.size());
  record.ExtendedData = items.empty() ? nullptr : items.data();
  // Bit 3: the user data is laid out by the event's schema, each property
  // given a value from the input (as a provider writes it); otherwise the
  // user data is the rest of the input as it is.
  std::string user_data;
  winemu::EtwEventSchema schema;
  if ((flags & 8) != 0 && winemu::FindApiProviderSchema(
                              record.EventHeader.ProviderId, record.EventHeader.EventDescriptor.Id,
                              record.EventHeader.EventDescriptor.Version, &schema)) {
    winemu::EtwFieldValues values;
    for (const winemu::EtwSchemaProperty& property : schema.properties) {
      values.numbers[property.name] = in.U64();
      const std::string bytes = in.Bytes(in.Byte() % 64);
      values.bytes[property.name] = bytes;
      values.texts[property.name] = std::u16string(bytes.begin(), bytes.end());
    }
    user_data = winemu::EtwSchemaPayload(schema, values, schema.properties.size() - in.Byte() % 2);
  } else {
    user_data = in.Rest();
  }
  if (user_data.size() > 0xFFFF) user_data.resize(0xFFFF);
  // An exact-size copy, so a read past the user data is seen.
  std::unique_ptr<char[]> exact(user_data.empty() ? nullptr : new char[user_data.size()]);
  if (exact) std::copy(user_data.begin(), user_data.end(), exact.get());
  record.UserData = exact.get();
  record.UserDataLength = static_cast<uint16_t>(user_data.size());
  (void)ETW::DispatchEtwEvent(&record);

  (void)ETW::EmitDelayedSetThreadContextEvents(true);
  (void)ETW::EmitDelayedWmiSubscriptionEvents(true);
  TakeRecords(state);
  ETW::ResetTcpIpCallStackCache();
  ETW::ResetLbrStacksForTesting();
  ETW::ResetThreadPoolEarlyFilterForTesting();
  return 0;
}
