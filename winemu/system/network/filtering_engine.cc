/*
 * Keeps engine sessions, event subscriptions and filters in maps inside one process-wide state
 * behind one lock. The calls that use a session first look up its handle, then work on the
 * subscription or filter map. A drop event flows the other way: DeliverClassifyDrop picks the
 * matching subscriptions under the lock and calls them after releasing it. Filters marked live
 * also exist as a rule outside this state, and deleting one removes that rule first.
 */
#include "winemu/system/network/filtering_engine.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace winemu {

// Returns false when the rule could not be removed. It takes the live engine's lock, so it must
// not be called with the state lock held.
bool DeleteLiveRule(uint64_t handle);  // filtering_engine_live.cc

namespace {

struct Subscription {
  NetEventSubscription filter;
  FWPM_NET_EVENT_CALLBACK2 callback = nullptr;
  void* context = nullptr;
};

struct FilterEntry {
  FWPM_FILTER0 filter;
  // True for records from AddLiveFilterRecord, whose id is a rule handle.
  bool live = false;
};

struct EngineState {
  std::mutex lock;
  // Shared by engines and subscriptions, so a handle of one kind is not found in the other's map.
  uint64_t nextHandle = 1;
  uint64_t nextFilter = 70000;
  std::map<uint64_t, bool> engines;
  std::map<uint64_t, Subscription> subscriptions;
  std::map<uint64_t, FilterEntry> filters;
  DWORD openError = 0;
};

EngineState& State() {
  // Never deleted, so threads that are still running at process exit can go on using the lock and
  // the maps.
  static auto* state = new EngineState();
  return *state;
}

// Handles are the map key shifted left by 4, and callers shift the result back: key 1 is handed
// out as 0x10. A null handle gives key 0, which is not issued.
uint64_t Key(HANDLE handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }

// Writes the code units low byte first, then a two-byte terminator. Only A to Z are folded, so
// "C:" becomes 63 00 3a 00 00 00. Ids are compared byte for byte, so both sides must be made this
// way.
std::vector<uint8_t> AppIdOf(const WString& path) {
  std::vector<uint8_t> bytes;
  for (char16_t c : path) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

}  // namespace

DWORD FwpmEngineOpen0(const char16_t* server, uint32_t /*authn*/, void* /*identity*/,
                      void* /*session*/, HANDLE* engine) {
  if (engine == nullptr || (server != nullptr && *server != u'\0')) return FWP_E_INVALID_PARAMETER;
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  if (state.openError != 0) return state.openError;
  const uint64_t key = state.nextHandle++;
  state.engines[key] = true;
  *engine = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(key) << 4);
  return ERROR_SUCCESS;
}

