// The Microsoft-Antimalware-Scan-Interface handler and its per-process
// memories.
#include "events/etw/system/etw_amsi_event.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/caches/lru_cache.h"
#include "core/logging/unit_trace.h"
#include "core/sync/mutex.h"
#include "eventlib/amsi_runtime_log_nested.h"
#include "eventlib/api_event.h"
#include "events/cache/process_cache.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/state/events_plugin_state.h"

namespace ETW {
namespace {

// Turns antimalware scan events into API records and remembers content names and PowerShell texts
// under the process start key. HandleAmsiEvent reads the key, decodes the properties, sorts the
// event by application, notes the name, cleans the text and queues the record; PowerShell text
// also goes to AddAmsiPowerShellLog. GetAmsiRuntimeData later reads both memories back, and
// ForgetAmsiProcess drops them. They share one AmsiMemory, whose lock is held from the lookup to
// the end of the change. Early exits go through Dropped, which closes the running measurement.
constexpr char kUnit[] = "EtwAmsiEvent";
constexpr int32_t kAmsiPerformanceSource = 20;
constexpr size_t kNamesPerProcess = 200;
constexpr size_t kLogsPerProcess = 50;
// Up to 30 texts are simply appended to. From 31 on, a new text replaces the newest one about one
// time in five, and at kLogsPerProcess it does so without exception.
constexpr size_t kLogsSoftLimit = 30;
constexpr uint64_t kProcesses = 64;

using NameSet = std::shared_ptr<std::set<WString>>;
using LogList = std::shared_ptr<std::vector<WString>>;

// A per-process memory from which an exited process can be dropped.
template <typename Value>
class ProcessMemory : public LruCache<uint64_t, Value> {
 public:
  ProcessMemory() : LruCache<uint64_t, Value>(kProcesses) {}
  // Takes the base cache's own lock because it edits the list and index directly. The list node
  // goes first, since its iterator is stored in the index entry. An unknown key changes nothing.
  void Remove(uint64_t start_key) {
    Mutex::LockGuard hold(this->lock_);
    auto indexed = this->index_.find(start_key);
    if (indexed == this->index_.end()) return;
    this->list_.erase(indexed->second);
    this->index_.erase(indexed);
  }
};

// The caches hand out shared pointers to sets and lists that are then changed in place. A cache's
// own lock covers just the lookup, so this outer lock has to stay held while the contents are read
// or changed.
struct AmsiMemory {
  Mutex::CriticalSectionLock lock;
  ProcessMemory<NameSet> names;
  ProcessMemory<LogList> logs;
};

// Created on first use and never destroyed, so a consumer thread still running at program exit
// finds it intact.
AmsiMemory& Memory() {
  static AmsiMemory* memory = new AmsiMemory();
  return *memory;
}

// Gives a process its empty set and list; the caller holds the lock.
void RegisterLocked(AmsiMemory& memory, uint64_t key) {
  NameSet existing;
  // A known process keeps what it has; without this return each new scan would start from an empty
  // set and list.
  if (memory.names.Get(key, existing) == kStatusSuccess) return;
  (void)memory.names.Put(key, std::make_shared<std::set<WString>>());
  (void)memory.logs.Put(key, std::make_shared<std::vector<WString>>());
}

// Closes the measurement, if one was started, and passes the status through so that callers can
// return it directly. The record is null when the event is refused before measuring begins; trace
// is false for events left out on purpose.
NimboStatus Dropped(const std::shared_ptr<ApiEvent>& record, NimboStatus status,
                    bool trace = true) {
  if (trace) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record) Events::Internal::FinishEventMeasurement(record);
  return status;
}

// The comparison is case-sensitive, so paths must be lowered before they are tested against
// kModuleDirectories.
bool StartsWith(const WString& text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Written in lower case to match the lowered content name. The closing backslash keeps a sibling
// such as "c:\program files\powershellx\" from matching.
constexpr std::u16string_view kModuleDirectories[] = {
    u"c:\\windows\\system32\\windowspowershell\\",
    u"c:\\program files\\windowspowershell\\",
    u"c:\\program files (x86)\\windowspowershell\\",
    u"c:\\program files\\powershell\\",
};

}  // namespace

// Example: two blanks, "a", two blanks, "b", one blank, "c" has a leading run of two. Both pairs
// go and the single blank stays, giving "ab c".
WString CleanAmsiContent(WString text) {
  if (text.size() > 1 && text[0] == u'\r' && text[1] == u'\n') text.erase(0, 2);
  size_t run = 0;
  while (run < text.size() && IsBlank(text[run])) ++run;
  // With no leading blank there is nothing to remove. A text of blanks only is one single run and
  // would come out empty, so it is returned as it is.
  if (run == 0 || run == text.size()) return text;
  // Every leftmost, non-overlapping occurrence of the leading run goes:
  // a Knuth-Morris-Pratt scan, linear in the text and the run.
  const WString pattern = text.substr(0, run);
  // fallback[i] is the length of the longest proper prefix of the run that also ends at position
  // i. For space, tab, space it is 0, 0, 1.
  std::vector<size_t> fallback(run, 0);
  for (size_t i = 1, k = 0; i < run; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = fallback[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    fallback[i] = k;
  }
  WString out;
  out.reserve(text.size());
  size_t matched = 0;
  for (char16_t c : text) {
    while (matched > 0 && c != pattern[matched]) {
      // Characters of a broken partial match that can no longer start one
      // are kept.
      const size_t keep = matched - fallback[matched - 1];
      // Example: the run is three spaces and the text has two before "x". With matched = 2 one
      // space is kept and matched falls to 1, then the other is kept and it falls to 0, so both
      // survive.
      out.append(pattern, 0, keep);
      matched = fallback[matched - 1];
    }
    if (c == pattern[matched]) {
      // Starting again from 0 keeps occurrences from overlapping: with a run of two, three blanks
      // in a row lose two and keep one.
      if (++matched == run) matched = 0;  // a whole occurrence: dropped
    } else {
      // Reached with matched at 0 only, because the loop above ends there or at a matching
      // character.
      out.push_back(c);
    }
  }
  // The text may end inside a partial match; those characters are not a whole run and are kept.
  out.append(pattern, 0, matched);
  return out;
}

void AddAmsiPowerShellLog(uint64_t start_key, const WString& text) {
  Events::Cache::ProcessCachePtr process;
  const NimboStatus found =
      Events::Cache::ProcessCache::Instance().FindByProcessStartKey(start_key, process);
  // A failed lookup is only traced and the text is still stored; just a process that is found and
  // marked trusted is skipped. This happens before the memory lock is taken, so the process lookup
  // does not run under it.
  if (found != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, found);
  } else if (process && process->HasTrusted() && process->GetTrusted()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusProcessIsTrusted);
    return;
  }
  AmsiMemory& memory = Memory();
  Mutex::LockGuard hold(memory.lock);
  RegisterLocked(memory, start_key);
  LogList logs;
  if (memory.logs.Get(start_key, logs) != kStatusSuccess || !logs) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return;
  }
  // pop_back removes the newest text, so the earliest ones stay. With 35 texts the list either
  // stays at 35 or grows to 36; at 50 both branches make room first, so it never exceeds 50.
  if (logs->size() > kLogsSoftLimit && std::rand() % 5 == 0) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "AMSI PowerShell soft cache size limit reached - dropping previous");
    logs->pop_back();
  } else if (logs->size() >= kLogsPerProcess) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "AMSI PowerShell hard cache size limit reached - dropping previous");
    logs->pop_back();
  }
  logs->push_back(text);
}

