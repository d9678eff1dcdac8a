/*
 * Models the filtering engine in memory as one process-wide Engine object, guarded by its own
 * lock. The driver opens a session, registers a callout with its classify function, gives it a
 * management object and adds filters that name the callout by key. WfpClassify joins these: it
 * picks the matching filters, finds their callouts by key and calls the functions once the lock is
 * dropped. FwpmFilterAdd0 can lead into WfpClassify, so it releases the lock first too.
 */
#include "Kernel/KernelEmu/kernel_wfp.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace kernelemu {

namespace {

struct Failure {
  NTSTATUS status;
  int times;
};

struct Engine {
  std::mutex lock;
  WfpState state;
  std::map<std::string, Failure, std::less<>> failures;
  // Entry i is the function of state.callouts[i]. Both vectors must change under one lock hold, or
  // WfpClassify would call another callout's function.
  std::vector<ClassifyFunction> classify_by_callout;  // parallel to state.callouts
  // The latest handle given out. It stays set after a close, so ValidEngine also checks
  // engine_open.
  EngineHandle handle = 0;
  uint64_t next_filter_id = 1;
  uint32_t next_callout_id = 1;
  ReauthorizeSource reauthorize;
};

Engine& E() {
  static Engine engine;
  return engine;
}

// Consumes one injected failure of `routine` (lock held).
bool Failing(Engine& e, std::string_view routine, NTSTATUS* status) {
  // The count holds what is left: with 2 injected, the first call leaves 1, the second reaches 0
  // and erases the entry, and the third runs normally. An entry with 0 or fewer times never fires.
  auto it = e.failures.find(routine);
  if (it == e.failures.end() || it->second.times <= 0) return false;
  *status = it->second.status;
  if (--it->second.times == 0) e.failures.erase(it);
  return true;
}

// Returns from the routine that uses it, which needs a local Engine named e with its lock held. It
// stands ahead of the argument checks, so a call with bad arguments uses up an injected failure
// too.
#define WFP_FAIL_POINT(name)                            \
  do {                                                  \
    NTSTATUS injected_;                                 \
    if (Failing(e, name, &injected_)) return injected_; \
  } while (0)

bool ValidEngine(const Engine& e, EngineHandle engine) {
  return e.state.engine_open && engine == e.handle && engine != 0;
}

// All conditions must hold, so a filter without conditions matches every classify of its layer.
// For kFlagsAllSet, value 0x9 against flags 0x1 leaves 0x1 and fails; flags 0xB leave 0x9 and
// pass.
bool ConditionsMatch(const std::vector<FilterCondition>& conditions, const ClassifyValues& v) {
  for (const FilterCondition& c : conditions) {
    if (c.kind == FilterCondition::kProtocolEqual && v.ip_protocol != c.value) return false;
    if (c.kind == FilterCondition::kFlagsAllSet && (v.condition_flags & c.value) != c.value) {
      return false;
    }
  }
  return true;
}

bool IsAuthorizationLayer(WfpLayer layer) {
  return layer == WfpLayer::kAleAuthConnectV4 || layer == WfpLayer::kAleAuthConnectV6 ||
         layer == WfpLayer::kAleAuthRecvAcceptV4 || layer == WfpLayer::kAleAuthRecvAcceptV6;
}

}  // namespace

bool Guid::operator==(const Guid& o) const {
  return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 &&
         std::memcmp(data4, o.data4, 8) == 0;
}

std::u16string GuidToString(const Guid& g) {
  // The text has 32 hex digits, 4 hyphens and 2 braces, 38 characters in all, so it fits with its
  // terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return std::u16string(text, text + std::strlen(text));
}

bool IsIpv6Layer(WfpLayer layer) {
  switch (layer) {
    case WfpLayer::kAleFlowEstablishedV6:
    case WfpLayer::kAleAuthConnectV6:
    case WfpLayer::kAleAuthRecvAcceptV6:
    case WfpLayer::kStreamV6:
    case WfpLayer::kOutboundIpPacketV6:
      return true;
    default:
      return false;
  }
}

