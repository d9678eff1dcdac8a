// The code-scanning unwinder over an emulated 64-bit Arm process: real
// process handles and memory calls, code and stack bytes laid over a live
// child process.
#include "events/arm64/arm64_unwind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "events/arm64/arm64_test_util.h"

namespace {

using tktest::Arm64TestProcess;
using tktest::EncodeB;
using tktest::EncodeBl;
using tktest::kNop;
using tktest::kRet;

constexpr uint64_t kCode = 0x10000000;     // the function being unwound (page 0)
constexpr uint64_t kCaller = 0x10001000;   // page 1 of the same region
constexpr uint64_t kReturn = kCaller + 4;  // after the caller's BL
constexpr uint64_t kSp = Arm64TestProcess::kStackBase - 0x400;

class Arm64Unwind : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(target_.process(), nullptr);
    info_ = Arm64TestProcess::SystemInfo();
    bounds_.stackBase = Arm64TestProcess::kStackBase;
    bounds_.stackLimit = Arm64TestProcess::kStackLimit;
  }

  // Lays the function at kCode and a caller whose BL returns to kReturn,
  // then builds the region list.
  void Code(const std::vector<uint32_t>& function) {
    target_.AddCode(kCode, function, 2);
    target_.Write(kCaller, {EncodeBl(kCaller, kCode), kNop, kRet});
    Regions();
  }
  void Regions() {
    regions_.clear();
    ASSERT_EQ(StealthDetection::BuildCommittedRegionList(target_.process(), regions_),
              kStatusSuccess);
  }
  NimboStatus Unwind(uint64_t pc, uint64_t sp, uint64_t lr = 0) {
    context_ = winemu::ARM64_NT_CONTEXT{};
    context_.Pc = pc;
    context_.Sp = sp;
    context_.Lr = lr;
    frame_ = winemu::STACKFRAME64{};
    frame_.AddrPC.Offset = pc;
    frame_.AddrStack.Offset = sp;
    return StealthCallStack::UnwindArm64Frame(target_.process(), &info_, &bounds_, regions_,
                                              nullptr, &context_, &frame_);
  }
  NimboStatus Valid(uint64_t sp, uint64_t candidate, uint64_t pc = kCode) {
    return StealthCallStack::IsValidReturnAddress(target_.process(), &info_, &bounds_, regions_,
                                                  nullptr, sp, candidate, pc);
  }

  Arm64TestProcess target_;
  winemu::SYSTEM_INFO info_;
  ThreadStackBounds bounds_;
  CommittedRegionList regions_;
  winemu::ARM64_NT_CONTEXT context_;
  winemu::STACKFRAME64 frame_;
};

TEST_F(Arm64Unwind, EpilogWithPostIndexedPairGivesTheCallersFrame) {
  // add sp, sp, #0x20; ldp x29, x30, [sp], #0x10; ret
  Code({kNop, 0x910083FF, 0xA8C17BFD, kRet});
  target_.WriteStack(kSp + 0x28, kReturn);
  ASSERT_EQ(Unwind(kCode, kSp), kStatusSuccess);
  EXPECT_EQ(context_.Sp, kSp + 0x30);
  EXPECT_EQ(context_.Pc, kReturn);
  EXPECT_EQ(frame_.AddrStack.Offset, kSp + 0x30);
  EXPECT_EQ(frame_.AddrPC.Offset, kReturn);
}

TEST_F(Arm64Unwind, EpilogWithOffsetPairThenStackRelease) {
  // ldp x29, x30, [sp, #0x10]; add sp, sp, #0x20; ret
  Code({0xA9417BFD, 0x910083FF, kRet});
  target_.WriteStack(kSp + 0x18, kReturn);
  ASSERT_EQ(Unwind(kCode, kSp), kStatusSuccess);
  EXPECT_EQ(context_.Sp, kSp + 0x20);
  EXPECT_EQ(context_.Pc, kReturn);
}

