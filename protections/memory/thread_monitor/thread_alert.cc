/*
 * Builds the alert document for a suspicious thread start and checks that it is complete.
 * BuildAlert lays the thread template, adds the creator's call stack, the outcome and the relation
 * of creator and target, then has AddTargetThreadDetails read the thread's parameter, follow a
 * trampoline and describe the code at its start. ValidateAlert comes last and refuses a document
 * that lacks a required field. Beside this stand a hook check against the file on disk, the user
 * notice, MarkDetected to turn a prevention document back into a detection, and event counters
 * kept under one lock.
 */
#include "protections/memory/thread_monitor/thread_alert.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "events/arm64/start_address_analysis.h"
#include "platform/hashing/platform_hash.h"
#include "platform/process/process_image_paths.h"
#include "platform/process/process_modules.h"
#include "protections/memory/memory_host.h"
#include "protections/memory/thread_monitor/creator_stack.h"
#include "protections/memory/thread_monitor/shellcode_normalizer.h"
#include "protections/memory/thread_monitor/trampoline_follower.h"
#include "rules/alerts/builder/module_cache.h"
#include "rules/alerts/builder/process_templates.h"
#include "rules/alerts/memory/memory_region.h"
#include "rules/common_schema/event_fields.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"

namespace ThreadMonitorAlert {
namespace {

// The control part brings Pc and the integer part brings X[0] and X[1]. ReadThreadParameter needs
// both, as Pc decides which register holds the parameter.
constexpr uint32_t kContextControlInteger = winemu::CONTEXT_ARM64 | 0x3;  // 0x400003
// Integer registers are enough for a WOW64 thread, where Ebx is the one register read.
constexpr uint32_t kWow64ContextInteger = 0x10002;

// The lock guards the counters beside it; CountEvent and GetCounters both hold it while they touch
// them.
struct CountersState {
  Mutex::CriticalSectionLock lock;
  Counters counters;
};

CountersState& CounterState() {
  // Allocated once and not freed, so threads that still count events while static objects are
  // being destroyed find it alive.
  static CountersState* state = new CountersState();
  return *state;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed: std::tolower is undefined for a negative value, which a
  // plain char above 0x7F can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Writes two digits per byte, high half first: 0x0A becomes "0a", so the text is exactly twice as
// long as the input.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

}  // namespace

// The caller picks the counter by pointer to member, so a new counter needs a field in Counters
// and no change here.
void CountEvent(uint64_t Counters::*member) {
  CountersState& state = CounterState();
  Mutex::LockGuard guard(state.lock);
  ++(state.counters.*member);
}

Counters GetCounters() {
  CountersState& state = CounterState();
  Mutex::LockGuard guard(state.lock);
  // The copy is made while the lock is held, so the caller gets values from one moment and not a
  // mix of before and after an update.
  return state.counters;
}

// The text ends up in Memory_protection.feature of the alert, so changing one changes what readers
// of the documents see.
const char* FeatureName(uint32_t kind) {
  switch (kind) {
    case kStartShellcodeThread:
      return "shellcode_thread";
    case kStartImageHooked:
      return "image_hooked";
    case kStartImageGadget:
      return "image_gadget";
    case kStartContextManipulation:
      return "context_manipulation";
    default:
      return "unknown";
  }
}

// The match is exact and case-sensitive. For another text the output stays untouched and the error
// makes AddStartAddressDetails give up, and the alert with it.
NimboStatus ParseArchitecture(const std::string& text, uint32_t& architecture) {
  if (text == "x86") {
    architecture = ShellcodeAssemblyNormalizer::kArchitectureX86;
  } else if (text == "x86_64" || text == "x64") {
    architecture = ShellcodeAssemblyNormalizer::kArchitectureX64;
  } else if (text == "arm64") {
    architecture = ShellcodeAssemblyNormalizer::kArchitectureArm64;
  } else {
    return kStatusInvalidState;
  }
  return kStatusSuccess;
}

// ---- The document --------------------------------------------------------

void SetOutcomeFields(const AlertContext& context, std::shared_ptr<Quorvel::QuorvelMap>& document,
                      const ThreadNotification& notification) {
  if (document == nullptr) return;
  Quorvel::QuorvelMap& doc = *document;
  const char* title;
  if (context.prevention != 0) {
    (void)OrxEvent::RemoveType(doc, "allowed");
    (void)OrxEvent::AddType(doc, "denied");
    (void)OrxEvent::SetOutcome(doc, context.preventionSucceeded ? "success" : "failure");
    // A prevention that failed keeps the prevention title and the "denied" type but gets the score
    // of a detection, since the thread was not stopped.
    const uint32_t score = context.preventionSucceeded ? kPreventedScore : kDetectedScore;
    (void)OrxEvent::SetRiskScore(doc, score);
    (void)OrxEvent::SetSeverity(doc, score);
    title = "Memory Threat Prevention Alert";
  } else {
    (void)OrxEvent::RemoveType(doc, "denied");
    (void)OrxEvent::AddType(doc, "allowed");
    (void)OrxEvent::SetRiskScore(doc, kDetectedScore);
    (void)OrxEvent::SetSeverity(doc, kDetectedScore);
    // A detection carries no outcome. If the document had none to remove, that is traced and the
    // rest of the fields are still written.
    Quorvel::QuorvelMap event;
    if (doc.GetMap("event", event) != kStatusSuccess || event.Remove("outcome") != kStatusSuccess)
      TK_TRACE_SET(kStatusNotFound);
    title = "Memory Threat Detection Alert";
  }
  // MarkDetected later looks for the title at the front of this message, so title and prefix must
  // be changed together.
  std::string message = std::string(title) + ": Shellcode Injection";
  if (notification.kind == kStartContextManipulation) message += " via thread context manipulation";
  if (Orx::SetMessage(doc, std::move(message)) != kStatusSuccess)
    TK_TRACE_SET(kStatusUnexpectedFailure);
}

// Turns a document already written as a prevention into a detection. With failed set, the outcome
// stays as "failure" to show that a prevention was tried; otherwise the outcome is taken out, as
// in a plain detection.
void MarkDetected(Quorvel::QuorvelMap& document, bool failed) {
  (void)OrxEvent::RemoveType(document, "denied");
  (void)OrxEvent::AddType(document, "allowed");
  (void)OrxEvent::SetRiskScore(document, kDetectedScore);
  (void)OrxEvent::SetSeverity(document, kDetectedScore);
  if (failed) {
    (void)OrxEvent::SetOutcome(document, "failure");
  } else {
    Quorvel::QuorvelMap event;
    if (document.GetMap("event", event) == kStatusSuccess && event.HasKey("outcome"))
      (void)event.Remove("outcome");
  }
  // The message keeps what follows its title (the threat, or a memory
  // scan's signature name).
  constexpr std::string_view kPrevention = "Memory Threat Prevention Alert";
  // "Memory Threat Prevention Alert: Shellcode Injection" becomes "Memory Threat Detection Alert:
  // Shellcode Injection". A message that does not start with the prevention title is left alone,
  // so a second call changes nothing here.
  std::string message;
  if (document.GetString("message", message) == kStatusSuccess &&
      std::string_view(message).substr(0, kPrevention.size()) == kPrevention &&
      Orx::SetMessage(document, "Memory Threat Detection Alert" +
                                    message.substr(kPrevention.size())) != kStatusSuccess)
    TK_TRACE_SET(kStatusUnexpectedFailure);
}

// Reads the start parameter from the thread's registers, then up to kParameterBytes of the memory
// it points to. Both go into ext, a map of the caller's own, so a failure halfway does not touch
// the alert document.
NimboStatus ReadThreadParameter(PendingThread& thread, Quorvel::QuorvelMap& ext) {
  const uint64_t thread_start = GetThreadMonitorStartFacts().rtlUserThreadStart.load();
  // Without the recorded address the choice between X[0] and X[1] below cannot be made. The check
  // stands before the WOW64 branch and so holds for those threads too.
  if (thread_start == 0) return kStatusUnexpectedFailure;
  uint64_t parameter = 0;
  if (thread.isWow64) {
    winemu::WOW64_CONTEXT context;
    context.ContextFlags = kWow64ContextInteger;
    if (!winemu::Wow64GetThreadContext(thread.m_hThread, &context)) return kStatusExternalFailure;
    // A new 32-bit thread starts with its start address in Eax and its parameter in Ebx.
    parameter = context.Ebx;
  } else {
    winemu::ARM64_NT_CONTEXT context;
    context.ContextFlags = kContextControlInteger;
    if (!winemu::GetThreadContext(thread.m_hThread, &context)) return kStatusExternalFailure;
    // A thread still at RtlUserThreadStart has the start routine in X[0] and the parameter in
    // X[1]. Once control has passed to the start routine itself, the parameter is its first
    // argument, in X[0].
    parameter = context.Pc == thread_start ? context.X[1] : context.X[0];
  }
  NimboStatus status = ext.SetU64("parameter", parameter);
  if (status != kStatusSuccess) return status;
  // A null parameter is a normal case: the field is recorded as 0 and there are no bytes to read.
  if (parameter == 0) return kStatusSuccess;
  if (!IsUsableHandle(thread.m_hProcess)) return kStatusInvalidParameter;

  std::vector<uint8_t> bytes;
  uint64_t address = parameter;
  // Goes region by region, because a read across a region's end may meet memory in another state.
  // If the parameter lies 0x10 bytes before such an end, the first round takes 0x10 bytes and the
  // next asks about the region after it. Memory that cannot be read ends the loop and keeps what
  // was collected.
  while (bytes.size() < kParameterBytes) {
    winemu::MEMORY_BASIC_INFORMATION info{};
    if (winemu::VirtualQueryEx(thread.m_hProcess, address, &info, sizeof(info)) == 0) break;
    const uint64_t base = reinterpret_cast<uint64_t>(info.BaseAddress);
    // The region has to contain the address; otherwise the subtraction for left could wrap round
    // to a huge size.
    if (address < base || address >= base + info.RegionSize) return kStatusExternalFailure;
    if (info.State != winemu::MEM_COMMIT || (info.Protect & winemu::PAGE_GUARD) != 0 ||
        (info.Protect & winemu::PAGE_NOACCESS) != 0)
      break;
    const uint64_t left = base + info.RegionSize - address;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(left, kParameterBytes - bytes.size()));
    std::vector<uint8_t> chunk(want);
    size_t got = 0;
    // A short read is accepted and the loop goes on after the bytes that came. Zero bytes must end
    // it, as the address would no longer move.
    if (!winemu::ReadProcessMemory(thread.m_hProcess, address, chunk.data(), want, &got) ||
        got == 0)
      break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(got));
    address += got;
  }
  return ext.SetBinary("parameter_bytes", bytes.data(), bytes.size());
}

