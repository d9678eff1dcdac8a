// ApiEventBuilder::ClassifyCallStack: the frames, region summary and
// behaviours of an API event's ETW call stack.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/cache/process_cache_type.h"
#include "events/etw/etw_context.h"
#include "events/process_view/process_address_map.h"
#include "events/state/events_plugin_state.h"
#include "platform/generic_utils.h"
#include "platform/process/process_modules.h"
#include "winemu/processes/modules/modules.h"
#include "winemu/processes/processes.h"

namespace {

constexpr char kUnit[] = "ApiEvent";

using Region = std::shared_ptr<MemoryRegion>;

// Kernel-to-user entry points of the native ntdll.dll, resolved once.
struct Dispatchers {
  // Zero stands for a name that could not be resolved; DispatcherByAddress leaves such an entry
  // out.
  uint64_t apc = 0;
  uint64_t callback = 0;
  uint64_t exception = 0;
  uint64_t raiseException = 0;
  uint64_t loader = 0;
};

const Dispatchers& NativeDispatchers() {
  // Initialised once, by the first caller, even when threads race for it. A missing ntdll
  // therefore leaves the fields zero for as long as the service runs. Addresses from the service's
  // own ntdll serve for other native processes because Windows maps that module at one address in
  // all of them.
  static const Dispatchers dispatchers = [] {
    Dispatchers out;
    winemu::HMODULE ntdll = winemu::GetModuleHandleW(u"ntdll.dll");
    if (ntdll == nullptr) return out;
    auto resolve = [ntdll](const char* name) {
      return reinterpret_cast<uint64_t>(winemu::GetProcAddress(ntdll, name));
    };
    out.apc = resolve("KiUserApcDispatcher");
    out.callback = resolve("KiUserCallbackDispatcher");
    out.exception = resolve("KiUserExceptionDispatcher");
    out.raiseException = resolve("KiRaiseUserExceptionDispatcher");
    out.loader = resolve("LdrInitializeThunk");
    return out;
  }();
  return dispatchers;
}

// The dispatcher behaviour of a frame address of a native process; null for none.
const char* DispatcherByAddress(uint64_t address) {
  const Dispatchers& d = NativeDispatchers();
  const struct {
    uint64_t start;
    uint64_t span;
    const char* name;
  } ranges[] = {
      {d.apc, 64, "user_apc"},
      {d.callback, 64, "user32_callback"},
      {d.exception, 64, "exception_handler"},
      {d.raiseException, 96, "exception_handler"},
      {d.loader, 64, "loader"},
  };
  for (const auto& r : ranges) {
    // Both ends are excluded. A return address follows a call and so cannot be the first byte, and
    // with a span of 64 offset 63 matches while 64 does not; the raise dispatcher's span of 96
    // still takes in offset 90. Without the test for zero, an unresolved entry would claim
    // addresses 1 to 63.
    if (r.start != 0 && address > r.start && address < r.start + r.span) return r.name;
  }
  return nullptr;
}

// The dispatcher behaviour of a frame of a WOW64 process, by its symbol text.
const char* DispatcherBySymbol(const WString& symbol) {
  // The closing plus sign demands a full function name followed by an offset, so a longer name
  // with the same beginning does not match. The comparison is case-sensitive, so the path has to
  // arrive in lower case.
  static const std::pair<const char16_t*, const char*> kPrefixes[] = {
      {u"c:\\windows\\syswow64\\ntdll.dll!KiUserApcDispatcher+", "user_apc"},
      {u"c:\\windows\\syswow64\\ntdll.dll!KiUserCallbackDispatcher+", "user32_callback"},
      {u"c:\\windows\\syswow64\\ntdll.dll!KiUserExceptionDispatcher+", "exception_handler"},
      {u"c:\\windows\\syswow64\\ntdll.dll!KiRaiseUserExceptionDispatcher+", "exception_handler"},
      {u"c:\\windows\\syswow64\\ntdll.dll!LdrInitializeThunk+", "loader"},
  };
  for (const auto& [prefix, name] : kPrefixes) {
    // substr shortens itself to the text it has, so a symbol shorter than the prefix compares
    // unequal and is not read past its end.
    if (WStringView(symbol).substr(0, WStringView(prefix).size()) == prefix) return name;
  }
  return nullptr;
}

// The ranges where the shared system modules lie.
bool InSystemImageRange(uint64_t address) {
  // ClassifyCallStack relies on this before it reads the service's own memory in place of the
  // process's: the two hold the same code only where a module is shared at one address. The first
  // range is for 64-bit modules, for example 0x7FF9A0000000, the second lies below 2 GB.
  return (address >= 0x7FF800000000ull && address <= 0x7FFFFFFEFFFFull) ||
         (address >= 0x50000000ull && address <= 0x77FFFFFFull);
}

bool StartsWith(const WString& text, WStringView prefix) {
  return WStringView(text).substr(0, prefix.size()) == prefix;
}

// The two halves of a window as hexadecimal texts.
void SetCallSiteTexts(StackFrameNested& frame, const std::vector<uint8_t>& window) {
  // Both halves are converted before either is stored, so a failure leaves the frame without texts
  // instead of with one half. The window must hold two times kCallSiteLead bytes.
  std::string leading;
  std::string trailing;
  if (StringLib::BytesToHex(window.data(), kCallSiteLead, leading) != kStatusSuccess ||
      StringLib::BytesToHex(window.data() + kCallSiteLead, kCallSiteLead, trailing) !=
          kStatusSuccess) {
    return;
  }
  frame.SetCallsiteLeadingBytesMove(std::move(leading));
  frame.SetCallsiteTrailingBytesMove(std::move(trailing));
}

// The window around `address` from the service's own memory; empty when a
// byte of it cannot be read.
bool CopyOwnWindow(uint64_t address, std::vector<uint8_t>& window) {
  // `address` is one from another process's stack, so it means something here only after the
  // caller has checked that it lies in a shared system module.
  window.resize(kCallSiteWindow);
  if (ApiEventBuilder::GuardedCopy(
          window.data(), reinterpret_cast<const void*>(address - kCallSiteLead), kCallSiteWindow)) {
    return true;
  }
  // A failed copy may have written part of the buffer; emptying it keeps those bytes from being
  // taken for code.
  window.clear();
  return false;
}

// The process handle the acting record holds for enrichment, or null.
winemu::HANDLE HeldHandle(const ProcessCachePtr& acting) {
  if (!acting) return nullptr;
  // The lock covers the look at the record and the reading of its handle. The record goes on
  // owning that handle, so the caller must not close it.
  Mutex::LockGuard hold(acting->EnrichmentHandleLock);
  if (!acting->EnrichmentHandle) return nullptr;
  const winemu::HANDLE handle = acting->EnrichmentHandle->handle();
  return winemu::IsValidHandleValue(handle) ? handle : nullptr;
}

// The machine kind of each process by start key (it never changes while
// the process runs): asking the system opens the process.
int MachineKindOf(uint64_t key, uint32_t pid) {
  // Keyed by start key and not by pid, because the system reuses pids. The cache is never deleted,
  // so it stays usable while static objects are destroyed at exit.
  static LruCache<uint64_t, int>* const kinds = new LruCache<uint64_t, int>(1024);
  int kind = kMachineOther;
  if (kinds->Get(key, kind) == kStatusSuccess) return kind;
  kind = static_cast<int>(GenericUtils::GetProcessArchitecture(pid));
  // An unknown kind is not kept, so the next event of that process asks the system again.
  if (kind != kMachineOther) (void)kinds->Put(key, kind);
  return kind;
}

bool RemoteCallSiteBytesV1() {
  return ETW::EventsState().settings.etwCallSiteBytes.load(std::memory_order_relaxed);
}

}  // namespace

