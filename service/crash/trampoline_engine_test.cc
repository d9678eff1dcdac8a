// The hook engine: relocated instruction sequences are run through a small
// interpreter of the forms the relocation emits, so each case checks where
// control and data end up rather than restating the encodings; the
// transaction writes its jump and trampoline into real pages.
#include "service/crash/trampoline_engine.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace {

using HookEngine::RelocateInstruction;

int64_t Sext(uint64_t v, unsigned bits) {
  const uint64_t sign = uint64_t{1} << (bits - 1);
  v &= (sign << 1) - 1;
  return static_cast<int64_t>((v ^ sign) - sign);
}

// Where straight-line relocated code sends control, given whether the
// original instruction's condition holds.
struct Outcome {
  uint64_t destination = 0;  // branch target, or the end of the sequence
  std::map<unsigned, uint64_t> regs;
  uint64_t loadAddress = 0;  // address a LDR [X17] / LDR literal reads
  bool linked = false;
  uint64_t link = 0;
  std::vector<uint32_t> words;
};

Outcome Interpret(const uint8_t* code, size_t length, uint64_t pc, uint32_t original, bool holds) {
  Outcome out;
  const bool original_is_cb =
      (original & 0x7E000000u) == 0x34000000u || (original & 0x7E000000u) == 0x36000000u;
  const uint64_t end = pc + length;
  uint64_t at = pc;
  while (at < end) {
    uint32_t w;
    std::memcpy(&w, code + (at - pc), 4);
    out.words.push_back(w);
    const unsigned rd = w & 31;
    auto branch = [&](uint64_t to) { out.destination = to; };
    if ((w & 0x7F800000u) == 0x52800000u || (w & 0x7F800000u) == 0x12800000u ||
        (w & 0x7F800000u) == 0x72800000u) {  // MOVZ, MOVN, MOVK
      const unsigned shift = ((w >> 21) & 3) * 16;
      const uint64_t imm = uint64_t{(w >> 5) & 0xFFFF} << shift;
      const bool wide = (w & 0x80000000u) != 0;
      uint64_t v;
      if ((w & 0x7F800000u) == 0x52800000u)
        v = imm;
      else if ((w & 0x7F800000u) == 0x12800000u)
        v = ~imm;
      else
        v = (out.regs[rd] & ~(uint64_t{0xFFFF} << shift)) | imm;
      out.regs[rd] = wide ? v : (v & 0xFFFFFFFF);
    } else if ((w & 0x1F000000u) == 0x10000000u) {  // ADR, ADRP
      const int64_t imm = Sext(((w >> 5) & 0x7FFFF) << 2 | ((w >> 29) & 3), 21);
      out.regs[rd] = (w & 0x80000000u) ? (at & ~uint64_t{0xFFF}) + imm * 4096 : at + imm;
    } else if ((w & 0xFFC00000u) == 0x91000000u) {  // ADD Xd, Xn, #imm
      out.regs[rd] = out.regs[(w >> 5) & 31] + ((w >> 10) & 0xFFF);
    } else if ((w & 0xFF000010u) == 0x54000000u) {  // B.cond
      const uint64_t to = at + Sext(((w >> 5) & 0x7FFFF) << 2, 21);
      const bool same = (w & 0xF) == (original & 0xF);
      if (same ? holds : !holds) return branch(to), out;
    } else if ((w & 0x7E000000u) == 0x34000000u || (w & 0x7E000000u) == 0x36000000u) {
      const bool tb = (w & 0x7E000000u) == 0x36000000u;
      const uint64_t to =
          at + (tb ? Sext(((w >> 5) & 0x3FFF) << 2, 16) : Sext(((w >> 5) & 0x7FFFF) << 2, 21));
      const bool same = original_is_cb && ((w ^ original) & 0x01000000u) == 0;
      if (same ? holds : !holds) return branch(to), out;
    } else if ((w & 0x7C000000u) == 0x14000000u) {  // B, BL
      if (w & 0x80000000u) out.linked = true, out.link = at + 4;
      return branch(at + Sext((w & 0x3FFFFFF) << 2, 28)), out;
    } else if (w == HookEngine::kBrX17 || w == HookEngine::kBlrX17) {
      if (w == HookEngine::kBlrX17) out.linked = true, out.link = at + 4;
      return branch(out.regs[17]), out;
    } else if ((w & 0x3B000000u) == 0x18000000u) {  // LDR literal
      out.loadAddress = at + Sext(((w >> 5) & 0x7FFFF) << 2, 21);
    } else if ((w & 0xFFFFFFE0u) == 0xBD400220u || (w & 0xFFFFFFE0u) == 0xFD400220u ||
               (w & 0xFFFFFFE0u) == 0x3DC00220u) {
      out.loadAddress = out.regs[17];
    }
    at += 4;
  }
  out.destination = end;
  return out;
}

