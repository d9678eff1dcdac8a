// Program: one compiled expression of the machine, a flat list of
// instructions (an 8-bit code and a 16-bit operand) with the constant pools
// its operands index. Every container allocates through the tracker of the
// rule or list it belongs to. The compile step fills it on one thread;
// afterwards it is only read, by any number of evaluations on the rules
// thread, apart from the member-lookup hints, which evaluations read and
// write with relaxed atomic accesses (a stale hint is only a missed guess).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "tyq/mem/memory_tracker.h"
#include "tyq/types/type_info.h"
#include "tyq/util/ip_utils.h"
#include "tyq/vm/opcodes.h"

struct pcre2_real_code_8;

namespace TyqLib {
struct RuleEvent;
}

namespace TyqLib::VM {

struct Instruction {
  uint8_t opcode = 0;
  uint16_t operand = 0;
};

// The ancestry checkers a program owns (their kinds live with the compiled
// queries, in ancestry_checkers.h).
class AncestryChecker {
 public:
  // Sees one event that reached the query owning the program, before the
  // query evaluates anything for it.
  [[nodiscard]] virtual NimboStatus Update(const RuleEvent& event) = 0;
  virtual ~AncestryChecker() = default;
  // Whether the process is in the checker's answer set.
  virtual bool IsRelated(uint64_t pid) const = 0;
  // The event types (type bits) whose events the checker needs beyond the
  // process lifecycle events; every type unless a kind says less. The rule
  // environment hands the owning query no other events, apart from the
  // lifecycle events and the one after a process end (the environment sees
  // to those for every query with checkers).
  virtual uint64_t EventMask() const { return ~uint64_t{0}; }
};

using IpUtils::Cidr;

// Owning handle of a compiled PCRE2 pattern.
struct RegexFree {
  void operator()(pcre2_real_code_8* code) const;
};
using RegexHandle = std::unique_ptr<pcre2_real_code_8, RegexFree>;

inline constexpr size_t kPoolLimit = 65535;

class Program {
 public:
  explicit Program(Mem::MemoryTracker* tracker = nullptr);
  Program(Program&& other) noexcept;
  Program& operator=(Program&& other) noexcept;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  // Appends one instruction.
  void Append(uint8_t opcode, uint16_t operand) { code.push_back(Instruction{opcode, operand}); }
  // The index of `text` in the string pool, added when absent; kStatusOutOfMemory when the
  // pool is full.
  [[nodiscard]] NimboStatus InternString(const char* text, size_t length, uint16_t& index);
  // Appends the 64 bits of a numeric constant; kStatusOutOfMemory when the pool is full.
  [[nodiscard]] NimboStatus AddNumber(uint64_t bits, uint16_t& index);

  // Completes a compiled program: sets the result kind and threads the
  // jumps (a jump landing on a jump that is bound to jump again takes its
  // target, one landing on a jump bound not to jump skips it).
  void Finish(Types::PrimitiveType result);

  Mem::MemoryTracker* tracker;
  Mem::TrackedVector<Instruction> code;
  uint64_t maxJumpTarget = 0;
  Mem::TrackedVector<Mem::TrackedString> strings;
  Mem::TrackedVector<Mem::TrackedString> memberNames;
  Mem::TrackedVector<uint64_t> numbers;
  Mem::TrackedVector<std::unique_ptr<AncestryChecker>> checkers;
  Mem::TrackedVector<Mem::TrackedVector<uint64_t>> unsignedSets;
  Mem::TrackedVector<Mem::TrackedVector<int64_t>> signedSets;
  Mem::TrackedVector<Mem::TrackedVector<double>> doubleSets;
  Mem::TrackedVector<Mem::TrackedVector<Mem::TrackedString>> stringSets;
  Mem::TrackedVector<RegexHandle> regexes;
  Mem::TrackedVector<Mem::TrackedVector<Cidr>> cidrLists;
  uint64_t registerCount = 0;
  int32_t resultKind = Types::Null;
  // Per instruction, where a member lookup found its name in the last
  // object it searched (objects of one event type share their layout);
  // sized by Finish, empty before. Accessed through std::atomic_ref.
  mutable Mem::TrackedVector<uint16_t> memberHints;
};

}  // namespace TyqLib::VM
