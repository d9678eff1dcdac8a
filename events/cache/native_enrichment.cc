#include "events/cache/native_enrichment.h"

#include <string>
#include <utility>
#include <vector>

#include "core/logging/unit_trace.h"
#include "eventlib/api_event.h"
#include "eventlib/event.h"
#include "eventlib/file_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "events/sources/source_enrichment.h"
#include "winemu/files/file_api.h"

namespace Events {

namespace {
constexpr char kUnit[] = "EnrichmentCommon";

// The bit of a kind key in the switched-on kinds; 0 for a key that has
// none.
uint64_t KindBit(int32_t kind) {
  if (kind == NativeEnrichment::kPipeKind) return uint64_t{1} << 63;
  if (kind < 0 || kind > 62) return 0;
  return uint64_t{1} << kind;
}

// The kinds whose events go through "find process, kind, lineage".
bool IsPlainKind(int32_t type) {
  switch (type) {
    case 1:   // DNS
    case 5:   // registry
    case 7:   // security log
    case 10:  // image load
    case 14:  // API
    case 15:  // volume device
    case 16:  // credential access
      return true;
    default:
      return false;
  }
}

// The file operations whose file is hashed: creation, modification,
// rename, overwrite, open.
bool IsHashedFileOperation(int32_t opcode) {
  return opcode == 0 || opcode == 1 || opcode == 3 || opcode == 4 || opcode == 5;
}
}  // namespace

void NativeEnrichment::SetSettings(const EnrichmentSettings& settings) {
  Mutex::SrwExclusiveGuard hold(lock_);
  settings_ = settings;
}

EnrichmentSettings NativeEnrichment::settings() const {
  Mutex::SrwSharedGuard hold(lock_);
  return settings_;
}

void NativeEnrichment::EnableSourceKind(int32_t kind, EventsPluginState& state) {
  const uint64_t bit = KindBit(kind);
  if (bit == 0) return;
  state_.store(&state);
  kinds_.fetch_or(bit);
}

void NativeEnrichment::SetKindStepForTesting(KindStep step, void* context) {
  testStep_ = step;
  testContext_ = context;
}

NimboStatus NativeEnrichment::RunKind(int32_t kind, const std::shared_ptr<Event>& event,
                                      const Events::Cache::ProcessCachePtr& process) {
  if (testStep_ != nullptr) return testStep_(testContext_, kind, event, process);
  if ((kinds_.load(std::memory_order_relaxed) & KindBit(kind)) == 0) return kStatusSuccess;
  EventsPluginState* const state = state_.load(std::memory_order_relaxed);
  return state != nullptr ? Sources::EnrichKind(*state, cache_, kind, event, process)
                          : kStatusSuccess;
}

NimboStatus NativeEnrichment::FindProcessAndSetCreated(Event* event,
                                                       Events::Cache::ProcessCachePtr& process) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (event->HasPid()) {
    (void)cache_.GetProcess(event->GetPid(), process,
                            Events::Cache::kIncludeRetired);  // none: empty
  }
  if (!event->HasEventCreated() && event->HasTimestamp()) {
    event->SetEventCreated(event->GetTimestamp());
  }
  return kStatusSuccess;
}

NimboStatus NativeEnrichment::CopyProcessLineage(Event* event,
                                                 const Events::Cache::ProcessCachePtr& process,
                                                 const EnrichmentSettings& settings) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!settings.ancestry_in_all_events) return kStatusSuccess;
  if (process) {
    if (process->HasProcessAncestry()) event->SetProcessAncestryMove(process->GetProcessAncestry());
    if (process->HasDescendentOfDirectMatches()) {
      event->SetDescendentOfDirectMatchesMove(process->GetDescendentOfDirectMatches());
    }
    if (process->HasDescendentOfInherited()) {
      event->SetDescendentOfInheritedMove(process->GetDescendentOfInherited());
    }
  }
  if (!event->HasProcessAncestry()) event->SetProcessAncestryMove({});
  return kStatusSuccess;
}

NimboStatus NativeEnrichment::HashFile(FileEvent* event, const EnrichmentSettings& settings) {
  if (!settings.hash_files) return kStatusSuccess;
  if (event == nullptr || !event->HasFilePath() || !event->HasOpcode()) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (!IsHashedFileOperation(event->GetOpcode()) || event->HasSha256()) return kStatusSuccess;
  const WString path = event->GetFilePath();
  if (settings.hash_size_limit_mb != 0) {
    winemu::WIN32_FILE_ATTRIBUTE_DATA data;
    if (!winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data)) {
      TK_UNIT_TRACE_SET(kUnit, kStatusNotFound);
      return kStatusNotFound;
    }
    const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    if (settings.hash_size_limit_mb * 1048576 < size) return kStatusTooBig;
  }
  std::string sha256;
  const NimboStatus hashed = digests_.Sha256(path, sha256);
  if (hashed == kStatusSuccess && !sha256.empty()) event->SetSha256Move(std::move(sha256));
  return hashed;
}

