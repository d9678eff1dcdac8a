// The Arm64 hook engine: relocation of moved instructions, trampoline
// regions near the target, and the transaction that writes the jumps.
#include "service/crash/trampoline_engine.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "winemu/processes/memory/virtual_memory.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace HookEngine {
namespace {

int64_t SignExtend(uint64_t value, unsigned bits) {
  const uint64_t sign = uint64_t{1} << (bits - 1);
  value &= (sign << 1) - 1;
  return static_cast<int64_t>((value ^ sign) - sign);
}

bool Fits(int64_t byte_offset, unsigned imm_bits, unsigned scale_shift) {
  const int64_t limit = int64_t{1} << (imm_bits - 1 + scale_shift);
  return byte_offset >= -limit && byte_offset < limit &&
         (byte_offset & ((int64_t{1} << scale_shift) - 1)) == 0;
}

void Put(uint8_t*& out, uint32_t word) {
  std::memcpy(out, &word, 4);
  out += 4;
}

uint32_t Imm19(int64_t byte_offset) {
  return static_cast<uint32_t>((byte_offset >> 2) & 0x7FFFF) << 5;
}
uint32_t Imm14(int64_t byte_offset) {
  return static_cast<uint32_t>((byte_offset >> 2) & 0x3FFF) << 5;
}
uint32_t Imm26(int64_t byte_offset) {
  return static_cast<uint32_t>((byte_offset >> 2) & 0x3FFFFFF);
}

uint32_t EncodeAdr(bool page, unsigned rd, int64_t imm21) {
  const auto imm = static_cast<uint32_t>(imm21 & 0x1FFFFF);
  return (page ? 0x90000000u : 0x10000000u) | ((imm & 3) << 29) | ((imm >> 2) << 5) | rd;
}

// The far form of a conditional branch whose inverted form `skip` (already
// encoded to jump over 8 bytes) guards the jump to `target`.
size_t EmitGuardedJump(uint32_t skip, uint64_t target, uint64_t new_pc, uint8_t* out) {
  uint8_t* cursor = out;
  const int64_t after_skip = static_cast<int64_t>(target - (new_pc + 4));
  if (Fits(after_skip, 26, 2)) {
    Put(cursor, skip);
    Put(cursor, 0x14000000u | Imm26(after_skip));
  } else {
    cursor += EmitMovImmediate(cursor, kScratchRegister, target);
    Put(cursor, skip);
    Put(cursor, kBrX17);
  }
  return static_cast<size_t>(cursor - out);
}

size_t EmitFarJump(uint64_t target, uint64_t new_pc, bool link, uint8_t* out) {
  uint8_t* cursor = out;
  const int64_t offset = static_cast<int64_t>(target - new_pc);
  if (Fits(offset, 26, 2)) {
    Put(cursor, (link ? 0x94000000u : 0x14000000u) | Imm26(offset));
  } else {
    cursor += EmitMovImmediate(cursor, kScratchRegister, target);
    Put(cursor, link ? kBlrX17 : kBrX17);
  }
  return static_cast<size_t>(cursor - out);
}

}  // namespace

size_t EmitMovImmediate(uint8_t* out, unsigned reg, uint64_t value) {
  uint8_t* cursor = out;
  reg &= 31;
  if (value >= 0xFFFF0000ull && value <= 0xFFFFFFFFull) {
    Put(cursor, 0x12800000u | (static_cast<uint32_t>(~value & 0xFFFF) << 5) | reg);
    return 4;
  }
  int zeros = 0, ones = 0;
  for (int shift = 0; shift < 64; shift += 16) {
    const uint64_t half = (value >> shift) & 0xFFFF;
    zeros += half == 0;
    ones += half == 0xFFFF;
  }
  const bool inverted = ones > zeros;
  const uint64_t skip = inverted ? 0xFFFF : 0;
  bool emitted = false;
  for (int shift = 48; shift >= 0; shift -= 16) {
    const uint64_t half = (value >> shift) & 0xFFFF;
    if (half == skip && !(shift == 0 && !emitted)) continue;
    const uint32_t hw = static_cast<uint32_t>(shift / 16) << 21;
    if (!emitted) {
      const uint32_t imm = static_cast<uint32_t>(inverted ? (~half & 0xFFFF) : half);
      Put(cursor, (inverted ? 0x92800000u : 0xD2800000u) | hw | (imm << 5) | reg);
      emitted = true;
    } else {
      Put(cursor, 0xF2800000u | hw | (static_cast<uint32_t>(half) << 5) | reg);
    }
  }
  return static_cast<size_t>(cursor - out);
}

