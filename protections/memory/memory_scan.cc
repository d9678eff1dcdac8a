// The signature scan of one process and the module's shared state.
#include "protections/memory/memory_scan.h"

#include <algorithm>
#include <cstring>

#include "core/diagnostics/memory_scan_counts.h"
#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/text/text_conversion.h"
#include "eventlib/event.h"
#include "fileinfo/yara/yara_engine.h"
#include "foundation/compression/compress_lib.h"
#include "platform/process/process_texts.h"
#include "protections/memory/memory_scan_internal.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"
#include "winemu/processes/thread_mode.h"

namespace MemoryProtection::MemoryScan {
namespace {

constexpr int16_t kCompressionLevel = 6;
// Written as two hex digits per byte, so region_start_bytes is 128 characters long.
constexpr size_t kRegionStartBytes = 64;

}  // namespace

// This and the accessors below keep their object in a function-local static: it is built on first
// use, once even when threads race for it, and does not depend on the order in which source files
// are initialised.
Mutex::CriticalSectionLock& SettingsLock() {
  static Mutex::CriticalSectionLock lock;
  return lock;
}

Settings& GetSettings() {
  static Settings settings;
  return settings;
}

ProcessQueue& PendingQueue() {
  // The queue keeps a pointer into MemoryScanCounts::Get(), so that object has to live as long as
  // the queue.
  static ProcessQueue queue(kQueueCapacity, true, kPendingThrottleMs,
                            &MemoryScanCounts::Get().refusedThrottled);
  return queue;
}

ProcessQueue& ReadyQueue() {
  static ProcessQueue queue(kQueueCapacity, false, 0);
  return queue;
}

Counters& GetCounters() {
  static Counters counters;
  return counters;
}

ModuleState& Module() {
  static ModuleState state;
  return state;
}

// This handle belongs to the context and is the one KeepRegionBytes queries; the reader opens and
// closes its own.
ScanContext::~ScanContext() {
  if (winemu::IsValidHandleValue(processHandle)) winemu::CloseHandle(processHandle);
}

NimboStatus AddEndpointMap(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                           const std::shared_ptr<Quorvel::QuorvelMap>& endpoint) {
  if (alert == nullptr || endpoint == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  // The caller's map is shared, so a copy is moved into the alert and the original stays complete
  // for further use.
  Quorvel::QuorvelMap copy;
  TK_RETURN_IF_ERROR(copy.CopyFrom(*endpoint));
  return alert->SetMapMoved("Vodazere", std::move(copy));
}

std::shared_ptr<void> EnterBackgroundMode() {
  // A null result means that the mode was not entered, so there is nothing to end later.
  if (!winemu::SetThreadPriority(winemu::GetCurrentThread(),
                                 winemu::THREAD_MODE_BACKGROUND_BEGIN)) {
    return nullptr;
  }
  // The pointer value 1 is never dereferenced; it only makes success differ from null, and the
  // deleter does the work. The last reference must be dropped on the thread that called, because
  // the deleter acts on the current thread.
  return std::shared_ptr<void>(reinterpret_cast<void*>(1), [](void*) {
    (void)winemu::SetThreadPriority(winemu::GetCurrentThread(), winemu::THREAD_MODE_BACKGROUND_END);
  });
}

std::shared_ptr<MemoryIterator> CreateRegionIterator(ScanContext& context) {
  auto iterator = std::make_shared<MemoryIterator>();
  iterator->windowLimit = kWindowLimit;
  iterator->overlap = kWindowOverlap;
  // Without an event that has a pid the reader gets 0, and the first Next then reports whether
  // that can be opened.
  const uint64_t pid =
      context.event != nullptr && context.event->HasPid() ? context.event->GetPid() : 0;
  iterator->reader = std::make_shared<MemoryReader>(pid);
  return iterator;
}

// Alternates between two steps: with bytesLeft at 0 it asks the reader for the next allocation,
// otherwise it goes on with the current one. The iterator starts at 0, so the first pass fetches
// an allocation. The result is kStatusSuccess even when the process could not be opened or a read
// failed; the log tells the difference.
NimboStatus ScanProcess(ScanContext& context, uint32_t flags) {
  std::shared_ptr<MemoryIterator> iterator = CreateRegionIterator(context);
  ModuleState& module = Module();
  // Read once per window, so a stop request takes effect after the window in progress.
  while (!module.stop.load()) {
    if (iterator->exhausted) break;
    NimboStatus status = kStatusSuccess;
    if (iterator->bytesLeft == 0) {
      uint64_t base = 0;
      uint64_t size = 0;
      status = iterator->reader->Next(base, size);
      if (status == kStatusCompleted) {
        iterator->exhausted = true;
        break;
      }
      if (status == kStatusSuccess) {
        iterator->current = base;
        iterator->bytesLeft = size;
        // A stopped reader answers with size 0; going back to the loop head avoids reading a
        // window of no bytes.
        if (size == 0) continue;
      }
    }
    // Made anew in each pass, because NextWindow refuses a holder that already has a buffer.
    std::shared_ptr<ByteWindow> window;
    MemoryRegionInfo info;
    if (status == kStatusSuccess) status = iterator->NextWindow(window, info);
    if (status == kStatusProcessesMustContinue) continue;
    if (status != kStatusSuccess) {
      TK_LOG(kLogDebug, "Unable to scan process memory: %s", NimboStatusToString(status));
      break;
    }
    // Overlaps count twice: a fully readable 100 MiB allocation in 32 MiB windows with 32 KiB
    // overlap adds 100 MiB + 96 KiB.
    context.bytesScanned += window->size();
    (void)ScanWindow(context, window, info);
    if ((flags & kPauseBetweenWindows) != 0) {
      (void)module.pause.WaitMilliseconds(kPauseMs);
    }
  }
  return kStatusSuccess;
}

NimboStatus ScanWindow(ScanContext& context, const std::shared_ptr<ByteWindow>& window,
                       const MemoryRegionInfo& info) {
  // Held for the whole function, so the thread leaves background mode on every return path. The
  // read of the window happened before this and is not covered.
  std::shared_ptr<void> background;
  if (context.backgroundScan) background = EnterBackgroundMode();
  if (window == nullptr) return kStatusInvalidParameter;
  if (!context.diagnosticEnabled && !context.productionEnabled) return kStatusSuccess;
  if (window->empty()) return kStatusSuccess;
  YaraLib::Engine* engine = YaraLib::GetEngine();
  if (engine == nullptr || context.ruleSetName.empty()) return kStatusSuccess;
  YaraLib::RuleMatches matches;
  const NimboStatus status = engine->ScanBuffer(
      window->data(), window->size(), WString(),
      YaraLib::RuleSetId{context.ruleSetName, std::string()}, 0, true, false, matches);
  // No match is the normal outcome, not an error to log.
  if (status == kStatusNotFound) return kStatusSuccess;
  if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "Unexpected error occurred during memory scan: %s",
           NimboStatusToString(status));
    return status;
  }
  // One scan serves both kinds; its matches are split by namespace afterwards, so a window can add
  // to both lists.
  if (context.diagnosticEnabled) {
    YaraLib::RuleMatches selected =
        YaraLib::SelectMatchesByIdentifier(matches, kDiagnosticNamespace);
    if (!selected.empty()) {
      // The matches have to be in the list before KeepRegionBytes runs, since it takes the first
      // entry and fails on an empty list. Once a region is stored, later windows add only matches.
      context.diagnosticMatches.insert(context.diagnosticMatches.end(), selected.begin(),
                                       selected.end());
      if (context.diagnosticRegion == nullptr &&
          KeepRegionBytes(context, window, info, 0) != kStatusSuccess) {
        TK_LOG(kLogDebug, "Unable to keep diagnostic buffer for reporting.");
      }
    }
  }
  if (context.productionEnabled) {
    YaraLib::RuleMatches selected =
        YaraLib::SelectMatchesByIdentifier(matches, kProductionNamespace);
    if (!selected.empty()) {
      context.productionMatches.insert(context.productionMatches.end(), selected.begin(),
                                       selected.end());
      if (context.productionRegion == nullptr &&
          KeepRegionBytes(context, window, info, 1) != kStatusSuccess) {
        TK_LOG(kLogDebug, "Unable to keep buffer for reporting.");
      }
    }
  }
  return kStatusSuccess;
}

