// The Thread Pool handler and its verdicts.
#include "events/etw/kernel/etw_thread_pool_event.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "eventlib/api_event.h"
#include "events/cache/process_cache.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/etw/etw_shared_caches.h"
#include "events/process_view/module_paths.h"
#include "events/process_view/process_address_map.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/state/events_plugin_state.h"
#include "winemu/base/clock.h"
#include "winemu/base/handles.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace ETW {
namespace {

// Turns thread-pool events into API records and drops those whose callback gets an ignore verdict.
// HandleThreadPoolEvent decodes an event, finds the process start key and asks
// GetThreadPoolVerdict, which reuses a cached verdict or computes and stores a new one.
// IsThreadPoolEventEarlyIgnored reads the callback from the raw bytes and consults the same cache,
// so it drops only what a full pass has already judged. The handler compares the raw value with
// the decoded one and switches this shortcut off on a mismatch. SummarizeThreadPoolApiEvent works
// on a finished record and turns its addresses into text.
constexpr char kUnit[] = "EtwThreadPoolEvent";
constexpr int32_t kThreadPoolPerformanceSource = 28;
// Both lifetimes are added to the tick count when a verdict is stored: one made at tick 100000 is
// valid up to 104999 if it ignores the callback and up to 129999 if it reports it.
constexpr uint64_t kIgnoreLifetimeMs = 5000;
constexpr uint64_t kReportLifetimeMs = 30000;

std::atomic<bool> g_early_filter{true};

// The pointer-sized value two pointers into the user data, where the
// provider writes the callback; false when the data is shorter than four
// pointers and four bytes.
bool RawCallback(const winemu::EVENT_RECORD& record, uint64_t* callback) {
  if (record.UserData == nullptr) return false;
  // The header flag gives the pointer width of the data. A 32-bit layout needs 4 * 4 + 4 = 20
  // bytes and holds the callback at offset 8; a 64-bit one needs 36 bytes and holds it at offset
  // 16.
  const bool narrow = (record.EventHeader.Flags & winemu::EVENT_HEADER_FLAG_32_BIT_HEADER) != 0;
  const size_t pointer = narrow ? 4 : 8;
  if (record.UserDataLength < 4 * pointer + 4) return false;
  uint64_t raw = 0;
  std::memcpy(&raw, static_cast<const uint8_t*>(record.UserData) + 2 * pointer, pointer);
  *callback = raw;
  return true;
}

NimboStatus Dropped(const std::shared_ptr<ApiEvent>& record, NimboStatus status) {
  if (status != kStatusTheMessageIsIgnored) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record) Events::Internal::FinishEventMeasurement(record);
  return status;
}

// The system directory with its trailing separator.
const WString& SystemDirectoryPrefix() {
  // Built once on first use. If the Windows directory is unknown the prefix stays empty, and
  // callers must test for that because every path starts with an empty prefix.
  static WString prefix;
  static std::once_flag once;
  std::call_once(once, [] {
    WString windows = EventsUtils::GetWindowsDirectory();
    if (windows.empty()) return;
    if (windows.back() != u'\\') windows.push_back(u'\\');
    // The trailing separator keeps a sibling such as System32Old from matching.
    prefix = windows + u"System32\\";
  });
  return prefix;
}

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

bool StartsWithCaseless(const WString& text, const WString& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// The text of an address of a process: the module's symbol text, or the
// region's name ("Unbacked", "Unknown").
WString DescribeAddress(uint64_t key, uint64_t address) {
  const std::shared_ptr<MemoryRegion> region = MemoryMap::FindRegion(key, address);
  bool image = false;
  WString name;
  {
    Mutex::SrwSharedGuard hold(MemoryMap::Lock());
    image = region->IsImage;
    name = region->Name;
  }
  if (!image) return name;
  WString text;
  MemoryMap::Symbolize(*region, address, text);
  return text.empty() ? name : text;
}

}  // namespace