constexpr uint64_t kOld = 0x7F0000100000;
constexpr int64_t MiB = 1 << 20;

uint64_t LiteralValue = 0;
bool ReadLiteral(uint64_t, void* out, size_t size) {
  std::memcpy(out, &LiteralValue, size);
  return true;
}

TEST(HookEngineTest, MovImmediateLoadsEveryValueInAtMostFourWords) {
  std::vector<uint64_t> values = {0,
                                  1,
                                  0xFFFF,
                                  0x10000,
                                  0xFFFF0000,
                                  0xFFFF1234,
                                  0xFFFFFFFF,
                                  0x100000000,
                                  0x123400005678,
                                  0xFFFFFFFFFFFF1234,
                                  ~uint64_t{0},
                                  0xFFFF00000000FFFF,
                                  0x8000000000000000,
                                  0x7F0000100000};
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) values.push_back(random() >> (random() % 64));
  for (uint64_t value : values) {
    uint8_t code[16];
    const size_t n = HookEngine::EmitMovImmediate(code, 9, value);
    ASSERT_TRUE(n >= 4 && n <= 16 && n % 4 == 0) << std::hex << value;
    const Outcome out = Interpret(code, n, 0x1000, 0, false);
    EXPECT_EQ(out.regs.at(9), value) << std::hex << value;
    EXPECT_EQ(out.regs.size(), 1u);
  }
  uint8_t code[16];
  EXPECT_EQ(HookEngine::EmitMovImmediate(code, 17, 0xFFFF1234), 4u);  // one MOVN W
  EXPECT_EQ(HookEngine::EmitMovImmediate(code, 17, 0xFFFFFFFFFFFF1234), 4u);
  EXPECT_EQ(HookEngine::EmitMovImmediate(code, 17, 0x123400005678), 8u);
}

struct BranchCase {
  const char* name;
  uint32_t word;
  int64_t distance;  // new - old
  uint64_t target;   // where the original goes when its condition holds
  size_t length;     // expected size of the relocated form
  bool conditional;
  bool links;
};

TEST(HookEngineTest, RelocatedBranchesKeepTheirDestinations) {
  const uint32_t bne_0x100 = 0x54000000u | (0x40u << 5) | 1;                          // B.NE +0x100
  const uint32_t bal_0x100 = 0x54000000u | (0x40u << 5) | 0xE;                        // B.AL +0x100
  const uint32_t b_back = 0x14000000u | (0x3FFFFFFu & static_cast<uint32_t>(-0x40));  // B -0x100
  const uint32_t bl_0x800 = 0x94000200u;                                              // BL +0x800
  const uint32_t cbz_w3 = 0x34000000u | (0x20u << 5) | 3;                  // CBZ W3, +0x80
  const uint32_t cbnz_x5 = 0xB5000000u | (0x20u << 5) | 5;                 // CBNZ X5, +0x80
  const uint32_t tbz_x2_37 = 0xB6000000u | (5u << 19) | (0x10u << 5) | 2;  // TBZ X2, #37, +0x40
  const BranchCase cases[] = {
      {"B.NE near", bne_0x100, 512 * 1024, kOld + 0x100, 4, true, false},
      {"B.NE far over B", bne_0x100, 100 * MiB, kOld + 0x100, 8, true, false},
      {"B.NE far over MOV", bne_0x100, 1024 * MiB, kOld + 0x100, 8 + 12, true, false},
      {"B.AL far is unconditional", bal_0x100, 100 * MiB, kOld + 0x100, 4, false, false},
      {"B near", b_back, 100 * MiB, kOld - 0x100, 4, false, false},
      {"B far", b_back, 1024 * MiB, kOld - 0x100, 16, false, false},
      {"BL near", bl_0x800, -64 * MiB, kOld + 0x800, 4, false, true},
      {"BL far", bl_0x800, 1024 * MiB, kOld + 0x800, 16, false, true},
      {"CBZ near", cbz_w3, 1000 * 1024, kOld + 0x80, 4, true, false},
      {"CBZ far over B", cbz_w3, 2 * MiB, kOld + 0x80, 8, true, false},
      {"CBNZ far over MOV", cbnz_x5, -1024 * MiB, kOld + 0x80, 20, true, false},
      {"TBZ near", tbz_x2_37, 30 * 1024, kOld + 0x40, 4, true, false},
      {"TBZ far over B", tbz_x2_37, 40 * 1024, kOld + 0x40, 8, true, false},
  };
  for (const BranchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t new_pc = kOld + c.distance;
    uint8_t code[HookEngine::kMaxRelocatedSize];
    const size_t n = RelocateInstruction(c.word, kOld, new_pc, code, &ReadLiteral);
    EXPECT_EQ(n, c.length);
    const Outcome taken = Interpret(code, n, new_pc, c.word, true);
    EXPECT_EQ(taken.destination, c.target);
    EXPECT_EQ(taken.linked, c.links);
    if (c.links) {
      EXPECT_EQ(taken.link, new_pc + n);  // returns to the next moved instruction
    }
    if (c.conditional) {
      EXPECT_EQ(Interpret(code, n, new_pc, c.word, false).destination, new_pc + n);
    }
  }
}