const uint8_t* NdisGetDataBuffer(const NetBuffer& buffer, uint32_t length) {
  // A null here can mean a split buffer as well as a short one; NdisCopyDataBuffer still serves
  // the split one.
  if (buffer.data == nullptr || buffer.length < length || !buffer.contiguous) return nullptr;
  return buffer.data;
}

bool NdisCopyDataBuffer(const NetBuffer& buffer, uint32_t length, uint8_t* storage) {
  if (buffer.data == nullptr || buffer.length < length) return false;
  std::memcpy(storage, buffer.data, length);
  return true;
}

NTSTATUS FwpmEngineOpen0(uint32_t session_flags, EngineHandle* engine) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  WFP_FAIL_POINT("FwpmEngineOpen0");
  if (engine == nullptr || (session_flags & FWPM_SESSION_FLAG_DYNAMIC) == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  if (e.state.engine_open) return STATUS_FWP_ALREADY_EXISTS;
  e.state.engine_open = true;
  // Each open gives a new non-zero handle, so one kept from an earlier session fails ValidEngine.
  // The first is (0 + 1) | 0x1000 = 0x1001, the next 0x1002.
  e.handle = (e.handle + 1) | 0x1000;
  *engine = e.handle;
  return STATUS_SUCCESS;
}

NTSTATUS FwpmEngineClose0(EngineHandle engine) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  if (!ValidEngine(e, engine)) return STATUS_INVALID_PARAMETER;
  // A dynamic session takes everything it added with it.
  e.state.engine_open = false;
  e.state.transaction_open = false;
  e.state.providers.clear();
  e.state.sublayers.clear();
  e.state.filters.clear();
  // Registration does not belong to the session: callouts keep their classify functions and lose
  // only the management object, which FwpmCalloutAdd0 can attach again in a later session.
  for (auto& callout : e.state.callouts) callout.has_management_object = false;
  return STATUS_SUCCESS;
}

NTSTATUS FwpmTransactionBegin0(EngineHandle engine) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  WFP_FAIL_POINT("FwpmTransactionBegin0");
  if (!ValidEngine(e, engine)) return STATUS_INVALID_PARAMETER;
  e.state.transaction_open = true;
  return STATUS_SUCCESS;
}

NTSTATUS FwpmTransactionCommit0(EngineHandle engine) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  WFP_FAIL_POINT("FwpmTransactionCommit0");
  if (!ValidEngine(e, engine)) return STATUS_INVALID_PARAMETER;
  if (!e.state.transaction_open) return STATUS_FWP_NO_TXN_IN_PROGRESS;
  e.state.transaction_open = false;
  return STATUS_SUCCESS;
}

NTSTATUS FwpmTransactionAbort0(EngineHandle engine) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  if (!ValidEngine(e, engine)) return STATUS_INVALID_PARAMETER;
  if (!e.state.transaction_open) return STATUS_FWP_NO_TXN_IN_PROGRESS;
  e.state.transaction_open = false;
  return STATUS_SUCCESS;
}

NTSTATUS FwpmProviderAdd0(EngineHandle engine, const FwpmProvider& provider) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  WFP_FAIL_POINT("FwpmProviderAdd0");
  if (!ValidEngine(e, engine)) return STATUS_INVALID_PARAMETER;
  for (const auto& p : e.state.providers) {
    if (p.provider_key == provider.provider_key) return STATUS_FWP_ALREADY_EXISTS;
  }
  e.state.providers.push_back(provider);
  return STATUS_SUCCESS;
}

NTSTATUS FwpmProviderDeleteByKey0(EngineHandle engine, const Guid& key) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  if (!ValidEngine(e, engine)) return STATUS_INVALID_PARAMETER;
  const auto removed = std::erase_if(e.state.providers,
                                     [&](const FwpmProvider& p) { return p.provider_key == key; });
  return removed != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS FwpmSubLayerAdd0(EngineHandle engine, const FwpmSublayer& sublayer) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  WFP_FAIL_POINT("FwpmSubLayerAdd0");
  if (!ValidEngine(e, engine)) return STATUS_INVALID_PARAMETER;
  for (const auto& s : e.state.sublayers) {
    if (s.sublayer_key == sublayer.sublayer_key) return STATUS_FWP_ALREADY_EXISTS;
  }
  e.state.sublayers.push_back(sublayer);
  return STATUS_SUCCESS;
}

