// The filtering platform as the driver meets it: a dynamic engine session
// with transactions, providers, sublayers, callouts (the classify function
// registered by key, the management object added beside it) and filters
// with their weights and conditions. Every object is recorded as data a test
// reads (`WfpSnapshot()`), any call can be made to fail (`WfpInjectFailure`),
// and closing the session deletes what it added. The host and the tests
// raise a layer (`WfpClassify`): every filter of that layer whose conditions
// match calls its callout's classify function, in weight order, until one
// blocks. Adding a TCP filter at an authorization layer makes the engine
// authorize the flows the reauthorization source lists again.
// Thread-safe: one lock guards the recorded state; classify functions are
// called without it held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Kernel/KernelEmu/kernel_status.h"

namespace kernelemu {

struct DeviceObject;

inline constexpr NTSTATUS STATUS_FWP_CALLOUT_NOT_FOUND = static_cast<NTSTATUS>(0xC0220001);
inline constexpr NTSTATUS STATUS_FWP_ALREADY_EXISTS = static_cast<NTSTATUS>(0xC0220009);
inline constexpr NTSTATUS STATUS_FWP_FILTER_NOT_FOUND = static_cast<NTSTATUS>(0xC0220003);
inline constexpr NTSTATUS STATUS_FWP_NO_TXN_IN_PROGRESS = static_cast<NTSTATUS>(0xC022000D);

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid& other) const;
};
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::u16string GuidToString(const Guid& guid);

enum class WfpLayer : uint32_t {
  kAleFlowEstablishedV4,
  kAleFlowEstablishedV6,
  kAleAuthConnectV4,
  kAleAuthConnectV6,
  kAleAuthRecvAcceptV4,
  kAleAuthRecvAcceptV6,
  kStreamV4,
  kStreamV6,
  kOutboundMacFrameEthernet,
  kInboundMacFrameEthernet,
  kOutboundIpPacketV4,
  kOutboundIpPacketV6,
};
bool IsIpv6Layer(WfpLayer layer);

// Actions and classify results.
inline constexpr uint32_t FWP_ACTION_FLAG_TERMINATING = 0x1000;
inline constexpr uint32_t FWP_ACTION_FLAG_NON_TERMINATING = 0x2000;
inline constexpr uint32_t FWP_ACTION_FLAG_CALLOUT = 0x4000;
inline constexpr uint32_t FWP_ACTION_BLOCK = 0x1 | FWP_ACTION_FLAG_TERMINATING;
inline constexpr uint32_t FWP_ACTION_PERMIT = 0x2 | FWP_ACTION_FLAG_TERMINATING;
inline constexpr uint32_t FWP_ACTION_CALLOUT_TERMINATING =
    0x3 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_TERMINATING;
inline constexpr uint32_t FWP_ACTION_CALLOUT_INSPECTION =
    0x4 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_NON_TERMINATING;
inline constexpr uint32_t FWP_ACTION_CONTINUE = 0x6 | FWP_ACTION_FLAG_NON_TERMINATING;
inline constexpr uint32_t FWPS_RIGHT_ACTION_WRITE = 0x1;
inline constexpr uint32_t FWPS_CLASSIFY_OUT_FLAG_ABSORB = 0x1;

// Callout registration flags.
inline constexpr uint32_t FWP_CALLOUT_FLAG_ALLOW_OFFLOAD = 0x4;
inline constexpr uint32_t FWP_CALLOUT_FLAG_ALLOW_MID_STREAM_INSPECTION = 0x20;
inline constexpr uint32_t FWP_CALLOUT_FLAG_ALLOW_RSC = 0x200;

// Condition flags of the ALE layers.
inline constexpr uint32_t FWP_CONDITION_FLAG_IS_LOOPBACK = 0x1;
inline constexpr uint32_t FWP_CONDITION_FLAG_IS_REAUTHORIZE = 0x8;

inline constexpr uint32_t FWP_DIRECTION_OUTBOUND = 0;
inline constexpr uint32_t FWP_DIRECTION_INBOUND = 1;

// The incoming values of one classify. Addresses: IPv4 as the host-order
// 32-bit value in the first 4 bytes, IPv6 as the 16 bytes in network order;
// ports in host order.
struct ClassifyValues {
  WfpLayer layer = WfpLayer::kAleFlowEstablishedV4;
  uint32_t direction = FWP_DIRECTION_OUTBOUND;
  uint8_t ip_protocol = 0;
  uint8_t local_address[16] = {};
  uint8_t remote_address[16] = {};
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  uint32_t condition_flags = 0;
  // Ethernet layers.
  uint16_t ether_type = 0;
  uint8_t local_mac[6] = {};
  uint8_t interface_mac[6] = {};
};

struct ClassifyMetadata {
  bool has_process_id = false;
  uint64_t process_id = 0;
  bool has_ip_header_size = false;
  uint32_t ip_header_size = 0;
  bool has_transport_header_size = false;
  uint32_t transport_header_size = 0;
};

// The first net buffer of a packet, frame or stream indication. A buffer
// that is not contiguous gives its bytes only through copying.
struct NetBuffer {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bool contiguous = true;
};
// The contiguous view of the first `length` bytes, or null when the buffer
// is shorter or not contiguous (NdisGetDataBuffer without storage).
const uint8_t* NdisGetDataBuffer(const NetBuffer& buffer, uint32_t length);
// Copies the first `length` bytes into `storage`; false when shorter.
bool NdisCopyDataBuffer(const NetBuffer& buffer, uint32_t length, uint8_t* storage);