NimboStatus RangeAround(uint64_t size, uint64_t offset, uint64_t length, uint64_t& start,
                        uint64_t& count) {
  // The order avoids wraparound: size - offset is computed only after offset > size is ruled out,
  // where offset + length could overflow.
  if (length == 0 || size == 0 || offset > size || length > size - offset) {
    return kStatusInvalidParameter;
  }
  // A match that fills the limit leaves no room for surroundings, so only its first
  // kKeptBytesLimit bytes are kept.
  if (length >= kKeptBytesLimit) {
    start = offset;
    count = kKeptBytesLimit;
  } else {
    // Splits the room left by the match evenly before and after it. If the limit were 100, a
    // 20-byte match at offset 500 of 1000 would have 40 spare and give start 460, count 100.
    const uint64_t spare = (kKeptBytesLimit - length) / 2;
    // Too close to the start to centre, so the range is shifted and not shortened: with the same
    // figures, offset 10 gives start 0, count 100.
    if (offset < spare) {
      start = 0;
      count = std::min(size, kKeptBytesLimit);
    } else if (size - offset - length >= spare) {
      start = offset - spare;
      count = kKeptBytesLimit;
    } else if (size > kKeptBytesLimit) {
      // Too close to the end, so the range is the window's tail: offset 970 of 1000 leaves 10
      // bytes after the match and gives start 900, count 100.
      start = size - kKeptBytesLimit;
      count = kKeptBytesLimit;
    } else {
      start = 0;
      count = size;
    }
  }
  if (start > size || count > size - start) return kStatusOutOfRange;
  return kStatusSuccess;
}

