#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "events/api/api_event_builder.h"
#include "events/arm64/arm64_instruction.h"
#include "events/arm64/start_address_analysis.h"
#include "events/etw/etw_context.h"
#include "events/state/events_plugin_state.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace {

constexpr char kUnit[] = "ApiEvent";
constexpr size_t kVerdictCapacity = 2048;
// Runtime address for the absolute-target test: any value works, only
// whether a target can be computed matters.
constexpr ZyanU64 kProbeAddress = 0xDEADC0DE;
constexpr size_t kMaxInstruction = 15;
constexpr size_t kCallInstructionProbe = 11;
constexpr size_t kZeroProbe = 16;
constexpr size_t kCallLengths[] = {5, 6, 7, 2, 3, 4, 8, 9, 10, 11};
constexpr size_t kSystemCallLength = 2;
constexpr ZyanU64 kLegacySystemCallVector = 0x2E;

void Fail(NimboStatus status) { TK_UNIT_TRACE_CLEANUP(kUnit, status); }

// The instruction alone; operands are decoded only where they are needed.
struct X86Decoded {
  ZydisDecoderContext context;
  ZydisDecodedInstruction instruction;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
};

bool Decode(const ZydisDecoder& decoder, const uint8_t* code, size_t length, X86Decoded& out) {
  return ZYAN_SUCCESS(
      ZydisDecoderDecodeInstruction(&decoder, &out.context, code, length, &out.instruction));
}

bool DecodeOperands(const ZydisDecoder& decoder, X86Decoded& out) {
  return ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&decoder, &out.context, &out.instruction,
                                                 out.operands, ZYDIS_MAX_OPERAND_COUNT));
}

bool HasNoTarget(const ZydisDecoder& decoder, X86Decoded& call) {
  ZyanU64 target = 0;
  return !DecodeOperands(decoder, call) || call.instruction.operand_count_visible == 0 ||
         !ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&call.instruction, &call.operands[0], kProbeAddress,
                                                &target));
}

// A two-byte SYSCALL or INT 0x2E that ends at the return address.
bool SystemCallEndsAt(const ZydisDecoder& decoder, const uint8_t* return_address) {
  X86Decoded decoded;
  if (!Decode(decoder, return_address - kSystemCallLength, kSystemCallLength, decoded) ||
      decoded.instruction.length != kSystemCallLength) {
    return false;
  }
  if (decoded.instruction.mnemonic == ZYDIS_MNEMONIC_SYSCALL) return true;
  return decoded.instruction.mnemonic == ZYDIS_MNEMONIC_INT && DecodeOperands(decoder, decoded) &&
         decoded.instruction.operand_count_visible > 0 &&
         decoded.operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
         decoded.operands[0].imm.value.u == kLegacySystemCallVector;
}

void AnalyzeArm64(const uint8_t* window, bool call_instruction_mode, bool first_frame,
                  uint32_t& flags) {
  Arm64Instruction at;
  const bool at_decoded = Arm64Decode(window + kCallSiteLead, 4, at);
  if (call_instruction_mode) {
    flags |= CallInstructionMode;
    if (at_decoded && at.mnemonic == kArm64Blr) flags |= IndirectCall;
    return;
  }
  if (!at_decoded) {
    flags |= DecodeFailed;
    return;
  }
  Arm64Instruction before;
  if (!Arm64Decode(window + kCallSiteLead - 4, 4, before)) {
    flags |= NotPrecededByCall;
    return;
  }
  switch (before.mnemonic) {
    case kArm64Svc:
      if (!first_frame) flags |= SystemCallBefore;
      break;
    case kArm64Blr:
      flags |= IndirectCall;
      break;
    case kArm64Bl:
      break;
    default:
      flags |= NotPrecededByCall;
      break;
  }
}

// Returns the length of the call that ends at the return address (0: none).
size_t AnalyzeX86(const uint8_t* window, int machine_kind, bool call_instruction_mode,
                  bool first_frame, uint32_t& flags) {
  ZydisDecoder decoder;
  const bool wide = machine_kind == kMachineX64;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(
          &decoder, wide ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LONG_COMPAT_32,
          wide ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32))) {
    Fail(kStatusUnexpectedFailure);
    return 0;
  }
  const uint8_t* at = window + kCallSiteLead;
  X86Decoded decoded;
  const bool at_decoded = Decode(decoder, at, kMaxInstruction, decoded);
  if (call_instruction_mode) {
    flags |= CallInstructionMode;
    if (Decode(decoder, at, kCallInstructionProbe, decoded) &&
        decoded.instruction.mnemonic == ZYDIS_MNEMONIC_CALL && HasNoTarget(decoder, decoded)) {
      flags |= IndirectCall;
    }
    return 0;
  }
  if (!at_decoded) {
    flags |= DecodeFailed;
    return 0;
  }
  if (first_frame && SystemCallEndsAt(decoder, at)) return kSystemCallLength;
  size_t call_length = 0;
  for (size_t length : kCallLengths) {
    if (Decode(decoder, at - length, length, decoded) && decoded.instruction.length == length &&
        decoded.instruction.mnemonic == ZYDIS_MNEMONIC_CALL) {
      call_length = length;
      if (HasNoTarget(decoder, decoded)) flags |= IndirectCall;
      break;
    }
  }
  if (!first_frame && SystemCallEndsAt(decoder, at)) {
    flags |= SystemCallBefore;
    return kSystemCallLength;
  }
  if (call_length == 0) flags |= NotPrecededByCall;
  return call_length;
}

