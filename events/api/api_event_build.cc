// ApiEventBuilder::Build: the completion of an "api" record on the events
// queue thread, and the identities of the events already reported.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/logging/unit_trace.h"
#include "eventlib/amsi_runtime_log_nested.h"
#include "eventlib/api_event.h"
#include "eventlib/categoriser/event_updater.h"
#include "eventlib/signature_nested.h"
#include "events/api/api_event_builder.h"
#include "events/api/api_module_facts.h"
#include "events/cache/process_cache_type.h"
#include "events/etw/decoding/etw_callback.h"
#include "events/etw/etw_context.h"
#include "events/etw/kernel/etw_kernel_api_event.h"
#include "events/etw/kernel/etw_kernel_event_tracing_event.h"
#include "events/etw/kernel/etw_thread_pool_event.h"
#include "events/etw/network/etw_winhttp_event.h"
#include "events/etw/network/etw_wininet_event.h"
#include "events/etw/stacks/etw_call_stacks.h"
#include "events/etw/system/etw_amsi_event.h"
#include "events/sources/process/process_event_source.h"
#include "events/state/events_hooks.h"
#include "events/state/events_plugin_state.h"
#include "platform/hashing/platform_hash.h"
#include "platform/system/system_facts.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"

namespace {

constexpr char kUnit[] = "ApiEvent";

// Traces the status under this unit's name and hands the same status back, so an error path can
// report and return in one expression.
NimboStatus Fail(NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

// The provider flags of ApiEvent::EventFlag.
enum : uint64_t {
  // Each value is one bit, yet RunSourceBuilder switches on the whole number. An event carrying
  // two of them, say 0x800 + 0x10000 = 0x10800, matches no case and is refused as unknown.
  kFlagKernelAudit = 0x800,
  kFlagThreatIntelligence = 0x10000,
  kFlagWin32k = 0x20000,
  kFlagAmsi = 0x200000,
  kFlagTcpip = 0x400000,
  kFlagWmi = 0x800000,
  kFlagAttackSurface = 0x1000000,
  kFlagLdap = 0x2000000,
  kFlagWebIo = 0x4000000,
  kFlagWinInet = 0x8000000,
  kFlagEventTracing = 0x10000000,
  kFlagCommonOnly = 0x40000000,
  kFlagThreadPool = 0x80000000,
};

// The build from which low-integrity, untrusted and anti-malware-light
// processes are no longer trusted for their API calls.
constexpr uint32_t kUntrustedLowIntegrityBuild = 22000;

// Without a cached record there is nothing to judge by, so the answer is false. by_trusted_field
// is written on every path and tells Build whether the record's own field decided, which is the
// one case that also affects the ETW callback.
bool IsTrusted(const ProcessCachePtr& acting, bool& by_trusted_field) {
  by_trusted_field = false;
  if (!acting) return false;
  if (acting->HasTrusted() && acting->GetTrusted()) {
    by_trusted_field = true;
    return true;
  }
  bool by_integrity = false;
  if (acting->HasProcessIntegrityLevel()) {
    // The comparison is exact and case-sensitive: "low" and "untrusted" count, while "medium" or a
    // missing level does not.
    const std::string level = acting->GetProcessIntegrityLevel();
    by_integrity = level == "low" || level == "untrusted";
  }
  const bool by_protection = acting->HasProcessProtection() &&
                             acting->GetProcessProtection() == "PsProtectedSignerAntimalware-Light";
  // The build is asked only when it matters.
  return (by_integrity || by_protection) && !System::IsNtBuildAtLeast(kUntrustedLowIntegrityBuild);
}

// The ETW call-stack analysis, then the provider's own part.
NimboStatus RunSourceBuilder(ApiEvent* event, uint64_t flag, ProcessCachePtr& acting,
                             ProcessCachePtr& target) {
  // Wrapped in a lambda so that each case below decides whether the analysis runs and in what
  // order; several providers go without it.
  auto analyzed = [event]() { return ETW::AnalyzeEtwCallStack(*event); };
  switch (flag) {
    case kFlagKernelAudit:
      TK_UNIT_RETURN_IF_ERROR(kUnit, analyzed());
      // Both process pointers are references to Build's own variables, so what a builder leaves in
      // them is what the later steps work with.
      return ETW::DescribeKernelApiEvent(*event, acting, target);
    case kFlagThreatIntelligence:
      // An event that already names its final user module has no need of the analysis. That name
      // can also become part of the identity, so it has to be settled before IdentityDigest runs.
      if (!event->HasCallStackFinalUserModuleName()) TK_UNIT_RETURN_IF_ERROR(kUnit, analyzed());
      return ApiEventBuilder::BuildThreatIntelligenceEvent(event, acting, target);
    case kFlagWin32k:
      TK_UNIT_RETURN_IF_ERROR(kUnit, analyzed());
      return ApiEventBuilder::BuildWin32kEvent(event);
    case kFlagAmsi:
      return ApiEventBuilder::BuildAmsiEvent(event);
    case kFlagTcpip:
      TK_UNIT_RETURN_IF_ERROR(kUnit, analyzed());
      return ApiEventBuilder::BuildNetworkApiEvent(event);
    case kFlagWmi:
      return ApiEventBuilder::BuildWmiEvent(event, acting);
    case kFlagAttackSurface:
      TK_UNIT_RETURN_IF_ERROR(kUnit, analyzed());
      return ApiEventBuilder::BuildDeviceIoControlEvent(event);
    case kFlagLdap:
      return ApiEventBuilder::BuildLdapEvent(event);
    case kFlagWebIo:
      return ETW::SummarizeWebIoApiEvent(event);
    case kFlagWinInet:
      return ETW::SummarizeWinINetApiEvent(event);
    case kFlagEventTracing:
      return ETW::BuildEventTracingApiSummary(event);
    // No provider part at all: the event goes on as it came, and if it has no summary its API name
    // stands in for one.
    case kFlagCommonOnly:
      return kStatusSuccess;
    case kFlagThreadPool:
      return ETW::SummarizeThreadPoolApiEvent(event);
    // An unknown flag ends Build before the digest is computed, so such an event leaves no mark in
    // the dedup cache.
    default:
      TK_UNIT_LOG(kUnit, kLogDebug, "Unknown flag:%llu", static_cast<unsigned long long>(flag));
      return kStatusUnexpectedFailure;
  }
}

// The creation time of a process that has no start key: the cached
// record's, else the live process's; 0 when neither is known.
uint64_t CreationTimeOf(uint32_t pid, const ProcessCachePtr& acting) {
  // The record is believed only if it names the same pid; otherwise its creation time would belong
  // to some other process.
  if (acting && acting->HasCreationTime() && acting->HasPid() && acting->GetPid() == pid) {
    return acting->GetCreationTime();
  }
  const winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  // The process may have exited by now or refuse to be opened. The 0 then goes into the digest
  // beside the pid.
  if (!winemu::IsValidHandleValue(process)) return 0;
  uint64_t creation = 0;
  uint64_t exit = 0;
  // The creation alone: the running times would cost a read of the stat line.
  if (!winemu::GetProcessTimes(process, &creation, &exit, nullptr, nullptr)) creation = 0;
  winemu::CloseHandle(process);
  return creation;
}

// Adds one piece to a running hash. Empty input is skipped, so an empty string leaves the digest
// as if the field were absent.
void Feed(const HashContext& hash, const void* data, size_t length) {
  if (length == 0) return;
  const NimboStatus fed = PlatformHash::Update(hash, data, static_cast<uint32_t>(length));
  if (fed != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, fed);
}

// The identity of the event: its process, the summary text (also
// returned), the acting code and the behaviours.
NimboStatus IdentityDigest(const ApiEvent& event, const ProcessCachePtr& acting,
                           ApiSummaryDedupCache::Digest& digest, std::string& summary) {
  std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
  if (!hash) return Fail(kStatusFailedToInitialize);
  // The start key identifies a process by itself, so the pid stays out of the digest when a key is
  // present: the same pid under two keys gives two identities.
  if (event.HasProcessStartKey()) {
    const int64_t key = event.GetProcessStartKey();
    Feed(*hash, &key, sizeof(key));
  } else {
    // A pid alone would match a later process that reuses it.
    const uint32_t pid = event.GetPid();
    // With pid 61000 created at 1000 and later reused by a process created at 2000, the two
    // digests differ, and the second process's first call is still reported.
    const uint64_t created = CreationTimeOf(pid, acting);
    Feed(*hash, &pid, sizeof(pid));
    Feed(*hash, &created, sizeof(created));
  }
  // The unique summary comes first because the shown one may hold details that vary between calls,
  // such as a size. "VirtualAlloc( Unbacked, 4096 )" and "VirtualAlloc( Unbacked, 8192 )" are one
  // event if both carry the unique text "VirtualAlloc( Unbacked )".
  summary = event.HasApiSummaryUnique() ? event.GetApiSummaryUnique()
            : event.HasApiSummary()     ? event.GetApiSummary()
                                        : event.GetApiName();
  Feed(*hash, summary.data(), summary.size());
  // One of the three describes the acting code, the most exact first. Once an address is present,
  // a different region reason or module name no longer makes the event new.
  if (event.HasActingAddress()) {
    const uint64_t address = event.GetActingAddress();
    Feed(*hash, &address, sizeof(address));
  } else if (event.HasActingRegionReason()) {
    const WString reason = event.GetActingRegionReason();
    Feed(*hash, reason.data(), reason.size() * sizeof(char16_t));
  } else if (event.HasCallStackFinalUserModuleName()) {
    const WString name = event.GetCallStackFinalUserModuleName();
    Feed(*hash, name.data(), name.size() * sizeof(char16_t));
  }
  if (event.HasApiBehaviors()) {
    for (const std::string& behaviour : event.GetApiBehaviors()) {
      Feed(*hash, behaviour.data(), behaviour.size());
    }
  }
  std::string raw;
  TK_UNIT_RETURN_IF_ERROR(kUnit, PlatformHash::Finish(*hash, &raw));
  // The copy below takes digest.size() bytes from raw, so a result of any other length must be
  // refused first.
  if (raw.size() != digest.size()) return Fail(kStatusUnexpectedFailure);
  std::memcpy(digest.data(), raw.data(), digest.size());
  return kStatusSuccess;
}

// Fields the record lacks are left as the event has them; fields it has replace the event's own.
// The caller must first make sure that the record belongs to the event's process.
void CopyActingFacts(ApiEvent* event, const ProcessEvent& record) {
  if (record.HasProcessPath()) event->SetProcessPath(record.GetProcessPath());
  if (record.HasProcessName()) event->SetProcessName(record.GetProcessName());
  if (record.HasUniquePid()) event->SetUniquePid(record.GetUniquePid());
  if (record.HasProcessIntegrityLevel()) {
    event->SetProcessIntegrityLevel(record.GetProcessIntegrityLevel());
  }
  if (record.HasProcessProtection()) event->SetProcessProtection(record.GetProcessProtection());
  if (record.HasCommandLine()) event->SetCommandLine(record.GetCommandLine());
  if (record.HasParentProcessPath()) event->SetParentProcessPath(record.GetParentProcessPath());
  if (record.HasProcessSignature()) event->SetProcessSignature(record.GetProcessSignature());
  if (record.HasProcessSignatureSigner()) {
    event->SetProcessSignatureSigner(record.GetProcessSignatureSigner());
  }
  if (record.HasProcessSignatureThumbprint()) {
    event->SetProcessSignatureThumbprint(record.GetProcessSignatureThumbprint());
  }
  if (record.HasProcessSignatureStatus()) {
    event->SetProcessSignatureStatus(record.GetProcessSignatureStatus());
  }
  if (record.HasProcessSignatureTrusted()) {
    event->SetProcessSignatureTrusted(record.GetProcessSignatureTrusted());
  }
  if (record.HasProcessSignatureExists()) {
    event->SetProcessSignatureExists(record.GetProcessSignatureExists());
  }
  // The three user fields go together. If the event already names a user, neither the domain nor
  // the SID is taken from the record, which could otherwise pair one account's name with another's
  // SID.
  if (!event->HasUserName()) {
    if (record.HasUserName()) event->SetUserName(record.GetUserName());
    if (record.HasUserDomain()) event->SetUserDomain(record.GetUserDomain());
    if (record.HasUserSid()) event->SetUserSid(record.GetUserSid());
  }
}

// The counterpart for the process acted upon: the same record type, but written to the event's
// target fields, so the acting process's facts stay untouched.
void CopyTargetFacts(ApiEvent* event, const ProcessEvent& record) {
  if (record.HasProcessName()) event->SetTargetProcessName(record.GetProcessName());
  if (record.HasProcessPath()) event->SetTargetProcessPath(record.GetProcessPath());
  if (record.HasProcessIntegrityLevel()) {
    event->SetTargetProcessIntegrityLevel(record.GetProcessIntegrityLevel());
  }
  if (record.HasProcessProtection()) {
    event->SetTargetProcessProtection(record.GetProcessProtection());
  }
  if (record.HasUniquePid()) event->SetTargetUniquePid(record.GetUniquePid());
  if (record.HasCreatedSuspended()) event->SetTargetCreatedSuspended(record.GetCreatedSuspended());
}

}  // namespace

namespace {
// A digest's bytes are already evenly spread: its first eight are its hash.
struct DigestHash {
  size_t operator()(const ApiSummaryDedupCache::Digest& digest) const {
    uint64_t head = 0;
    // Copying the bytes avoids reading a byte array through a uint64_t pointer, which alignment
    // and aliasing rules forbid. The digest must hold at least eight bytes.
    std::memcpy(&head, digest.data(), sizeof head);
    return static_cast<size_t>(head);
  }
};
}  // namespace

struct ApiSummaryDedupCache::State {
  // FindAndPut's lookup and insertion under one hold of the cache lock.
  class Cache : public LruCache<Digest, uint8_t, DigestHash> {
   public:
    Cache() : LruCache(ApiSummaryDedupCache::kCapacity) {}
    NimboStatus FindAndPut(const Digest& digest, bool& seen) {
      // With separate calls, two threads bringing the same digest could both miss it and both
      // report the event. Under one hold, exactly one of them finds it absent.
      Mutex::LockGuard hold(lock_);
      uint8_t present = 0;
      // The stored value carries no information; being present is the answer. Any status other
      // than success counts as not seen.
      seen = GetLocked(digest, present, false) == kStatusSuccess;
      // The digest is put back for a repeat too, and the status of this step is what the caller
      // receives, not that of the lookup.
      return PutLocked(digest, 1, nullptr);
    }
  };
  Cache cache;
};

ApiSummaryDedupCache::ApiSummaryDedupCache() : state_(std::make_shared<State>()) {}

ApiSummaryDedupCache& ApiSummaryDedupCache::Instance() {
  // One cache for the whole process, created on first use. It is deliberately left undestroyed, so
  // a thread still building events during exit does not meet a dead object.
  static ApiSummaryDedupCache* cache = new ApiSummaryDedupCache();
  return *cache;
}

NimboStatus ApiSummaryDedupCache::FindAndPut(const Digest& digest, bool& seen) {
  return state_->cache.FindAndPut(digest, seen);
}

void ApiSummaryDedupCache::ClearForTesting() { state_->cache.Clear(); }

// Walks both paths element by element. Either slash separates, a run of them counts as one, and
// leading or trailing ones are ignored. So "C:\a\b.dll" and "C:/a//b.dll" both read as C:, a,
// b.dll and match. Letter case matters.
bool ApiEventBuilder::SamePath(WStringView a, WStringView b) {
  auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  size_t i = 0;
  size_t j = 0;
  while (true) {
    while (i < a.size() && separator(a[i])) ++i;
    while (j < b.size() && separator(b[j])) ++j;
    // When one path runs out, they are equal only if the other has run out too: "C:\a" against
    // "C:\a\b.dll" ends here with false after two matching elements.
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    // Despite their names, end_a and end_b hold where the elements start; i and j then move on to
    // the ends. Both elements have at least one character here, so every pass advances and the
    // loop terminates.
    const size_t end_a = i;
    while (i < a.size() && !separator(a[i])) ++i;
    const size_t end_b = j;
    while (j < b.size() && !separator(b[j])) ++j;
    if (a.substr(end_a, i - end_a) != b.substr(end_b, j - end_b)) return false;
  }
}

NimboStatus ApiEventBuilder::Build(ApiEvent* event, ProcessCachePtr& acting_process) {
  // The ordinary entry, working on the plugin's shared state; the overload below takes the state
  // as an argument so a caller can supply its own.
  return Build(event, acting_process, ETW::EventsState());
}

NimboStatus ApiEventBuilder::Build(ApiEvent* event, ProcessCachePtr& acting_process,
                                   Events::EventsPluginState& state) {
  if (event == nullptr) return Fail(kStatusUnexpectedFailure);
  // The later steps read these without asking again: the pid for the trust and self-target steps,
  // the API name as the last choice of summary, the flag to pick the builder.
  if (!event->HasPid() || !event->HasApiName() || !event->HasEventProvider() ||
      !event->HasEventFlag()) {
    return Fail(kStatusAnInvalidOrCorruptedEventWasFound);
  }
  const uint32_t pid = event->GetPid();

  bool by_trusted_field = false;
  if (IsTrusted(acting_process, by_trusted_field)) {
    // Only a trusted process is dropped at the ETW callback from now on;
    // the integrity and protection rules drop its API events here alone,
    // so its network, DNS and security events still come.
    if (by_trusted_field) {
      ETW::AddTrustedPid(pid);
      // The setting governs the log line alone; the event is dropped either way.
      if (state.settings.logUserTrustedApiEvents.load(std::memory_order_relaxed)) {
        TK_UNIT_LOG(kUnit, kLogInfo, "Dropping API event from trusted PID=%u", pid);
      }
    }
    return Fail(kStatusProcessIsTrusted);
  }

  ProcessCachePtr target;
  // The target is looked up before the provider's part because the builders receive it. The
  // lookup's status is ignored, since the later steps test the pointer itself.
  if (event->HasTargetProcessId() && state.processCache) {
    (void)state.processCache->GetProcess(event->GetTargetProcessId(), Events::kLookupLiveAndRetired,
                                         target);
  }

  TK_UNIT_RETURN_IF_ERROR(kUnit,
                          RunSourceBuilder(event, event->GetEventFlag(), acting_process, target));

  ApiSummaryDedupCache::Digest digest{};
  std::string summary;
  // This must follow the provider's builder, which may write the summary and the other fields that
  // the digest is made of.
  TK_UNIT_RETURN_IF_ERROR(kUnit, IdentityDigest(*event, acting_process, digest, summary));
  bool seen = false;
  TK_UNIT_RETURN_IF_ERROR(kUnit, ApiSummaryDedupCache::Instance().FindAndPut(digest, seen));
  // Leaving here spares a repeat the file reads, field copies and categorising below.
  if (seen) return Fail(kStatusAlreadyReported);
  if (acting_process) {
    // The record can be shared with other threads, so its set is changed under its own lock. Only
    // first reports get this far.
    Mutex::LockGuard hold(acting_process->BehaviorSummaryLock);
    acting_process->BehaviorSummaryApiCalls.insert(summary);
  }

  if (event->HasEtwCallStack()) {
    // Classification needs the raw stack, so the stack is cleared only afterwards; the finished
    // event does not carry it.
    TK_UNIT_RETURN_IF_ERROR(kUnit, ClassifyCallStack(event, acting_process));
    event->ClearEtwCallStack();
  }

  // The provenance path of the acting region takes precedence over the module path from the call
  // stack. The facts are still stored in the final user module's fields, whichever path they came
  // from.
  const bool has_provenance = event->HasActingRegionProvenancePath();
  WString final_module;
  if (has_provenance) {
    final_module = event->GetActingRegionProvenancePath();
  } else if (event->HasCallStackFinalUserModulePath()) {
    final_module = event->GetCallStackFinalUserModulePath();
  }
  if (has_provenance || event->HasCallStackFinalUserModulePath()) {
    std::string sha256;
    std::vector<SignatureNested> signatures;
    if (ApiModuleFacts::Read(final_module, sha256, signatures)) {
      // A successful read can come without a digest, for instance for a symbolic link. The signer
      // list is set in that case as well.
      if (!sha256.empty()) event->SetCallStackFinalUserModuleSha256(sha256);
      event->SetCallStackFinalUserModuleSignatureMove(std::move(signatures));
    }
  }
  if (event->HasCallStackFinalHookModule()) {
    const WString hook = event->GetCallStackFinalHookModule();
    // A hook inside the final module would repeat the facts just read. If no final module is
    // known, final_module is empty and any named hook module is read.
    if (!SamePath(hook, final_module)) {
      std::string sha256;
      std::vector<SignatureNested> signatures;
      if (ApiModuleFacts::Read(hook, sha256, signatures)) {
        if (!sha256.empty()) event->SetCallStackFinalHookModuleSha256(sha256);
        event->SetCallStackFinalHookModuleSignatureMove(std::move(signatures));
      }
    }
  }

  // The record is rejected only when both start keys are known and differ, as happens when it
  // describes another process behind the same pid. If either key is missing, the record is
  // accepted.
  if (acting_process && !(event->HasProcessStartKey() && acting_process->HasProcessStartKey() &&
                          event->GetProcessStartKey() != acting_process->GetProcessStartKey())) {
    CopyActingFacts(event, *acting_process);
    // The signature is looked up only if neither the event nor the record had one, and it needs a
    // path, so this comes after the copy.
    if (!event->HasProcessSignatureExists() && event->HasProcessPath()) {
      Events::Sources::ProcessEventSource::SetProcessSignatureFields(state, event);
    }
    const WString cached_path =
        acting_process->HasProcessPath() ? acting_process->GetProcessPath() : WString();
    // A path known to the record has already replaced the event's own. What remains to be caught
    // is an event that names "C:\app.exe" while the record has no path: the cached side is then
    // empty and the two differ.
    if (event->HasProcessPath() && !SamePath(event->GetProcessPath(), cached_path)) {
      return Fail(kStatusInvalidOrUnpermittedStateEncountered);
    }
  }

  // A process acting on itself is reported without a target. Resetting the pointer matters as much
  // as clearing the id, because the copy below looks at the pointer.
  if (event->HasTargetProcessId() && event->GetTargetProcessId() == pid) {
    event->ClearTargetProcessId();
    target.reset();
  }

  // The same start key rule as for the acting process: two known, different keys mean that the
  // record is not the event's target.
  if (target && !(event->HasTargetProcessStartKey() && target->HasProcessStartKey() &&
                  event->GetTargetProcessStartKey() != target->GetProcessStartKey())) {
    CopyTargetFacts(event, *target);
  }

  // Called once the module, acting and target facts are in place, so the categoriser can draw on
  // all of them.
  EventUpdater::UpdateApiEvent(event);

  // The AMSI data is filed by start key, so an event without one goes without it. A failed lookup
  // does not fail the event, and empty lists leave their fields unset.
  if (event->HasProcessStartKey()) {
    std::vector<WString> filenames;
    std::vector<AmsiRuntimeLogNested> logs;
    if (ETW::GetAmsiRuntimeData(static_cast<uint64_t>(event->GetProcessStartKey()), filenames,
                                logs) == kStatusSuccess) {
      if (!filenames.empty()) event->SetAmsiFilenamesMove(std::move(filenames));
      if (!logs.empty()) event->SetAmsiLogsMove(std::move(logs));
    }
  }
  return kStatusSuccess;
}
