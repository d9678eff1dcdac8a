/*
 * Fills, moves and completes compiled programs. Constants go into pools whose 16-bit indexes
 * become instruction operands; Finish comes after the last instruction, since it sizes the lookup
 * hints and works out jump targets from the final code length. The containers share the tracker
 * given to the constructor, and a move keeps storage and tracker together.
 */
#include "tyq/vm/program.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>

#include "core/logging/unit_trace.h"

namespace TyqLib::VM {
namespace {

constexpr const char* kUnit = "VM_Program";

}  // namespace

// The header only declares the PCRE2 type, so the free call sits here, where pcre2.h is included.
void RegexFree::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

Program::Program(Mem::MemoryTracker* tracker)
    : tracker(tracker),
      code(Mem::TrackedAllocator<Instruction>(tracker)),
      strings(Mem::TrackedAllocator<Mem::TrackedString>(tracker)),
      memberNames(Mem::TrackedAllocator<Mem::TrackedString>(tracker)),
      numbers(Mem::TrackedAllocator<uint64_t>(tracker)),
      checkers(Mem::TrackedAllocator<std::unique_ptr<AncestryChecker>>(tracker)),
      unsignedSets(Mem::TrackedAllocator<Mem::TrackedVector<uint64_t>>(tracker)),
      signedSets(Mem::TrackedAllocator<Mem::TrackedVector<int64_t>>(tracker)),
      doubleSets(Mem::TrackedAllocator<Mem::TrackedVector<double>>(tracker)),
      stringSets(Mem::TrackedAllocator<Mem::TrackedVector<Mem::TrackedString>>(tracker)),
      regexes(Mem::TrackedAllocator<RegexHandle>(tracker)),
      cidrLists(Mem::TrackedAllocator<Mem::TrackedVector<Cidr>>(tracker)),
      memberHints(Mem::TrackedAllocator<uint16_t>(tracker)) {}

// The containers' storage moves with their allocators, so every block stays
// counted on the tracker that counted it.
Program::Program(Program&& other) noexcept
    : tracker(other.tracker),
      code(std::move(other.code)),
      maxJumpTarget(other.maxJumpTarget),
      strings(std::move(other.strings)),
      memberNames(std::move(other.memberNames)),
      numbers(std::move(other.numbers)),
      checkers(std::move(other.checkers)),
      unsignedSets(std::move(other.unsignedSets)),
      signedSets(std::move(other.signedSets)),
      doubleSets(std::move(other.doubleSets)),
      stringSets(std::move(other.stringSets)),
      regexes(std::move(other.regexes)),
      cidrLists(std::move(other.cidrLists)),
      registerCount(other.registerCount),
      resultKind(other.resultKind),
      memberHints(std::move(other.memberHints)) {}

// Rebuilding in place takes over the source's tracker along with its blocks. Without the self test
// the destructor would wipe the source; the noexcept constructor leaves no way out with a
// destroyed object.
Program& Program::operator=(Program&& other) noexcept {
  if (this == &other) return *this;
  this->~Program();
  new (this) Program(std::move(other));
  return *this;
}

Program::~Program() = default;

NimboStatus Program::InternString(const char* text, size_t length, uint16_t& index) {
  for (size_t i = 0; i < strings.size(); ++i) {
    if (strings[i].size() == length && std::memcmp(strings[i].data(), text, length) == 0) {
      index = static_cast<uint16_t>(i);
      return kStatusSuccess;
    }
  }
  // A text already pooled is found even when the pool is full. The highest index given out is
  // 65534, which fits the operand.
  if (strings.size() >= kPoolLimit) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
  strings.emplace_back(text, length, Mem::TrackedAllocator<char>(tracker));
  index = static_cast<uint16_t>(strings.size() - 1);
  return kStatusSuccess;
}

// Equal constants get separate entries; there is no search as for strings.
NimboStatus Program::AddNumber(uint64_t bits, uint16_t& index) {
  if (numbers.size() >= kPoolLimit) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
  index = static_cast<uint16_t>(numbers.size());
  numbers.push_back(bits);
  return kStatusSuccess;
}

void Program::Finish(Types::PrimitiveType result) {
  resultKind = result;
  memberHints.assign(code.size(), 0);
  const auto is_jump = [](uint8_t op) { return op >= JumpIfFalse && op <= OrJump; };
  // Does a jump of kind `from` that lands on a jump of kind `to` find the
  // same value on the stack and take `to` (1), skip `to` (2), or neither (0)?
  const auto relation = [](uint8_t from, uint8_t to) -> int {
    // JumpIfFalse landing on OrJump gives 0: an OrJump not taken drops its value, and skipping it
    // would leave that value on the stack.
    switch (from) {
      case JumpIfFalse:
        if (to == JumpIfFalse || to == AndJump) return 1;
        if (to == JumpIfTrue) return 2;
        return 0;
      case JumpIfTrue:
      case OrJump:
        if (to == JumpIfTrue || to == OrJump) return 1;
        if (to == JumpIfFalse) return 2;
        return 0;
      case AndJump:
        if (to == AndJump) return 1;
        if (to == JumpIfTrue) return 2;
        return 0;
    }
    return 0;
  };
  // Jumps only go forward, so walking backwards meets each landing jump already threaded, and one
  // pass collapses a whole chain.
  for (size_t i = code.size(); i-- > 0;) {
    Instruction& jump = code[i];
    if (!is_jump(jump.opcode)) continue;
    const uint64_t target = i + jump.operand + 1;
    // A jump to the end has no instruction to land on and nothing to thread.
    if (target >= code.size()) continue;
    if (target > maxJumpTarget) maxJumpTarget = target;
    const Instruction& landing = code[target];
    const int rel = is_jump(landing.opcode) ? relation(jump.opcode, landing.opcode) : 0;
    uint64_t threaded = target;
    if (rel == 1) threaded = target + landing.operand + 1;
    if (rel == 2) threaded = target + 1;
    // If the longer distance does not fit 16 bits, the old operand stays: still correct, with one
    // more hop.
    if (threaded != target && threaded - i - 1 <= 0xFFFF) {
      jump.operand = static_cast<uint16_t>(threaded - i - 1);
    }
  }
}

}  // namespace TyqLib::VM
