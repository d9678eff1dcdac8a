// The ETW provider table: the fifteen providers the agent can collect
// from, each with the source-word bit that turns it on, the predicate that
// says whether this host (and this build) can deliver it, its handler, its
// enabling (level, keywords, enable property, event-id filter) and the
// session that carries it. The order is the order of enabling, of dispatch
// look-ups and of per-provider log lines.
//
// A provider whose handler this build does not have yet counts as not
// supported, so the controller reports its bit as "Not supported" instead
// of enabling events nobody decodes.
//
// Callers: the controller, the sessions, the record callback and the
// common event fields (events/etw/). Thread-safety: the table is constant;
// the filter functions rewrite process-wide blocks that only the
// configuration thread asks for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "winemu/etw/tdh.h"

namespace ETW {

using EtwEventHandler = NimboStatus (*)(const winemu::EVENT_RECORD* record,
                                        const winemu::TRACE_EVENT_INFO* info);

struct EtwProviderDescriptor {
  uint64_t flag;
  bool (*supported)();
  const char* name;
  void (*preEnable)(winemu::TRACEHANDLE session);
  EtwEventHandler handler;
  uint8_t level;
  uint64_t (*keywords)();
  uint32_t enableProperty;
  const winemu::EVENT_FILTER_DESCRIPTOR* (*filter)();
};

struct EtwProviderEntry {
  winemu::GUID guid;
  const EtwProviderDescriptor* descriptor;
};

inline constexpr size_t kEtwProviderCount = 15;

// The flag bits of the table's providers.
inline constexpr uint64_t kFlagDns = 0x1;
inline constexpr uint64_t kFlagSecurity = 0x40;
inline constexpr uint64_t kFlagKernelApi = 0x800;
inline constexpr uint64_t kFlagThreatIntelligence = 0x10000;
inline constexpr uint64_t kFlagKeyboard = 0x20000;
inline constexpr uint64_t kFlagAmsi = 0x200000;
inline constexpr uint64_t kFlagTcpip = 0x400000;
inline constexpr uint64_t kFlagWmi = 0x800000;
inline constexpr uint64_t kFlagAttackSurface = 0x1000000;
inline constexpr uint64_t kFlagLdapClient = 0x2000000;
inline constexpr uint64_t kFlagWinHttp = 0x4000000;
inline constexpr uint64_t kFlagWinInet = 0x8000000;
inline constexpr uint64_t kFlagEventTracing = 0x10000000;
inline constexpr uint64_t kFlagThreadPool = 0x80000000;
// Every bit the table owns.
inline constexpr uint64_t kEtwTableFlags = 0x9FE30841;

const std::array<EtwProviderEntry, kEtwProviderCount>& ProviderTable();
// The entry of a provider GUID (whole-GUID comparison, table order), or
// null.
const EtwProviderEntry* FindProvider(const winemu::GUID& guid);
// The row's predicate, and false for a row without a handler.
bool IsProviderSupported(const EtwProviderDescriptor& descriptor);

// Major version 10, minor 0, service pack 0 or later.
bool IsWindows10OrLater();
// The NT build number and the product type of the host.
uint32_t NtBuildNumber();
uint8_t ProductType();

// The keyword function of the rows that ask for keyword 1.
uint64_t GetKeywordOne();
// The keyword function of the Kernel-Process row (0x50).
uint64_t GetKernelProcessKeywords();

// An event-id filter block with room for `N` ids, and its descriptor.
template <size_t N>
struct EtwEventIdFilter {
  struct Block {
    uint8_t filterIn;
    uint8_t reserved;
    uint16_t count;
    uint16_t ids[N];
  } block;
  winemu::EVENT_FILTER_DESCRIPTOR descriptor;

  // Rewrites the block with `ids` (filter-in) and returns the descriptor.
  const winemu::EVENT_FILTER_DESCRIPTOR* Fill(const uint16_t (&ids)[N]) {
    block.filterIn = 1;
    block.reserved = 0;
    block.count = static_cast<uint16_t>(N);
    for (size_t i = 0; i < N; ++i) block.ids[i] = ids[i];
    descriptor.Ptr = reinterpret_cast<uintptr_t>(&block);
    descriptor.Size = static_cast<uint32_t>(4 + 2 * N);
    descriptor.Type = winemu::EVENT_FILTER_TYPE_EVENT_ID;
    return &descriptor;
  }
};

}  // namespace ETW