bool IsThreadPoolEventEarlyIgnored(const winemu::EVENT_RECORD& record) {
  uint64_t callback = 0;
  if (!g_early_filter.load(std::memory_order_relaxed) || !RawCallback(record, &callback)) {
    return false;
  }
  Events::Cache::ProcessCachePtr process;
  if (Events::Cache::ProcessCache::Instance().GetProcess(record.EventHeader.ProcessId, process,
                                                         Events::Cache::kIncludeRetired) !=
          kStatusSuccess ||
      !process || !process->HasProcessStartKey()) {
    return false;
  }
  const uint64_t start_key = static_cast<uint64_t>(process->GetProcessStartKey());
  bool ignore = false;
  return LookupThreadPoolVerdict(start_key, callback, MemoryMap::FindRegion(start_key, callback),
                                 &ignore) &&
         ignore;
}

bool ThreadPoolEarlyFilterEnabled() { return g_early_filter.load(std::memory_order_relaxed); }

void ResetThreadPoolEarlyFilterForTesting() {
  g_early_filter.store(true, std::memory_order_relaxed);
}

bool LookupThreadPoolVerdict(uint64_t start_key, uint64_t callback,
                             const std::shared_ptr<MemoryRegion>& region, bool* ignore) {
  // In a verdict, words[0] is the region id, words[1] the region's last flip tick, words[2] the
  // tick at which it expires, and flag is 1 for ignore.
  ThreadPoolVerdict verdict;
  if (ThreadPoolVerdicts().Peek({start_key, callback}, verdict) != kStatusSuccess) return false;
  if (winemu::GetTickCount64() >= verdict.words[2]) return false;
  uint64_t id = 0;
  uint64_t flip = 0;
  if (region) {
    Mutex::SrwSharedGuard hold(MemoryMap::Lock());
    // A region with base 0 stands for no known region and compares as id 0, the value
    // GetThreadPoolVerdict stores for such an address. Once a region with a non-zero id covers the
    // address, the old verdict no longer matches.
    id = region->Base == 0 ? 0 : region->Id;
    flip = region->LastFlipTick;
  }
  if (verdict.words[0] != id) return false;
  // The flip tick counts only for a known region. If the verdict holds tick 500 and the region's
  // protection flips at 900, the two differ and the verdict must be computed again.
  if (verdict.words[0] != 0 && verdict.words[1] != flip) return false;
  *ignore = verdict.flag != 0;
  return true;
}

bool IsIgnorableThreadPoolCallback(const std::shared_ptr<Events::Cache::ProcessCacheType>& process,
                                   const MemoryRegion& region, uint64_t callback) {
  WString path;
  bool image = false;
  {
    Mutex::SrwSharedGuard hold(MemoryMap::Lock());
    image = region.IsImage;
    path = region.Path;
  }
  if (!image) return false;
  const WString& prefix = SystemDirectoryPrefix();
  if (prefix.empty() || !StartsWithCaseless(path, prefix)) return false;
  if (!process || !process->HasPid()) return true;
  // An address that is not a multiple of 16 is reported without a symbol lookup: one ending in 0x8
  // leaves a remainder of 8, one ending in 0x0 goes on.
  if (callback % 16 != 0) return false;
  WString text;
  MemoryMap::Symbolize(region, callback, text);
  // Text without an exclamation mark names no function, so there is no function start to report.
  if (text.empty() || text.find(u'!') == WString::npos) return true;
  if (text.size() < 3) return false;
  // An offset marks an address inside a function: mod!Func+0x20 is ignorable, while plain mod!Func
  // is the exact start of a named function and is reported.
  return text.find(u"+0x") != WString::npos;
}