TEST_F(Arm64Unwind, FollowsATailBranchIntoAnotherRegion) {
  constexpr uint64_t kTail = 0x10200000;
  Code({kNop, EncodeB(kCode + 4, kTail)});
  target_.AddCode(kTail, {0x910083FF, 0xA8C17BFD, kRet});
  Regions();
  target_.WriteStack(kSp + 0x28, kReturn);
  ASSERT_EQ(Unwind(kCode, kSp), kStatusSuccess);
  EXPECT_EQ(context_.Pc, kReturn);
  EXPECT_EQ(context_.Sp, kSp + 0x30);
}

TEST_F(Arm64Unwind, ReturnAtThePcUsesTheLinkRegisterWithoutStackSearch) {
  Code({kRet});
  // A believable slot on the stack that a search would take first.
  constexpr uint64_t kOther = kCaller + 12;
  target_.Write(kCaller + 8, {EncodeBl(kCaller + 8, kCode)});
  target_.WriteStack(kSp + 8, kOther);
  ASSERT_EQ(Unwind(kCode, kSp, kReturn), kStatusSuccess);
  EXPECT_EQ(context_.Pc, kReturn);
  EXPECT_EQ(context_.Sp, kSp);
}

TEST_F(Arm64Unwind, WithoutAPrologTheSearchAssumesA32ByteFrame) {
  // The scan runs into the next function's prolog; nothing before the pc
  // sets up a frame.
  Code({kNop, kNop, kNop, tktest::kStpFramePre16});
  target_.WriteStack(kSp + 8, kReturn);
  ASSERT_EQ(Unwind(kCode + 8, kSp), kStatusSuccess);
  EXPECT_EQ(context_.Sp, kSp + 32);
  EXPECT_EQ(context_.Pc, kReturn);
}

TEST_F(Arm64Unwind, SubAndStorePairPrologSetsTheSearch) {
  // sub sp, sp, #0x40; stp x29, x30, [sp, #0x30]; <pc>; next prolog
  Code({0xD10103FF, 0xA9037BFD, kNop, tktest::kStpFramePre16});
  uint64_t frame_size = 0;
  uint64_t prolog = 0;
  uint64_t lr_offset = 99;
  ASSERT_EQ(StealthCallStack::FindArm64Prolog(target_.process(), kCode + 8, kCode, nullptr,
                                              frame_size, prolog, &lr_offset),
            kStatusSuccess);
  EXPECT_EQ(frame_size, 0x40u);
  EXPECT_EQ(prolog, kCode);
  EXPECT_EQ(lr_offset, 0x30u);
  // A decoy at the 32-byte guess's slot is passed over: the prolog decides.
  target_.WriteStack(kSp + 0x38, kReturn);
  ASSERT_EQ(Unwind(kCode + 8, kSp), kStatusSuccess);
  EXPECT_EQ(context_.Sp, kSp + 0x40);
  EXPECT_EQ(context_.Pc, kReturn);
}

TEST_F(Arm64Unwind, SubBeforePreIndexedPairAddsToTheFrame) {
  // sub sp, sp, #0x20; stp x29, x30, [sp, #-16]!; <pc>
  Code({0xD10083FF, tktest::kStpFramePre16, kNop});
  uint64_t frame_size = 0;
  uint64_t prolog = 0;
  uint64_t lr_offset = 99;
  ASSERT_EQ(StealthCallStack::FindArm64Prolog(target_.process(), kCode + 8, kCode, nullptr,
                                              frame_size, prolog, &lr_offset),
            kStatusSuccess);
  EXPECT_EQ(frame_size, 0x30u);
  EXPECT_EQ(prolog, kCode);
  EXPECT_EQ(lr_offset, 0u);
  EXPECT_EQ(StealthCallStack::FindArm64Prolog(target_.process(), kCode + 8, kCode + 8, nullptr,
                                              frame_size, prolog, nullptr),
            kStatusInvalidParameter);
}