// Describes the code the thread really starts at and, if a trampoline led there, also the address
// it was given. The region map is filled from the final address alone and handed back for the
// caller to attach. It expects Target.process.thread.Ext to exist already and both addresses to be
// set in the pending thread.
NimboStatus AddStartAddressDetails(winemu::HANDLE process, AlertContext& context,
                                   std::shared_ptr<Quorvel::QuorvelMap>& document,
                                   Quorvel::QuorvelMap& region) {
  PendingThread& thread = *context.pendingThread;
  Quorvel::QuorvelMap ext;
  NimboStatus status = document->GetMapByPath("Target.process.thread.Ext", ext);
  if (status != kStatusSuccess) return status;
  const bool trampoline = thread.finalAddress != thread.startAddress;
  {
    MemoryRegionInfo final(process, thread.finalAddress);
    if (final.status != kStatusSuccess) return final.status;
    status = final.WriteRegionFields(region, thread.settings.enhancedPeParsing);
    if (status == kStatusSuccess) status = final.WriteStartAddressFields(ext, true);
    if (status != kStatusSuccess) return status;
  }
  if (trampoline) {
    MemoryRegionInfo original(process, thread.startAddress);
    if (original.status != kStatusSuccess) return original.status;
    status = original.WriteStartAddressFields(ext, false);
    if (status != kStatusSuccess) return status;
  }
  // The document keys for one address, so that the loop below treats the final and the original
  // address alike.
  struct Names {
    const char* hash;
    const char* disasm;
    const char* bytes;
  };
  // Without a trampoline the map has one entry, for the plain start_address keys. With one, the
  // final address takes those keys and the first address gets the original_ ones.
  std::map<uint64_t, Names> addresses;
  addresses[thread.finalAddress] = {"start_address_bytes_disasm_hash", "start_address_bytes_disasm",
                                    "start_address_bytes"};
  if (trampoline)
    addresses[thread.startAddress] = {"original_start_address_bytes_disasm_hash",
                                      "original_start_address_bytes_disasm",
                                      "original_start_address_bytes"};
  for (const auto& [address, names] : addresses) {
    std::vector<uint8_t> bytes;
    status = PlatformProcesses::ReadRemoteMemory(process, address, bytes, kStartBytes, true, false);
    if (status != kStatusSuccess) return status;
    // An alert without start bytes is of no use, and ValidateAlert requires them, so an empty read
    // already fails here.
    if (bytes.empty()) return kStatusExternalFailure;
    status = ext.SetString(names.bytes, Hex(bytes));
    if (status != kStatusSuccess) return status;
    std::string architecture_text;
    uint32_t architecture = 0;
    status = document->GetStringByPath("process.Ext.architecture", architecture_text);
    if (status == kStatusSuccess) status = ParseArchitecture(architecture_text, architecture);
    if (status != kStatusSuccess) return status;
    const auto arch = static_cast<ShellcodeAssemblyNormalizer::CodeArchitecture>(architecture);
    std::vector<std::string> texts;
    // The bytes are listed twice. This plain listing with its real constants goes into the
    // document for people to read; the normalised one further down is used for the hash alone.
    status = ShellcodeAssemblyNormalizer::Normalize(bytes.data(), bytes.size(), arch, 0, texts);
    if (status != kStatusSuccess) return status;
    std::string joined;
    for (const std::string& text : texts) {
      if (!joined.empty()) joined += '\n';
      joined += text;
    }
    status = ext.SetString(names.disasm, joined);
    if (status != kStatusSuccess) return status;
    std::vector<std::string> normalised;
    status = ShellcodeAssemblyNormalizer::Normalize(
        bytes.data(), bytes.size(), arch, ShellcodeAssemblyNormalizer::kNormalize, normalised);
    if (status != kStatusSuccess) return status;
    std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
    // Without a hash object this address goes without its digest while the alert lives on;
    // ValidateAlert does not ask for the digest. A failed update or finish, however, does end the
    // alert.
    if (hash == nullptr) continue;
    for (const std::string& text : normalised) {
      if (text.empty()) continue;
      status = PlatformHash::Update(*hash, text.data(), static_cast<uint32_t>(text.size()));
      if (status != kStatusSuccess) return status;
    }
    std::string digest;
    status = PlatformHash::FinishAsHex(*hash, digest);
    if (status == kStatusSuccess) status = ext.SetString(names.hash, digest);
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

// Adds what is known about the target thread: its parameter, the real start of its code and the
// memory region around that. Needs the document from the template and a pending thread with usable
// handles, and returns at the first failure except for that of the trampoline follower.
NimboStatus AddTargetThreadDetails(const ThreadNotification& notification, AlertContext& context,
                                   std::shared_ptr<Quorvel::QuorvelMap>& document) {
  if (document == nullptr || context.pendingThread == nullptr) return kStatusUnexpectedFailure;
  PendingThread& thread = *context.pendingThread;
  // Both addresses start out equal. A later difference between them is the sign that a trampoline
  // was followed, which AddStartAddressDetails relies on.
  thread.startAddress = notification.startAddress;
  thread.finalAddress = notification.startAddress;
  Quorvel::QuorvelMap target_thread;
  NimboStatus status = document->GetMapByPath("Target.process.thread", target_thread);
  if (status != kStatusSuccess) return status;
  Quorvel::QuorvelMap parameter_ext;
  status = ReadThreadParameter(thread, parameter_ext);
  if (status != kStatusSuccess) return status;
  // The thread template may have laid an "Ext" map already (its call-stack
  // fields): the parameter fields join it, none of its own replaced.
  Quorvel::QuorvelMap thread_ext;
  // Besides taking the parameter fields, this makes sure that the Ext map exists, which
  // AddStartAddressDetails looks up by path and does not create.
  status = target_thread.GetOrAddMap("Ext", thread_ext);
  if (status == kStatusSuccess) status = thread_ext.MergeMissing(parameter_ext);
  if (status != kStatusSuccess) return status;
  // Hooked and gadget starts lie in an image but may jump elsewhere, so these two kinds are
  // followed. The others keep the notified address as the final one.
  if (notification.phase == kPhaseEvaluate &&
      (notification.kind == kStartImageHooked || notification.kind == kStartImageGadget)) {
    if (thread.isWow64) {
      winemu::WOW64_CONTEXT wow;
      wow.ContextFlags = kWow64ContextInteger;
      if (!winemu::Wow64GetThreadContext(thread.m_hThread, &wow)) return kStatusExternalFailure;
      thread.emulationContext.Pc = static_cast<uint32_t>(notification.startAddress);
    } else {
      thread.capturedContext.ContextFlags = kContextControlInteger;
      if (!winemu::GetThreadContext(thread.m_hThread, &thread.capturedContext))
        return kStatusExternalFailure;
      thread.emulationContext = thread.capturedContext;
      // The follower begins as if the start routine had just been entered: Pc is at the start
      // address and X[0] holds the parameter, which was in X[1] when the thread stood at
      // RtlUserThreadStart.
      thread.emulationContext.Pc = notification.startAddress;
      thread.emulationContext.X[0] = thread.capturedContext.X[1];
    }
    // A trampoline that cannot be followed does not cost the alert. The final address is set back,
    // so a half-finished walk is not reported as the start.
    if (ThreadMonitor::FollowTrampoline(notification.startAddress, thread) != kStatusSuccess)
      thread.finalAddress = thread.startAddress;
    if (thread.finalAddress != thread.startAddress) {
      TK_LOG(kLogTrace, "Trampoline detected: %p -> %p",
             reinterpret_cast<void*>(thread.startAddress),
             reinterpret_cast<void*>(thread.finalAddress));
    }
  }
  Quorvel::QuorvelMap target;
  status = document->GetMapByPath("Target.process", target);
  if (status != kStatusSuccess) return status;
  Quorvel::QuorvelMap target_ext;
  status = target.GetOrAddMap("Ext", target_ext);
  if (status != kStatusSuccess) return status;
  Quorvel::QuorvelMap region;
  status = AddStartAddressDetails(thread.m_hProcess, context, document, region);
  if (status != kStatusSuccess) return status;
  // A memory_region that is already there wins, and the one built here is dropped.
  if (!target_ext.HasKey("memory_region"))
    status = target_ext.SetMapMoved("memory_region", std::move(region));
  return status;
}

// Puts the whole alert together in a fixed order: the template first, as the other steps fill in
// its maps, and the check last. The document may come in null, as BuildThreadAlert is relied on to
// supply it. Missing breakpoint, call-stack or endpoint details are passed over here, while
// failures in the target details or the relation flags end the build.
NimboStatus BuildAlert(const ThreadNotification& notification, AlertContext& context,
                       std::shared_ptr<Quorvel::QuorvelMap>& document) {
  if (context.pendingThread == nullptr) return kStatusUnexpectedFailure;
  PendingThread& thread = *context.pendingThread;
  const bool check_debug_registers = thread.settings.checkDebugRegisters;
  NimboStatus status = kStatusSuccess;
  // A document handed in may carry this flag from before. It is taken out so that its presence
  // later depends on the present notification and setting alone.
  if (document != nullptr) {
    Quorvel::QuorvelMap ext;
    if (document->GetMapByPath("process.thread.Ext", ext) == kStatusSuccess &&
        ext.HasKey("hardware_breakpoint_set")) {
      status = ext.Remove("hardware_breakpoint_set");
      if (status != kStatusSuccess) return status;
    }
  }
  status = TemplateEvents::BuildThreadAlert(
      document, notification.creatorPid, notification.creatorTid, notification.targetPid,
      notification.targetTid, static_cast<Orx::EventDocType>(context.documentKind),
      thread.callerStack, nullptr);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  // Write errors are ignored at this point, but they do not pass unseen: ValidateAlert requires
  // process.thread.Ext.call_stack[0].
  if (!thread.callerFrames.empty()) {
    // The live creator's frames, where the stack writer wrote none.
    Quorvel::QuorvelMap creator_ext;
    if (document->GetMapByPath("process.thread.Ext", creator_ext) == kStatusSuccess &&
        !creator_ext.HasKey("call_stack")) {
      (void)StealthCallStack::WriteCallStackDocument(creator_ext, thread.callerFrames);
      (void)creator_ext.SetStringFromWide(
          "call_stack_summary", ThreadMonitorCreatorStack::SummariseModules(thread.callerFrames));
    }
  }
  // The flag is written when it is true and left out otherwise, so its absence can also mean that
  // the setting was off.
  if (notification.hardwareBreakpoint != 0 && check_debug_registers) {
    Quorvel::QuorvelMap creator_thread;
    if (document->GetMapByPath("process.thread", creator_thread) == kStatusSuccess) {
      Quorvel::QuorvelMap ext;
      if (creator_thread.GetOrAddMap("Ext", ext) == kStatusSuccess)
        (void)ext.SetBool("hardware_breakpoint_set", true);
    }
  }
  {
    ThreadMonitorState& state = GetThreadMonitorState();
    // The endpoint map is copied while the shared lock is held, so the document owns its copy and
    // does not depend on the snapshot afterwards. A missing endpoint is traced and the alert goes
    // on without it.
    Mutex::SrwSharedGuard guard(state.lock);
    if (state.snapshot.endpoint == nullptr) {
      TK_TRACE_SET(kStatusInvalidState);
    } else {
      Quorvel::QuorvelMap copy;
      if (copy.CopyFrom(*state.snapshot.endpoint) == kStatusSuccess)
        (void)document->SetMapMoved("Vodazere", std::move(copy));
    }
  }
  (void)OrxEvent::SetAction(*document, "start");
  (void)Orx::SetEventCode(*document, "shellcode_thread");
  (void)Orx::AddEventCategory(*document, "malware");
  SetOutcomeFields(context, document, notification);
  Quorvel::QuorvelMap protection;
  // The three flags compare creator and target. If process 40 starts a thread in process 52 whose
  // parent is 40, self_injection is false and parent_to_child is true. A failed write skips the
  // flags after it.
  status = document->GetOrAddMap("Memory_protection", protection);
  if (status == kStatusSuccess)
    status = protection.SetString("feature", FeatureName(notification.kind));
  if (status == kStatusSuccess)
    status =
        protection.SetBool("self_injection", notification.targetPid == notification.creatorPid);
  if (status == kStatusSuccess)
    status = protection.SetBool("parent_to_child",
                                notification.targetParentPid == notification.creatorPid);
  if (status == kStatusSuccess)
    status = protection.SetBool("cross_session",
                                notification.targetSession != notification.creatorSession);
  if (status != kStatusSuccess) return status;
  status = AddTargetThreadDetails(notification, context, document);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  int32_t value_kind = 0;
  // Keeps two failures apart: no process entry gives kStatusNotFound, while an entry that is not a
  // map gives kStatusInvalidType below.
  if (!document->HasKey("process", &value_kind)) return kStatusNotFound;
  Quorvel::QuorvelMap process;
  status = document->GetMap("process", process);
  if (status != kStatusSuccess) return kStatusInvalidType;
  // The modules of both processes must be in before ValidateAlert runs, as it compares the first
  // module's name with the process name.
  TemplateEvents::AddModules(process);
  Quorvel::QuorvelMap target;
  status = document->GetMapByPath("Target.process", target);
  if (status != kStatusSuccess) return status;
  TemplateEvents::AddModules(target);
  return ValidateAlert(document);
}

// ---- Checks and companions -----------------------------------------------

NimboStatus ValidateAlert(const std::shared_ptr<Quorvel::QuorvelMap>& document) {
  // The fields are checked in groups, and the first that fails ends the check with its path in the
  // debug log. A new required field belongs in the table for its type.
  if (document == nullptr) return kStatusInvalidParameter;
  static const char* const kStrings[] = {
      "host.os.full",
      "Memory_protection.feature",
      "Memory_protection.self_injection",
      "Memory_protection.parent_to_child",
      "process.executable",
      "process.name",
      "process.Ext.architecture",
      "process.Ext.token.integrity_level_name",
      "process.thread.Ext.start_address_module",
      "Target.process.executable",
      "Target.process.name",
      "Target.process.Ext.architecture",
      "Target.process.Ext.token.integrity_level_name",
      "Target.process.thread.Ext.start_address_bytes",
      "Target.process.Ext.memory_region.allocation_protection",
      "Target.process.Ext.memory_region.allocation_type",
      "Target.process.Ext.memory_region.region_protection",
      "Target.process.Ext.memory_region.region_state",
  };
  // Presence and type are what counts for numbers: an allocation offset of 0 passes, whereas an
  // empty string above does not.
  static const char* const kNumbers[] = {
      "Target.process.thread.Ext.start_address_allocation_offset",
      "Target.process.Ext.memory_region.allocation_size",
      "Target.process.Ext.memory_region.region_size",
  };
  // An index such as dll[0] asks for the first element, so an empty list fails just like a missing
  // one.
  static const char* const kMaps[] = {
      "process.hash",
      "process.Ext.code_signature[0]",
      "process.Ext.dll[0]",
      "process.thread.Ext.call_stack[0]",
      "Target.process.Ext.code_signature[0]",
  };
  const Quorvel::QuorvelMap& doc = *document;
  for (const char* path : kStrings) {
    std::string text;
    const NimboStatus status = doc.GetStringByPath(path, text);
    if (status != kStatusSuccess) {
      TK_LOG(kLogDebug, "Shellcode alert missing required field: %s", path);
      return status;
    }
    if (text.empty()) {
      TK_LOG(kLogDebug, "Shellcode alert required string is empty: %s", path);
      return kStatusAnInvalidOrCorruptedDocumentWasFound;
    }
  }
  for (const char* path : kNumbers) {
    uint64_t value = 0;
    const NimboStatus status = doc.GetU64ByPath(path, value);
    if (status != kStatusSuccess) {
      TK_LOG(kLogDebug, "Shellcode alert missing required field: %s", path);
      return status;
    }
  }
  for (const char* path : kMaps) {
    Quorvel::QuorvelMap map;
    const NimboStatus status = doc.GetMapByPath(path, map);
    if (status != kStatusSuccess) {
      TK_LOG(kLogDebug, "Shellcode alert missing required field: %s", path);
      return status;
    }
  }
  // The first module listed has to be the process's own image. The names are compared in lower
  // case, so "App.EXE" matches "app.exe"; a different name means that module list and process do
  // not belong together.
  static const std::pair<const char*, const char*> kPairs[] = {
      {"process.Ext.dll[0].name", "process.name"},
      {"Target.process.Ext.dll[0].name", "Target.process.name"},
  };
  for (const auto& [module, name] : kPairs) {
    std::string second;
    if (doc.GetStringByPath(name, second) != kStatusSuccess) second.clear();
    second = Lower(second);
    std::string first;
    if (doc.GetStringByPath(module, first) != kStatusSuccess) {
      TK_LOG(kLogDebug, "Shellcode alert missing required field: %s",
             second.empty() ? name : module);
      return kStatusNotFound;
    }
    first = Lower(first);
    if (first != second) {
      TK_LOG(kLogDebug, "Shellcode alert field mismatch: %s != %s", name, module);
      return kStatusInvalidValue;
    }
  }
  return kStatusSuccess;
}

// Compares the code at an address with the same place in the file it was mapped from. The answer
// is true when the two agree, so no hook is to be seen in memory. It counts only if the status is
// success, as the errors after the argument check leave it false.
NimboStatus IsHookUnconfirmed(winemu::HANDLE process, uint64_t address, bool* unconfirmed) {
  if (process == nullptr || address == 0 || unconfirmed == nullptr) return kStatusInvalidParameter;
  *unconfirmed = false;
  WString path;
  // Memory that no file backs has nothing to be compared with and ends here with an error.
  NimboStatus status = PlatformProcesses::GetMappedFileName(process, address, path);
  if (status != kStatusSuccess) return status;
  winemu::MEMORY_BASIC_INFORMATION info{};
  if (winemu::VirtualQueryEx(process, address, &info, sizeof(info)) == 0)
    return kStatusExternalFailure;
  PeHeaderFacts facts;
  // The file is addressed by the distance from the allocation base: 0x140001230 in an image at
  // 0x140000000 gives 0x1230.
  status = StealthPEInfo::LoadForOffset(
      facts, path, nullptr,
      static_cast<uint32_t>(address - reinterpret_cast<uint64_t>(info.AllocationBase)));
  if (status != kStatusSuccess) return status;
  if (facts.startBytes.empty()) return kStatusLoadFailure;
  std::vector<uint8_t> memory;
  status = PlatformProcesses::ReadRemoteMemory(process, address, memory, facts.startBytes.size(),
                                               true, false);
  if (status != kStatusSuccess) return status;
  // The comparison runs over the full length of the file's bytes, so a shorter read is filled up
  // with zeros to keep it inside the buffer.
  memory.resize(facts.startBytes.size(), 0);
  int differences = 0;
  const bool differs = StealthPEInfo::CountMaskedDifferences(
      reinterpret_cast<const uint8_t*>(facts.startBytes.data()), memory.data(),
      facts.startMask.c_str(), facts.startBytes.size(), &differences);
  *unconfirmed = !differs;
  return kStatusSuccess;
}

// Asks the host to show the notice in the given session, with action 2 for a prevention and 1 for
// a detection. A failure is logged and not returned, so the alert does not depend on it.
void NotifyUser(uint32_t session_id, bool prevention) {
  MemoryProtection::MemoryPopup popup;
  popup.action = prevention ? 2 : 1;
  popup.session = session_id;
  popup.text = "Shellcode Injection";
  const NimboStatus status = MemoryProtection::Host()->NotifyUser(popup);
  if (status != kStatusSuccess)
    TK_LOG(kLogDebug, "Failed to spawn end user pop for memory protection.");
}

}  // namespace ThreadMonitorAlert