size_t RelocateAdrAt(uint32_t word, uint64_t old_pc, uint64_t new_pc, uint8_t* out) {
  uint8_t* cursor = out;
  const unsigned rd = word & 31;
  const int64_t imm = SignExtend(((word >> 5) & 0x7FFFF) << 2 | ((word >> 29) & 3), 21);
  const uint64_t new_page = new_pc & ~uint64_t{0xFFF};
  if (word & 0x80000000u) {  // ADRP
    const uint64_t target_page = (old_pc & ~uint64_t{0xFFF}) + static_cast<uint64_t>(imm * 4096);
    const int64_t pages = static_cast<int64_t>(target_page - new_page) / 4096;
    if (pages >= -(int64_t{1} << 20) && pages < (int64_t{1} << 20)) {
      Put(cursor, EncodeAdr(true, rd, pages));
    } else {
      cursor += EmitMovImmediate(cursor, rd, target_page);
    }
    return static_cast<size_t>(cursor - out);
  }
  const uint64_t target = old_pc + static_cast<uint64_t>(imm);
  const int64_t offset = static_cast<int64_t>(target - new_pc);
  const int64_t pages = static_cast<int64_t>((target & ~uint64_t{0xFFF}) - new_page) / 4096;
  if (offset >= -(int64_t{1} << 20) && offset < (int64_t{1} << 20)) {
    Put(cursor, EncodeAdr(false, rd, offset));
  } else if (pages >= -(int64_t{1} << 20) && pages < (int64_t{1} << 20)) {
    Put(cursor, EncodeAdr(true, rd, pages));
    Put(cursor, 0x91000000u | (static_cast<uint32_t>(target & 0xFFF) << 10) | (rd << 5) | rd);
  } else {
    cursor += EmitMovImmediate(cursor, rd, target);
  }
  return static_cast<size_t>(cursor - out);
}

size_t RelocateAdr(uint64_t old_address, uint8_t* out, uint32_t word) {
  return RelocateAdrAt(word, old_address, reinterpret_cast<uint64_t>(out), out);
}