NTSTATUS FwpmSubLayerDeleteByKey0(EngineHandle engine, const Guid& key) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  if (!ValidEngine(e, engine)) return STATUS_INVALID_PARAMETER;
  const auto removed = std::erase_if(e.state.sublayers,
                                     [&](const FwpmSublayer& s) { return s.sublayer_key == key; });
  return removed != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// Needs no engine handle, so it also works before FwpmEngineOpen0. Layer and name stay at their
// defaults until FwpmCalloutAdd0 fills them in.
NTSTATUS FwpsCalloutRegister3(DeviceObject* device, const FwpsCallout& callout, uint32_t* id) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  WFP_FAIL_POINT("FwpsCalloutRegister3");
  if (device == nullptr || callout.classify == nullptr || id == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  for (const auto& c : e.state.callouts) {
    if (c.key == callout.callout_key) return STATUS_FWP_ALREADY_EXISTS;
  }
  *id = e.next_callout_id++;
  e.state.callouts.push_back({callout.callout_key, *id, callout.flags, false, {}, {}});
  e.classify_by_callout.push_back(callout.classify);
  return STATUS_SUCCESS;
}

NTSTATUS FwpsCalloutUnregisterByKey0(const Guid& key) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  WFP_FAIL_POINT("FwpsCalloutUnregisterByKey0");
  for (size_t i = 0; i < e.state.callouts.size(); ++i) {
    if (e.state.callouts[i].key == key) {
      // Both erases use the same index to keep the vectors in step. Filters that name the key
      // stay, but call nothing.
      e.state.callouts.erase(e.state.callouts.begin() + static_cast<ptrdiff_t>(i));
      e.classify_by_callout.erase(e.classify_by_callout.begin() + static_cast<ptrdiff_t>(i));
      return STATUS_SUCCESS;
    }
  }
  return STATUS_FWP_CALLOUT_NOT_FOUND;
}