NimboStatus KeepRegionBytes(ScanContext& context, const std::shared_ptr<ByteWindow>& window,
                            const MemoryRegionInfo& info, int kind) {
  if (window == nullptr) return kStatusInvalidParameter;
  // Kind 0 means diagnostic and any other value production, here and where the finished region is
  // stored.
  const YaraLib::RuleMatches& matches =
      kind == 0 ? context.diagnosticMatches : context.productionMatches;
  if (matches.empty() || matches.front() == nullptr || matches.front()->m_matches.empty() ||
      matches.front()->m_matches.front() == nullptr) {
    return kStatusInvalidState;
  }
  const YaraLib::StringMatch& match = *matches.front()->m_matches.front();
  // Negative values are raised to 0 before the cast, since -1 would become a huge unsigned offset.
  // A length of 0 is then refused by RangeAround.
  const uint64_t offset = static_cast<uint64_t>(std::max<int64_t>(match.m_fixedOffset, 0));
  const uint64_t length = static_cast<uint64_t>(std::max<int32_t>(match.m_matchLength, 0));
  uint64_t start = 0;
  uint64_t count = 0;
  const NimboStatus range = RangeAround(window->size(), offset, length, start, count);
  if (range != kStatusSuccess) {
    TK_LOG(kLogDebug, "Unable to compute offset. size: %zu matchLength: %llu, matchOffset: %llu",
           window->size(), static_cast<unsigned long long>(length),
           static_cast<unsigned long long>(offset));
    return range;
  }
  Buffer plain;
  plain.Assign(window->data() + start, count);
  Buffer compressed;
  TK_RETURN_IF_ERROR(CompressLib::CompressBuffer(plain, compressed, kCompressionLevel));
  std::string text;
  TK_RETURN_IF_ERROR(StringLib::Base64Encode(compressed.Data(), compressed.Size(), text));
  // Filled locally and handed to the context only at the end, so a failed compression or encoding
  // leaves the context's region unset.
  auto region = std::make_shared<Quorvel::QuorvelMap>();
  // The address of the first kept byte, not of the window. For a window at 0x20000 in an
  // allocation at 0x10000 and start 0x200 it is 0x20200, and the allocation offset is 0x10200.
  const uint64_t address = info.address + start;
  (void)region->SetStringMoved("bytes_compressed", std::move(text));
  (void)region->SetBool("bytes_compressed_present", true);
  (void)region->SetU64("bytes_address", address);
  (void)region->SetU64("bytes_allocation_offset", address - info.allocationBase);
  (void)region->SetU64("allocation_base", info.allocationBase);
  (void)region->SetU64("allocation_size", info.allocationSize);
  (void)region->SetString("allocation_protection", info.protectionText);
  (void)region->SetString("allocation_type", info.typeText);

  // The region that holds the match, walked from the allocation's base.
  const uint64_t match_address = info.address + offset;
  // Regions of one allocation can differ in state and protection, so the walk goes through them
  // until it meets the one with the match. It queries the live process, which may have changed
  // since the window was read.
  uint64_t at = info.allocationBase;
  winemu::MEMORY_BASIC_INFORMATION query;
  while (winemu::VirtualQueryEx(context.processHandle, at, &query, sizeof(query)) ==
         sizeof(query)) {
    const uint64_t base = reinterpret_cast<uint64_t>(query.BaseAddress);
    // Leaving the allocation ends the search. The first region is exempt from this test.
    if (reinterpret_cast<uint64_t>(query.AllocationBase) != info.allocationBase &&
        at != info.allocationBase) {
      break;
    }
    if (match_address >= base && match_address < base + query.RegionSize) {
      // For a region that is no longer readable the region fields are left out; the bytes and
      // allocation facts above are still reported.
      if (query.State == winemu::MEM_COMMIT &&
          (query.Protect & (winemu::PAGE_NOACCESS | winemu::PAGE_GUARD)) == 0) {
        (void)region->SetU64("region_base", base);
        (void)region->SetU64("region_size", query.RegionSize);
        (void)region->SetString("region_state", "COMMIT");
        std::string protection;
        PlatformProcesses::PageProtectionToString(query.Protect, protection);
        (void)region->SetString("region_protection", protection);
        uint8_t bytes[kRegionStartBytes] = {};
        size_t got = 0;
        // Takes the bytes from the window when all 64 lie inside it, which saves a read and shows
        // what was scanned. Testing base >= info.address first keeps the subtraction from
        // wrapping.
        if (base >= info.address && base - info.address + kRegionStartBytes <= window->size()) {
          std::memcpy(bytes, window->data() + (base - info.address), kRegionStartBytes);
          got = kRegionStartBytes;
        } else {
          (void)winemu::ReadProcessMemory(context.processHandle, base, bytes, kRegionStartBytes,
                                          &got);
        }
        if (got > 0) {
          static constexpr char kHex[] = "0123456789abcdef";
          std::string hex;
          hex.reserve(2 * kRegionStartBytes);
          // Encodes the full array even after a short read; the bytes that were not read appear as
          // 00 because the array starts zeroed.
          for (size_t i = 0; i < kRegionStartBytes; ++i) {
            hex.push_back(kHex[bytes[i] >> 4]);
            hex.push_back(kHex[bytes[i] & 15]);
          }
          (void)region->SetStringMoved("region_start_bytes", std::move(hex));
        }
      }
      break;
    }
    at = base + query.RegionSize;
  }
  (kind == 0 ? context.diagnosticRegion : context.productionRegion) = std::move(region);
  return kStatusSuccess;
}

}  // namespace MemoryProtection::MemoryScan