NimboStatus NativeEnrichment::CopyCommandLine(Event* event, const EnrichmentSettings& settings) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!settings.capture_command_line) {
    if (event->EventType != ProcessEvent::kEventType && event->HasCommandLine()) {
      event->ClearCommandLine();
    }
    return kStatusFeatureIsDisabled;
  }
  if (event->HasCommandLine()) return TK_UNIT_FAIL(kUnit, kStatusAlreadyExists);
  if (!event->HasPid()) return TK_UNIT_FAIL(kUnit, kStatusCommandIsInvalid);
  // A process's start carries its exec's own command line, or none: the
  // entry under its pid is the image before the exec (or another process
  // that had the pid), whose command line is not this one's. (An end takes
  // that of the process that ended.)
  constexpr int32_t kOpcodeTermination = 2;
  if (event->EventType == ProcessEvent::kEventType) {
    const auto* process = static_cast<const ProcessEvent*>(event);
    if (!process->HasOpcode() || process->GetOpcode() != kOpcodeTermination) {
      return TK_UNIT_FAIL(kUnit, kStatusRequestedInformationIsNotAvailableInThe);
    }
  }
  Events::Cache::ProcessCachePtr process;
  TK_UNIT_RETURN_IF_ERROR(kUnit, cache_.GetProcess(event->GetPid(), process, 0));
  if (!process->HasCommandLine()) return TK_UNIT_FAIL(kUnit, kStatusCommandIsInvalid);
  event->SetCommandLineMove(process->GetCommandLine());
  if (process->HasCommandLineTruncated()) {
    event->SetCommandLineTruncated(process->GetCommandLineTruncated());
  }
  return kStatusSuccess;
}

void NativeEnrichment::CopyBehaviorSummaries(Event* event) {
  Events::Cache::ProcessCachePtr process;
  if (cache_.GetProcess(event->GetPid(), process, Events::Cache::kIncludeRetired) !=
      kStatusSuccess) {
    return;
  }
  std::vector<std::string> api, incoming, outgoing;
  {
    Mutex::LockGuard hold(process->BehaviorSummaryLock);
    api.assign(process->BehaviorSummaryApiCalls.begin(), process->BehaviorSummaryApiCalls.end());
    incoming.assign(process->BehaviorSummaryNetworkIncoming.begin(),
                    process->BehaviorSummaryNetworkIncoming.end());
    outgoing.assign(process->BehaviorSummaryNetworkOutgoing.begin(),
                    process->BehaviorSummaryNetworkOutgoing.end());
  }
  event->SetBehaviorSummaryApiCallsMove(std::move(api));
  event->SetBehaviorSummaryNetworkIncomingMove(std::move(incoming));
  event->SetBehaviorSummaryNetworkOutgoingMove(std::move(outgoing));
}

NimboStatus NativeEnrichment::EnrichProcess(const std::shared_ptr<Event>& event,
                                            const EnrichmentSettings& settings) {
  Events::Cache::ProcessCachePtr process;
  (void)FindProcessAndSetCreated(event.get(), process);  // fails only for a null event
  const NimboStatus result = RunKind(ProcessEvent::kEventType, event, process);
  if (result != kStatusSuccess) TK_UNIT_TRACE_SET(kUnit, result);
  auto& record = static_cast<ProcessEvent&>(*event);
  if (!settings.hash_md5 && record.HasMd5()) record.ClearMd5();
  if (!settings.hash_sha1 && record.HasSha1()) record.ClearSha1();
  if (!settings.hash_sha256 && record.HasSha256()) record.ClearSha256();
  return result;
}

NimboStatus NativeEnrichment::EnrichNatively(const std::shared_ptr<Event>& event) {
  if (!event) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  const EnrichmentSettings current = settings();
  const int32_t type = event->EventType;
  NimboStatus result = kStatusSuccess;
  Events::Cache::ProcessCachePtr process;
  if (type == ProcessEvent::kEventType) {
    result = EnrichProcess(event, current);
  } else if (type == FileEvent::kEventType) {
    auto* file = static_cast<FileEvent*>(event.get());
    (void)FindProcessAndSetCreated(event.get(), process);  // the event is not null
    result = RunKind(type, event, process);
    const bool pipe = file->HasPipeType();
    if (pipe) result = RunKind(kPipeKind, event, process);
    if (result != kStatusSuccess) TK_UNIT_TRACE_SET(kUnit, result);
    (void)CopyProcessLineage(event.get(), process, current);  // the event is not null
    if (!pipe) (void)HashFile(file, current);                 // an unhashed file is still reported
  } else if (type == NetworkEvent::kEventType) {
    (void)FindProcessAndSetCreated(event.get(), process);
    result = RunKind(type, event, process);
    if (result != kStatusSuccess) TK_UNIT_TRACE_SET(kUnit, result);
    if (!current.ancestry_in_all_events && event->HasProcessAncestry()) {
      event->ClearProcessAncestry();
    }
    (void)CopyProcessLineage(event.get(), process, current);
  } else if (IsPlainKind(type)) {
    (void)FindProcessAndSetCreated(event.get(), process);
    result = RunKind(type, event, process);
    if (result != kStatusSuccess && type != ApiEvent::kEventType) TK_UNIT_TRACE_SET(kUnit, result);
    (void)CopyProcessLineage(event.get(), process, current);
  } else {
    TK_UNIT_LOG(kUnit, kLogError, "Unsupported event type %d", static_cast<int>(type));
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (current.emit_diagnostic_fields && event->HasPid()) CopyBehaviorSummaries(event.get());
  (void)CopyCommandLine(event.get(), current);  // a missing command line is no failure
  return result;
}

}  // namespace Events