bool GetThreadPoolVerdict(const std::shared_ptr<Events::Cache::ProcessCacheType>& process,
                          uint32_t pid, uint64_t start_key, uint64_t callback) {
  std::shared_ptr<MemoryRegion> region = MemoryMap::FindRegion(start_key, callback);
  bool ignore = false;
  if (LookupThreadPoolVerdict(start_key, callback, region, &ignore)) return ignore;
  if (region->Base == 0) {
    // A handle kept in the process entry is borrowed and stays open; only one opened here is
    // closed below. If no handle can be had, the region stays unknown.
    winemu::HANDLE handle = process ? process->ProcessHandle.load() : nullptr;
    bool opened = false;
    if (handle == nullptr || handle == winemu::INVALID_HANDLE_VALUE) {
      handle = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION, false, pid);
      opened = handle != nullptr && handle != winemu::INVALID_HANDLE_VALUE;
    }
    if (handle != nullptr && handle != winemu::INVALID_HANDLE_VALUE) {
      winemu::MEMORY_BASIC_INFORMATION info{};
      // VirtualQueryEx returns 0 on failure. Free and merely reserved ranges are not added, so
      // their addresses stay unknown.
      if (winemu::VirtualQueryEx(handle, callback, &info, sizeof info) != 0 &&
          info.State == winemu::MEM_COMMIT) {
        if (MemoryMap::AddRegion(start_key, MemoryRegion::FromMemoryInformation(info)) ==
            kStatusSuccess) {
          // Fetched again so that the verdict carries the id and flip tick of the region now in
          // the map, which later lookups will compare.
          region = MemoryMap::FindRegion(start_key, callback);
        }
      }
      if (opened) (void)winemu::CloseHandle(handle);
    }
  }
  uint64_t id = 0;
  uint64_t flip = 0;
  uint64_t base = 0;
  {
    // Id and flip tick are taken before the address is classified. If the protection flips during
    // classification, the stored tick is already outdated and the next lookup rejects the verdict.
    Mutex::SrwSharedGuard hold(MemoryMap::Lock());
    base = region->Base;
    id = region->Id;
    flip = region->LastFlipTick;
  }
  uint64_t lifetime = kIgnoreLifetimeMs;
  // An address still in no region is ignored with id 0, but only for 5 s, after which the next
  // event queries the process again.
  if (base == 0) {
    ignore = true;
    id = 0;
  } else {
    ignore = IsIgnorableThreadPoolCallback(process, *region, callback);
    if (!ignore) lifetime = kReportLifetimeMs;
  }
  ThreadPoolVerdict verdict;
  verdict.words[0] = id;
  verdict.words[1] = flip;
  verdict.words[2] = winemu::GetTickCount64() + lifetime;
  verdict.flag = ignore ? 1 : 0;
  (void)ThreadPoolVerdicts().Put({start_key, callback}, verdict);
  return ignore;
}