size_t RelocateInstruction(uint32_t word, uint64_t old_pc, uint64_t new_pc, uint8_t* out,
                           const MemoryReader& read) {
  uint8_t* cursor = out;
  if ((word & 0x1F000000u) == 0x10000000u) return RelocateAdrAt(word, old_pc, new_pc, out);

  if ((word & 0xFF000010u) == 0x54000000u) {  // B.cond
    const uint64_t target = old_pc + SignExtend(((word >> 5) & 0x7FFFF) << 2, 21);
    const int64_t offset = static_cast<int64_t>(target - new_pc);
    const uint32_t cond = word & 0xF;
    if (Fits(offset, 19, 2)) {
      Put(cursor, 0x54000000u | Imm19(offset) | cond);
      return 4;
    }
    // AL and NV both mean "always": their inversion would never branch.
    if (cond >= 0xE) return EmitFarJump(target, new_pc, false, out);
    return EmitGuardedJump(0x54000000u | Imm19(8) | (cond ^ 1), target, new_pc, out);
  }

  if ((word & 0x7C000000u) == 0x14000000u) {  // B, BL
    const bool link = (word & 0x80000000u) != 0;
    const uint64_t target = old_pc + SignExtend((word & 0x3FFFFFF) << 2, 28);
    return EmitFarJump(target, new_pc, link, out);
  }

  if ((word & 0x7E000000u) == 0x34000000u) {  // CBZ, CBNZ
    const uint64_t target = old_pc + SignExtend(((word >> 5) & 0x7FFFF) << 2, 21);
    const int64_t offset = static_cast<int64_t>(target - new_pc);
    const uint32_t keep = word & 0xFF00001Fu;
    if (Fits(offset, 19, 2)) {
      Put(cursor, keep | Imm19(offset));
      return 4;
    }
    return EmitGuardedJump((keep ^ 0x01000000u) | Imm19(8), target, new_pc, out);
  }

  if ((word & 0x7E000000u) == 0x36000000u) {  // TBZ, TBNZ
    const uint64_t target = old_pc + SignExtend(((word >> 5) & 0x3FFF) << 2, 16);
    const int64_t offset = static_cast<int64_t>(target - new_pc);
    const uint32_t keep = word & 0xFFF8001Fu;
    if (Fits(offset, 14, 2)) {
      Put(cursor, keep | Imm14(offset));
      return 4;
    }
    return EmitGuardedJump((keep ^ 0x01000000u) | Imm14(8), target, new_pc, out);
  }

  if ((word & 0x3B000000u) == 0x18000000u) {  // LDR (literal), LDRSW, PRFM
    const uint64_t literal = old_pc + SignExtend(((word >> 5) & 0x7FFFF) << 2, 21);
    const int64_t offset = static_cast<int64_t>(literal - new_pc);
    const unsigned rt = word & 31;
    const unsigned opc = word >> 30;
    const bool simd = (word & 0x04000000u) != 0;
    if (Fits(offset, 19, 2)) {
      Put(cursor, (word & 0xFF00001Fu) | Imm19(offset));
      return 4;
    }
    if (simd) {
      static constexpr uint32_t kLoads[] = {0xBD400220, 0xFD400220, 0x3DC00220};
      if (opc > 2) {  // no such load: it faults wherever it runs
        Put(cursor, word);
        return 4;
      }
      cursor += EmitMovImmediate(cursor, kScratchRegister, literal);
      Put(cursor, kLoads[opc] | rt);
      return static_cast<size_t>(cursor - out);
    }
    if (opc == 3) {  // PRFM: a hint, dropped
      Put(cursor, kNop);
      return 4;
    }
    uint64_t value = 0;
    if (opc == 1) {
      if (!read(literal, &value, 8)) return 0;
    } else {
      uint32_t narrow = 0;
      if (!read(literal, &narrow, 4)) return 0;
      value = opc == 2 ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(narrow)))
                       : narrow;
    }
    return EmitMovImmediate(cursor, rt, value);
  }

  Put(cursor, word);
  return 4;
}

MovePlan PlanMove(const uint32_t* words, uint64_t target, uint64_t new_code,
                  const MemoryReader& read) {
  MovePlan plan;
  uint8_t scratch[kMaxMovedInstructions * kMaxRelocatedSize];
  size_t code = 0;
  bool ended = false;
  while (plan.instructions < kMaxMovedInstructions && plan.movedBytes < kJumpSize) {
    const uint32_t word = words[plan.instructions];
    const size_t written =
        RelocateInstruction(word, target + plan.movedBytes, new_code + code, scratch + code, read);
    if (written == 0) {
      plan.error = kErrorInvalidBlock;
      return plan;
    }
    code += written;
    plan.movedBytes += 4;
    plan.offsetMap[plan.instructions] =
        static_cast<uint8_t>((plan.movedBytes / 4) | ((code / 4) << 3));
    ++plan.instructions;
    if ((word & 0xFFFFFC1Fu) == 0xD65F0000u || (word & 0xFC000000u) == 0x14000000u) {
      ended = true;
      break;
    }
  }
  if (ended) {
    for (size_t at = plan.movedBytes; at < kJumpSize; at += 4) {
      const uint32_t rest = words[at / 4];
      if (rest != kNop && rest != 0) {
        plan.error = kErrorInvalidBlock;
        return plan;
      }
    }
  }
  if (code + 8 > kCodeAreaSize) {  // no room for the jump back
    plan.error = kErrorInvalidBlock;
    return plan;
  }
  std::memcpy(plan.code, scratch, code);
  plan.codeLength = code;
  return plan;
}

int MapTargetOffsetToTrampoline(const Trampoline& trampoline, size_t target_offset) {
  if (target_offset == 0) return 0;
  for (size_t i = 0; i < kMaxMovedInstructions && i * 4 < trampoline.movedCount; ++i) {
    const uint8_t entry = trampoline.offsetMap[i];
    if (static_cast<size_t>(entry & 7) * 4 == target_offset) return (entry >> 3) * 4;
  }
  return -1;
}

