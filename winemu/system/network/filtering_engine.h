// Stands in for the filtering platform's management calls that firewall
// anti-tamper makes: the engine session (FwpmEngineOpen0/Close0),
// application ids from file names (FwpmGetAppIdFromFileName0, the path's
// UTF-16 bytes, lower-cased, with the terminator), net-event subscriptions
// to classify drops of one application (FwpmNetEventSubscribe1,
// FwpmNetEventUnsubscribe0), and filter look-up and deletion by id
// (FwpmFilterGetById0, FwpmFilterDeleteById0, FwpmFreeMemory0 and
// FwpmFreeFilter0).
//
// Linux has no filtering platform, so the filters and the drops are
// emulation state that tests drive: AddBlockFilterForTesting enters a
// filter that blocks one application, and DeliverClassifyDrop hands a drop
// to every subscription of that application on the calling thread (as the
// engine's own thread would). Errors are the platform's codes.
//
// Thread-safety: one lock guards the state; callbacks run without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace winemu {

inline constexpr DWORD FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr DWORD FWP_E_NOT_FOUND = 0x80320008;
inline constexpr DWORD FWP_E_INVALID_PARAMETER = 0x80320035;
inline constexpr uint32_t RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;

inline constexpr uint32_t FWPM_NET_EVENT_TYPE_CLASSIFY_DROP = 3;
// Header flags.
inline constexpr uint32_t FWPM_NET_EVENT_FLAG_IP_PROTOCOL_SET = 0x1;
inline constexpr uint32_t FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET = 0x2;
inline constexpr uint32_t FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET = 0x4;
inline constexpr uint32_t FWPM_NET_EVENT_FLAG_APP_ID_SET = 0x20;
inline constexpr uint32_t FWPM_NET_EVENT_FLAG_USER_ID_SET = 0x40;
inline constexpr uint32_t FWPM_NET_EVENT_FLAG_IP_VERSION_SET = 0x100;
inline constexpr uint32_t FWP_IP_VERSION_V4 = 0;
inline constexpr uint32_t FWP_IP_VERSION_V6 = 1;

struct FWP_BYTE_BLOB {
  uint32_t size = 0;
  uint8_t* data = nullptr;
};

struct FWPM_NET_EVENT_HEADER {
  uint32_t flags = 0;
  uint32_t ipVersion = FWP_IP_VERSION_V4;
  uint32_t remoteAddrV4 = 0;  // host order
  uint8_t remoteAddrV6[16] = {};
  std::vector<uint8_t> appId;  // the application id's bytes
  std::string userSid;         // "S-1-5-18"
};

struct FWPM_NET_EVENT2 {
  FWPM_NET_EVENT_HEADER header;
  uint32_t type = 0;
  uint64_t filterId = 0;  // the classify drop's filter
};

struct FWPM_FILTER0 {
  uint64_t filterId = 0;
  WString displayName;
  std::vector<uint8_t> appId;
};

// The subscription's template: the event type and the application id.
struct NetEventSubscription {
  uint32_t type = FWPM_NET_EVENT_TYPE_CLASSIFY_DROP;
  std::vector<uint8_t> appId;
};

using FWPM_NET_EVENT_CALLBACK2 = void (*)(void* context, const FWPM_NET_EVENT2* event);

DWORD FwpmEngineOpen0(const char16_t* server, uint32_t authn, void* identity, void* session,
                      HANDLE* engine);
DWORD FwpmEngineClose0(HANDLE engine);
DWORD FwpmGetAppIdFromFileName0(const char16_t* path, FWP_BYTE_BLOB** app_id);
void FwpmFreeMemory0(void** memory);
DWORD FwpmNetEventSubscribe1(HANDLE engine, const NetEventSubscription& subscription,
                             FWPM_NET_EVENT_CALLBACK2 callback, void* context,
                             HANDLE* subscription_handle);
DWORD FwpmNetEventUnsubscribe0(HANDLE engine, HANDLE subscription_handle);
// *filter is released with FwpmFreeFilter0 (the record owns its members,
// where the platform's one block is freed with FwpmFreeMemory0).
DWORD FwpmFilterGetById0(HANDLE engine, uint64_t id, FWPM_FILTER0** filter);
void FwpmFreeFilter0(FWPM_FILTER0** filter);
DWORD FwpmFilterDeleteById0(HANDLE engine, uint64_t id);

// ---- Emulation state ----------------------------------------------------------

// A filter that blocks the application of `path`; its id.
uint64_t AddBlockFilterForTesting(const WString& display_name, const WString& path);
bool FilterExistsForTesting(uint64_t id);
// Calls every subscription whose template matches the event (its type and
// application id); the number called.
size_t DeliverClassifyDrop(const FWPM_NET_EVENT2& event);
size_t SubscriptionCountForTesting();
// Engine open fails with `error` from now on (0: succeeds again).
void SetEngineOpenErrorForTesting(DWORD error);
void ResetFilteringEngineForTesting();

}  // namespace winemu

namespace winemu {

// ---- The live engine ---------------------------------------------------------
//
// In a network namespace the caller made (never the machine's own, which
// is refused), the engine's filters are real: an nftables table "inet
// tkfw" whose drop rules log each dropped packet to NFLOG group
// kLiveLogGroup with the prefix "tkfw <token>". The rule's handle is the
// filter's id. A reader thread inside the namespace turns each logged drop
// into a classify drop: the packet's owner from the socket tables gives
// the application id (its executable's drive path) and the user (uid 0 is
// LocalSystem, S-1-5-18; others S-1-22-1-<uid>). Needs root and the nft
// tool. Deleting a filter deletes its rule.
inline constexpr uint16_t kLiveLogGroup = 7;
// False with the reason when the namespace or the tool is missing.
bool StartLiveFilteringEngine(const std::string& netns_path, std::string* error);
void StopLiveFilteringEngine();
// A drop rule for TCP connections to address:port (IPv4 text, host
// order port); its filter id (0 on failure).
uint64_t AddLiveBlockRule(const WString& display_name, const std::string& address, uint16_t port);
// Logged drops the reader has handed on so far.
uint64_t LiveDropsDelivered();

}  // namespace winemu
