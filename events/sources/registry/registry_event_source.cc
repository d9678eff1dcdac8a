// The registry event source: its admission check, filter and enrichment.
#include "events/sources/registry/registry_event_source.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/logging/logging.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/translation/file_events.h"
#include "driverlink/translation/kernel_messages.h"
#include "eventlib/categoriser/event_updater.h"
#include "events/cache/cached_process_update.h"
#include "events/sources/cached_process_fields.h"
#include "events/sources/call_stack_fields.h"
#include "events/sources/files/file_event_source.h"
#include "events/sources/process/process_event_source.h"
#include "platform/regex/regex.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/processes.h"

namespace Events::Sources {

namespace {

// What the admission hook of the driver link works on.
struct Admission {
  EventsPluginState* state = nullptr;
  Cache::ProcessCache* cache = nullptr;
};

Admission& AdmissionOf() {
  // Never destroyed: the driver link's threads may hold its address.
  static Admission* const admission = new Admission();
  return *admission;
}

// A write that the flood limit silences is taken in and dropped, counted
// as the queue counts the drops of other sources' flood limits. (A key
// written again by the same process is not reported by design: no drop.)
void CountFloodDrop(EventsPluginState& state) {
  // Only its kind is read: it names the registry row of the counts.
  static const RegistryEvent* const kRegistryKind = new RegistryEvent();
  SourceCount& row = state.sourceCounts.Of(*kRegistryKind);
  row.in.fetch_add(1, std::memory_order_relaxed);
  row.floodLimit.fetch_add(1, std::memory_order_relaxed);
}

// The driver link's hook: the check runs for value writes of cached
// processes only.
NimboStatus AdmitRegistryMessage(const Kernel::RegistryWrite& write, void* context) {
  const auto* admission = static_cast<const Admission*>(context);
  if (admission == nullptr || admission->state == nullptr || admission->cache == nullptr) {
    return kStatusSuccess;
  }
  if (!write.valueSet) return kStatusSuccess;
  Cache::ProcessCachePtr entry;
  if (admission->cache->GetProcess(write.processId, entry, Cache::kIncludeRetired) !=
      kStatusSuccess) {
    return kStatusSuccess;
  }
  const NimboStatus admitted =
      RegistryEventSource::FilterRegistryMessage(admission->state->context, write, entry);
  if (admitted == kStatusReportingLimitExceeded) CountFloodDrop(*admission->state);
  return admitted;
}

bool IsUsableHandle(winemu::HANDLE handle) {
  return handle != nullptr && handle != winemu::INVALID_HANDLE_VALUE;
}

// The UTF-16 units of the written data.
std::vector<char16_t> Units(const Buffer& data, uint64_t count) {
  const size_t units = static_cast<size_t>(std::min<uint64_t>(count, data.Size()) / 2);
  std::vector<char16_t> out(units);
  if (units > 0) std::memcpy(out.data(), data.Data(), units * 2);
  return out;
}

// The value type's name and the decoded value.
void DecodeValue(RegistryEvent& event) {
  const uint64_t type = event.HasKeyType() ? event.GetKeyType() : UINT64_MAX;
  const uint64_t count = event.HasBytesWrittenCount() ? event.GetBytesWrittenCount() : 0;
  const Buffer data = event.HasBytesWritten() ? event.GetBytesWritten() : Buffer();
  const size_t have = std::min<size_t>(static_cast<size_t>(count), data.Size());
  switch (type) {
    case 0:
      event.SetKeyTypeName("none");
      break;
    case 1:
    case 2: {
      event.SetKeyTypeName(type == 1 ? "sz" : "expandSz");
      if (count >= 2) {
        std::vector<char16_t> units = Units(data, count);
        // The terminating zero is dropped.
        const size_t keep = std::min(units.size(), static_cast<size_t>(count / 2 - 1));
        event.SetBytesWrittenString(WString(units.data(), keep));
      }
      break;
    }
    case 3:
      event.SetKeyTypeName("binary");
      break;
    case 4:
    case 5:
      event.SetKeyTypeName(type == 4 ? "dword" : "dwordBigEndian");
      if (count == 4 && have == 4) {
        const uint8_t* b = data.Data();
        event.SetBytesWritten32(type == 4 ? (uint32_t{b[0]} | uint32_t{b[1]} << 8 |
                                             uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24)
                                          : (uint32_t{b[3]} | uint32_t{b[2]} << 8 |
                                             uint32_t{b[1]} << 16 | uint32_t{b[0]} << 24));
      }
      break;
    case 6:
      event.SetKeyTypeName("link");
      break;
    case 7: {
      event.SetKeyTypeName("multiSz");
      if (count == 0) break;
      std::vector<char16_t> units = Units(data, count);
      for (int i = 0; i < 2 && !units.empty() && units.back() == 0; ++i) units.pop_back();
      std::vector<WString> strings;
      WString current;
      for (char16_t unit : units) {
        if (unit == 0) {
          strings.push_back(std::move(current));
          current.clear();
        } else {
          current.push_back(unit);
        }
      }
      strings.push_back(std::move(current));
      event.SetBytesWrittenStringListMove(std::move(strings));
      break;
    }
    case 8:
      event.SetKeyTypeName("resourceList");
      break;
    case 9:
      event.SetKeyTypeName("resourceDescriptor");
      break;
    case 10:
      event.SetKeyTypeName("requirementsList");
      break;
    case 11:
      if (count == 8 && have == 8) {
        event.SetKeyTypeName("qword");
        uint64_t value;
        std::memcpy(&value, data.Data(), sizeof value);
        event.SetBytesWritten64(value);
      }
      break;
    default:
      event.SetKeyTypeName("unknown");
      break;
  }
}

}  // namespace

RegistryEventSource::RegistryEventSource()
    : RegistryEventSource(PluginState(), Cache::ProcessCache::Instance()) {}

RegistryEventSource::RegistryEventSource(EventsPluginState& state, Cache::ProcessCache& cache)
    : state_(state), cache_(cache) {}

bool RegistryEventSource::IsStopped() { return !state_.context.Flag(kFlagRegistryRegistered); }

NimboStatus RegistryEventSource::Start() {
  if (state_.context.Flag(kFlagRegistryRegistered)) return kStatusSuccess;
  Kernel::KernelMessageContext& kernel = ProcessRuntime().kernel;
  Admission& admission = AdmissionOf();
  admission.state = &state_;
  admission.cache = &cache_;
  Kernel::SetBuilder(Kernel::kEntryRegistry, &Kernel::RegistryEntryBuilder);
  kernel.admitRegistryContext.store(&admission);
  kernel.admitRegistry.store(&AdmitRegistryMessage);
  const NimboStatus status = Kernel::SubscribeEntries(Kernel::kEntryRegistry, &kernel);
  if (status != kStatusSuccess) {
    kernel.admitRegistry.store(nullptr);
    TK_TRACE_SET(status);
    return status;
  }
  state_.context.SetFlag(kFlagRegistryRegistered, true);
  return kStatusSuccess;
}

NimboStatus RegistryEventSource::Stop() {
  if (!state_.context.Flag(kFlagRegistryRegistered)) return kStatusSuccess;
  Kernel::KernelMessageContext& kernel = ProcessRuntime().kernel;
  // Returns once no call of the callback runs, so no admission is in flight.
  Kernel::UnsubscribeEntries(Kernel::kEntryRegistry, &kernel);
  kernel.admitRegistry.store(nullptr);
  state_.context.SetFlag(kFlagRegistryRegistered, false);
  return kStatusSuccess;
}

NimboStatus RegistryEventSource::Configure(const SourceSettings& settings,
                                           SourceStateReport& state) {
  const bool requested = (settings.requestedWord & SourceMask(kSourceRegistry)) != 0;
  if (!requested) {
    if (!IsStopped()) (void)Stop();
    return kStatusSuccess;
  }
  const NimboStatus started =
      ConfigureOwnBits(SourceMask(kSourceRegistry), true, kStartFailureText, state);
  state_.context.SetFlag(kFlagRegistryWriteSuppressionDisabled,
                         settings.registryWriteSuppressionDisabled);

  EventsContext& context = state_.context;
  Mutex::SrwExclusiveGuard hold(context.registryFiltersLock);
  context.registryFilterByte = settings.registryFiltersEnforced ? 1 : 0;
  if (settings.registryPaths == context.registryPatterns) return started;
  context.registryPatterns = settings.registryPaths;
  context.registryFilters.clear();
  for (const WString& pattern : settings.registryPaths) {
    auto compiled = std::make_unique<Regex::CompiledWidePattern>();
    if (compiled->Compile(pattern, Regex::kCaseless) != kStatusSuccess) {
      TK_TRACE_SET(kStatusInvalidInput);
      TK_LOG(kLogInfo, "Failed to compile registry filter: %s",
             winemu::Utf16ToUtf8(pattern).c_str());
      continue;
    }
    context.registryFilters.push_back(std::move(compiled));
  }
  return started;
}

NimboStatus RegistryEventSource::FilterRegistryMessage(EventsContext& context,
                                                       const Kernel::RegistryWrite& write,
                                                       const Cache::ProcessCachePtr& entry) {
  if (!entry) return kStatusSuccess;
  if (!write.valueSet) return kStatusSuccess;
  const WString& key = write.keyPath;

  {
    Mutex::SrwSharedGuard hold(context.registryFiltersLock);
    if (context.registryFilterByte != 0) {
      bool matched = false;
      std::vector<WString> groups;
      for (const auto& filter : context.registryFilters) {
        if (Regex::MatchGroupsWide(*filter, key, groups) == kStatusSuccess) {
          matched = true;
          break;
        }
      }
      if (!matched) {
        TK_TRACE_CLEANUP(kStatusTheMessageIsIgnored);
        return kStatusTheMessageIsIgnored;
      }
    }
  }

  Mutex::LockGuard hold(entry->RegistryPathsLock);
  if (entry->RegistryPathsOverflow) {
    TK_TRACE_SET(kStatusReportingLimitExceeded);
    return kStatusReportingLimitExceeded;
  }
  if (entry->RegistryPaths.size() < kPathLimit) {
    if (!entry->RegistryPaths.insert(key).second) {
      TK_TRACE_SET(kStatusAlreadyReported);
      return kStatusAlreadyReported;
    }
    return kStatusSuccess;
  }
  // The process floods: it is silenced here and, once, at the driver.
  entry->RegistryPathsOverflow = true;
  entry->RegistryPaths.clear();
  const winemu::HANDLE handle = entry->ProcessHandle.load();
  if (!context.Flag(kFlagRegistryWriteSuppressionDisabled) && IsUsableHandle(handle)) {
    // Asks the driver to stop reporting the process's registry writes.
    const NimboStatus sent = KernelComms::MuteProcessRegistryWrites(handle);
    if (sent != kStatusSuccess) TK_TRACE_SET(sent);
  }
  TK_TRACE_SET(kStatusReportingLimitExceeded);
  return kStatusReportingLimitExceeded;
}

NimboStatus RegistryEventSource::EnrichEvent(EventsPluginState& state, Cache::ProcessCache& cache,
                                             const std::shared_ptr<RegistryEvent>& event,
                                             const Cache::ProcessCachePtr& process) {
  if (!event) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  if (process && process->HasTrusted() && process->GetTrusted()) {
    TK_TRACE_CLEANUP(kStatusProcessIsTrusted);
    return kStatusProcessIsTrusted;
  }
  DecodeValue(*event);
  if (process) {
    EventsUtils::CopyCachedProcessFields(*event, *process, true, false, true);
  } else if (Logging::IsLevelEnabled(kLogDebug)) {
    const std::string key = event->HasKeyPath() ? winemu::Utf16ToUtf8(event->GetKeyPath()) : "";
    TK_LOG(kLogDebug, "Registry event %s not found in process cache for pid %d.", key.c_str(),
           event->HasPid() ? static_cast<int>(event->GetPid()) : 0);
  }
  // The statuses of the remaining steps leave the event as it is.
  (void)EventsUtils::FillEffectiveProcess(cache, *event);
  EventUpdater::UpdateRegistryEvent(event.get());
  if (!event->HasProcessSignatureExists()) {
    ProcessEventSource::SetProcessSignatureFields(state, event.get());
  }
  (void)EventsUtils::DecodeEventCallStack(*event);
  return kStatusSuccess;
}

}  // namespace Events::Sources