void ReachWindow(uint64_t target, uint64_t* low, uint64_t* high) {
  *low = target < 0x7FF80001ull ? 0x80000ull : target - 0x7FF80000ull;
  *high = target >= 0xFFFFFFFF80000000ull ? 0xFFFFFFFFFFF80000ull : target + 0x7FF80000ull;
}

// ---- Transactions ------------------------------------------------------------

namespace {

struct PendingOperation {
  void** pointer = nullptr;
  uint8_t* target = nullptr;
  Trampoline* trampoline = nullptr;
  DWORD oldProtection = 0;
};

struct HookState {
  std::atomic<DWORD> ownerThreadId{0};
  DWORD pendingError = 0;
  std::vector<PendingOperation> pendingOperations;  // newest last
  std::vector<HANDLE> suspendedThreads;
  uint8_t* regions = nullptr;  // newest first, linked through the headers
  uint8_t* defaultRegion = nullptr;
};

HookState& State() {
  static auto* state = new HookState();
  return *state;
}

RegionHeader* Header(uint8_t* region) { return reinterpret_cast<RegionHeader*>(region); }
uint8_t* Next(uint8_t* region) { return reinterpret_cast<uint8_t*>(Header(region)->next); }

bool InWindow(uint64_t address, uint64_t low, uint64_t high) {
  return address != 0 && address >= low && address <= high;
}

uint8_t* RegionOf(const Trampoline* trampoline) {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(trampoline) &
                                    ~uintptr_t{kRegionSize - 1});
}

void FreeTrampoline(Trampoline* trampoline) {
  RegionHeader* header = Header(RegionOf(trampoline));
  std::memset(trampoline, 0, sizeof(*trampoline));
  trampoline->resumeAddress = header->freeHead;
  header->freeHead = reinterpret_cast<uint64_t>(trampoline);
}

DWORD Record(DWORD error) {
  HookState& s = State();
  if (s.pendingError == 0) s.pendingError = error;
  return error;
}

bool IsOwner() { return State().ownerThreadId.load() == winemu::GetCurrentThreadId(); }

void SetRegionsProtection(DWORD protection) {
  for (uint8_t* region = State().regions; region != nullptr; region = Next(region)) {
    DWORD old = 0;
    (void)winemu::VirtualProtect(region, kRegionSize, protection, &old);
    if (protection != winemu::PAGE_EXECUTE_READWRITE) {
      (void)winemu::FlushInstructionCache(nullptr, region, kRegionSize);
    }
  }
}

void EndTransaction() {
  HookState& s = State();
  SetRegionsProtection(winemu::PAGE_EXECUTE_READ);
  s.suspendedThreads.clear();  // none are suspended on this platform
  s.pendingOperations.clear();
  s.ownerThreadId.store(0);
}

bool RegionIsEmpty(uint8_t* region) {
  for (size_t i = 1; i < kSlotsPerRegion; ++i) {
    const auto* slot = reinterpret_cast<const Trampoline*>(region + i * kSlotSize);
    const uint64_t link = slot->resumeAddress;
    if (link != 0 && RegionOf(reinterpret_cast<const Trampoline*>(link)) != region) return false;
  }
  return true;
}

void ReleaseEmptyRegions() {
  HookState& s = State();
  uint8_t** link = &s.regions;
  while (*link != nullptr) {
    uint8_t* region = *link;
    if (RegionIsEmpty(region)) {
      *link = Next(region);
      (void)winemu::VirtualFree(region, 0, winemu::MEM_RELEASE);
    } else {
      link = reinterpret_cast<uint8_t**>(&Header(region)->next);
    }
  }
  s.defaultRegion = s.regions;
}

bool ReadOwnMemory(uint64_t address, void* out, size_t size) {
  winemu::NTSTATUS code = 0;
  return winemu::ReadMemoryGuarded(reinterpret_cast<const void*>(address), out, size, &code);
}

bool InExcludedRange(uint64_t address) { return address >= 0x70000000 && address <= 0x80000000; }

void* TryRegionAt(uint64_t address) {
  return winemu::VirtualAlloc(reinterpret_cast<void*>(address), kRegionSize,
                              winemu::MEM_RESERVE | winemu::MEM_COMMIT,
                              winemu::PAGE_EXECUTE_READWRITE);
}

}  // namespace