DWORD FwpmEngineClose0(HANDLE engine) {
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  return state.engines.erase(Key(engine) >> 4) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD FwpmGetAppIdFromFileName0(const char16_t* path, FWP_BYTE_BLOB** app_id) {
  if (path == nullptr || app_id == nullptr || *path == u'\0') return ERROR_INVALID_PARAMETER;
  const std::vector<uint8_t> bytes = AppIdOf(path);
  // Header and bytes share one malloc block, with data pointing just past the header, so a single
  // FwpmFreeMemory0 releases both.
  auto* blob = static_cast<FWP_BYTE_BLOB*>(std::malloc(sizeof(FWP_BYTE_BLOB) + bytes.size()));
  if (blob == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  blob->size = static_cast<uint32_t>(bytes.size());
  blob->data = reinterpret_cast<uint8_t*>(blob + 1);
  std::memcpy(blob->data, bytes.data(), bytes.size());
  *app_id = blob;
  return ERROR_SUCCESS;
}

void FwpmFreeMemory0(void** memory) {
  if (memory == nullptr || *memory == nullptr) return;
  std::free(*memory);
  *memory = nullptr;
}

DWORD FwpmNetEventSubscribe1(HANDLE engine, const NetEventSubscription& subscription,
                             FWPM_NET_EVENT_CALLBACK2 callback, void* context,
                             HANDLE* subscription_handle) {
  if (callback == nullptr || subscription_handle == nullptr) return FWP_E_INVALID_PARAMETER;
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  if (state.engines.count(Key(engine) >> 4) == 0) return ERROR_INVALID_HANDLE;
  const uint64_t key = state.nextHandle++;
  state.subscriptions[key] = {subscription, callback, context};
  *subscription_handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(key) << 4);
  return ERROR_SUCCESS;
}

DWORD FwpmNetEventUnsubscribe0(HANDLE engine, HANDLE subscription_handle) {
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  // Any open session will do; a subscription does not record the one it was made on.
  if (state.engines.count(Key(engine) >> 4) == 0) return ERROR_INVALID_HANDLE;
  return state.subscriptions.erase(Key(subscription_handle) >> 4) == 1 ? ERROR_SUCCESS
                                                                       : FWP_E_NOT_FOUND;
}

DWORD FwpmFilterGetById0(HANDLE engine, uint64_t id, FWPM_FILTER0** filter) {
  if (filter == nullptr) return FWP_E_INVALID_PARAMETER;
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  if (state.engines.count(Key(engine) >> 4) == 0) return ERROR_INVALID_HANDLE;
  const auto found = state.filters.find(id);
  if (found == state.filters.end()) return FWP_E_FILTER_NOT_FOUND;
  *filter = new FWPM_FILTER0(found->second.filter);
  return ERROR_SUCCESS;
}

// The record comes from new and owns a string and a vector, so it has to be deleted rather than
// passed to FwpmFreeMemory0.
void FwpmFreeFilter0(FWPM_FILTER0** filter) {
  if (filter == nullptr) return;
  delete *filter;
  *filter = nullptr;
}

// The state lock is dropped before DeleteLiveRule because AddLiveBlockRule holds the live lock
// while it takes this one; nesting them the other way round could deadlock. If the rule cannot be
// removed, the record stays. The final erase does nothing if another thread removed the record in
// between.
DWORD FwpmFilterDeleteById0(HANDLE engine, uint64_t id) {
  bool live = false;
  {
    EngineState& state = State();
    std::lock_guard hold(state.lock);
    if (state.engines.count(Key(engine) >> 4) == 0) return ERROR_INVALID_HANDLE;
    const auto found = state.filters.find(id);
    if (found == state.filters.end()) return FWP_E_FILTER_NOT_FOUND;
    live = found->second.live;
  }
  // A live filter is its nftables rule: gone only when the rule is.
  if (live && !DeleteLiveRule(id)) return ERROR_ACCESS_DENIED;
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  state.filters.erase(id);
  return ERROR_SUCCESS;
}

uint64_t AddLiveFilterRecord(uint64_t id, const WString& display_name) {
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  state.filters[id] = {{id, display_name, {}}, true};
  return id;
}

uint64_t AddBlockFilterForTesting(const WString& display_name, const WString& path) {
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  const uint64_t id = state.nextFilter++;
  state.filters[id] = {{id, display_name, AppIdOf(path)}, false};
  return id;
}

bool FilterExistsForTesting(uint64_t id) {
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  return state.filters.count(id) == 1;
}

size_t DeliverClassifyDrop(const FWPM_NET_EVENT2& event) {
  // Copies let a callback subscribe, unsubscribe or delete a filter without deadlock. A
  // subscription removed after the copy is still called, so its context must outlive a delivery
  // under way.
  std::vector<Subscription> matching;
  {
    EngineState& state = State();
    std::lock_guard hold(state.lock);
    for (const auto& [key, subscription] : state.subscriptions) {
      if (subscription.filter.type == event.type &&
          subscription.filter.appId == event.header.appId) {
        matching.push_back(subscription);
      }
    }
  }
  for (const Subscription& subscription : matching) {
    subscription.callback(subscription.context, &event);
  }
  return matching.size();
}

size_t SubscriptionCountForTesting() {
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  return state.subscriptions.size();
}

void SetEngineOpenErrorForTesting(DWORD error) {
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  state.openError = error;
}

// The counters are not reset, so a handle or test filter id from before the reset does not come to
// name something new.
void ResetFilteringEngineForTesting() {
  EngineState& state = State();
  std::lock_guard hold(state.lock);
  state.engines.clear();
  state.subscriptions.clear();
  state.filters.clear();
  state.openError = 0;
}

}  // namespace winemu