void CompareWithImage(const uint8_t* window, const WString& module_path, uint32_t module_offset,
                      size_t call_length, uint32_t& flags) {
  if (module_offset < call_length) {
    Fail(kStatusUnexpectedFailure);
    return;
  }
  PeHeaderFacts facts;
  const NimboStatus status = StealthPEInfo::ReadFromFile(
      facts, module_path, module_offset - static_cast<uint32_t>(call_length));
  if (status != kStatusSuccess) {
    Fail(status);
    return;
  }
  if (facts.startBytes.empty()) {
    Fail(kStatusLoadFailure);
    return;
  }
  if (facts.startMask.size() < facts.startBytes.size()) {
    Fail(kStatusUnexpectedFailure);
    return;
  }
  if (facts.startBytes.size() > call_length + kCallSiteLead) {
    Fail(kStatusTooBig);
    return;
  }
  int differences = 0;
  if (StealthPEInfo::CompareMasked(reinterpret_cast<const uint8_t*>(facts.startBytes.data()),
                                   window + kCallSiteLead - call_length, facts.startMask.data(),
                                   facts.startBytes.size(), differences)) {
    flags |= DiffersFromImage;
  }
}

}  // namespace

void ApiEventBuilder::AnalyzeCallSite(const std::vector<uint8_t>& window, int machine_kind,
                                      bool compare_with_image, bool call_instruction_mode,
                                      bool first_frame, const WString& module_path,
                                      uint32_t module_offset, uint32_t& flags) {
  if (machine_kind == kMachineOther) return;
  if (window.size() != kCallSiteWindow) {
    Fail(kStatusUnexpectedFailure);
    return;
  }
  const uint8_t* bytes = window.data();
  if (std::all_of(bytes + kCallSiteLead - kZeroProbe, bytes + kCallSiteLead,
                  [](uint8_t b) { return b == 0; })) {
    flags |= NoCodeBytes;
    Fail(kStatusInvalidInput);
    return;
  }
  if (machine_kind == kMachineArm64) {
    AnalyzeArm64(bytes, call_instruction_mode, first_frame, flags);
    return;
  }
  if (machine_kind != kMachineX86 && machine_kind != kMachineX64) return;
  const size_t call_length =
      AnalyzeX86(bytes, machine_kind, call_instruction_mode, first_frame, flags);
  // The comparison reads the module file, so it is made only while the
  // policy asks for diagnostic fields.
  if (compare_with_image &&
      ETW::EventsState().settings.emitDiagnosticFields.load(std::memory_order_relaxed)) {
    CompareWithImage(bytes, module_path, module_offset, call_length, flags);
  }
}

bool ApiEventBuilder::GuardedCopy(void* destination, const void* source, size_t length) {
  winemu::NTSTATUS code = 0;
  return winemu::ReadMemoryGuarded(source, destination, length, &code);
}

struct ReturnAddressVerdictCache::State {
  LruCache<uint64_t, uint8_t> verdicts{kVerdictCapacity};
};

ReturnAddressVerdictCache::ReturnAddressVerdictCache() : state_(std::make_shared<State>()) {}

ReturnAddressVerdictCache& ReturnAddressVerdictCache::Instance() {
  static ReturnAddressVerdictCache* cache = new ReturnAddressVerdictCache();
  return *cache;
}

bool ReturnAddressVerdictCache::Find(uint64_t address, bool& not_preceded_by_call) {
  uint8_t verdict = 0;
  if (state_->verdicts.Get(address, verdict) != kStatusSuccess) return false;
  not_preceded_by_call = verdict != 0;
  return true;
}

void ReturnAddressVerdictCache::Put(uint64_t address, bool not_preceded_by_call) {
  (void)state_->verdicts.Put(address, not_preceded_by_call ? 1 : 0);
}

void ReturnAddressVerdictCache::ClearForTesting() { state_->verdicts.Clear(); }