inline constexpr uint32_t FWPS_STREAM_FLAG_RECEIVE = 0x1;
inline constexpr uint32_t FWPS_STREAM_FLAG_SEND = 0x4;
struct StreamData {
  uint32_t flags = 0;
  NetBuffer first;
};

struct ClassifyOut {
  uint32_t action = FWP_ACTION_PERMIT;
  uint32_t rights = FWPS_RIGHT_ACTION_WRITE;
  uint32_t flags = 0;
};

// `layer_data`: a NetBuffer for the packet and frame layers, StreamData for
// the stream layers, null for the flow and authorization layers.
using ClassifyFunction = void (*)(const ClassifyValues& values, const ClassifyMetadata& metadata,
                                  const void* layer_data, ClassifyOut* out);
using NotifyFunction = NTSTATUS (*)(uint32_t notify_type, const Guid& filter_key);

struct FwpsCallout {
  Guid callout_key;
  uint32_t flags = 0;
  ClassifyFunction classify = nullptr;
  NotifyFunction notify = nullptr;
};
struct FwpmCallout {
  Guid callout_key;
  std::u16string name;
  std::u16string description;
  Guid provider_key;
  WfpLayer layer = WfpLayer::kAleFlowEstablishedV4;
};
struct FwpmProvider {
  Guid provider_key;
  std::u16string name;
  std::u16string description;
  uint32_t flags = 0;
};
struct FwpmSublayer {
  Guid sublayer_key;
  std::u16string name;
  std::u16string description;
  uint16_t weight = 0;
};
// A filter's condition: protocol equal to, or condition flags with all of
// the bits set.
struct FilterCondition {
  enum Kind { kProtocolEqual, kFlagsAllSet } kind = kProtocolEqual;
  uint32_t value = 0;
};
struct FwpmFilter {
  std::u16string name;
  std::u16string description;
  WfpLayer layer = WfpLayer::kAleFlowEstablishedV4;
  Guid sublayer_key;
  uint32_t action = FWP_ACTION_CALLOUT_INSPECTION;
  Guid callout_key;
  std::optional<uint8_t> weight;  // empty: the engine assigns one
  std::vector<FilterCondition> conditions;
};

using EngineHandle = uint64_t;
inline constexpr uint32_t FWPM_SESSION_FLAG_DYNAMIC = 0x1;

NTSTATUS FwpmEngineOpen0(uint32_t session_flags, EngineHandle* engine);
NTSTATUS FwpmEngineClose0(EngineHandle engine);
NTSTATUS FwpmTransactionBegin0(EngineHandle engine);
NTSTATUS FwpmTransactionCommit0(EngineHandle engine);
NTSTATUS FwpmTransactionAbort0(EngineHandle engine);
NTSTATUS FwpmProviderAdd0(EngineHandle engine, const FwpmProvider& provider);
NTSTATUS FwpmProviderDeleteByKey0(EngineHandle engine, const Guid& key);
NTSTATUS FwpmSubLayerAdd0(EngineHandle engine, const FwpmSublayer& sublayer);
NTSTATUS FwpmSubLayerDeleteByKey0(EngineHandle engine, const Guid& key);
NTSTATUS FwpsCalloutRegister3(DeviceObject* device, const FwpsCallout& callout, uint32_t* id);
NTSTATUS FwpsCalloutUnregisterByKey0(const Guid& key);
NTSTATUS FwpmCalloutAdd0(EngineHandle engine, const FwpmCallout& callout);
NTSTATUS FwpmCalloutDeleteByKey0(EngineHandle engine, const Guid& key);
NTSTATUS FwpmFilterAdd0(EngineHandle engine, const FwpmFilter& filter, uint64_t* id);
NTSTATUS FwpmFilterDeleteById0(EngineHandle engine, uint64_t id);

// ---- What the host and the tests see and do --------------------------------

struct WfpState {
  struct Callout {
    Guid key;
    uint32_t id;
    uint32_t flags;
    bool has_management_object;
    WfpLayer layer;
    std::u16string name;
  };
  struct Filter {
    uint64_t id;
    std::u16string name;
    WfpLayer layer;
    Guid callout_key;
    uint32_t action;
    std::optional<uint8_t> weight;
    std::vector<FilterCondition> conditions;
  };
  bool engine_open = false;
  bool transaction_open = false;
  std::vector<FwpmProvider> providers;
  std::vector<FwpmSublayer> sublayers;
  std::vector<Callout> callouts;  // registered classify functions
  std::vector<Filter> filters;
  uint64_t filters_added = 0;  // every addition, deleted ones included
};
WfpState WfpSnapshot();
void WfpReset();
// The next `times` calls of the named routine fail with `status`.
void WfpInjectFailure(std::string_view routine, NTSTATUS status, int times = 1);

// Raises the layer: the filters of the layer whose conditions match call
// their callouts' classify functions (highest weight first) until one
// blocks; the last action is given. No filter: permit.
ClassifyOut WfpClassify(const ClassifyValues& values, const ClassifyMetadata& metadata,
                        const void* layer_data = nullptr);

// What the engine authorizes again when a TCP filter is added at an
// authorization layer: the open flows of that layer (without the
// reauthorization flag, which the engine sets). The host installs it.
using ReauthorizeSource =
    std::function<std::vector<std::pair<ClassifyValues, ClassifyMetadata>>(WfpLayer layer)>;
void WfpSetReauthorizeSource(ReauthorizeSource source);

}  // namespace kernelemu