NimboStatus GetAmsiRuntimeData(uint64_t start_key, std::vector<WString>& filenames,
                               std::vector<AmsiRuntimeLogNested>& logs) {
  AmsiMemory& memory = Memory();
  Mutex::LockGuard hold(memory.lock);
  NameSet names;
  // Adding a PowerShell text registers an empty name set too, so a process whose scans had no
  // content name is still found here.
  if (memory.names.Get(start_key, names) != kStatusSuccess || !names) return kStatusNotFound;
  filenames.insert(filenames.end(), names->begin(), names->end());
  LogList texts;
  // A process with names but no PowerShell texts gets no log entry, and the call still succeeds.
  if (memory.logs.Get(start_key, texts) == kStatusSuccess && texts && !texts->empty()) {
    AmsiRuntimeLogNested log;
    log.SetAmsiApplication(u"PowerShell");
    log.SetAmsiLogs(*texts);
    logs.push_back(std::move(log));
  }
  return kStatusSuccess;
}

void ForgetAmsiProcess(uint64_t start_key) {
  AmsiMemory& memory = Memory();
  Mutex::LockGuard hold(memory.lock);
  memory.names.Remove(start_key);
  memory.logs.Remove(start_key);
}

void ResetAmsiMemoryForTesting() {
  AmsiMemory& memory = Memory();
  Mutex::LockGuard hold(memory.lock);
  memory.names.Clear();
  memory.logs.Clear();
}