namespace {

constexpr uint64_t kMinimumRegion = 4096;

// The text of an unreadable kind: its word, then underscores to 128.
std::string Placeholder(const char* word) {
  std::string text(word);
  text.resize(kCallSiteWindow, '_');
  return text;
}

// Fills window bytes [from, to) and their characters in the two texts.
bool FillSegment(winemu::HANDLE process, uint64_t address, size_t from, size_t to,
                 const winemu::MEMORY_BASIC_INFORMATION& region, std::vector<uint8_t>& window,
                 std::string& leading_hex, std::string& trailing_hex, uint32_t& flags) {
  const char* placeholder = nullptr;
  uint32_t kind = 0;
  if (region.State == winemu::MEM_FREE) {
    placeholder = "FREE";
    kind = kCallSiteFree;
  } else if (region.State == winemu::MEM_RESERVE) {
    placeholder = "RESERVE";
    kind = kCallSiteReserve;
  } else if ((region.Protect & winemu::PAGE_GUARD) != 0) {
    placeholder = "GUARD";
    kind = kCallSiteGuard;
  } else if ((region.Protect & 0xFF) == winemu::PAGE_NOACCESS) {
    placeholder = "NOACCESS";
    kind = kCallSiteNoAccess;
  }
  const size_t lead_end = std::min(to, kCallSiteLead);
  const size_t trail_from = std::max(from, kCallSiteLead);
  if (placeholder != nullptr) {
    flags |= kind;
    const std::string text = Placeholder(placeholder);
    std::fill(window.begin() + static_cast<ptrdiff_t>(from),
              window.begin() + static_cast<ptrdiff_t>(to), 0);
    if (lead_end > from)
      leading_hex.replace(2 * from, 2 * (lead_end - from), text, 0, 2 * (lead_end - from));
    if (to > trail_from) {
      trailing_hex.replace(2 * (trail_from - kCallSiteLead), 2 * (to - trail_from), text, 0,
                           2 * (to - trail_from));
    }
    return true;
  }
  size_t read = 0;
  if (!winemu::ReadProcessMemory(process, address + from, window.data() + from, to - from, &read) ||
      read != to - from) {
    return false;
  }
  std::string hex;
  if (lead_end > from) {
    const NimboStatus status = StringLib::BytesToHex(window.data() + from, lead_end - from, hex);
    if (status != kStatusSuccess) {
      Fail(status);
      return false;
    }
    leading_hex.replace(2 * from, hex.size(), hex);
  }
  if (to > trail_from) {
    const NimboStatus status =
        StringLib::BytesToHex(window.data() + trail_from, to - trail_from, hex);
    if (status != kStatusSuccess) {
      Fail(status);
      return false;
    }
    trailing_hex.replace(2 * (trail_from - kCallSiteLead), hex.size(), hex);
  }
  return true;
}

}  // namespace

bool ApiEventBuilder::ReadCallSiteBytes(winemu::HANDLE process, uint64_t address,
                                        std::vector<uint8_t>& window, std::string& leading_hex,
                                        std::string& trailing_hex, uint32_t& flags) {
  if (process == nullptr) {
    Fail(kStatusInvalidParameter);
    return false;
  }
  window.resize(kCallSiteWindow);
  // Most windows lie wholly in readable code: one read, no region queries.
  if (winemu::ReadCommittedMemory(process, address, window.data(), kCallSiteWindow)) {
    const NimboStatus leading = StringLib::BytesToHex(window.data(), kCallSiteLead, leading_hex);
    const NimboStatus trailing =
        leading == kStatusSuccess
            ? StringLib::BytesToHex(window.data() + kCallSiteLead, kCallSiteLead, trailing_hex)
            : leading;
    if (trailing != kStatusSuccess) {
      Fail(trailing);
      return false;
    }
    return true;
  }
  leading_hex.assign(kCallSiteWindow, '\0');
  trailing_hex.assign(kCallSiteWindow, '\0');
  window.assign(kCallSiteWindow, 0);
  size_t filled = 0;
  // The window spans at most two regions of at least a page each.
  for (int part = 0; part < 2 && filled < kCallSiteWindow; ++part) {
    const uint64_t at = address + filled;
    winemu::MEMORY_BASIC_INFORMATION region;
    if (winemu::VirtualQueryEx(process, at, &region, sizeof region) == 0) return false;
    const auto base = reinterpret_cast<uint64_t>(region.BaseAddress);
    if (at < base || region.RegionSize < kMinimumRegion) {
      Fail(kStatusRequestedInformationIsNotAvailableInThe);
      return false;
    }
    const uint64_t end = base + region.RegionSize;
    const size_t to =
        filled + static_cast<size_t>(std::min<uint64_t>(end - at, kCallSiteWindow - filled));
    if (!FillSegment(process, address, filled, to, region, window, leading_hex, trailing_hex,
                     flags)) {
      return false;
    }
    filled = to;
  }
  return true;
}