// Completes an entry that FwpsCalloutRegister3 made; without that earlier call there is nothing to
// attach to and the add fails.
NTSTATUS FwpmCalloutAdd0(EngineHandle engine, const FwpmCallout& callout) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  WFP_FAIL_POINT("FwpmCalloutAdd0");
  if (!ValidEngine(e, engine)) return STATUS_INVALID_PARAMETER;
  for (auto& c : e.state.callouts) {
    if (c.key == callout.callout_key) {
      if (c.has_management_object) return STATUS_FWP_ALREADY_EXISTS;
      c.has_management_object = true;
      c.layer = callout.layer;
      c.name = callout.name;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_FWP_CALLOUT_NOT_FOUND;
}

NTSTATUS FwpmCalloutDeleteByKey0(EngineHandle engine, const Guid& key) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  if (!ValidEngine(e, engine)) return STATUS_INVALID_PARAMETER;
  for (auto& c : e.state.callouts) {
    if (c.key == key && c.has_management_object) {
      c.has_management_object = false;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_FWP_CALLOUT_NOT_FOUND;
}

// Records the filter under the lock, then authorizes the listed flows again with the lock
// released. The source is copied to a local because WfpClassify takes the same std::mutex, which
// one thread cannot take twice: calling it inside the block would deadlock.
NTSTATUS FwpmFilterAdd0(EngineHandle engine, const FwpmFilter& filter, uint64_t* id) {
  ReauthorizeSource reauthorize;
  {
    Engine& e = E();
    std::lock_guard guard(e.lock);
    WFP_FAIL_POINT("FwpmFilterAdd0");
    if (!ValidEngine(e, engine) || id == nullptr) return STATUS_INVALID_PARAMETER;
    *id = e.next_filter_id++;
    // Stored before the reauthorization below, so the new filter itself takes part in it.
    e.state.filters.push_back({*id, filter.name, filter.layer, filter.callout_key, filter.action,
                               filter.weight, filter.conditions});
    ++e.state.filters_added;
    // Only an explicit protocol condition of 6 (TCP) counts; a UDP filter (17) or one without a
    // protocol condition starts no reauthorization.
    const bool tcp = std::any_of(filter.conditions.begin(), filter.conditions.end(),
                                 [](const FilterCondition& c) {
                                   return c.kind == FilterCondition::kProtocolEqual && c.value == 6;
                                 });
    if (tcp && IsAuthorizationLayer(filter.layer)) reauthorize = e.reauthorize;
  }
  if (reauthorize) {
    // Each pair is taken by value, so the layer and flag are set on a copy. The OR keeps the
    // source's flags: a loopback flow with 0x1 is classified with 0x9.
    for (auto [values, metadata] : reauthorize(filter.layer)) {
      values.layer = filter.layer;
      values.condition_flags |= FWP_CONDITION_FLAG_IS_REAUTHORIZE;
      (void)WfpClassify(values, metadata, nullptr);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS FwpmFilterDeleteById0(EngineHandle engine, uint64_t id) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  WFP_FAIL_POINT("FwpmFilterDeleteById0");
  if (!ValidEngine(e, engine)) return STATUS_INVALID_PARAMETER;
  // Most often the filter just added (a refresh adds one, deletes it and
  // adds it again): taken from the end without a walk of the others.
  if (!e.state.filters.empty() && e.state.filters.back().id == id) {
    e.state.filters.pop_back();
    return STATUS_SUCCESS;
  }
  // Ids are unique, so at most one filter goes. The rest keep their order, which decides between
  // equal weights in WfpClassify.
  const auto removed =
      std::erase_if(e.state.filters, [id](const WfpState::Filter& f) { return f.id == id; });
  return removed != 0 ? STATUS_SUCCESS : STATUS_FWP_FILTER_NOT_FOUND;
}

WfpState WfpSnapshot() {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  return e.state;
}

void WfpReset() {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  // This also marks the session closed, so a handle from before the reset is refused. The id
  // counters run on.
  e.state = WfpState{};
  e.failures.clear();
  e.classify_by_callout.clear();
  e.reauthorize = nullptr;
}

void WfpInjectFailure(std::string_view routine, NTSTATUS status, int times) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  // Replaces a failure still pending for the routine; the counts are not added up.
  e.failures[std::string(routine)] = {status, times};
}

void WfpSetReauthorizeSource(ReauthorizeSource source) {
  Engine& e = E();
  std::lock_guard guard(e.lock);
  e.reauthorize = std::move(source);
}

ClassifyOut WfpClassify(const ClassifyValues& values, const ClassifyMetadata& metadata,
                        const void* layer_data) {
  // The matching filters' classify functions, highest weight first (an
  // engine-assigned weight sorts last), in the order they were added.
  std::vector<std::pair<int, ClassifyFunction>> calls;
  {
    Engine& e = E();
    std::lock_guard guard(e.lock);
    // Only weights and function pointers are gathered under the lock, so a classify function may
    // itself call into the engine.
    for (const auto& filter : e.state.filters) {
      if (filter.layer != values.layer || !ConditionsMatch(filter.conditions, values)) continue;
      for (size_t i = 0; i < e.state.callouts.size(); ++i) {
        if (e.state.callouts[i].key == filter.callout_key) {
          // Set weights run from 0 to 255, so -1 puts an unset one behind them all.
          calls.emplace_back(filter.weight ? *filter.weight : -1, e.classify_by_callout[i]);
        }
      }
    }
  }
  // The sort must be stable to keep the order of addition among equals: weights 3, none, 7, 3 run
  // as 7, first 3, second 3, none.
  std::stable_sort(calls.begin(), calls.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  ClassifyOut out;
  for (const auto& [weight, classify] : calls) {
    // A fresh result for each call, so no function sees the previous decision; the last one called
    // supplies the rights and flags as well.
    ClassifyOut one;
    classify(values, metadata, layer_data, &one);
    out = one;
    if (out.action == FWP_ACTION_BLOCK) break;
  }
  // Whatever is not a block ends as a permit, FWP_ACTION_CONTINUE included.
  if (out.action != FWP_ACTION_BLOCK) out.action = FWP_ACTION_PERMIT;
  return out;
}

}  // namespace kernelemu
