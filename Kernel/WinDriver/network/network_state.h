// The driver's network state: its pools, the callout table with the state
// of each callout, the filtering-platform session that registers the
// provider, sublayer, callouts and filters at start and removes them at
// stop, the refresh that applies `NetworkEvents` and `IsolationEnabled`
// (the tracking worker and the authorization filters that make the engine
// authorize open connections again), the loopback switch, and the filter
// weights read from the registry behind their gate.
// Thread-safety: start and teardown run at driver entry and unload only;
// the refresh and the loopback switch run under the network settings lock
// of the port; the ready and stopping flags are atomic and read by every
// classify function without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "Kernel/KernelEmu/kernel_lookaside.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/KernelEmu/kernel_wfp.h"

namespace windriver {

using kernelemu::NTSTATUS;

inline constexpr uint32_t kNetProcessTag = kernelemu::PoolTag("QZE9");
inline constexpr uint32_t kPathCopyTag = kernelemu::PoolTag("QZF1");
inline constexpr uint32_t kPacketCopyTag = kernelemu::PoolTag("QZF3");
inline constexpr uint32_t kConnectionTag = kernelemu::PoolTag("QZE2");
inline constexpr uint32_t kQueryTag = kernelemu::PoolTag("QZF4");
inline constexpr uint32_t kStreamCopyTag = kernelemu::PoolTag("QZE3");
inline constexpr uint32_t kAllowedConnectionTag = kernelemu::PoolTag("QZE4");
inline constexpr uint32_t kAllowListTag = kernelemu::PoolTag("QZF2");

inline constexpr uint32_t kPacketCopyBytes = 200;
inline constexpr uint32_t kQueryBufferBytes = 6000;
inline constexpr uint32_t kStreamCopyBytes = 2400;

// `NetworkOptions` bits.
inline constexpr uint32_t kReportTcp = 0x1;
inline constexpr uint32_t kReportUdp = 0x2;
inline constexpr uint32_t kReportIcmp = 0x4;
inline constexpr uint32_t kReportHttp = 0x8;
inline constexpr uint32_t kMonitorLoopback = 0x10;

enum CalloutKind : uint8_t {
  kFlowEstablished = 1,
  kAleAuthorization = 2,
  kStream = 3,
  kLoopback = 4,
  kLayer2 = 5,
};

inline constexpr int kCalloutCount = 12;
inline constexpr int kLoopbackRowV4 = 10;  // rows 11 and 12, zero-based
inline constexpr int kLoopbackRowV6 = 11;

struct CalloutDescriptor {
  CalloutKind kind;
  kernelemu::WfpLayer layer;
  kernelemu::Guid key;
  const char16_t* name;
  const char16_t* description;
  uint32_t flags;
  kernelemu::ClassifyFunction classify;
};
extern const CalloutDescriptor kCallouts[kCalloutCount];

struct CalloutState {
  bool registered = false;
  uint32_t id = 0xFFFFFFFF;
  std::optional<uint8_t> weight;  // the weight its filters were given
  uint64_t filter_id = 0;         // loopback callouts only
  // Authorization callouts: the TCP filter the last refresh added, which
  // the next refresh replaces (0: none).
  uint64_t refresh_filter_id = 0;
};

extern const kernelemu::Guid kProviderKey;
extern const kernelemu::Guid kSublayerKey;
extern const kernelemu::Guid kWeightGateValueName;

struct NetworkState {
  kernelemu::EngineHandle engine = 0;
  kernelemu::DeviceObject* device = nullptr;
  uint16_t sublayer_weight = 0;
  std::atomic<bool> ready{false};
  std::atomic<bool> stopping{false};
  uint64_t registration_ms = 0;
  uint64_t removal_ms = 0;
  kernelemu::PeriodicWork worker;  // the TCP table's sweep and query
  CalloutState callouts[kCalloutCount];
  kernelemu::LookasideList process_entries;
  kernelemu::LookasideList path_copies;
  kernelemu::LookasideList packet_copies;
  kernelemu::LookasideList connection_entries;
  kernelemu::LookasideList query_buffers;
  kernelemu::LookasideList stream_copies;
  kernelemu::LookasideList allowed_connections;
};
extern NetworkState g_network;

NTSTATUS InitializeNetworkState();
void ReleaseNetworkState();
NTSTATUS RegisterCallouts();
void TeardownNetwork();
// The refresh for the network pair the caller is about to store (or has
// stored); the caller holds the network settings lock.
NTSTATUS ApplyNetworkSettings(bool events, bool isolation);
// Loopback monitoring on or off (commands 0x45/0x46); takes the network
// settings lock.
NTSTATUS LoopbackSwitch(bool on);
// A filter weight from the registry, behind the gate.
NTSTATUS ReadNetworkWeight(const kernelemu::Guid& name, uint32_t* value);
// Forgets the gate's outcome (a new driver load tests it again).
void ResetNetworkWeightGate();

// The driver-side setting that holds the digest the gate value must hash
// to; without it the built-in default applies.
inline constexpr char16_t kNetworkWeightsKey[] =
    u"\\Registry\\Machine\\Software\\Tarnvik\\Vodazere\\Network";
inline constexpr char16_t kWeightGateDigestValue[] = u"NetworkWeightGateDigest";
extern const uint8_t kDefaultWeightGateDigest[32];

// True while the network code may act (ready, not stopping, events on).
bool NetworkReporting();

}  // namespace windriver