struct DataCase {
  const char* name;
  uint32_t word;
  int64_t distance;
  uint64_t literal;       // the literal's value in memory
  unsigned reg;           // register that must receive `expected`
  uint64_t expected;      // value, or the address the new code loads from
  bool loadsFromAddress;  // the new code still reads memory (at `expected`)
  uint32_t lastWord;      // 0: not checked
};

TEST(HookEngineTest, RelocatedDataReferencesKeepTheirValues) {
  const uint64_t page = kOld & ~uint64_t{0xFFF};
  const uint32_t ldr_x1 = 0x58000000u | (0x100u << 5) | 1;    // LDR X1, +0x400
  const uint32_t ldr_w1 = 0x18000000u | (0x100u << 5) | 1;    // LDR W1, +0x400
  const uint32_t ldrsw_x1 = 0x98000000u | (0x100u << 5) | 1;  // LDRSW X1, +0x400
  const uint32_t ldr_d2 = 0x5C000000u | (0x100u << 5) | 2;    // LDR D2, +0x400
  const uint32_t ldr_q4 = 0x9C000000u | (0x100u << 5) | 4;    // LDR Q4, +0x400
  const uint32_t prfm = 0xD8000000u | (0x100u << 5);          // PRFM, +0x400
  const uint32_t adrp_x0 = 0x90000000u | (1u << 29) | 0;      // ADRP X0, +1 page
  const uint32_t adr_x7 = 0x10000000u | (0x100u << 5) | 7;    // ADR X7, +0x400
  const uint32_t stp = 0xA9BF7BFD;                            // STP X29, X30, [SP, #-16]!
  const DataCase cases[] = {
      {"LDR X near", ldr_x1, 512 * 1024, 0, 0, kOld + 0x400, true, 0},
      {"LDR X far", ldr_x1, 3 * MiB / 2, 0x1122334455667788, 1, 0x1122334455667788, false, 0},
      {"LDR W far zero-extends", ldr_w1, 3 * MiB / 2, 0xFFFFFFF0, 1, 0xFFFFFFF0, false, 0},
      {"LDRSW far sign-extends", ldrsw_x1, 3 * MiB / 2, 0x80000000, 1, 0xFFFFFFFF80000000, false,
       0},
      {"LDR D far", ldr_d2, 3 * MiB / 2, 0, 0, kOld + 0x400, true, 0xFD400222},
      {"LDR Q far", ldr_q4, -3 * MiB / 2, 0, 0, kOld + 0x400, true, 0x3DC00224},
      {"PRFM far is a NOP", prfm, 3 * MiB / 2, 0, 0, 0, false, HookEngine::kNop},
      {"ADRP near", adrp_x0, 100 * MiB, 0, 0, page + 0x1000, false, 0},
      {"ADRP far", adrp_x0, int64_t{8} << 30, 0, 0, page + 0x1000, false, 0},
      {"ADR near", adr_x7, 512 * 1024, 0, 7, kOld + 0x400, false, 0},
      {"ADR over ADRP and ADD", adr_x7, 64 * MiB, 0, 7, kOld + 0x400, false, 0},
      {"ADR far", adr_x7, -(int64_t{8} << 30), 0, 7, kOld + 0x400, false, 0},
      {"other words copied", stp, 1024 * MiB, 0, 0, 0, false, stp},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    LiteralValue = c.literal;
    const uint64_t new_pc = kOld + c.distance;
    uint8_t code[HookEngine::kMaxRelocatedSize];
    const size_t n = RelocateInstruction(c.word, kOld, new_pc, code, &ReadLiteral);
    ASSERT_GE(n, 4u);
    const Outcome out = Interpret(code, n, new_pc, c.word, false);
    EXPECT_EQ(out.destination, new_pc + n);
    if (c.loadsFromAddress) {
      EXPECT_EQ(out.loadAddress, c.expected);
    } else if (c.expected != 0) {
      EXPECT_EQ(out.regs.at(c.reg), c.expected);
    }
    if (c.lastWord != 0) {
      EXPECT_EQ(out.words.back(), c.lastWord);
    }
  }
}