NimboStatus HandleAmsiEvent(const winemu::EVENT_RECORD* record,
                            const winemu::TRACE_EVENT_INFO* info) {
  if (record == nullptr || info == nullptr) return Dropped(nullptr, kStatusUnexpectedFailure);
  auto api = std::make_shared<ApiEvent>();
  api->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kAmsiPerformanceSource, std::string()));
  if (record->EventHeader.EventDescriptor.Id != 1101) {
    return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
  }
  uint64_t start_key = 0;
  std::vector<uint64_t> stack;
  // The start key read here is the key of both memories, so a failure must end the handling before
  // anything is stored.
  const NimboStatus extended = ReadEtwExtendedData(record, true, &start_key, stack);
  if (extended != kStatusSuccess) return Dropped(api, extended);
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  if (decoded != kStatusSuccess) return Dropped(api, decoded);
  if (list.size() < 10) return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
  try {
    api->SetReturnValue(GetEtwProperty<uint32_t>(list, u"scanResult", 2, kUnit));
    WString app = GetEtwProperty<WString>(list, u"appname", 3, kUnit);
    bool keep = true;
    if (app == u"JScript" || app == u"VBScript" || app == u"WMI" || app == u"OFFICE_VBA") {
      api->SetAppName(app);
    } else if (StartsWith(app, u"Excel")) {
      api->SetAppName(u"OFFICE_XLM");
    } else if (StartsWith(app, u"PowerShell")) {
      api->SetAppName(u"PowerShell");
    } else {
      // Applications outside the list above are reported only with diagnostic fields on. Their
      // record then has a HIDDEN_ name and no scanned text, because keep also guards the content
      // step.
      keep = false;
      if (app != u"DotNet" && app != u"coreclr") {
        const std::string narrow(app.begin(), app.end());
        TK_UNIT_LOG(kUnit, kLogDebug, "Unhandled AMSI app: %s", narrow.c_str());
      }
      if (!EventsState().settings.emitDiagnosticFields.load(std::memory_order_relaxed)) {
        return Dropped(api, kStatusSuccess, false);
      }
      api->SetAppName(app == u"DotNet" || app == u"coreclr" ? WString(u"HIDDEN_.NET")
                                                            : u"HIDDEN_" + app);
    }
    const WString name = GetEtwProperty<WString>(list, u"contentname", 4, kUnit);
    if (!name.empty()) {
      {
        // The inner scope frees the lock before the rest of the record is built;
        // AddAmsiPowerShellLog takes the same lock further down.
        AmsiMemory& memory = Memory();
        Mutex::LockGuard hold(memory.lock);
        RegisterLocked(memory, start_key);
        NameSet names;
        // Once the set holds 200 names it is left as it is, even for a name already in it. The
        // record still carries the name.
        if (memory.names.Get(start_key, names) == kStatusSuccess && names &&
            names->size() < kNamesPerProcess) {
          names->insert(name);
        } else {
          TK_UNIT_LOG(kUnit, kLogDebug, "AMSI filename cache size limit reached - dropping");
        }
      }
      api->SetContentName(name);
      WString lower = name;
      for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      }
      for (std::u16string_view directory : kModuleDirectories) {
        // Module files yield no record, yet their names were already remembered above and
        // GetAmsiRuntimeData will return them.
        if (StartsWith(lower, directory)) return Dropped(api, kStatusSuccess, false);
      }
    }
    const uint32_t original = GetEtwProperty<uint32_t>(list, u"originalsize", 6, kUnit);
    api->SetSize(original);
    if (keep) {
      const std::string bytes = GetEtwProperty<std::string>(list, u"content", 7, kUnit);
      WString text(bytes.size() / 2, u'\0');
      for (size_t i = 0; i < text.size(); ++i) {
        // Joins two bytes, low byte first: 0x41 0x00 becomes "A". The casts to uint8_t stop a byte
        // such as 0xE9 from being sign-extended over the upper half. An odd last byte is dropped
        // by the division above.
        text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                        (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
      }
      text = CleanAmsiContent(std::move(text));
      api->SetBuffer(text);
      // Counts UTF-16 units after cleaning. It only logs; the text is neither cut nor refused.
      if (text.size() > 20000) {
        const WString app_name = api->GetAppName();
        const std::string narrow(app_name.begin(), app_name.end());
        TK_UNIT_LOG(kUnit, kLogDebug,
                    "Unexpected large AMSI runtime log - app=%s length=%zu originalsize=%lu",
                    narrow.c_str(), text.size(), static_cast<unsigned long>(original));
      }
      if (api->GetAppName() == u"PowerShell") AddAmsiPowerShellLog(start_key, text);
    }
    const std::string hash = GetEtwProperty<std::string>(list, u"hash", 8, kUnit);
    static const char16_t kDigits[] = u"0123456789abcdef";
    WString hex;
    hex.reserve(hash.size() * 2);
    // The unsigned type keeps both halves in 0 to 15, so they can index kDigits: 0xA7 gives "a7".
    for (unsigned char byte : hash) {
      hex.push_back(kDigits[byte >> 4]);
      hex.push_back(kDigits[byte & 0xF]);
    }
    api->SetHashMove(std::move(hex));
  } catch (const EtwPropertyLookupError&) {
    // A property that fails late, such as the hash, drops the record but leaves the name and text
    // remembered before it in place.
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return Dropped(api, kStatusUnexpectedFailure);
  }
  api->SetApiName("AmsiScanBuffer");
  const NimboStatus filled = FillEtwEventFields(api.get(), record, false, false);
  if (filled != kStatusSuccess) return Dropped(api, filled);
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(api));
  return kStatusSuccess;
}

}  // namespace ETW