// Fails for a null event, a missing final module name or an empty stack. Otherwise it makes one
// pass over the frames, which fills the frame records and the summary and gathers the findings as
// bits in stack_flags; the bits become behaviour names after the loop. The names therefore
// describe the stack as a whole, and the frame records show where something was found.
NimboStatus ApiEventBuilder::ClassifyCallStack(ApiEvent* event, ProcessCachePtr& acting_process) {
  if (event == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  const std::vector<uint64_t> stack =
      event->HasEtwCallStack() ? event->GetEtwCallStack() : std::vector<uint64_t>();
  if (!event->HasCallStackFinalUserModuleName() || stack.empty()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  // The memory map is looked up by start key, so without one there is nothing to classify. This
  // counts as success, and the event gets no frames.
  if (!event->HasProcessStartKey()) return kStatusSuccess;
  const uint64_t key = static_cast<uint64_t>(event->GetProcessStartKey());
  const uint32_t pid = event->HasPid() ? event->GetPid() : 0;
  (void)NativeDispatchers();

  // Names for the hidden list are collected here and appended at the end, in the order wow64,
  // dispatcher, then those from the flag table.
  std::vector<std::string> hidden;
  bool wow64 = false;
  int machine = kMachineOther;
  // A process environment block below 2 GB marks a 32-bit process, for example one at 0x7E000000.
  // That settles the machine kind without asking the system.
  if (acting_process && acting_process->HasPebBaseAddress() &&
      acting_process->GetPebBaseAddress() < 0x80000000ull) {
    wow64 = true;
    machine = kMachineX86;
    hidden.emplace_back("wow64");
  } else {
    machine = MachineKindOf(key, pid);
  }

  const uint64_t acting =
      event->HasActingAddress() ? event->GetActingAddress() : static_cast<uint64_t>(0);
  // An event that carries an original summary has addresses of call instructions, not return
  // addresses. The analysis then looks at the instruction at the address, and the test of system
  // modules below is left out.
  const bool call_instruction_mode = event->HasCallStackSummaryOriginal();
  // Read once, so that all frames of this stack go through the same reader even if the setting
  // changes meanwhile.
  const bool remote_v1 = RemoteCallSiteBytesV1();

  std::vector<StackFrameNested> frames;
  // With the room reserved, emplace_back never has to copy the earlier frame records into a larger
  // block.
  frames.reserve(stack.size());
  WString summary;
  // The frames' regions, found in one hold of the map's lock; the previous
  // frame's: consecutive frames in one region are named once in the summary.
  std::vector<Region> regions;
  // The loop uses regions[index] for stack[index] and dereferences it unchecked, so the result
  // must hold one non-null region for each address, in the same order.
  MemoryMap::FindRegions(key, stack, regions);
  // A plain pointer is enough, since `regions` keeps the regions alive until the loop has ended.
  const MemoryRegion* previous = nullptr;
  bool dispatcher_found = false;
  bool any_unbacked = false;
  uint32_t stack_flags = 0;
  std::vector<uint8_t> window;

  for (size_t index = 0; index < stack.size(); ++index) {
    const uint64_t address = stack[index];
    const bool first_frame = index == 0;
    // Built in its place (the record has no move): every frame is kept.
    StackFrameNested& frame = frames.emplace_back();
    const Region& region = regions[index];
    // Counts bytes of the region that no longer come from the module file; for an image, a value
    // other than zero sends the frame to the closer examination below.
    const uint64_t private_bytes = MemoryMap::GetModuleModifiedBytes(key, *region);
    const bool acting_frame = acting != 0 && acting == address;
    const bool unbacked = region->Path == MemoryMap::kUnbacked;
    const bool private_image = region->IsImage && private_bytes != 0;

    WString symbol;
    MemoryMap::Symbolize(*region, address, symbol);

    // The innermost dispatcher frame names the stack and later ones are ignored: a callback
    // dispatcher above the loader gives user32_callback alone. For a WOW64 process the symbol text
    // is tried when the address matches nothing.
    if (!dispatcher_found && region->NtdllGroup) {
      const char* name = DispatcherByAddress(address);
      if (name == nullptr && wow64) name = DispatcherBySymbol(symbol);
      if (name != nullptr) {
        hidden.emplace_back(name);
        dispatcher_found = true;
      }
    }

    // The text is moved away here, so the dispatcher test that reads it has to stay above.
    frame.SetSymbolInfoMove(std::move(symbol));
    // Blank and R-X are the ordinary cases and are left out of the record; a reader may take a
    // missing protection to mean one of them.
    if (region->Protection != "   " && region->Protection != "R-X") {
      frame.SetProtection(region->Protection);
      if (acting_frame) event->SetCallStackFinalUserModuleProtection(region->Protection);
    }
    if (!region->Provenance.empty()) frame.SetProtectionProvenance(region->Provenance);
    if (!region->ProvenancePath.empty()) {
      frame.SetProtectionProvenancePath(region->ProvenancePath);
    }

    if (private_image) {
      frame.SetAllocPrivateBytes(private_bytes);
      if (acting_frame) event->SetCallStackFinalUserModulePrivateBytes(private_bytes);
    }

    // Frames are examined in two ways. An unmodified frame other than the acting one is judged
    // from the service's own copy of a system module, without opening the process. The acting
    // frame and modified images need the bytes that the process itself holds, because these can
    // differ from the service's copy.
    if (!acting_frame && !private_image) {
      // A return address inside a system module that no call precedes:
      // the stack was built by hand (return-oriented code).
      if (!wow64 && region->IsImage && !call_instruction_mode &&
          (stack_flags & NotPrecededByCall) == 0 && InSystemImageRange(address) &&
          StartsWith(region->Path, u"c:\\windows\\system32\\")) {
        // Stays false when the bytes cannot be copied, so a frame that cannot be examined is
        // treated as ordinary.
        bool verdict = false;
        bool copied = false;
        // A cached verdict is refreshed by the look-up itself.
        if (!ReturnAddressVerdictCache::Instance().Find(address, verdict)) {
          copied = CopyOwnWindow(address, window);
          if (copied) {
            uint32_t flags = 0;
            // The private-image argument is false because the window comes from the service's own
            // memory and says nothing about changes in the process.
            AnalyzeCallSite(window, machine, false, false, first_frame, region->Path,
                            static_cast<uint32_t>(address - MemoryMap::GetAllocationBase(*region)),
                            flags);
            verdict = (flags & NotPrecededByCall) != 0;
            if (flags & SystemCallBefore) stack_flags |= SystemCallBefore;
          }
          ReturnAddressVerdictCache::Instance().Put(address, verdict);
        }
        if (verdict) {
          // A verdict from the cache comes without its bytes, so they are copied now for the
          // texts.
          if (!copied) copied = CopyOwnWindow(address, window);
          if (copied) SetCallSiteTexts(frame, window);
          // Setting this bit also ends the test for the remaining frames of the stack, as the
          // condition above asks for it to be clear.
          stack_flags |= NotPrecededByCall;
        }
      }
    } else {
      uint32_t frame_flags = 0;
      // A handle that the process record already holds is preferred. One opened here is also kept
      // in `opened`, which tells the end of this branch that it has to be closed.
      winemu::HANDLE handle = HeldHandle(acting_process);
      winemu::HANDLE opened = nullptr;
      if (handle == nullptr) {
        opened = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ,
                                     false, pid);
        if (winemu::IsValidHandleValue(opened)) handle = opened;
      }
      bool have_bytes = false;
      std::string leading_hex;
      std::string trailing_hex;
      if (remote_v1) {
        // This reader gives raw bytes only, and a short read is not analysed because the return
        // address must lie at its fixed offset. The other reader also returns finished texts and
        // may set flags of its own.
        if (handle != nullptr &&
            PlatformProcesses::ReadRemoteMemory(handle, address - kCallSiteLead, window,
                                                kCallSiteWindow, true, true) == kStatusSuccess &&
            window.size() == kCallSiteWindow) {
          have_bytes = true;
        }
      } else {
        have_bytes = ReadCallSiteBytes(handle, address - kCallSiteLead, window, leading_hex,
                                       trailing_hex, frame_flags);
      }
      if (have_bytes) {
        if (region->IsImage) {
          // A changed page can be a region of its own inside a module. The offset has to count
          // from the start of the whole module: for a page at base + 0x1000, address base + 0x1106
          // gives 0x1106 and not 0x106.
          const uint64_t base = region->ContainingModule
                                    ? MemoryMap::GetAllocationBase(*region->ContainingModule)
                                    : region->Base;
          AnalyzeCallSite(window, machine, private_image, call_instruction_mode, first_frame,
                          region->Path, static_cast<uint32_t>(address - base), frame_flags);
        }
        // Unbacked code has no file to compare with later, so its bytes are recorded each time
        // they can be read. An image frame gets them only when something was found.
        if (unbacked || frame_flags != 0) {
          if (remote_v1) {
            SetCallSiteTexts(frame, window);
          } else {
            frame.SetCallsiteLeadingBytesMove(std::move(leading_hex));
            frame.SetCallsiteTrailingBytesMove(std::move(trailing_hex));
          }
        }
      }
      // Tests the first three characters, so longer protection texts starting with RWX match too.
      // It comes after the decision on the bytes, so this finding alone does not attach them to an
      // image frame, and it applies even when the memory could not be read.
      if (region->Protection.compare(0, 3, "RWX") == 0) {
        frame_flags |= region->IsImage ? kCallSiteImageRwx : kCallSiteUnbackedRwx;
      }
      stack_flags |= frame_flags;
      if (opened != nullptr) winemu::CloseHandle(opened);
    }

    if (unbacked) any_unbacked = true;
    // Compares with the previous frame only. Frames in ntdll, kernel32 and kernel32 give two
    // names, while a stack that returns to an earlier module names it again.
    if (previous == nullptr || (region.get() != previous && region->Name != previous->Name)) {
      if (!summary.empty()) summary += u'|';
      summary += region->Name;
    }
    previous = region.get();
  }

  if (!summary.empty()) event->SetCallStackSummaryMove(std::move(summary));
  if (!frames.empty()) event->SetCallStackMove(std::move(frames));
  if (any_unbacked) event->SetCallStackContainsUnbacked(true);

  // Maps each finding to its name, to the visible or the hidden list, and to whether it asks for a
  // memory scan. Names are appended in table order. Bits without a row, such as
  // CallInstructionMode and kCallSiteReserve, produce no name.
  const struct {
    uint32_t flag;
    const char* name;
    bool hiddenName;
    bool forcesScan;
  } kBehaviours[] = {
      {kCallSiteUnbackedRwx, "unbacked_rwx", false, false},
      {kCallSiteImageRwx, "image_rwx", false, false},
      {NotPrecededByCall, "image_rop", false, true},
      {IndirectCall, "image_indirect_call", false, false},
      {DiffersFromImage, "image_hooked", true, true},
      {SystemCallBefore, "usermode_callback", true, false},
      {DecodeFailed, "junk_code", true, false},
  };
  for (const auto& b : kBehaviours) {
    if ((stack_flags & b.flag) == 0) continue;
    if (b.hiddenName) {
      hidden.emplace_back(b.name);
    } else {
      event->AppendApiBehaviors(b.name);
    }
    // A value that the event already carries is left as it is, whichever it is.
    if (b.forcesScan && !event->HasForceMemoryScan()) event->SetForceMemoryScan(true);
  }
  for (std::string& name : hidden) event->AppendHiddenApiBehaviors(std::move(name));

  // Code that changes the module it runs from.
  if (event->HasTargetAddress() && event->HasActingAddress() &&
      !(event->HasTargetProcessStartKey() &&
        event->GetTargetProcessStartKey() != event->GetProcessStartKey())) {
    // Reached when the target lies in the acting process; a target without a start key of its own
    // counts as such.
    const Region target = MemoryMap::FindRegion(key, event->GetTargetAddress());
    if (event->HasCallStackFinalUserModuleName() &&
        SamePath(event->GetCallStackFinalUserModuleName(), target->Provenance)) {
      const Region acting_region = MemoryMap::FindRegion(key, event->GetActingAddress());
      // A matching path is not enough, because the same file may be mapped more than once. Both
      // addresses must lie in one allocation.
      if (MemoryMap::GetAllocationBase(*target) == MemoryMap::GetAllocationBase(*acting_region)) {
        event->AppendApiBehaviors("self-modifying");
      }
    }
  }
  return kStatusSuccess;
}