DWORD TransactionBegin() {
  HookState& s = State();
  DWORD expected = 0;
  if (s.ownerThreadId.load() != 0 ||
      !s.ownerThreadId.compare_exchange_strong(expected, winemu::GetCurrentThreadId())) {
    return kErrorInvalidOperation;
  }
  s.pendingOperations.clear();
  s.suspendedThreads.clear();
  s.pendingError = 0;
  for (uint8_t* region = s.regions; region != nullptr; region = Next(region)) {
    DWORD old = 0;
    if (!winemu::VirtualProtect(region, kRegionSize, winemu::PAGE_EXECUTE_READWRITE, &old)) {
      const DWORD error = winemu::GetLastError();
      SetRegionsProtection(winemu::PAGE_EXECUTE_READ);
      s.ownerThreadId.store(0);
      return error;
    }
  }
  return 0;
}

DWORD UpdateThread(HANDLE thread) {
  HookState& s = State();
  if (s.pendingError != 0) return s.pendingError;
  if (thread == winemu::GetCurrentThread()) return 0;
  // Suspending and moving other threads is not available on this platform.
  return Record(winemu::ERROR_NOT_SUPPORTED);
}

DWORD Attach(void** pointer, void* replacement) {
  HookState& s = State();
  if (replacement == nullptr) return winemu::ERROR_INVALID_PARAMETER;
  if (!IsOwner()) return kErrorInvalidOperation;
  if (s.pendingError != 0) return s.pendingError;
  if (pointer == nullptr) return winemu::ERROR_INVALID_HANDLE;
  if (*pointer == nullptr) return Record(winemu::ERROR_INVALID_HANDLE);

  auto* target = static_cast<uint8_t*>(SkipImportStub(*pointer));
  replacement = SkipImportStub(replacement);
  if (target == replacement) return 0;

  Trampoline* trampoline = AllocTrampoline(reinterpret_cast<uint64_t>(target));
  if (trampoline == nullptr) return Record(winemu::ERROR_NOT_ENOUGH_MEMORY);

  uint32_t words[kJumpSize / 4];
  std::memcpy(words, target, sizeof(words));
  const MovePlan plan = PlanMove(words, reinterpret_cast<uint64_t>(target),
                                 reinterpret_cast<uint64_t>(trampoline->code), &ReadOwnMemory);
  if (plan.error != 0) {
    FreeTrampoline(trampoline);
    return Record(plan.error);
  }
  std::memcpy(trampoline->code, plan.code, plan.codeLength);
  const uint32_t back =
      kLdrX17LiteralBase | (static_cast<uint32_t>((56 - plan.codeLength) / 4) << 5);
  std::memcpy(trampoline->code + plan.codeLength, &back, 4);
  std::memcpy(trampoline->code + plan.codeLength + 4, &kBrX17, 4);
  for (size_t at = plan.codeLength + 8; at < kCodeAreaSize; at += 4) {
    std::memcpy(trampoline->code + at, &kFillerWord, 4);
  }
  trampoline->codeLength = static_cast<uint8_t>(plan.codeLength);
  std::memcpy(trampoline->movedBytes, target, kJumpSize);
  trampoline->movedCount = static_cast<uint8_t>(plan.movedBytes);
  std::memcpy(trampoline->offsetMap, plan.offsetMap, sizeof(plan.offsetMap));
  trampoline->resumeAddress = reinterpret_cast<uint64_t>(target) + plan.movedBytes;
  trampoline->resumeLiteral = trampoline->resumeAddress;
  trampoline->replacement = reinterpret_cast<uint64_t>(replacement);

  // The jump covers 16 bytes even when fewer were moved (a RET and NOPs).
  DWORD old = 0;
  if (!winemu::VirtualProtect(target, kJumpSize, winemu::PAGE_EXECUTE_READWRITE, &old)) {
    const DWORD error = winemu::GetLastError();
    FreeTrampoline(trampoline);
    return Record(error);
  }
  s.pendingOperations.push_back({pointer, target, trampoline, old});
  return 0;
}

