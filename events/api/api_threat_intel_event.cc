// The Threat-Intelligence provider's records: the kernel's reports of
// memory allocation, protection changes, view mapping, queued APCs, reads
// and writes of process memory, suspension and resumption, device creation
// and token use become the event's type, its two summaries (the shown one
// and the de-duplication one without sizes), the names of the memory it
// touched and its behaviour names.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>

#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "events/process_view/process_address_map.h"
#include "platform/api_utils.h"
#include "winemu/base/format.h"
#include "winemu/processes/processes.h"
#include "winemu/processes/system_process.h"

namespace {

constexpr char kUnit[] = "ApiEvent";

// The address ranges where the system places images; an allocation there
// reads "IMAGE_RANGE" in its summary.
constexpr uint64_t kHighImageRangeStart = 0x7FF800000000ull;
// Both ends of each range are inclusive; RangeOf compares with `<=`.
constexpr uint64_t kHighImageRangeEnd = 0x7FFFFFFEFFFFull;
constexpr uint64_t kLowImageRangeStart = 0x50000000ull;
constexpr uint64_t kLowImageRangeEnd = 0x77FFFFFFull;

// Writes and protection changes of at most this many bytes patch code.
constexpr uint64_t kHookSizeLimit = 32;
// Reads of the credential store's memory: a startup-information read
// beyond this size, or any read beyond the larger one.
constexpr uint64_t kLargeReadSize = 4096;
constexpr uint64_t kDumpReadSize = 32768;
// A called address within the lowest 4 GiB is no genuine system function.
constexpr uint64_t kLowAddressLimit = 0xFFFFFFFFull;

// These are compared with the names that NameRegion and the memory map produce, so the spelling
// and case must match theirs exactly.
const char16_t kUnbacked[] = u"Unbacked";
const char16_t kUnknown[] = u"Unknown";
const char16_t kKernel[] = u"Kernel";

// Traces the failure and hands the same status back, so an early exit can be written as one return
// statement. A status that went through here is already traced and can be passed on as it is.
NimboStatus Fail(NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

// Names that a token-use event reports for itself; any other called
// function is examined through its call stack.
bool IsTokenUseApi(const std::string& name) {
  // Built once, on the first call; the lookup is exact and case-sensitive.
  static const std::set<std::string> kNames = {
      "CreateProcessAsUserA",       "CreateProcessAsUserW",    "CreateProcessWithLogonA",
      "CreateProcessWithLogonW",    "CreateProcessWithTokenA", "CreateProcessWithTokenW",
      "NtCreateUserProcess",        "NtCreateProcess",         "NtCreateProcessEx",
      "ImpersonateLoggedOnUser",    "SetThreadToken",          "NtSetInformationThread",
      "ImpersonateNamedPipeClient", "NtFsControlFile"};
  return kNames.count(name) != 0;
}

// The provider's ids (all below 64) as bit sets.
constexpr uint64_t IdSet(std::initializer_list<int32_t> ids) {
  uint64_t set = 0;
  // The 1 is widened to 64 bits before the shift, since ids such as 33 would not fit an int.
  // IdSet({2, 5}) gives 0x24.
  for (int32_t id : ids) set |= uint64_t{1} << id;
  return set;
}
// The id comes from the record, and a shift by a negative count or by 64 and more is undefined, so
// the range is tested first.
constexpr bool InSet(uint64_t set, int32_t id) {
  return id >= 0 && id < 64 && ((set >> id) & 1) != 0;
}

// The change and creation sets do not overlap, and together with ids 4 and 13 they match the cases
// of the builder's switch. A new id has to be added in both places, or it is rejected before the
// switch or in its default branch.
constexpr uint64_t kChangeIds = IdSet({2, 5, 7, 12, 14, 15, 16, 17, 18, 19, 20, 33});
constexpr uint64_t kCreationIds = IdSet({1, 3, 6, 8, 31});
// Applied at the end of the builder whatever the behaviours found, so these ids come out
// verbose-only even with a detection on them.
constexpr uint64_t kVerboseOnlyIds = IdSet({6, 7, 8, 12, 15, 16, 17, 18, 19, 20, 31});
constexpr uint64_t kAllocationIds = IdSet({1, 3, 6, 8});
// Verbose-only just when the target is a child of the acting process; id 14, for example, stays a
// normal event towards any other process.
constexpr uint64_t kParentChildVerboseIds = IdSet({1, 2, 3, 14});
constexpr uint64_t kDiagnosticIds = IdSet({16, 18, 19, 20});

// Null marks an id that the builder does not handle, which makes it drop the record.
const char* EventTypeOf(int32_t id) {
  if (InSet(kChangeIds, id)) return "change";
  if (InSet(kCreationIds, id)) return "creation";
  if (id == 4) return "info";
  if (id == 13) return "access";
  return nullptr;
}

// "NULL" covers every address outside the two image ranges, not just zero: 0x20000000 reads
// "NULL", 0x7FF812340000 reads "IMAGE_RANGE". Using the range instead of the address keeps
// summaries equal across calls that differ just in where the memory landed.
const char* RangeOf(uint64_t address) {
  const bool image = (address >= kHighImageRangeStart && address <= kHighImageRangeEnd) ||
                     (address >= kLowImageRangeStart && address <= kLowImageRangeEnd);
  return image ? "IMAGE_RANGE" : "NULL";
}

// Accepts both separators. A path without one is returned whole, and one that ends in a separator
// gives an empty name.
WString LastComponent(const WString& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == WString::npos ? path : path.substr(slash + 1);
}

std::string Utf8(const WString& text) {
  std::string out;
  (void)StringLib::WideToUtf8(text, out);
  return out;
}

bool IsModuleName(const WString& region) {
  // Tells modules from kinds of memory by the first letter: "ntdll.dll" counts, while "Data",
  // "PEB", "NULL" and "Unbacked" begin with a capital. An empty name does not count.
  return !region.empty() && region[0] >= u'a' && region[0] <= u'z';
}

bool IsReadApi(const std::string& name) {
  return name == "ReadProcessMemory" || name == "NtReadVirtualMemory";
}

// Reads past the end give 0, so a protection text shorter than three letters compares unequal
// instead of being indexed out of range.
char At(const std::string& text, size_t index) { return index < text.size() ? text[index] : 0; }

// The name of a process that the event names as its target.
WString TargetNameOf(ApiEvent& event, const ProcessCachePtr& target) {
  // The sources are tried in order, and the first that answers wins: the event's own pid, the
  // cache entry, the memory map, then the image path from a process handle. The handle is asked
  // for last, when nothing already in memory has the name.
  const uint32_t target_pid = event.GetTargetProcessId();
  if (event.HasPid() && target_pid == event.GetPid()) return u"Self";
  if (target && target->HasProcessName()) return target->GetProcessName();
  WString name;
  const bool keyed = event.HasTargetProcessStartKey();
  if (keyed && MemoryMap::GetProcessName(static_cast<uint64_t>(event.GetTargetProcessStartKey()),
                                         name) == kStatusSuccess) {
    return name;
  }
  Events::Cache::ProcessHandleRef handle = Events::Cache::ProcessCache::Instance().GetProcessHandle(
      target, target_pid, winemu::PROCESS_QUERY_LIMITED_INFORMATION);
  WString path;
  // `handle` lives to the end of the function, so it is still held while the path is queried. A
  // null handle, a failed query or an empty path falls through to "Unknown".
  if (handle.handle != nullptr &&
      WinApi::GetProcessImagePathFromTelemetry(
          handle.handle, path,
          keyed ? static_cast<uint64_t>(event.GetTargetProcessStartKey()) : 0) == kStatusSuccess &&
      !path.empty()) {
    return LastComponent(path);
  }
  return kUnknown;
}

// The startup-information hint of the process whose memory a region name
// describes, for a region that may be its process parameters.
void NoteStartupInfoHint(ApiEvent& event, const WString& region, const ProcessCachePtr& process) {
  if (region != u"Data" && region != u"ProcessStartupInfo") return;
  // Zero is stored when the process or its hint is not known; BuildMemoryRead treats zero as "no
  // hint".
  event.SetHiddenStartupInfoHint(process && process->HasProcessStartupInfoLocationHint()
                                     ? process->GetProcessStartupInfoLocationHint()
                                     : 0);
}

// The genuine credential store: a system-integrity "lsass.exe" signed by a
// trusted Microsoft signer.
bool IsGenuineCredentialStore(const WString& target_name, const ProcessCachePtr& target) {
  // Every fact that is absent counts against the process, so an incomplete cache entry never
  // passes as genuine.
  if (target_name != u"lsass.exe" || !target) return false;
  if (!target->HasProcessIntegrityLevel() || target->GetProcessIntegrityLevel() != "system") {
    return false;
  }
  if (!target->HasProcessSignatureTrusted() || !target->GetProcessSignatureTrusted()) return false;
  if (!target->HasProcessSignatureSigner()) return false;
  const WString signer = target->GetProcessSignatureSigner();
  // A prefix match on the nine letters of "Microsoft", so longer signer names that begin with it
  // pass too.
  return signer.size() > 8 && signer.compare(0, 9, u"Microsoft") == 0;
}

// The function at a called address of the acting process, when its symbol
// text names one.
bool CalledFunction(ApiEvent& event, const ProcessCachePtr& acting, std::string& function) {
  // `function` is written on success alone; callers rely on the return value before they use it.
  if (!event.HasCalledAddress()) return false;
  const uint64_t key =
      event.HasProcessStartKey() ? static_cast<uint64_t>(event.GetProcessStartKey()) : 0;
  WString symbol;
  // The distance from the export is wanted here, so exact naming is off:
  // "kernel32.dll!ReadProcessMemory+0x10" gives "ReadProcessMemory". An address at the first byte
  // of an export has no "+" in its text, and ExtractSymbolName refuses it.
  ApiEventBuilder::NameRegion(symbol, key, event.GetCalledAddress(), acting, false);
  WString name;
  if (ApiEventBuilder::ExtractSymbolName(symbol, name) != kStatusSuccess) return false;
  function = Utf8(name);
  return true;
}

// What one record holds while its texts are built.
struct Texts {
  // Stays "Unknown" when the record carries no target process id.
  WString target = kUnknown;
  WString module;
  WString region;
  std::string summary;
  // The text used for de-duplication. It leads with the calling module, so the same call from two
  // modules counts as two; left empty, the event's field is not set.
  std::string unique;
};

// Returns from the enclosing function, so it fits just where a NimboStatus is returned. The
// getters that follow a use rely on the fields it has tested. The do/while wrapper makes it a
// single statement.
#define TK_REQUIRE(condition)                                                \
  do {                                                                       \
    if (!(condition)) return Fail(kStatusAnInvalidOrCorruptedEventWasFound); \
  } while (0)

// The region a protection change touches: the exact symbol when the
// address is the provider's exact target, else the recorded region.
WString ProtectedRegion(ApiEvent& event, uint64_t key) {
  WString region;
  // The presence of the field decides; its value is not read. No process is passed along, so a
  // non-zero address that the map does not record reads "Data".
  if (event.HasAddressIsTargetAddress()) {
    ApiEventBuilder::NameRegion(region, key, event.GetAddress(), nullptr, true);
  } else {
    region = MemoryMap::FindRegion(key, event.GetAddress())->Name;
  }
  return region;
}

NimboStatus BuildQueuedApc(ApiEvent& event, Texts& t) {
  const uint64_t key = static_cast<uint64_t>(event.GetTargetProcessStartKey());
  const uint64_t procedure = event.GetProcedure();
  const uint64_t arguments[3] = {event.GetArgument1(), event.GetArgument2(), event.GetArgument3()};
  WString procedure_name;
  WString names[3];
  // Exact naming matters for the comparisons below: an address inside ntdll that is not the first
  // byte of an export reads just "ntdll.dll".
  ApiEventBuilder::NameRegion(procedure_name, key, procedure, nullptr, true);
  for (size_t i = 0; i < 3; ++i) {
    ApiEventBuilder::NameRegion(names[i], key, arguments[i], nullptr, true);
  }
  const bool in_ntdll = procedure_name == u"ntdll.dll";
  // This form shows two arguments, so it is used when the third is zero. Any other combination is
  // reported as the native call with everything it was given.
  if ((in_ntdll || procedure_name == u"ntdll.dll!RtlDispatchAPC") && arguments[2] == 0) {
    t.summary = winemu::Format("QueueUserAPC( %ws, %ws, %ws )", t.target.c_str(), names[0].c_str(),
                               names[1].c_str());
  } else {
    event.SetApiName("NtQueueApcThread");
    t.summary = winemu::Format("NtQueueApcThread( %ws, %ws, %ws, %ws, %ws )", t.target.c_str(),
                               procedure_name.c_str(), names[0].c_str(), names[1].c_str(),
                               names[2].c_str());
    // Added here when there is no call stack to judge how the call was reached, and not for the
    // system process.
    if (!event.HasEtwCallStack() && !(event.HasPid() && event.GetPid() == winemu::kSystemPid)) {
      event.AppendApiBehaviors("native_api");
    }
    const bool any_unbacked = procedure_name == kUnbacked || names[0] == kUnbacked ||
                              names[1] == kUnbacked || names[2] == kUnbacked;
    // A native APC with neither its procedure nor an argument in unbacked memory is kept as
    // verbose-only.
    if (!any_unbacked) event.SetIsVerboseOnly(true);
  }
  // The APC summary contains no sizes, so it can serve the de-duplication text unchanged.
  t.unique = winemu::Format("%ws %hs", t.module.c_str(), t.summary.c_str());
  if (in_ntdll) {
    // The dispatcher runs its first argument; the shellcode may sit in any.
    size_t shellcode = 3;
    // The value 3 means "none found", and the loop stops at the first hit. With the names "Data",
    // "Unbacked", "Unbacked" it ends with 1, and the second argument becomes the target address.
    for (size_t i = 0; i < 3 && shellcode == 3; ++i) {
      if (names[i] == kUnbacked) shellcode = i;
    }
    if (shellcode < 3) {
      event.AppendApiBehaviors("execute_shellcode");
      event.SetTargetAddress(arguments[shellcode]);
    } else {
      event.SetTargetAddress(arguments[0]);
    }
  } else {
    // The exported dispatcher name "ntdll.dll!RtlDispatchAPC" also arrives here, because
    // `in_ntdll` holds just for the bare module name.
    event.SetTargetAddress(procedure);
    if (procedure_name == kUnbacked) event.AppendApiBehaviors("execute_shellcode");
  }
  return kStatusSuccess;
}

NimboStatus BuildMemoryWrite(ApiEvent& event, Texts& t, const ProcessCachePtr& acting,
                             const ProcessCachePtr& target) {
  // The target's start key tells a write into another process record from one about the acting
  // process. The key and the cache entry must be chosen together, or the address would be named
  // with the PEB of the wrong process.
  const bool remote = event.HasTargetProcessStartKey();
  const uint64_t key =
      static_cast<uint64_t>(remote ? event.GetTargetProcessStartKey()
                                   : (event.HasProcessStartKey() ? event.GetProcessStartKey() : 0));
  const ProcessCachePtr& owner = remote ? target : acting;
  ApiEventBuilder::NameRegion(t.region, key, event.GetAddress(), owner, true);
  event.SetTargetRegionName(t.region);
  NoteStartupInfoHint(event, t.region, owner);
  if (IsModuleName(t.region)) {
    // A write of 32 bytes into a module is "hook_api", one of 33 bytes "hollow_image".
    event.AppendApiBehaviors(event.GetSize() <= kHookSizeLimit ? "hook_api" : "hollow_image");
  }
  // The summary shows the low 32 bits of the size; the limit test above uses the full value.
  t.summary = winemu::Format("WriteProcessMemory( %ws, %ws, 0x%x )", t.target.c_str(),
                             t.region.c_str(), static_cast<uint32_t>(event.GetSize()));
  t.unique = winemu::Format("%ws WriteProcessMemory( %ws, %ws )", t.module.c_str(),
                            t.target.c_str(), t.region.c_str());
  return kStatusSuccess;
}

NimboStatus BuildMemoryRead(ApiEvent& event, Texts& t, const ProcessCachePtr& acting,
                            const ProcessCachePtr& target) {
  // Reads are reported for the genuine credential store alone. This comes first, so that reads of
  // other processes cost no region or symbol lookup.
  if (!IsGenuineCredentialStore(t.target, target)) {
    return Fail(kStatusTheMessageIsIgnored);
  }
  const uint64_t key = static_cast<uint64_t>(event.GetTargetProcessStartKey());
  ApiEventBuilder::NameRegion(t.region, key, event.GetAddress(), target, true);
  event.SetTargetRegionName(t.region);
  NoteStartupInfoHint(event, t.region, target);
  std::string called;
  // When the caller used another function, that name replaces the record's, and the rules below
  // judge the new name. The low-address test applies to this case alone.
  if (CalledFunction(event, acting, called) && !IsReadApi(called)) {
    event.SetApiName(called);
    if (event.GetCalledAddress() <= kLowAddressLimit) return Fail(kStatusTheMessageIsIgnored);
  }
  const std::string api = event.HasApiName() ? event.GetApiName() : std::string();
  const uint64_t size = event.GetSize();
  const uint64_t hint = event.HasHiddenStartupInfoHint() ? event.GetHiddenStartupInfoHint() : 0;
  const bool read_api = IsReadApi(api);
  // A hint with the region "Data" means that the address lies outside the known
  // startup-information span. ReadProcessMemory of 4097 bytes is credential access anywhere; 4096
  // bytes of "Data" without a hint is verbose-only.
  if (read_api && ((hint != 0 && t.region == u"Data") || size > kLargeReadSize)) {
    event.AppendApiBehaviors("credential_access");
  } else if (size > kDumpReadSize || api == "MiniDumpWriteDump") {
    event.AppendApiBehaviors("credential_access");
  } else {
    event.SetIsVerboseOnly(true);
  }
  // For another function both texts stay empty, and the builder then leaves the event's summary
  // fields as they were.
  if (read_api) {
    t.summary = winemu::Format("ReadProcessMemory( %ws, %ws, 0x%x )", t.target.c_str(),
                               t.region.c_str(), static_cast<uint32_t>(size));
    t.unique = winemu::Format("%ws ReadProcessMemory( %ws, %ws )", t.module.c_str(),
                              t.target.c_str(), t.region.c_str());
  }
  return kStatusSuccess;
}

NimboStatus BuildTokenUse(ApiEvent& event, Texts& t, ProcessCachePtr& acting) {
  std::string called;
  // If the address gives no function name, the API name that came with the record is kept.
  if (CalledFunction(event, acting, called)) {
    event.SetApiName(called);
    if (!IsTokenUseApi(called)) {
      // Another function used the token on the caller's behalf: its stack
      // tells whether the RPC runtime impersonated a client.
      const NimboStatus status = ApiEventBuilder::ClassifyCallStack(&event, acting);
      if (status != kStatusSuccess) return Fail(status);
      // The return addresses have served their purpose once the classification above has made the
      // frames and the region summary from them.
      event.ClearEtwCallStack();
      // The bars on both sides make this match a whole entry of the summary, not a module whose
      // name merely ends in "rpcrt4.dll".
      if (event.HasCallStackSummary() &&
          event.GetCallStackSummary().find(u"|rpcrt4.dll|") != WString::npos) {
        event.SetApiName("HIDDEN_RpcImpersonateClient");
      }
    }
  }
  const std::string level = event.GetTargetProcessIntegrityLevel();
  // A system-level token is described by its SID, since the level alone would not tell system
  // accounts apart; any other by its level. No de-duplication text is made here.
  const std::string subject = level == "system" ? event.GetTargetProcessSid() : level;
  const std::string api = event.HasApiName() ? event.GetApiName() : std::string();
  t.summary = winemu::Format("%hs( %hs )", api.c_str(), subject.c_str());
  return kStatusSuccess;
}

// The behaviours of a protection change, from the old and new protections.
void AddProtectionBehaviors(ApiEvent& event, const Texts& t) {
  // Both texts begin with the letters for read, write and execute in fixed places, such as "R-X",
  // and a dash for a right that is not given. Index 1 is therefore write and index 2 execute.
  const std::string old_protection = event.GetProtectionOld();
  const std::string new_protection = event.GetProtection();
  const bool was_executable = At(old_protection, 2) == 'X';
  // Memory that was not executable can earn one behaviour at most: unbacked code that changes the
  // protection of unbacked memory. The rules below concern existing code.
  if (!was_executable) {
    if (t.module == kUnbacked && t.region == kUnbacked) {
      event.AppendApiBehaviors("allocate_shellcode");
    }
    return;
  }
  if (new_protection.compare(0, 3, "---") == 0) event.AppendApiBehaviors("hidden_code");
  // The word has to begin within the first five characters, which leaves room for the three access
  // letters and one separator.
  const size_t guard = new_protection.find("GUARD");
  if (guard != std::string::npos && guard <= 4) event.AppendApiBehaviors("guarded_code");
  // Code that becomes writable is judged by size: "R-X" to "RWX" over 5 bytes of a module is
  // "hook_api", over 0x1000 bytes "hollow_image". Code that was writable before adds nothing.
  if (At(old_protection, 1) == '-' && At(new_protection, 1) == 'W') {
    const bool unbacked = t.region == kUnbacked;
    if (event.GetSize() <= kHookSizeLimit) {
      event.AppendApiBehaviors(unbacked ? "hook_unbacked" : "hook_api");
    } else {
      event.AppendApiBehaviors(unbacked ? "hollow_unbacked" : "hollow_image");
    }
  }
}

}  // namespace

// Works in three stages: common checks and the target's name, a branch per event id that builds
// the texts, then rules that apply across ids. A failing stage returns at once and may leave the
// event partly changed. `target_process` may be empty; the name then comes from other sources and
// the parent check is skipped.
NimboStatus ApiEventBuilder::BuildThreatIntelligenceEvent(ApiEvent* event,
                                                          ProcessCachePtr& acting_process,
                                                          ProcessCachePtr& target_process) {
  if (event == nullptr) return Fail(kStatusUnexpectedFailure);
  ApiEvent& e = *event;
  TK_REQUIRE(e.HasEventId() && e.HasCallStackFinalUserModuleName());

  Texts t;
  // The id is read before it is cleared from the event; everything below uses this copy.
  const int32_t id = e.GetEventId();
  e.ClearEventId();
  // Cleared so that a region name found at the end can only come from the branch that handled this
  // record.
  e.ClearTargetRegionName();
  e.ClearTargetRegionPath();
  t.module = e.GetCallStackFinalUserModuleName();
  // A scan setting already on the event is left alone, whatever its value.
  if (!e.HasForceMemoryScan() && (t.module == kUnbacked || t.module == kUnknown)) {
    e.SetForceMemoryScan(true);
  }
  const char* type = EventTypeOf(id);
  if (type == nullptr) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unhandled Microsoft-Windows-Threat-Intelligence event id=%hu",
                static_cast<unsigned short>(id));
    return Fail(kStatusUnexpectedFailure);
  }
  e.InsertEventTypeOrxAt(type, 0);
  if (e.HasTargetProcessId()) t.target = TargetNameOf(e, target_process);

  // Zero stands for an absent key. The branches that depend on it require the field first.
  const uint64_t own_key =
      e.HasProcessStartKey() ? static_cast<uint64_t>(e.GetProcessStartKey()) : 0;
  NimboStatus status = kStatusSuccess;
  switch (id) {
    case 1: {
      TK_REQUIRE(e.HasTargetProcessStartKey() && e.HasTargetProcessId() && e.HasAddress() &&
                 e.HasSize() && e.HasAllocationType() && e.HasProtection());
      // Ids 1, 3 and 8 set their function name here, while others, such as 6, rely on the name in
      // the record; the check after the switch covers both.
      e.SetApiName("VirtualAllocEx");
      const char* range = RangeOf(e.GetAddress());
      const std::string allocation = e.GetAllocationType();
      const std::string protection = e.GetProtection();
      t.summary = winemu::Format("VirtualAllocEx( %ws, %hs, 0x%I64x, %hs, %hs )", t.target.c_str(),
                                 range, e.GetSize(), allocation.c_str(), protection.c_str());
      t.unique = winemu::Format("%ws VirtualAllocEx( %ws, %hs, %hs, %hs )", t.module.c_str(),
                                t.target.c_str(), range, allocation.c_str(), protection.c_str());
      break;
    }
    // The two ids differ in whose memory is changed: 2 names a target process and looks the
    // address up under its key, 7 uses the acting process's own key.
    case 2:
    case 7: {
      if (id == 2) {
        TK_REQUIRE(e.HasProcessStartKey() && e.HasTargetProcessStartKey() &&
                   e.HasTargetProcessId() && e.HasAddress() && e.HasSize() && e.HasProtection() &&
                   e.HasProtectionOld());
      } else {
        TK_REQUIRE(e.HasProcessStartKey() && e.HasAddress() && e.HasSize() && e.HasProtection() &&
                   e.HasProtectionOld());
      }
      const uint64_t key = id == 2 ? static_cast<uint64_t>(e.GetTargetProcessStartKey()) : own_key;
      t.region = ProtectedRegion(e, key);
      e.SetTargetRegionName(t.region);
      const std::string protection = e.GetProtection();
      const std::string old = e.GetProtectionOld();
      if (id == 2) {
        t.summary =
            winemu::Format("VirtualProtectEx( %ws, %ws, 0x%I64x, %hs, %hs )", t.target.c_str(),
                           t.region.c_str(), e.GetSize(), protection.c_str(), old.c_str());
        t.unique =
            winemu::Format("%ws VirtualProtectEx( %ws, %ws, %hs, %hs )", t.module.c_str(),
                           t.target.c_str(), t.region.c_str(), protection.c_str(), old.c_str());
      } else {
        t.summary = winemu::Format("VirtualProtect( %ws, 0x%I64x, %hs, %hs )", t.region.c_str(),
                                   e.GetSize(), protection.c_str(), old.c_str());
        t.unique = winemu::Format("%ws VirtualProtect( %ws, %hs, %hs )", t.module.c_str(),
                                  t.region.c_str(), protection.c_str(), old.c_str());
        // The WOW64 layer's own code page is made read-only in every
        // 32-bit process.
        if (t.module == kUnknown &&
            t.summary == "VirtualProtect( wow64cpu.dll, 0x1000, R-X, R-- )") {
          // The whole text is compared, size and protections included, so any other change to that
          // module is still reported.
          return Fail(kStatusTheMessageIsIgnored);
        }
      }
      break;
    }
    case 3: {
      // The address is not required, since neither text shows it. If the record has one, it still
      // becomes the target address below.
      TK_REQUIRE(e.HasTargetProcessStartKey() && e.HasTargetProcessId() && e.HasSize() &&
                 e.HasProtection());
      e.SetApiName("MapViewOfFile2");
      const std::string protection = e.GetProtection();
      t.summary = winemu::Format("MapViewOfFile2( %ws, 0x%I64x, %hs )", t.target.c_str(),
                                 e.GetSize(), protection.c_str());
      t.unique = winemu::Format("%ws MapViewOfFile2( %ws, %hs )", t.module.c_str(),
                                t.target.c_str(), protection.c_str());
      break;
    }
    case 4:
      TK_REQUIRE(e.HasTargetProcessStartKey() && e.HasTargetProcessId() && e.HasProcedure() &&
                 e.HasArgument1() && e.HasArgument2() && e.HasArgument3());
      status = BuildQueuedApc(e, t);
      break;
    case 5:
      TK_REQUIRE(e.HasTargetProcessStartKey() && e.HasTargetProcessId());
      // The id is recognised, but no event is built from it: a complete record ends with this
      // status, an incomplete one with the macro's.
      return Fail(kStatusNotImplemented);
    case 6: {
      TK_REQUIRE(e.HasAddress() && e.HasSize() && e.HasAllocationType() && e.HasProtection());
      const char* range = RangeOf(e.GetAddress());
      const std::string allocation = e.GetAllocationType();
      const std::string protection = e.GetProtection();
      t.summary = winemu::Format("VirtualAlloc( %hs, 0x%I64x, %hs, %hs )", range, e.GetSize(),
                                 allocation.c_str(), protection.c_str());
      t.unique = winemu::Format("%ws VirtualAlloc( %hs, %hs, %hs )", t.module.c_str(), range,
                                allocation.c_str(), protection.c_str());
      break;
    }
    case 8: {
      TK_REQUIRE(e.HasSize() && e.HasProtection());
      e.SetApiName("MapViewOfFile");
      const std::string protection = e.GetProtection();
      t.summary = winemu::Format("MapViewOfFile( 0x%I64x, %hs )", e.GetSize(), protection.c_str());
      t.unique = winemu::Format("%ws MapViewOfFile( %hs )", t.module.c_str(), protection.c_str());
      break;
    }
    // One builder serves both ids, since the presence of a target start key decides whose memory
    // was written. They differ later: 12 is always verbose-only, 14 just towards a child process.
    case 12:
    case 14:
      TK_REQUIRE(e.HasAddress() && e.HasSize());
      status = BuildMemoryWrite(e, t, acting_process, target_process);
      break;
    case 13:
      // The target process id is not required, but without it the name stays "Unknown" and the
      // read is ignored.
      TK_REQUIRE(e.HasProcessStartKey() && e.HasTargetProcessStartKey() && e.HasAddress() &&
                 e.HasSize());
      status = BuildMemoryRead(e, t, acting_process, target_process);
      break;
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20: {
      const std::string api = e.HasApiName() ? e.GetApiName() : std::string();
      t.summary = winemu::Format("%hs( %ws )", api.c_str(), t.target.c_str());
      t.unique = winemu::Format("%ws %hs( %ws )", t.module.c_str(), api.c_str(), t.target.c_str());
      // The diagnostic mark leaves out 15 and 17, although they share the same texts.
      if (InSet(kDiagnosticIds, id)) e.SetDiagnostic(true);
      break;
    }
    case 31: {
      TK_REQUIRE(e.HasDriverName() && e.HasDeviceName());
      const WString driver = e.GetDriverName();
      const WString device = e.GetDeviceName();
      t.summary = winemu::Format("IoCreateDevice( %ws, %ws )", driver.c_str(), device.c_str());
      t.unique = winemu::Format("%ws %hs", t.module.c_str(), t.summary.c_str());
      break;
    }
    case 33:
      TK_REQUIRE(e.HasProcessStartKey() && e.HasTargetProcessIntegrityLevel() &&
                 e.HasTargetProcessSid());
      status = BuildTokenUse(e, t, acting_process);
      break;
    default:
      return Fail(kStatusUnexpectedFailure);
  }
  // The helpers trace their own failures through Fail, so the status is returned without tracing
  // it again.
  if (status != kStatusSuccess) return status;

  // Tested after the switch because several branches set or replace the name.
  if (!e.HasApiName() || e.GetApiName().empty()) return Fail(kStatusInvalidFormat);
  if (!t.summary.empty()) e.SetApiSummary(t.summary);
  if (!t.unique.empty()) e.SetApiSummaryUnique(t.unique);

  // `module` is the code that made the call, so this marks allocations requested from unbacked
  // memory, whatever the address that was allocated.
  if (InSet(kAllocationIds, id) && t.module == kUnbacked) {
    e.AppendApiBehaviors("allocate_shellcode");
  }
  if (id == 2 || id == 7) AddProtectionBehaviors(e, t);
  // Does not replace a target address that is already there, such as the one BuildQueuedApc picks
  // from the procedure and arguments.
  if (e.HasAddress() && !e.HasTargetAddress()) e.SetTargetAddress(e.GetAddress());
  if (InSet(kVerboseOnlyIds, id)) e.SetIsVerboseOnly(true);

  // With no acting pid, 0 is used, and any other target pid then counts as a different process.
  const uint32_t pid = e.HasPid() ? e.GetPid() : 0;
  if (e.HasTargetProcessId() && e.GetTargetProcessId() != pid) {
    if (t.module != kKernel) e.AppendApiBehaviors("cross-process");
    if (target_process && target_process->HasPpid()) {
      // The true parent is preferred over the recorded one when the cache has it. For caller 100
      // and a target with parent 200 but true parent 100, the event is "parent-child".
      const uint32_t parent =
          target_process->HasTruePpid() ? target_process->GetTruePpid() : target_process->GetPpid();
      if (parent == pid) {
        e.AppendApiBehaviors("parent-child");
        if (InSet(kParentChildVerboseIds, id)) e.SetIsVerboseOnly(true);
      }
    }
  }

  // Comes last because the target address may have been set by a branch or just above. The address
  // must be looked up under the key of the process that owns it, hence the target's key when there
  // is one.
  if (e.HasTargetAddress()) {
    const uint64_t key = e.HasTargetProcessStartKey()
                             ? static_cast<uint64_t>(e.GetTargetProcessStartKey())
                             : own_key;
    const std::shared_ptr<MemoryRegion> region = MemoryMap::FindRegion(key, e.GetTargetAddress());
    // Only an image region supplies a path. The name is filled in for the branches that did not
    // set one, so a symbol name found earlier is kept.
    if (region->IsImage) e.SetTargetRegionPath(region->Path);
    if (!e.HasTargetRegionName()) e.SetTargetRegionName(region->Name);
  }
  return kStatusSuccess;
}
