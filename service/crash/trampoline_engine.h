// HookEngine: a small in-process code hook engine for 64-bit Arm. An attach
// writes a 16-byte jump (LDR X17, [PC + 8]; BR X17; the replacement's
// address) over the first instructions of a routine, moves those
// instructions, relocated, into a trampoline within +-2 GiB of the routine,
// and repoints a pointer variable at the trampoline so that the replacement
// can still call the original. Changes are made in transactions: begin,
// attach, commit (or abort, which undoes everything not yet written).
//
// The instruction relocation is a set of pure functions that take the
// instruction's old address and its new place separately, so that they can
// be checked as tables of words on any host. The patching itself writes
// Arm64 code and is meant for an Arm64 process only.
//
// Thread-safety: one transaction at a time, owned by the thread that began
// it (claimed with a compare-and-exchange); every other engine operation
// checks that its caller is the owner. Other threads are not suspended on
// this platform: UpdateThread with another thread records
// ERROR_NOT_SUPPORTED.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace HookEngine {

using winemu::DWORD;
using winemu::HANDLE;

inline constexpr DWORD kErrorInvalidBlock = 9;         // ERROR_INVALID_BLOCK
inline constexpr DWORD kErrorInvalidOperation = 4317;  // ERROR_INVALID_OPERATION

// Fixed encodings.
inline constexpr uint32_t kLdrX17Pc8 = 0x58000051;
inline constexpr uint32_t kLdrX17LiteralBase = 0x58000011;
inline constexpr uint32_t kBrX17 = 0xD61F0220;
inline constexpr uint32_t kBlrX17 = 0xD63F0220;
inline constexpr uint32_t kFillerWord = 0xD41E0000;
inline constexpr uint32_t kNop = 0xD503201F;
inline constexpr uint32_t kBrk0xF000 = 0xD43E0000;
inline constexpr unsigned kScratchRegister = 17;

inline constexpr size_t kRegionSize = 0x10000;
inline constexpr size_t kSlotSize = 120;
inline constexpr size_t kSlotsPerRegion = kRegionSize / kSlotSize;  // 546, slot 0 the header
inline constexpr uint32_t kRegionSignature = 0x52727464;
inline constexpr size_t kJumpSize = 16;      // the jump written over a target
inline constexpr size_t kCodeAreaSize = 56;  // relocated code, jump back and filler
inline constexpr size_t kMaxMovedInstructions = 8;

struct Trampoline {
  uint8_t code[56];
  uint64_t resumeLiteral;
  uint8_t codeLength;
  uint8_t reserved1[3];
  uint8_t movedBytes[24];
  uint8_t movedCount;
  uint8_t reserved2[3];
  // One byte per moved instruction: bits 0-2 the target offset after it in
  // words, bits 3-7 the trampoline offset after its relocated form in words.
  uint8_t offsetMap[8];
  uint64_t resumeAddress;  // free-list link while the slot is free
  uint64_t replacement;
};
static_assert(sizeof(Trampoline) == kSlotSize);
static_assert(offsetof(Trampoline, resumeLiteral) == 56);
static_assert(offsetof(Trampoline, codeLength) == 64);
static_assert(offsetof(Trampoline, movedBytes) == 68);
static_assert(offsetof(Trampoline, movedCount) == 92);
static_assert(offsetof(Trampoline, offsetMap) == 96);
static_assert(offsetof(Trampoline, resumeAddress) == 104);
static_assert(offsetof(Trampoline, replacement) == 112);

struct RegionHeader {
  uint32_t signature;
  uint32_t reserved;
  uint64_t next;
  uint64_t freeHead;
};
static_assert(offsetof(RegionHeader, next) == 8 && offsetof(RegionHeader, freeHead) == 16);

// ---- Instruction encoding and relocation (pure) ----------------------------

// Loads `value` into X`reg` with MOVZ/MOVN/MOVK (one to four words).
size_t EmitMovImmediate(uint8_t* out, unsigned reg, uint64_t value);

// Reads `size` bytes at an absolute address (the value of a literal that a
// far-form LDR needs). False when they cannot be read.
using MemoryReader = std::function<bool(uint64_t address, void* out, size_t size)>;

// Relocates one instruction that lay at `old_pc` to `new_pc`, writing its
// new form to `out` (at most kMaxRelocatedSize bytes); the bytes written.
inline constexpr size_t kMaxRelocatedSize = 24;
size_t RelocateInstruction(uint32_t word, uint64_t old_pc, uint64_t new_pc, uint8_t* out,
                           const MemoryReader& read);
// ADR/ADRP alone, with the same split of old and new address.
size_t RelocateAdrAt(uint32_t word, uint64_t old_pc, uint64_t new_pc, uint8_t* out);
// The engine's form: the output location is the instruction's new place.
size_t RelocateAdr(uint64_t old_address, uint8_t* out, uint32_t word);

// What moving the first instructions of a target into a trampoline gives.
struct MovePlan {
  DWORD error = 0;        // 0, or kErrorInvalidBlock
  size_t movedBytes = 0;  // target bytes moved
  size_t codeLength = 0;  // relocated bytes (the jump back starts there)
  uint8_t code[kCodeAreaSize] = {};
  uint8_t offsetMap[kMaxMovedInstructions] = {};
  size_t instructions = 0;
};
// Plans the move of the code at `target` (whose first words are `words`,
// at least kJumpSize bytes' worth) into a trampoline whose code starts at
// `new_code`. Refuses (kErrorInvalidBlock) a RET or B before 16 bytes that
// is followed by anything but NOP or 0, and relocated code that would not
// leave room for the jump back in the code area.
MovePlan PlanMove(const uint32_t* words, uint64_t target, uint64_t new_code,
                  const MemoryReader& read);
// Where a PC at `target_offset` bytes into the moved code continues in the
// trampoline; -1 when it is not at an instruction boundary that was moved.
int MapTargetOffsetToTrampoline(const Trampoline& trampoline, size_t target_offset);

// The reach window of a trampoline for a target.
void ReachWindow(uint64_t target, uint64_t* low, uint64_t* high);

// ---- The engine ------------------------------------------------------------

DWORD TransactionBegin();
DWORD UpdateThread(HANDLE thread);
DWORD Attach(void** pointer, void* replacement);
DWORD TransactionCommit();
DWORD TransactionAbort();
// Within an open transaction only (its regions are writable then).
Trampoline* AllocTrampoline(uint64_t target);
void* SkipImportStub(void* code);
bool IsImportSlot(const void* code, const void* slot);
// Upward and downward searches for a free 64 KiB block, reserved and
// committed PAGE_EXECUTE_READWRITE; null when none.
void* AllocRegionAbove(uint64_t start, uint64_t end);
void* AllocRegionBelow(uint64_t start, uint64_t end);

// For tests: the number of regions the engine holds.
size_t RegionCountForTesting();

}  // namespace HookEngine