struct PlanCase {
  const char* name;
  uint32_t words[4];
  int64_t distance;
  winemu::DWORD error;
  size_t moved;
};

TEST(HookEngineTest, MovePlansStopAtEndsAndRefuseWhatCannotMove) {
  const uint32_t ret = 0xD65F03C0, ret_x1 = 0xD65F0020, nop = HookEngine::kNop;
  const uint32_t stp = 0xA9BF7BFD, mov = 0x910003FD, b_self = 0x14000000;
  const uint32_t bne = 0x54000081;  // B.NE +0x10
  const PlanCase cases[] = {
      {"four plain words", {stp, mov, stp, mov}, 64 * MiB, 0, 16},
      {"RET and NOPs", {ret, nop, nop, nop}, 64 * MiB, 0, 4},
      {"RET X1 and zeros", {ret_x1, 0, 0, nop}, 64 * MiB, 0, 4},
      {"RET then code", {ret, stp, nop, nop}, 64 * MiB, HookEngine::kErrorInvalidBlock, 0},
      {"B then NOPs", {mov, b_self, nop, nop}, 64 * MiB, 0, 8},
      {"B then code", {mov, b_self, mov, nop}, 64 * MiB, HookEngine::kErrorInvalidBlock, 0},
      {"far forms overflow the slot",
       {bne, bne, bne, bne},
       1024 * MiB,
       HookEngine::kErrorInvalidBlock,
       0},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HookEngine::MovePlan plan =
        HookEngine::PlanMove(c.words, kOld, kOld + c.distance, &ReadLiteral);
    EXPECT_EQ(plan.error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(plan.movedBytes, c.moved);
      EXPECT_LE(plan.codeLength + 8, HookEngine::kCodeAreaSize);
    }
  }
}

TEST(HookEngineTest, ReachWindowIsClampedAtBothEnds) {
  uint64_t low = 0, high = 0;
  HookEngine::ReachWindow(0x1000, &low, &high);
  EXPECT_EQ(low, 0x80000u);
  EXPECT_EQ(high, 0x1000u + 0x7FF80000u);
  HookEngine::ReachWindow(0xFFFFFFFF90000000, &low, &high);
  EXPECT_EQ(low, 0xFFFFFFFF90000000 - 0x7FF80000);
  EXPECT_EQ(high, 0xFFFFFFFFFFF80000u);
}

// A page of Arm64 words standing for a routine, and a second one for its
// replacement.
class HookTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void* pages = mmap(nullptr, 0x2000, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    pages_ = static_cast<uint8_t*>(pages);
    target_ = pages_;
    replacement_ = pages_ + 0x1000;
  }
  void TearDown() override { munmap(pages_, 0x2000); }

  void Write(uint8_t* at, std::vector<uint32_t> words) {
    ASSERT_EQ(mprotect(pages_, 0x2000, PROT_READ | PROT_WRITE), 0);
    std::memcpy(at, words.data(), words.size() * 4);
    ASSERT_EQ(mprotect(pages_, 0x2000, PROT_READ | PROT_EXEC), 0);
  }
  uint32_t Word(const void* at, size_t index) {
    uint32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(at) + index * 4, 4);
    return w;
  }
  winemu::DWORD Protection(const void* at) {
    winemu::MEMORY_BASIC_INFORMATION info;
    EXPECT_NE(winemu::VirtualQuery(at, &info, sizeof(info)), 0u);
    return info.Protect;
  }

  uint8_t* pages_ = nullptr;
  uint8_t* target_ = nullptr;
  uint8_t* replacement_ = nullptr;
};