DWORD TransactionAbort() {
  HookState& s = State();
  if (!IsOwner()) return kErrorInvalidOperation;
  for (auto it = s.pendingOperations.rbegin(); it != s.pendingOperations.rend(); ++it) {
    DWORD ignored = 0;
    (void)winemu::VirtualProtect(it->target, kJumpSize, it->oldProtection, &ignored);
    FreeTrampoline(it->trampoline);
  }
  const DWORD error = s.pendingError;
  EndTransaction();
  return error;
}

DWORD TransactionCommit() {
  HookState& s = State();
  if (!IsOwner()) return kErrorInvalidOperation;
  if (s.pendingError != 0) return TransactionAbort();
  for (auto it = s.pendingOperations.rbegin(); it != s.pendingOperations.rend(); ++it) {
    uint8_t* target = it->target;
    std::memcpy(target, &kLdrX17Pc8, 4);
    std::memcpy(target + 4, &kBrX17, 4);
    std::memcpy(target + 8, &it->trampoline->replacement, 8);
    for (size_t at = kJumpSize; at < it->trampoline->movedCount; at += 4) {
      std::memcpy(target + at, &kFillerWord, 4);
    }
    *it->pointer = it->trampoline->code;
  }
  // No thread was suspended, so no program counter needs moving.
  for (const PendingOperation& op : s.pendingOperations) {
    DWORD ignored = 0;
    const size_t patched =
        op.trampoline->movedCount > kJumpSize ? op.trampoline->movedCount : kJumpSize;
    (void)winemu::VirtualProtect(op.target, patched, op.oldProtection, &ignored);
    (void)winemu::FlushInstructionCache(nullptr, op.target, patched);
  }
  s.pendingOperations.clear();
  ReleaseEmptyRegions();
  EndTransaction();
  return 0;
}

Trampoline* AllocTrampoline(uint64_t target) {
  HookState& s = State();
  uint64_t low = 0, high = 0;
  ReachWindow(target, &low, &high);
  uint8_t* region = nullptr;
  if (s.defaultRegion != nullptr && InWindow(Header(s.defaultRegion)->freeHead, low, high)) {
    region = s.defaultRegion;
  }
  for (uint8_t* r = s.regions; region == nullptr && r != nullptr; r = Next(r)) {
    if (InWindow(Header(r)->freeHead, low, high)) region = r;
  }
  if (region == nullptr) {
    const uint64_t a = target & ~uint64_t{kRegionSize - 1};
    void* placed = nullptr;
    if (a <= 0x40000000) {
      placed = AllocRegionAbove(a + 0x40000000, high);
    } else {
      placed = AllocRegionBelow(a - 0x40000000, low);
      if (placed == nullptr && a < 0xFFFFFFFF40000000ull) {
        placed = AllocRegionAbove(a + 0x40000000, high);
      }
    }
    if (placed == nullptr && a > 0x40000000) placed = AllocRegionAbove(a - 0x40000000, a);
    if (placed == nullptr && a < 0xFFFFFFFF40000000ull) {
      placed = AllocRegionBelow(a + 0x40000000, a);
    }
    if (placed == nullptr) placed = AllocRegionBelow(a - 0x10000, low);
    if (placed == nullptr) placed = AllocRegionAbove(a, high);
    if (placed == nullptr) return nullptr;
    region = static_cast<uint8_t*>(placed);
    RegionHeader* header = Header(region);
    header->signature = kRegionSignature;
    header->next = reinterpret_cast<uint64_t>(s.regions);
    header->freeHead = 0;
    for (size_t i = kSlotsPerRegion - 1; i >= 1; --i) {
      auto* slot = reinterpret_cast<Trampoline*>(region + i * kSlotSize);
      slot->resumeAddress = header->freeHead;
      header->freeHead = reinterpret_cast<uint64_t>(slot);
    }
    s.regions = region;
  }
  s.defaultRegion = region;
  RegionHeader* header = Header(region);
  if (!InWindow(header->freeHead, low, high)) return nullptr;
  auto* slot = reinterpret_cast<Trampoline*>(header->freeHead);
  header->freeHead = slot->resumeAddress;
  std::memset(slot, 0xCC, sizeof(*slot));
  return slot;
}