NimboStatus HandleThreadPoolEvent(const winemu::EVENT_RECORD* record,
                                  const winemu::TRACE_EVENT_INFO* info) {
  EventPerformanceMonitor::MeasurementRef measurement =
      EventPerformanceMonitor::StartMeasurement(kThreadPoolPerformanceSource, std::string());
  // For exits before the record takes over the measurement. After that move `measurement` no
  // longer holds it, so a later failure goes through Dropped.
  auto finish = [&](NimboStatus status) {
    if (status != kStatusTheMessageIsIgnored) TK_UNIT_TRACE_CLEANUP(kUnit, status);
    if (measurement) measurement->Finish();
    return status;
  };
  if (record == nullptr || info == nullptr) return finish(kStatusUnexpectedFailure);
  const uint8_t opcode = record->EventHeader.EventDescriptor.Opcode;
  const auto& settings = EventsState().settings;
  const char* api_name = nullptr;
  if (opcode == 32 && !settings.threadPoolWorkDisabled.load(std::memory_order_relaxed)) {
    api_name = "TpAllocWork";
  } else if (opcode == 34 && !settings.threadPoolCallbackDisabled.load(std::memory_order_relaxed)) {
    api_name = "TpCallbackStart";
  } else {
    return finish(kStatusTheMessageIsIgnored);
  }
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  if (decoded != kStatusSuccess) return finish(decoded);
  if (list.size() < 5) return finish(kStatusAnInvalidOrCorruptedEventWasFound);
  uint64_t callback = 0;
  uint64_t context = 0;
  try {
    callback = GetEtwProperty<uint64_t>(list, u"CallbackFunction", 2, kUnit);
    uint64_t raw = 0;
    // Tests the early filter's assumption about the raw layout on each decoded event while the
    // filter is on. Switching it off also ends this comparison.
    if (g_early_filter.load(std::memory_order_relaxed) && RawCallback(*record, &raw) &&
        raw != callback) {
      TK_UNIT_LOG(kUnit, kLogWarning,
                  "Thread Pool raw CallbackFunction 0x%llx != TDH 0x%llx (flags 0x%hx, "
                  "length %hu) - disabling the early filter",
                  static_cast<unsigned long long>(raw), static_cast<unsigned long long>(callback),
                  record->EventHeader.Flags, record->UserDataLength);
      g_early_filter.store(false, std::memory_order_relaxed);
    }
    context = GetEtwProperty<uint64_t>(list, u"CallbackContext", 3, kUnit);
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return finish(kStatusUnexpectedFailure);
  }
  const uint32_t pid = record->EventHeader.ProcessId;
  Events::Cache::ProcessCachePtr process;
  uint64_t start_key = 0;
  // Without a start key no verdict can be keyed, so the event is reported unfiltered.
  if (Events::Cache::ProcessCache::Instance().GetProcess(
          pid, process, Events::Cache::kIncludeRetired) == kStatusSuccess &&
      process && process->HasProcessStartKey()) {
    start_key = static_cast<uint64_t>(process->GetProcessStartKey());
    if (GetThreadPoolVerdict(process, pid, start_key, callback)) {
      return finish(kStatusTheMessageIsIgnored);
    }
  }
  auto api = std::make_shared<ApiEvent>();
  api->SetPerformanceEntryMove(std::move(measurement));
  api->SetApiName(api_name);
  api->SetProcedure(callback);
  api->SetArgument1(context);
  if (start_key != 0) api->SetProcessStartKey(static_cast<int64_t>(start_key));
  const NimboStatus filled = FillEtwEventFields(api.get(), record, false, false);
  if (filled != kStatusSuccess) return Dropped(api, filled);
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(api));
  return kStatusSuccess;
}

NimboStatus SummarizeThreadPoolApiEvent(ApiEvent* record) {
  if (record == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!record->HasApiName() || !record->HasProcedure() || !record->HasArgument1() ||
      !record->HasPid()) {
    return TK_UNIT_FAIL(kUnit, kStatusAnInvalidOrCorruptedEventWasFound);
  }
  const std::string name = record->GetApiName();
  const uint64_t procedure = record->GetProcedure();
  const uint64_t argument = record->GetArgument1();
  WString summary;
  // Regions are looked up by start key; without one the raw addresses are printed in hex, for
  // example TpAllocWork( 7FF0, 10 ).
  if (record->HasProcessStartKey()) {
    const uint64_t key = static_cast<uint64_t>(record->GetProcessStartKey());
    const WString procedure_text = DescribeAddress(key, procedure);
    const WString argument_text = DescribeAddress(key, argument);
    // The procedure wins over the argument: if both are unbacked, the behaviour is added once and
    // the target address is the procedure.
    if (procedure_text == MemoryMap::kUnbacked) {
      record->AppendApiBehaviors(std::string("execute_shellcode"));
      record->SetTargetAddress(procedure);
    } else if (argument_text == MemoryMap::kUnbacked) {
      record->AppendApiBehaviors(std::string("execute_shellcode"));
      record->SetTargetAddress(argument);
    }
    TK_RETURN_IF_ERROR(StringLib::FormatWide(summary, u"%hs( %ws, %ws )", name.c_str(),
                                             procedure_text.c_str(), argument_text.c_str()));
  } else {
    TK_RETURN_IF_ERROR(StringLib::FormatWide(summary, u"%hs( %llX, %llX )", name.c_str(),
                                             static_cast<unsigned long long>(procedure),
                                             static_cast<unsigned long long>(argument)));
  }
  std::string text;
  TK_RETURN_IF_ERROR(StringLib::WideToUtf8(summary, text));
  record->SetApiSummaryMove(std::move(text));
  record->InsertEventTypeOrxAt(std::string("info"), 0);
  return kStatusSuccess;
}

}  // namespace ETW