TEST_F(HookTransactionTest, CommitWritesTheJumpAndTheTrampoline) {
  // STP; MOV; BL +0x800; RET
  Write(target_, {0xA9BF7BFD, 0x910003FD, 0x94000200, 0xD65F03C0});
  void* pointer = target_;
  ASSERT_EQ(HookEngine::TransactionBegin(), 0u);
  EXPECT_EQ(HookEngine::UpdateThread(winemu::GetCurrentThread()), 0u);
  ASSERT_EQ(HookEngine::Attach(&pointer, replacement_), 0u);
  EXPECT_EQ(pointer, target_) << "repointed before the commit";
  ASSERT_EQ(HookEngine::TransactionCommit(), 0u);

  EXPECT_EQ(Word(target_, 0), HookEngine::kLdrX17Pc8);
  EXPECT_EQ(Word(target_, 1), HookEngine::kBrX17);
  uint64_t jump_to = 0;
  std::memcpy(&jump_to, target_ + 8, 8);
  EXPECT_EQ(jump_to, reinterpret_cast<uint64_t>(replacement_));
  EXPECT_EQ(Protection(target_), static_cast<winemu::DWORD>(winemu::PAGE_EXECUTE_READ));

  auto* trampoline = static_cast<HookEngine::Trampoline*>(pointer);
  const auto distance = reinterpret_cast<int64_t>(pointer) - reinterpret_cast<int64_t>(target_);
  EXPECT_LT(distance < 0 ? -distance : distance, int64_t{0x7FF80000});
  EXPECT_EQ(Protection(trampoline), static_cast<winemu::DWORD>(winemu::PAGE_EXECUTE_READ));
  EXPECT_EQ(trampoline->movedCount, 16);
  EXPECT_EQ(std::memcmp(trampoline->movedBytes, "\xFD\x7B\xBF\xA9", 4), 0);
  EXPECT_EQ(trampoline->resumeAddress, reinterpret_cast<uint64_t>(target_) + 16);
  EXPECT_EQ(trampoline->resumeLiteral, trampoline->resumeAddress);
  EXPECT_EQ(trampoline->replacement, reinterpret_cast<uint64_t>(replacement_));
  const size_t length = trampoline->codeLength;
  // The moved code still calls target + 8 + 0x800 and returns.
  const Outcome call = Interpret(trampoline->code, length,
                                 reinterpret_cast<uint64_t>(trampoline->code), 0x94000200, true);
  EXPECT_EQ(call.destination, reinterpret_cast<uint64_t>(target_) + 8 + 0x800);
  EXPECT_TRUE(call.linked);
  EXPECT_EQ(Word(trampoline->code, length / 4), 0x58000011u | ((56u - length) / 4) << 5);
  EXPECT_EQ(Word(trampoline->code, length / 4 + 1), HookEngine::kBrX17);
  for (size_t at = length + 8; at < 56; at += 4) {
    EXPECT_EQ(Word(trampoline->code, at / 4), HookEngine::kFillerWord);
  }
  // The PC of a thread stopped after the BL continues after its copy.
  EXPECT_EQ(HookEngine::MapTargetOffsetToTrampoline(*trampoline, 12), static_cast<int>(length) - 4);
  EXPECT_EQ(HookEngine::MapTargetOffsetToTrampoline(*trampoline, 2), -1);
}

