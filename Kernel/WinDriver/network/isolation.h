// Host isolation: the allow list the service stages and commits (processes
// and IPv4 networks), the endpoints that allowed processes held open when
// their connections were authorized again, and the decision the ALE
// authorization callouts take for every new connection while isolation is
// on. Name resolution and address configuration pass only for the
// system's resolver and DHCP client or for flows the allow list names.
// Thread-safe: one reader/writer lock over both allow lists and the
// staging flag (shared for the decision); its own lock over the endpoints.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "Kernel/KernelEmu/kernel_list.h"
#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using kernelemu::NTSTATUS;

inline constexpr NTSTATUS STATUS_INVALID_SERVER_STATE = static_cast<NTSTATUS>(0xC00000DC);
inline constexpr NTSTATUS STATUS_INVALID_STATE_TRANSITION = static_cast<NTSTATUS>(0xC0000438);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = static_cast<NTSTATUS>(0xC00000F0);

inline constexpr size_t kMaxAllowedConnections = 2000;
// A recorded endpoint: list links, address, port and its process.
inline constexpr size_t kAllowedConnectionBytes = 32;

// One entry: a process (address and mask 0), or an IPv4 network.
using AllowEntry = wire::IsolationAllowEntry;

struct AllowList {
  uint64_t count;
  uint64_t capacity;
  AllowEntry* items;
};
static_assert(sizeof(AllowList) == 24);

NTSTATUS InitializeAllowLists();
void ReleaseAllowLists();

NTSTATUS BeginAllowList();
NTSTATUS AddAllowEntry(const void* payload, uint32_t length);
NTSTATUS CommitAllowList();
// A copy of the active list (tests).
size_t ActiveAllowEntries(AllowEntry* out, size_t capacity);

// The endpoints recorded for allowed processes.
void ClearAllowedConnections();
size_t AllowedConnectionCount();

// True for an image path of the system's own name-resolution or address
// configuration service (matched on the whole path, case-insensitively).
bool IsNetworkServiceImage(std::u16string_view image_path);

}  // namespace windriver
