#include "Kernel/WinDriver/network/network_state.h"

#include <cstring>

#include "Kernel/KernelEmu/kernel_registry.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/network/isolation.h"
#include "Kernel/WinDriver/network/network_callouts.h"
#include "Kernel/WinDriver/network/network_process_table.h"
#include "Kernel/WinDriver/network/tcp_table.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/registry/registry_settings.h"

namespace windriver {

using namespace kernelemu;

NetworkState g_network;

namespace {

constexpr uint8_t HexDigit(char c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}
constexpr uint64_t Hex(const char* s, int digits) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
constexpr Guid G(const char (&s)[37]) {
  Guid g{};
  g.data1 = static_cast<uint32_t>(Hex(s, 8));
  g.data2 = static_cast<uint16_t>(Hex(s + 9, 4));
  g.data3 = static_cast<uint16_t>(Hex(s + 14, 4));
  g.data4[0] = static_cast<uint8_t>(Hex(s + 19, 2));
  g.data4[1] = static_cast<uint8_t>(Hex(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<uint8_t>(Hex(s + 24 + 2 * i, 2));
  return g;
}

constexpr uint32_t kOffloadRsc = FWP_CALLOUT_FLAG_ALLOW_OFFLOAD | FWP_CALLOUT_FLAG_ALLOW_RSC;

// Whether the registry gate was tested this load, and its outcome.
std::atomic<int> g_gate_state{0};  // 0 untested, 1 open, 2 refused

uint64_t NowMs() { return KeTickCountMs(); }

void DeletePools() {
  for (LookasideList* pool :
       {&g_network.process_entries, &g_network.path_copies, &g_network.packet_copies,
        &g_network.connection_entries, &g_network.query_buffers, &g_network.stream_copies,
        &g_network.allowed_connections}) {
    pool->Delete();
  }
}

std::optional<uint8_t> CalloutWeight(const Guid& key) {
  uint32_t value = 0;
  if (NT_SUCCESS(ReadNetworkWeight(key, &value)) && value <= 15) {
    return static_cast<uint8_t>(value);
  }
  return std::nullopt;
}

FwpmFilter BaseFilter(const CalloutDescriptor& d, const CalloutState& state) {
  FwpmFilter f;
  f.layer = d.layer;
  f.sublayer_key = kSublayerKey;
  f.callout_key = d.key;
  f.weight = state.weight;
  return f;
}

NTSTATUS AddFilter(FwpmFilter f, const char16_t* name, const char16_t* description, uint32_t action,
                   std::vector<FilterCondition> conditions, uint64_t* id) {
  f.name = name;
  f.description = description;
  f.action = action;
  f.conditions = std::move(conditions);
  uint64_t ignored = 0;
  return FwpmFilterAdd0(g_network.engine, f, id != nullptr ? id : &ignored);
}

FilterCondition Protocol(uint32_t value) { return {FilterCondition::kProtocolEqual, value}; }

// The TCP filter of an authorization callout (kind 2).
NTSTATUS AddAuthorizationTcpFilter(int row, uint64_t* id) {
  const CalloutDescriptor& d = kCallouts[row];
  return AddFilter(BaseFilter(d, g_network.callouts[row]), u"Tarnvik ALE Auth TCP Filter",
                   u"Tarnvik inspects inbound or outbound TCP traffics",
                   FWP_ACTION_CALLOUT_TERMINATING, {Protocol(6)}, id);
}

NTSTATUS AddFilterSet(int row) {
  const CalloutDescriptor& d = kCallouts[row];
  CalloutState& state = g_network.callouts[row];
  const FwpmFilter base = BaseFilter(d, state);
  const uint32_t icmp = IsIpv6Layer(d.layer) ? 58 : 1;
  NTSTATUS status = STATUS_SUCCESS;
  switch (d.kind) {
    case kFlowEstablished: {
      const struct {
        const char16_t* name;
        const char16_t* description;
        uint32_t protocol;
      } sets[] = {
          {u"Tarnvik TCP Flow Filter", u"Tarnvik inspects inbound or outbound TCP flows", 6},
          {u"Tarnvik ICMP Flow Filter", u"Tarnvik inspects inbound or outbound ICMP flows", icmp},
          {u"Tarnvik UDP Flow Filter", u"Tarnvik inspects inbound or outbound UDP flows", 17},
      };
      for (const auto& s : sets) {
        status = AddFilter(base, s.name, s.description, FWP_ACTION_CALLOUT_INSPECTION,
                           {Protocol(s.protocol)}, nullptr);
        if (!NT_SUCCESS(status)) return status;
      }
      return status;
    }
    case kAleAuthorization: {
      status = AddAuthorizationTcpFilter(row, nullptr);
      if (!NT_SUCCESS(status)) return status;
      status = AddFilter(base, u"Tarnvik ALE Auth UDP Filter",
                         u"Tarnvik inspects inbound or outbound UDP traffics",
                         FWP_ACTION_CALLOUT_TERMINATING, {Protocol(17)}, nullptr);
      if (!NT_SUCCESS(status)) return status;
      return AddFilter(base, u"Tarnvik ALE Auth ICMP Filter",
                       u"Tarnvik inspects inbound or outbound ICMP traffics",
                       FWP_ACTION_CALLOUT_TERMINATING, {Protocol(icmp)}, nullptr);
    }
    case kStream:
      return AddFilter(base, u"Tarnvik Stream Layer Filter",
                       u"Tarnvik filter that inspects stream data", FWP_ACTION_CALLOUT_INSPECTION,
                       {}, nullptr);
    case kLoopback:
      return AddFilter(
          base, u"Tarnvik loopback Filter", u"Tarnvik filter that inspects loopback traffic",
          FWP_ACTION_CALLOUT_INSPECTION,
          {{FilterCondition::kFlagsAllSet, FWP_CONDITION_FLAG_IS_LOOPBACK}}, &state.filter_id);
    case kLayer2:
      return AddFilter(base, u"Tarnvik Layer2 Filter",
                       u"Tarnvik filter that inspects layer2 traffic",
                       FWP_ACTION_CALLOUT_INSPECTION, {}, nullptr);
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS RegisterRow(int row) {
  const CalloutDescriptor& d = kCallouts[row];
  CalloutState& state = g_network.callouts[row];
  if (state.registered) return STATUS_SUCCESS;
  FwpsCallout callout;
  callout.callout_key = d.key;
  callout.flags = d.flags;
  callout.classify = d.classify;
  callout.notify = [](uint32_t, const Guid&) -> NTSTATUS { return STATUS_SUCCESS; };
  uint32_t id = 0;
  NTSTATUS status = FwpsCalloutRegister3(g_network.device, callout, &id);
  if (!NT_SUCCESS(status)) return status;
  state.id = id;
  state.registered = true;
  FwpmCallout management;
  management.callout_key = d.key;
  management.name = d.name;
  management.description = d.description;
  management.provider_key = kProviderKey;
  management.layer = d.layer;
  status = FwpmCalloutAdd0(g_network.engine, management);
  if (!NT_SUCCESS(status)) return status;
  state.weight = CalloutWeight(d.key);
  return AddFilterSet(row);
}

void RemoveRow(int row) {
  CalloutState& state = g_network.callouts[row];
  if (!state.registered) return;
  if (state.filter_id != 0 && ClientConnected()) {
    if (NT_SUCCESS(FwpmFilterDeleteById0(g_network.engine, state.filter_id))) {
      (void)FwpmCalloutDeleteByKey0(g_network.engine, kCallouts[row].key);  // best effort
    }
  }
  state.filter_id = 0;
  state.refresh_filter_id = 0;
  NTSTATUS status;
  while ((status = FwpsCalloutUnregisterByKey0(kCallouts[row].key)) == STATUS_DEVICE_BUSY) {
    KernelEvent pause;
    (void)pause.Wait(1000);  // classify functions still running: try again
  }
  if (NT_SUCCESS(status) || status == STATUS_FWP_CALLOUT_NOT_FOUND) {
    state.registered = false;
    state.id = 0xFFFFFFFF;
  }
}

void RemoveAllCallouts() {
  for (int row = 0; row < kCalloutCount; ++row) RemoveRow(row);
}

void StopWorker() { g_network.worker.Stop(); }

NTSTATUS StartWorker() {
  if (g_network.worker.running()) return STATUS_SUCCESS;
  return StartTcpTableWork(g_network.worker) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The gate: the value named by kWeightGateValueName must hash to the digest
// of the driver's setting (or the default). Tested once per load.
bool WeightGateOpen() {
  int state = g_gate_state.load();
  if (state != 0) return state == 1;
  uint8_t expected[32];
  if (!NT_SUCCESS(
          ReadRegistryValue(kFeatureMaskKey, kWeightGateDigestValue, REG_BINARY, expected, 32))) {
    std::memcpy(expected, kDefaultWeightGateDigest, 32);
  }
  uint8_t value[32];
  uint8_t digest[32];
  bool open = false;
  if (NT_SUCCESS(ReadRegistryValue(kNetworkWeightsKey, GuidToString(kWeightGateValueName),
                                   REG_BINARY, value, 32))) {
    const void* parts[] = {value};
    const size_t lengths[] = {32};
    open = Sha256(parts, lengths, 1, digest) && std::memcmp(digest, expected, 32) == 0;
  }
  g_gate_state = open ? 1 : 2;
  return open;
}

}  // namespace

const Guid kProviderKey = G("ECF360D8-B48A-4F24-B1B9-378F656F7640");
const Guid kSublayerKey = G("F5ED4593-175A-4D45-BD30-2A837D188079");
const Guid kWeightGateValueName = G("FEEB5B4D-8190-461F-BD03-7864342B0382");

// Nobody knows a value hashing to this by default: weights stay the
// engine's until an administrator sets the digest setting and the value.
const uint8_t kDefaultWeightGateDigest[32] = {
    0x95, 0xad, 0x5b, 0x9b, 0xcf, 0x62, 0xfb, 0xa1, 0xc7, 0xe0, 0x18, 0x02, 0xea, 0x50, 0xea, 0x11,
    0xe6, 0xd3, 0x10, 0x2e, 0x68, 0x3d, 0x42, 0x8f, 0x36, 0xf7, 0xdd, 0xe2, 0x2e, 0xc1, 0xc0, 0x76};

const CalloutDescriptor kCallouts[kCalloutCount] = {
    {kFlowEstablished, WfpLayer::kAleFlowEstablishedV4, G("FB30E391-788D-43A0-B836-AD87CF2C7EBD"),
     u"Tarnvik Flow Established Callout V4", u"Tarnvik Flow Established Callout V4", 0,
     ClassifyFlowEstablished},
    {kFlowEstablished, WfpLayer::kAleFlowEstablishedV6, G("39995759-6F3A-444C-9FF4-62FCE55A37E4"),
     u"Tarnvik Flow Established Callout V6", u"Tarnvik Flow Established Callout V6", 0,
     ClassifyFlowEstablished},
    {kAleAuthorization, WfpLayer::kAleAuthConnectV4, G("9DCCE953-3FF5-40FA-B93B-8EBE3401D587"),
     u"Tarnvik ALE Auth Connect Callout V4", u"Tarnvik ALE Auth Connect Callout V4", 0,
     ClassifyAleAuthorization},
    {kAleAuthorization, WfpLayer::kAleAuthConnectV6, G("FDA79EAC-55F1-4865-9577-6F20B1027727"),
     u"Tarnvik ALE Auth Connect Callout V6", u"Tarnvik ALE Auth Connect Callout V6", 0,
     ClassifyAleAuthorization},
    {kAleAuthorization, WfpLayer::kAleAuthRecvAcceptV4, G("C624B3E6-409B-43DB-84D6-F6B5228E21BF"),
     u"Tarnvik ALE Auth Recv Accept Callout V4", u"Tarnvik ALE Auth Receive or Accept Callout V4",
     0, ClassifyAleAuthorization},
    {kAleAuthorization, WfpLayer::kAleAuthRecvAcceptV6, G("7FF2137A-9FE8-4ED0-8FC7-84BD2916F242"),
     u"Tarnvik ALE Auth Recv Accept Callout V6", u"Tarnvik ALE Auth Receive or Accept Callout V6",
     0, ClassifyAleAuthorization},
    {kStream, WfpLayer::kStreamV4, G("3C123430-4B12-418D-AFBE-461867981732"),
     u"Tarnvik Stream Layer Callout V4", u"Tarnvik stream Layer callout V4",
     FWP_CALLOUT_FLAG_ALLOW_MID_STREAM_INSPECTION, ClassifyStream},
    {kStream, WfpLayer::kStreamV6, G("F50A9C02-69AE-471E-B67B-F2EE3A539E31"),
     u"Tarnvik Stream Layer Callout V6", u"Tarnvik Stream Layer Callout V6",
     FWP_CALLOUT_FLAG_ALLOW_MID_STREAM_INSPECTION, ClassifyStream},
    {kLayer2, WfpLayer::kOutboundMacFrameEthernet, G("1E06FF78-D1FF-477D-B409-4D5CAB53BCA7"),
     u"Tarnvik L2 Outbound Callout", u"Tarnvik Layer 2 Outbound Callout", 0, ClassifyLayer2},
    {kLayer2, WfpLayer::kInboundMacFrameEthernet, G("BBDE431B-0FE7-40F5-9443-1D14457BFF11"),
     u"Tarnvik L2 Inbound Callout", u"Tarnvik Layer 2 Inbound Callout", 0, ClassifyLayer2},
    {kLoopback, WfpLayer::kOutboundIpPacketV4, G("1E32A207-B5DF-49FB-ADD4-072AC77196B0"),
     u"Tarnvik Loopback Callout V4", u"Tarnvik Loopback Callout V4", kOffloadRsc, ClassifyLoopback},
    {kLoopback, WfpLayer::kOutboundIpPacketV6, G("83362CB9-2BFC-48D7-91FE-5AAFEBBBB986"),
     u"Tarnvik loopback Callout V6", u"Tarnvik Loopback Callout V6", kOffloadRsc, ClassifyLoopback},
};

bool NetworkReporting() {
  return g_network.ready.load(std::memory_order_relaxed) &&
         !g_network.stopping.load(std::memory_order_relaxed) && g_settings.NetworkEvents != 0;
}

void ResetNetworkWeightGate() { g_gate_state = 0; }

NTSTATUS InitializeNetworkState() {
  // 1
  g_network.engine = 0;
  g_network.device = nullptr;
  g_network.sublayer_weight = 0;
  g_network.stopping = false;
  g_network.registration_ms = g_network.removal_ms = 0;
  for (CalloutState& c : g_network.callouts) c = CalloutState{};
  g_network.process_entries.Initialize(sizeof(NetworkProcessEntry), kNetProcessTag);
  g_network.path_copies.Initialize(sizeof(PathCopy), kPathCopyTag);
  g_network.packet_copies.Initialize(kPacketCopyBytes, kPacketCopyTag);
  g_network.connection_entries.Initialize(sizeof(ConnectionEntry), kConnectionTag);
  g_network.query_buffers.Initialize(kQueryBufferBytes, kQueryTag);
  g_network.stream_copies.Initialize(kStreamCopyBytes, kStreamCopyTag);
  g_network.allowed_connections.Initialize(kAllowedConnectionBytes, kAllowedConnectionTag);
  ResetNetworkWeightGate();
  // 2
  g_network_processes.Initialize();
  g_tcp_table.Initialize();
  // 3
  if (const NTSTATUS status = InitializeAllowLists(); !NT_SUCCESS(status)) {
    g_tcp_table.Release();
    g_network_processes.Release();
    DeletePools();
    return STATUS_UNSUCCESSFUL;
  }
  g_network.ready = true;
  return STATUS_SUCCESS;
}

void ReleaseNetworkState() {
  ReleaseAllowLists();
  if (!g_network.ready.exchange(false)) {
    DeletePools();
    return;
  }
  g_tcp_table.Release();
  g_network_processes.Release();
  ClearAllowedConnections();
  DeletePools();
}

NTSTATUS RegisterCallouts() {
  // 1
  if (!g_network.ready) {
    RemoveAllCallouts();
    return STATUS_DEVICE_NOT_READY;
  }
  // 2
  NTSTATUS status = FwpmEngineOpen0(FWPM_SESSION_FLAG_DYNAMIC, &g_network.engine);
  if (!NT_SUCCESS(status)) {
    g_network.engine = 0;
    return status;
  }
  const uint64_t start = NowMs();
  bool transaction = false;
  auto fail = [&](NTSTATUS failing) {
    RemoveAllCallouts();
    if (transaction) (void)FwpmTransactionAbort0(g_network.engine);
    (void)FwpmEngineClose0(g_network.engine);
    g_network.engine = 0;
    return failing;
  };
  // 3
  status = FwpmTransactionBegin0(g_network.engine);
  if (!NT_SUCCESS(status)) return fail(status);
  transaction = true;
  FwpmProvider provider;
  provider.provider_key = kProviderKey;
  provider.name = provider.description = u"Tarnvik endpoint WFP provider";
  provider.flags = 1;                                  // persistent
  (void)FwpmProviderAdd0(g_network.engine, provider);  // its result does not matter
  uint32_t weight = 0;
  g_network.sublayer_weight =
      NT_SUCCESS(ReadNetworkWeight(kSublayerKey, &weight)) && weight <= 0xFFFF
          ? static_cast<uint16_t>(weight)
          : 0;
  FwpmSublayer sublayer;
  sublayer.sublayer_key = kSublayerKey;
  sublayer.name = u"Tarnvik Transport Inspect Sub-Layer";
  sublayer.description = u"Tarnvik Sub-Layer for use by Transport Inspect callouts";
  sublayer.weight = g_network.sublayer_weight;
  status = FwpmSubLayerAdd0(g_network.engine, sublayer);
  if (!NT_SUCCESS(status)) return fail(status);
  // 4
  g_network.device = g_driver.control_device;
  if (g_network.device == nullptr) return fail(STATUS_UNSUCCESSFUL);
  // 5
  for (int row = 0; row < 10; ++row) {
    status = RegisterRow(row);
    if (!NT_SUCCESS(status)) return fail(status);
  }
  // 6
  status = FwpmTransactionCommit0(g_network.engine);
  if (!NT_SUCCESS(status)) return fail(status);
  g_network.registration_ms = NowMs() - start;
  return STATUS_SUCCESS;
}

void TeardownNetwork() {
  g_settings.NetworkEvents = 0;
  g_settings.IsolationEnabled = 0;
  g_network.stopping = true;
  const uint64_t start = NowMs();
  if (g_network.engine != 0) {
    const bool transaction = NT_SUCCESS(FwpmTransactionBegin0(g_network.engine));
    RemoveAllCallouts();
    (void)FwpmSubLayerDeleteByKey0(g_network.engine, kSublayerKey);
    (void)FwpmProviderDeleteByKey0(g_network.engine, kProviderKey);
    if (transaction) (void)FwpmTransactionCommit0(g_network.engine);
    g_network.removal_ms = NowMs() - start;
    (void)FwpmEngineClose0(g_network.engine);
    g_network.engine = 0;
  } else {
    RemoveAllCallouts();
  }
  g_network.stopping = false;
  StopWorker();
  ReleaseNetworkState();
}

NTSTATUS ApplyNetworkSettings(bool events, bool isolation) {
  if (!g_network.ready) return events || isolation ? STATUS_DEVICE_NOT_READY : STATUS_SUCCESS;
  if (events || isolation) {
    if (NTSTATUS status = StartWorker(); !NT_SUCCESS(status)) return status;
    if (g_network.engine != 0) {
      // Each addition makes the engine authorize the open TCP connections
      // again, so isolation meets the connections opened before it. The
      // filter a refresh leaves standing replaces the previous refresh's
      // (deleted once the new one stands, so that no connection goes
      // unauthorized meanwhile): a row keeps one however often the service
      // connects or switches, instead of a filter more at every refresh,
      // each of which the engine would call for every connection.
      for (int row : {2, 4, 3, 5}) {
        CalloutState& state = g_network.callouts[row];
        uint64_t id = 0;
        if (!NT_SUCCESS(AddAuthorizationTcpFilter(row, &id))) continue;  // failures are ignored
        if (NT_SUCCESS(FwpmFilterDeleteById0(g_network.engine, id)) &&
            !NT_SUCCESS(AddAuthorizationTcpFilter(row, &id))) {
          continue;  // nothing of this refresh stands: the previous filter stays
        }
        if (state.refresh_filter_id != 0) {
          (void)FwpmFilterDeleteById0(g_network.engine, state.refresh_filter_id);
        }
        state.refresh_filter_id = id;
      }
    }
    return STATUS_SUCCESS;
  }
  StopWorker();
  g_tcp_table.Empty();
  return STATUS_SUCCESS;
}

NTSTATUS LoopbackSwitch(bool on) {
  ExclusivePushLockGuard guard(g_settings.network_lock);
  if (on) {
    if (g_settings.NetworkEvents == 0) return STATUS_INVALID_SERVER_STATE;
    if (g_settings.NetworkOptions & kMonitorLoopback) return STATUS_SUCCESS;
    g_settings.NetworkOptions |= kMonitorLoopback;
  } else {
    g_settings.NetworkOptions &= ~kMonitorLoopback;
  }
  if (g_network.engine == 0) return STATUS_SUCCESS;
  const NTSTATUS status = FwpmTransactionBegin0(g_network.engine);
  for (int row : {kLoopbackRowV4, kLoopbackRowV6}) {
    if (on) {
      (void)RegisterRow(row);  // results ignored
    } else {
      RemoveRow(row);
    }
  }
  if (!NT_SUCCESS(status)) return status;
  return FwpmTransactionCommit0(g_network.engine);
}

NTSTATUS ReadNetworkWeight(const Guid& name, uint32_t* value) {
  if (!WeightGateOpen()) return STATUS_ACCESS_DENIED;
  void* buffer = ExAllocatePoolZero(20, kDriverTag);
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status =
      ReadRegistryValue(kNetworkWeightsKey, GuidToString(name), REG_DWORD, buffer, 4);
  if (NT_SUCCESS(status)) std::memcpy(value, buffer, 4);
  ExFreePoolWithTag(buffer, kDriverTag);
  return status;
}

}  // namespace windriver