TEST_F(Arm64Unwind, ABranchLoopEndsTheScanAndTheSearchFindsNothing) {
  Code({EncodeB(kCode, kCode + 4), EncodeB(kCode + 4, kCode)});
  EXPECT_EQ(Unwind(kCode, kSp), kStatusNotFound);
  EXPECT_EQ(frame_.AddrPC.Offset, 0u);
}

TEST_F(Arm64Unwind, ATenthCodeWindowIsNeverRead) {
  constexpr uint64_t kChain = 0x10400000;
  for (uint64_t k = 0; k < 10; ++k) {
    const uint64_t at = kChain + k * 0x10000;
    target_.AddCode(at, {EncodeB(at, at + 0x10000)});
  }
  Regions();
  EXPECT_EQ(Unwind(kChain, kSp), kStatusNotSupported);
  // Eight windows and a branch into no region: the region test fails first.
  EXPECT_EQ(Unwind(kChain + 0x20000, kSp), kStatusInvalidValue);
}

TEST_F(Arm64Unwind, AWindowIsCutAtTheEndOfItsRegion) {
  // One page of code with nothing mapped after it: an 8 KiB read would
  // fail; the window stops at the region's end.
  constexpr uint64_t kLone = 0x10600000;
  target_.AddCode(kLone, {0x910083FF, 0xA8C17BFD, kRet});
  target_.AddCode(kCaller, {EncodeBl(kCaller, kLone), kNop});
  Regions();
  target_.WriteStack(kSp + 0x28, kReturn);
  ASSERT_EQ(Unwind(kLone, kSp), kStatusSuccess);
  EXPECT_EQ(context_.Pc, kReturn);
}

TEST_F(Arm64Unwind, StackPointerOutsideTheStackIsRefused) {
  Code({kRet});
  EXPECT_EQ(Unwind(kCode, Arm64TestProcess::kStackBase, kReturn), kStatusInvalidValue);
  EXPECT_EQ(Unwind(0x10800000, kSp, kReturn), kStatusInvalidValue);  // pc in no region
  EXPECT_EQ(StealthCallStack::UnwindArm64Frame(target_.process(), &info_, &bounds_, regions_,
                                               nullptr, nullptr, &frame_),
            kStatusInvalidParameter);
}

TEST_F(Arm64Unwind, ReturnAddressValidation) {
  constexpr uint64_t kCalls = 0x10A00000;
  // A page whose words are: BL, plain BLR x1, BLR with pointer
  // authentication, SVC #0, NOP.
  target_.AddCode(kCalls, {EncodeBl(kCalls, kCode), 0xD63F0020, 0xD63F0C20, 0xD4000001, kNop});
  // A guard page of executable memory before an executable region.
  constexpr uint64_t kGuarded = 0x10B00000;
  target_.AddCode(kGuarded, {EncodeBl(kGuarded, kCode)}, 1, u"", 0x20 | 0x100);
  target_.AddCode(kGuarded + 0x1000, {kNop});
  target_.AddCode(0x10C00000, {EncodeBl(0x10C00000, kCode)}, 1, u"", winemu::PAGE_READWRITE);
  Code({kRet});
  struct Case {
    uint64_t sp;
    uint64_t candidate;
    NimboStatus expected;
  };
  const Case cases[] = {
      {kSp, kCalls + 4, kStatusSuccess},               // after BL
      {kSp, kCalls + 8, kStatusSuccess},               // after BLR x1
      {kSp, kCalls + 12, kStatusNotFound},             // after BLRAA
      {kSp, kCalls + 16, kStatusSuccess},              // after SVC #0
      {kSp, kCalls + 20, kStatusNotFound},             // after NOP
      {kSp, kCalls + 6, kStatusNotFound},              // misaligned
      {kSp, kGuarded + 0x1000, kStatusNotFound},       // guard page before it
      {kSp, 0x10C00004, kStatusNotFound},              // not executable
      {kSp, 0x10E00000, kStatusNotFound},              // in no region
      {kSp + 8, kCalls + 4, kStatusInvalidParameter},  // misaligned stack pointer
      {Arm64TestProcess::kStackBase, kCalls + 4, kStatusSuccess},
      {Arm64TestProcess::kStackBase + 16, kCalls + 4, kStatusInvalidParameter},
      {kSp, 0, kStatusNotFound},  // 0 outside ntdll
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Valid(c.sp, c.candidate), c.expected) << std::hex << c.candidate << " sp " << c.sp;
  }
  EXPECT_EQ(StealthCallStack::IsValidReturnAddress(target_.process(), nullptr, &bounds_, regions_,
                                                   nullptr, kSp, kCalls + 4, kCode),
            kStatusInvalidParameter);
}

