/*
 * Finds which module made an API call by resolving the frames of its call stack, innermost first,
 * to memory regions, and writes the result into the event. AnalyzeEtwCallStack first settles which
 * stack to believe, the delivered one or the branch record, then handles empty and bare
 * thread-start stacks itself and hands the rest to one of the two walks. Both walks peel off the
 * ntdll layer, then the API layer, and end through NoFinalUserModule and then Close. The acting
 * address is the signal between these steps: FinalUserModule sets it, and NoFinalUserModule does
 * nothing once it is present.
 */
#include "events/etw/stacks/etw_call_stacks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

#include "core/logging/logging.h"
#include "eventlib/api_event.h"
#include "events/etw/etw_context.h"
#include "events/process_view/process_address_map.h"
#include "events/state/events_plugin_state.h"
#include "winemu/processes/modules/modules.h"

namespace ETW {
namespace {

using Region = std::shared_ptr<MemoryRegion>;

// -1 leaves the choice to the events setting; 0 forces the first walk and a positive value the
// second.
std::atomic<int> g_secondWalk{-1};

bool UseSecondWalk() {
  const int forced = g_secondWalk.load();
  if (forced >= 0) return forced != 0;
  return EventsState().settings.etwCallStacks.load(std::memory_order_relaxed);
}

// A function that did not resolve stays 0, which IsNearFunctionStart treats as matching no
// address.
struct ThreadStarts {
  uint64_t userThread = 0;
  uint64_t userFiber = 0;
  uint64_t loaderThunk = 0;
};

// Resolved on the first call and kept, failures included, so a function registered after that call
// is not noticed.
const ThreadStarts& Starts() {
  static const ThreadStarts starts = [] {
    ThreadStarts out;
    winemu::HMODULE ntdll = winemu::GetModuleHandleW(u"ntdll.dll");
    if (ntdll == nullptr) return out;
    out.userThread =
        reinterpret_cast<uint64_t>(winemu::GetProcAddress(ntdll, "RtlUserThreadStart"));
    out.userFiber = reinterpret_cast<uint64_t>(winemu::GetProcAddress(ntdll, "RtlUserFiberStart"));
    out.loaderThunk =
        reinterpret_cast<uint64_t>(winemu::GetProcAddress(ntdll, "LdrInitializeThunk"));
    return out;
  }();
  return starts;
}

// The processor brand text, read once: the "model name" (or, on Arm, the
// "Hardware" or "CPU implementer" line) of the host's processor list.
const std::string& CpuBrandText() {
  static const std::string brand = [] {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::string fallback;
    while (std::getline(in, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Cuts the blanks between the key and the colon: "model name\t: X" gives the key "model
      // name".
      const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (key == "model name") return value;
      if (fallback.empty() && (key == "Hardware" || key == "CPU implementer")) fallback = value;
    }
    return fallback;
  }();
  return brand;
}

bool IsThreadStartFrame(uint64_t address) {
  const ThreadStarts& s = Starts();
  return IsNearFunctionStart(address, s.userThread) || IsNearFunctionStart(address, s.userFiber) ||
         IsNearFunctionStart(address, s.loaderThunk);
}

// Path comparison: element by element, '\' and '/' alike.
bool SamePath(const WString& a, const WString& b) {
  // Also used on plain names such as "Unbacked". Case counts; only the two separators are
  // interchangeable.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char16_t x = a[i] == u'/' ? u'\\' : a[i];
    const char16_t y = b[i] == u'/' ? u'\\' : b[i];
    if (x != y) return false;
  }
  return true;
}

bool StartsWith(const WString& text, const WString& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The first six characters of an API module's name, padded with zero
// characters.
WString PrefixOf(const WString& name) {
  // "kernelbase.dll" and "kernel32.dll" both give "kernel" and so count as one API family;
  // "user32.dll" gives "user32" and starts another.
  WString prefix = name.substr(0, 6);
  prefix.resize(6, u'\0');
  return prefix;
}

// Records the frame that made the call. A region that is no image gets a name but no path, and
// provenance path and reason are written only along with a provenance. A called address of 0 means
// that the walk met no system layer to report, and the field stays unset.
void FinalUserModule(ApiEvent& event, const MemoryRegion& r, uint64_t address,
                     uint64_t called_address) {
  event.SetActingAddress(address);
  event.SetCallStackFinalUserModuleName(r.Name);
  if (r.IsImage) event.SetCallStackFinalUserModulePath(r.Path);
  if (!r.Provenance.empty()) {
    event.SetActingRegionProvenance(r.Provenance);
    if (!r.ProvenancePath.empty()) event.SetActingRegionProvenancePath(r.ProvenancePath);
    if (!r.Reason.empty()) event.SetActingRegionReason(r.Reason);
  }
  if (called_address != 0) event.SetCalledAddress(called_address);
}

// Names no module but leaves the folded stack as the reason. A memory-scan choice made earlier is
// kept, so a caller that wants no scan has to set false before this call.
void Undetermined(ApiEvent& event, uint64_t key, const std::vector<uint64_t>& stack) {
  event.SetCallStackFinalUserModuleName(u"Undetermined");
  event.SetActingRegionReason(SummarizeCallStack(key, stack));
  if (!event.HasForceMemoryScan()) event.SetForceMemoryScan(true);
}

// Last step of each analysis. An unbacked final module is "shellcode" when its provenance is
// unbacked too, otherwise "sensitive_api". An event that still has no module name, as with an
// empty stack, becomes "Undetermined" here.
NimboStatus Close(ApiEvent& event, uint64_t key, const std::vector<uint64_t>& stack) {
  if (event.HasCallStackFinalUserModuleName()) {
    if (SamePath(event.GetCallStackFinalUserModuleName(), u"Unbacked")) {
      const bool shellcode = event.HasActingRegionProvenance() &&
                             SamePath(event.GetActingRegionProvenance(), u"Unbacked");
      event.AppendApiBehaviors(shellcode ? "shellcode" : "sensitive_api");
    }
  } else {
    Undetermined(event, key, stack);
  }
  if (event.GetCallStackFinalUserModuleName().empty()) {
    return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  }
  return kStatusSuccess;
}

// The ending of a walk that found no final user module.
void NoFinalUserModule(ApiEvent& event, uint64_t key, const std::vector<uint64_t>& stack,
                       bool proxy, bool thread_start, bool first_walk) {
  // A proxy frame explains the missing module best, so it is tested first. A stack counts as
  // truncated only if it did not reach a thread start and was not replaced by the branch record,
  // which the original summary reveals.
  if (event.HasActingAddress()) return;
  if (proxy) {
    event.AppendApiBehaviors("proxy_call");
  } else if (!thread_start && !event.HasCallStackSummaryOriginal()) {
    event.AppendApiBehaviors("truncated_stack");
    // Has to come before Undetermined, which would otherwise ask for the scan.
    if (first_walk && MemoryMap::HookingModuleSeen()) event.SetForceMemoryScan(false);
  }
  Undetermined(event, key, stack);
}

// What the walk has passed so far, from the system call outwards. The flags only go from false to
// true.
struct Layers {
  bool syscallSeen = false;
  bool apiSeen = false;
  // "verifier.dll" counts as API layer only between the ntdll frames and the first API frame;
  // elsewhere it is treated like other modules.
  bool IsApi(const MemoryRegion& r) const {
    return r.Kernel32Group || (r.Name == u"verifier.dll" && syscallSeen && !apiSeen);
  }
};

// Collects its findings in locals and writes them after the loop. The first frame outside the
// system layers becomes the candidate: if an API layer follows further out, it was a module
// sitting between API and system call and may be reported as hook module; if none follows, it is
// the caller itself. For ntdll, x.dll, kernelbase, app.exe the user module is app.exe and the
// candidate x.dll.
NimboStatus FirstWalk(ApiEvent& event, uint64_t key, const std::vector<uint64_t>& stack) {
  Layers layers;
  bool proxy = false;
  bool thread_start = false;
  uint64_t called = 0;
  WString prefix;
  Region candidate;
  uint64_t candidate_address = 0;
  bool candidate_direct = false;
  Region user;
  uint64_t user_address = 0;
  bool direct_syscall = false;
  bool native_api = false;
  for (uint64_t a : stack) {
    Region r = MemoryMap::FindRegion(key, a);
    if (r->Name.empty()) return TK_FAIL(kStatusUnexpectedFailure);
    // Further frames of a region already held as user or candidate add nothing. The test compares
    // pointers, and regions with base 0 are exempt from it.
    if (r->Base != 0 && (r == user || r == candidate)) continue;
    if (r->NtdllGroup) {
      // An ntdll region with a provenance path can be reported as hook module, but the check after
      // the loop keeps it from becoming the user module.
      if (!r->ProvenancePath.empty() && !candidate) {
        candidate = r;
        candidate_address = a;
      }
      // ntdll beyond the API layer is no longer the system-call layer: it is either the start of
      // the thread or a system routine that made the call on behalf of someone else.
      if (layers.apiSeen) {
        if (IsThreadStartFrame(a)) {
          thread_start = true;
        } else {
          proxy = true;
        }
        break;
      }
      called = a;
      layers.syscallSeen = true;
      continue;
    }
    bool api = layers.IsApi(*r);
    bool to_step5 = false;
    if (!api) {
      if (layers.apiSeen || candidate) {
        to_step5 = true;
      } else {
        candidate = r;
        // Remembered now, because an ntdll frame further out would set syscallSeen and hide that
        // this frame came first.
        candidate_direct = !layers.syscallSeen;
        candidate_address = a;
      }
    } else {
      called = a;
      // An API frame of another family is an intermediary: with prefix "kernel", "user32.dll" goes
      // on to the checks below while "kernel32.dll" is simply passed.
      if (!prefix.empty() && !StartsWith(r->Name, prefix)) {
        layers.apiSeen = true;
        to_step5 = true;
      } else {
        if (prefix.empty()) prefix = PrefixOf(r->Name);
        layers.apiSeen = true;
        continue;
      }
    }
    if (to_step5) {
      // Behind a "kernel" API, "mswsock.dll" is taken as the user module instead of being skipped
      // as a proxy. The called address was already set to its own frame above.
      if (api && r->Name == u"mswsock.dll" && StartsWith(prefix, u"kernel")) api = false;
      if (layers.apiSeen && r->Ws2_32Group) {
        called = a;
        proxy = true;
        continue;
      }
      if (api) {
        proxy = true;
        continue;
      }
    }
    if (r->PsapiGroup) {
      proxy = true;
      continue;
    }
    user = r;
    user_address = a;
    // With the API layer passed, this frame is the answer. Without it the walk goes on, since an
    // API frame further out would turn this module into a mere hook.
    if (layers.syscallSeen || layers.apiSeen) {
      direct_syscall = false;
      native_api = !layers.apiSeen;
      if (layers.apiSeen) break;
    } else {
      direct_syscall = true;
      native_api = true;
    }
  }
  // No API layer lay before the user frame, so the innermost module outside the system layers made
  // the call. Resetting the candidate keeps it from being reported as its own hook.
  if (native_api && candidate && !candidate->NtdllGroup) {
    user = candidate;
    user_address = candidate_address;
    direct_syscall = candidate_direct;
    candidate.reset();
  }
  if (user) {
    if (direct_syscall) {
      event.AppendApiBehaviors("direct_syscall");
    } else if (native_api) {
      event.AppendApiBehaviors("native_api");
    }
    FinalUserModule(event, *user, user_address, called);
  }
  // A candidate that is left over is reported as hook module only if it differs from the final
  // module, compared by the most specific text that the event holds.
  if (candidate) {
    WString reference = u"Undetermined";
    if (event.HasActingRegionProvenancePath()) {
      reference = event.GetActingRegionProvenancePath();
    } else if (event.HasCallStackFinalUserModulePath()) {
      reference = event.GetCallStackFinalUserModulePath();
    } else if (event.HasCallStackFinalUserModuleName()) {
      reference = event.GetCallStackFinalUserModuleName();
    }
    const WString& text = !candidate->ProvenancePath.empty() ? candidate->ProvenancePath
                          : !candidate->Provenance.empty()   ? candidate->Provenance
                                                             : candidate->Path;
    if (!SamePath(reference, text)) event.SetCallStackFinalHookModule(text);
  }
  NoFinalUserModule(event, key, stack, proxy, thread_start, true);
  return Close(event, key, stack);
}

// Unlike the first walk it writes to the event as it goes and keeps no candidate: the first frame
// that no layer absorbs is final.
NimboStatus SecondWalk(ApiEvent& event, uint64_t key, const std::vector<uint64_t>& stack) {
  Layers layers;
  bool hook_pending = true;
  bool proxy = false;
  bool thread_start = false;
  uint64_t called = 0;
  WString prefix;
  for (uint64_t a : stack) {
    Region r = MemoryMap::FindRegion(key, a);
    if (r->Name.empty()) return TK_FAIL(kStatusUnexpectedFailure);
    bool hook_here = false;
    // Only the first image region with a provenance path is noted; hook_here remembers that it was
    // this very frame.
    if (r->IsImage && hook_pending && !r->ProvenancePath.empty()) {
      event.SetCallStackFinalHookModule(r->ProvenancePath);
      hook_pending = false;
      hook_here = true;
    }
    bool api = layers.IsApi(*r);
    // Once an API frame was seen, ntdll falls through to the thread-start check below.
    if (r->NtdllGroup && !layers.apiSeen) {
      layers.syscallSeen = true;
      called = a;
      continue;
    }
    bool intermediary = false;
    if (api) {
      called = a;
      if (prefix.empty()) {
        prefix = PrefixOf(r->Name);
        layers.apiSeen = true;
        continue;
      }
      if (StartsWith(r->Name, prefix)) {
        layers.apiSeen = true;
        continue;
      }
      if (r->Name == u"mswsock.dll" && prefix == PrefixOf(u"kernel")) api = false;
      layers.apiSeen = true;
      intermediary = true;
    } else if (layers.apiSeen) {
      intermediary = true;
    }
    if (intermediary && r->Ws2_32Group) {
      called = a;
      proxy = true;
      continue;
    }
    // The frame was absorbed by no layer, so the flags tell which layers the call skipped on its
    // way in.
    if (!layers.syscallSeen) {
      event.AppendApiBehaviors("direct_syscall");
    } else if (!layers.apiSeen) {
      if (MemoryMap::HookingModuleSeen()) {
        event.SetForceMemoryScan(false);
      } else {
        event.AppendApiBehaviors("native_api");
      }
    }
    if (r->NtdllGroup) {
      if (IsThreadStartFrame(a)) {
        thread_start = true;
      } else {
        proxy = true;
      }
      break;
    }
    if (api || r->PsapiGroup) {
      proxy = true;
      continue;
    }
    // The frame noted as hook turned out to be the caller, which is not its own hook.
    if (hook_here) event.ClearCallStackFinalHookModule();
    FinalUserModule(event, *r, a, called);
    break;
  }
  NoFinalUserModule(event, key, stack, proxy, thread_start, false);
  return Close(event, key, stack);
}

}  // namespace

bool IsNearFunctionStart(uint64_t address, uint64_t function) {
  // Both ends are excluded: a return address lies behind at least one instruction, so it cannot
  // equal the start. The test for 0 keeps unresolved functions from matching low addresses.
  return function != 0 && function < address && address < function + 64;
}

std::string JoinAsHex(const std::vector<uint64_t>& addresses) {
  if (addresses.empty()) {
    (void)TK_FAIL(kStatusInvalidParameter);
    return {};
  }
  std::string out;
  char hex[24];
  for (uint64_t address : addresses) {
    if (!out.empty()) out.push_back('|');
    std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(address));
    out += hex;
  }
  return out;
}

WString SummarizeCallStack(uint64_t process_start_key, const std::vector<uint64_t>& frames) {
  if (frames.empty()) return u"Empty";
  Region current = MemoryMap::FindRegion(process_start_key, frames.front());
  WString summary = current->Name;
  WString name = current->Name;
  for (uint64_t address : frames) {
    // Saves a lookup while frames stay in one region. Neighbouring regions that share a name are
    // folded by the name comparison below.
    if (current->Base <= address && address < current->Base + current->Size) continue;
    current = MemoryMap::FindRegion(process_start_key, address);
    if (current->Name != name) {
      summary += u"|";
      summary += current->Name;
      name = current->Name;
    }
  }
  return summary;
}

void SetSecondWalkForTesting(int use_second) { g_secondWalk.store(use_second); }

// Walks the stack as the event holds it, without comparing it to a branch record.
NimboStatus AnalyzeEtwCallStackV2(ApiEvent& event) {
  const uint64_t key =
      event.HasProcessStartKey() ? static_cast<uint64_t>(event.GetProcessStartKey()) : 0;
  const std::vector<uint64_t> stack =
      event.HasEtwCallStack() ? event.GetEtwCallStack() : std::vector<uint64_t>();
  return SecondWalk(event, key, stack);
}

NimboStatus AnalyzeEtwCallStack(ApiEvent& event) {
  const uint64_t key =
      event.HasProcessStartKey() ? static_cast<uint64_t>(event.GetProcessStartKey()) : 0;
  if (event.HasLbrCallStack()) {
    const std::vector<uint64_t> branches = event.GetLbrCallStack();
    const std::vector<uint64_t> etw =
        event.HasEtwCallStack() ? event.GetEtwCallStack() : std::vector<uint64_t>();
    // Each branch address must lie 1 to 11 bytes below the return address at the same index, the
    // distance of a call instruction from the address behind it. Only the common length is
    // compared, and an empty stack never agrees.
    bool agree = !etw.empty();
    for (size_t i = 0; agree && i < std::min(branches.size(), etw.size()); ++i) {
      agree = branches[i] < etw[i] && etw[i] - branches[i] < 12;
    }
    if (!agree) {
      // The summary and raw texts must be taken before the branch record overwrites the stack. An
      // empty delivered stack is replaced as well, but is not called spoofing.
      event.SetCallStackSummaryOriginal(SummarizeCallStack(key, etw));
      if (!etw.empty()) event.AppendApiBehaviors("stack_spoofing");
      event.SetEtwCallStackRaw(JoinAsHex(etw));
      event.SetLbrCallStackRaw(JoinAsHex(branches));
      event.SetCpuBrand(CpuBrandText());
      event.SetEtwCallStack(branches);
      event.ClearLbrCallStack();
    }
  }
  // Read again, because the block above may have replaced it.
  const std::vector<uint64_t> stack =
      event.HasEtwCallStack() ? event.GetEtwCallStack() : std::vector<uint64_t>();
  // A lone frame exactly at a thread's entry means that no user code has run yet. The test for 0
  // matters when the functions did not resolve, since a frame of 0 would then match.
  if (stack.size() == 1 && (stack[0] == Starts().userThread || stack[0] == Starts().userFiber) &&
      stack[0] != 0) {
    event.SetCallStackFinalUserModuleName(u"Kernel");
    event.ClearEtwCallStack();
    return Close(event, key, stack);
  }
  if (stack.empty()) return Close(event, key, stack);
  if (UseSecondWalk()) {
    const NimboStatus status = AnalyzeEtwCallStackV2(event);
    if (status != kStatusSuccess) (void)TK_FAIL(status);
    return status;
  }
  return FirstWalk(event, key, stack);
}

}  // namespace ETW