void* AllocRegionAbove(uint64_t start, uint64_t end) {
  uint64_t at = (start + kRegionSize - 1) & ~uint64_t{kRegionSize - 1};
  while (at <= end && at >= start) {
    if (InExcludedRange(at)) {
      at += 0x8000000;
      continue;
    }
    winemu::MEMORY_BASIC_INFORMATION info;
    if (winemu::VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof(info)) == 0) return nullptr;
    const uint64_t block_end = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    if (info.State == winemu::MEM_FREE && block_end - at >= kRegionSize) {
      if (void* placed = TryRegionAt(at)) return placed;
      at += kRegionSize;
      continue;
    }
    const uint64_t next = (block_end + kRegionSize - 1) & ~uint64_t{kRegionSize - 1};
    at = next > at ? next : at + kRegionSize;
  }
  return nullptr;
}

void* AllocRegionBelow(uint64_t start, uint64_t end) {
  uint64_t at = start & ~uint64_t{kRegionSize - 1};
  while (at >= end && at != 0) {
    if (InExcludedRange(at)) {
      if (at < 0x8000000) return nullptr;
      at -= 0x8000000;
      continue;
    }
    winemu::MEMORY_BASIC_INFORMATION info;
    if (winemu::VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof(info)) == 0) return nullptr;
    const uint64_t block_end = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    if (info.State == winemu::MEM_FREE && block_end - at >= kRegionSize) {
      if (void* placed = TryRegionAt(at)) return placed;
      at -= kRegionSize;
      continue;
    }
    const uint64_t base =
        info.State == winemu::MEM_FREE ? at : reinterpret_cast<uint64_t>(info.AllocationBase);
    if (base < kRegionSize) return nullptr;
    at = (base - kRegionSize) & ~uint64_t{kRegionSize - 1};
  }
  return nullptr;
}

void* SkipImportStub(void* code) {
  uint32_t words[3];
  if (!ReadOwnMemory(reinterpret_cast<uint64_t>(code), words, sizeof(words))) return code;
  if ((words[0] & 0x9F00001Fu) != 0x90000010u || (words[1] & 0xFFE003FFu) != 0xF9400210u ||
      words[2] != 0xD61F0200u) {
    return code;
  }
  const int64_t pages = SignExtend(((words[0] >> 5) & 0x7FFFF) << 2 | ((words[0] >> 29) & 3), 21);
  const uint64_t slot = (reinterpret_cast<uint64_t>(code) & ~uint64_t{0xFFF}) +
                        static_cast<uint64_t>(pages * 4096) + ((words[1] >> 10) & 0xFFF) * 8;
  if (!IsImportSlot(code, reinterpret_cast<const void*>(slot))) return code;
  uint64_t routine = 0;
  if (!ReadOwnMemory(slot, &routine, 8)) return code;
  return reinterpret_cast<void*>(routine);
}

bool IsImportSlot(const void* code, const void* slot) {
  winemu::MEMORY_BASIC_INFORMATION info;
  if (winemu::VirtualQuery(code, &info, sizeof(info)) == 0 || info.AllocationBase == nullptr) {
    return false;
  }
  const auto base = reinterpret_cast<uint64_t>(info.AllocationBase);
  uint16_t mz = 0;
  uint32_t nt_offset = 0, signature = 0, iat_rva = 0, iat_size = 0;
  if (!ReadOwnMemory(base, &mz, 2) || mz != 0x5A4D) return false;
  if (!ReadOwnMemory(base + 0x3C, &nt_offset, 4)) return false;
  if (!ReadOwnMemory(base + nt_offset, &signature, 4) || signature != 0x00004550) return false;
  // PE32+ optional header: data directories start 112 bytes into it, after
  // the 4-byte signature and the 20-byte file header; entry 12 is the IAT.
  const uint64_t directory = base + nt_offset + 24 + 112 + 12 * 8;
  if (!ReadOwnMemory(directory, &iat_rva, 4) || !ReadOwnMemory(directory + 4, &iat_size, 4)) {
    return false;
  }
  const auto at = reinterpret_cast<uint64_t>(slot);
  return iat_size != 0 && at >= base + iat_rva && at + 8 <= base + iat_rva + iat_size;
}

size_t RegionCountForTesting() {
  size_t count = 0;
  for (uint8_t* r = State().regions; r != nullptr; r = Next(r)) ++count;
  return count;
}

}  // namespace HookEngine