TEST_F(Arm64Unwind, ZeroReturnAddressEndsTheStackInNtdll) {
  constexpr uint64_t kNtdll = 0x10D00000;
  target_.AddCode(kNtdll, {kNop, kRet}, 1, u"C:\\Windows\\System32\\ntdll.dll");
  Code({kRet});
  EXPECT_EQ(Valid(kSp, 0, kNtdll + 4), kStatusSuccess);
  EXPECT_EQ(Valid(kSp, 0, kCode), kStatusNotFound);
}

}  // namespace

#ifndef TK_ARM64_DUMP_DIR
#define TK_ARM64_DUMP_DIR ""
#endif

namespace {

// The function offsets of a disassembly ("0000000000000108 <non_leaf>:").
std::map<std::string, uint64_t> FunctionOffsets(const std::string& dump) {
  std::map<std::string, uint64_t> out;
  std::ifstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find(" <");
    if (open == 16 && line.size() > open + 3 && line.compare(line.size() - 2, 2, ">:") == 0) {
      out[line.substr(open + 2, line.size() - open - 4)] =
          std::stoull(line.substr(0, 16), nullptr, 16);
    }
  }
  return out;
}

TEST_F(Arm64Unwind, ClangCodeWithoutAFramePointerFindsItsCaller) {
  const std::string dir = TK_ARM64_DUMP_DIR;
  std::ifstream words(dir + "/win_O2.words", std::ios::binary);
  if (dir.empty() || !words) GTEST_SKIP() << "no aarch64 fixtures";
  std::vector<uint8_t> code{std::istreambuf_iterator<char>(words),
                            std::istreambuf_iterator<char>()};
  const auto offsets = FunctionOffsets(dir + "/win_O2.llvm.dump");
  ASSERT_TRUE(offsets.count("non_leaf"));
  // clang's non_leaf saves x19-x21 and x30, with no frame record:
  //   stp x19, x20, [sp, #-32]!; stp x21, x30, [sp, #16]; ... bl ...
  const uint64_t base = 0x10400000;
  std::vector<uint32_t> image((code.size() + 3) / 4 + 1024, 0);
  std::memcpy(image.data(), code.data(), code.size());
  const uint64_t function = base + offsets.at("non_leaf");
  ASSERT_EQ(image[offsets.at("non_leaf") / 4], 0xA9BE53F3u);
  target_.AddCode(base, image, (image.size() * 4 + 4095) / 4096);
  // The caller: any word after one of the object's calls.
  uint64_t caller_return = 0;
  for (size_t i = 0; i < code.size() / 4 && caller_return == 0; ++i) {
    if ((image[i] & 0xFC000000u) == 0x94000000u && base + 4 * i + 4 < function) {
      caller_return = base + 4 * i + 4;
    }
  }
  ASSERT_NE(caller_return, 0u);
  Regions();
  // Stopped after its first call (function + 0x14 is the call's return).
  target_.WriteStack(kSp + 24, caller_return);  // x30 as the prolog saved it
  target_.WriteStack(kSp + 8, 0x1234);          // x20: no code address
  ASSERT_EQ(Unwind(function + 0x14, kSp), kStatusSuccess);
  EXPECT_EQ(context_.Pc, caller_return);
  // The stack search assumes a 32-byte frame without a frame record and
  // settles on the first slot that holds a return address.
  EXPECT_EQ(context_.Sp, kSp + 48);
}

}  // namespace