TEST_F(HookTransactionTest, FailuresAreRecordedAndTheCommitUndoesEverything) {
  Write(target_, {0xA9BF7BFD, 0x910003FD, 0x910003FD, 0xD65F03C0});
  Write(replacement_, {0xD65F03C0, 0xA9BF7BFD, 0, 0});  // RET then code: cannot move
  void* pointer = target_;
  void* unmovable = replacement_;
  void* empty = nullptr;

  EXPECT_EQ(HookEngine::Attach(&pointer, replacement_), HookEngine::kErrorInvalidOperation);
  ASSERT_EQ(HookEngine::TransactionBegin(), 0u);
  winemu::DWORD second = 0;
  std::thread([&] { second = HookEngine::TransactionBegin(); }).join();
  EXPECT_EQ(second, HookEngine::kErrorInvalidOperation);
  EXPECT_EQ(HookEngine::Attach(&pointer, nullptr),
            static_cast<winemu::DWORD>(winemu::ERROR_INVALID_PARAMETER));
  ASSERT_EQ(HookEngine::Attach(&pointer, replacement_), 0u);
  EXPECT_EQ(HookEngine::Attach(&unmovable, target_), HookEngine::kErrorInvalidBlock);
  EXPECT_EQ(HookEngine::Attach(&empty, target_), HookEngine::kErrorInvalidBlock)
      << "first error kept";
  EXPECT_EQ(HookEngine::TransactionCommit(), HookEngine::kErrorInvalidBlock);

  EXPECT_EQ(Word(target_, 0), 0xA9BF7BFDu);
  EXPECT_EQ(pointer, target_);
  EXPECT_EQ(unmovable, replacement_);
  EXPECT_EQ(Protection(target_), static_cast<winemu::DWORD>(winemu::PAGE_EXECUTE_READ));

  // The transaction is closed, and a pointer holding null is recorded.
  ASSERT_EQ(HookEngine::TransactionBegin(), 0u);
  EXPECT_EQ(HookEngine::Attach(&empty, target_),
            static_cast<winemu::DWORD>(winemu::ERROR_INVALID_HANDLE));
  EXPECT_EQ(HookEngine::TransactionCommit(),
            static_cast<winemu::DWORD>(winemu::ERROR_INVALID_HANDLE));
  // An empty commit releases regions without trampolines in use.
  const size_t before = HookEngine::RegionCountForTesting();
  ASSERT_EQ(HookEngine::TransactionBegin(), 0u);
  EXPECT_EQ(HookEngine::TransactionCommit(), 0u);
  EXPECT_LE(HookEngine::RegionCountForTesting(), before);
}

TEST(HookEngineRegionTest, TrampolinesAvoidTheReservedLowRange) {
  void* low = mmap(reinterpret_cast<void*>(0x78000000), 0x1000, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (low != reinterpret_cast<void*>(0x78000000)) GTEST_SKIP() << "0x78000000 is taken";
  const uint32_t words[] = {0xA9BF7BFD, 0x910003FD, 0x910003FD, 0xD65F03C0};
  std::memcpy(low, words, sizeof(words));
  ASSERT_EQ(mprotect(low, 0x1000, PROT_READ | PROT_EXEC), 0);
  void* pointer = low;
  ASSERT_EQ(HookEngine::TransactionBegin(), 0u);
  ASSERT_EQ(HookEngine::Attach(&pointer, static_cast<uint8_t*>(low) + 0x800), 0u);
  ASSERT_EQ(HookEngine::TransactionCommit(), 0u);
  const auto at = reinterpret_cast<uint64_t>(pointer);
  EXPECT_TRUE(at < 0x70000000 || at > 0x80000000) << std::hex << at;
  EXPECT_LT(at > 0x78000000 ? at - 0x78000000 : 0x78000000 - at, 0x7FF80000u);
  munmap(low, 0x1000);
}

// The real patching: an Arm64 program hooks routines of known code and the
// runtime's abort, and checks what they do afterwards (see
// testdata/trampoline_arm64_check.cc).
TEST(HookEngineArm64Test, PatchedRoutinesAndTheAbortHookRunOnArm64) {
#if defined(TK_TRAMPOLINE_ARM64_CHECK) && defined(TK_QEMU_AARCH64)
  FILE* run = popen("timeout 120 " TK_QEMU_AARCH64 " " TK_TRAMPOLINE_ARM64_CHECK " 2>&1", "r");
  ASSERT_NE(run, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), run) != nullptr) output += buffer;
  EXPECT_EQ(pclose(run), 0) << output;
  EXPECT_EQ(output.find("FAILED"), std::string::npos) << output;
  EXPECT_NE(output.find("ok abort broke into the debugger, then aborted"), std::string::npos)
      << output;
#else
  GTEST_SKIP() << "no Arm64 cross compiler or qemu-aarch64 (scripts/setup.sh installs them)";
#endif
}

}  // namespace
