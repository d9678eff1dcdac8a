#include "protections/memory/thread_monitor/trampoline_follower.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/processes.h"

namespace ThreadMonitor {
namespace {

constexpr uint64_t kImage = 0x21000000;    // image code, read-execute
constexpr uint64_t kPrivate = 0x22000000;  // private code, read-execute
constexpr uint64_t kData = 0x23000000;     // private data, read-write
constexpr uint32_t kNop = 0xD503201F;

// Arm64 encodings the stubs are made of.
uint32_t Movz(int rd, uint32_t imm16, int hw) {
  return 0xD2800000 | (hw << 21) | (imm16 << 5) | rd;
}
uint32_t Movk(int rd, uint32_t imm16, int hw) {
  return 0xF2800000 | (hw << 21) | (imm16 << 5) | rd;
}
uint32_t MovnW(int rd, uint32_t imm16, int hw) {
  return 0x12800000 | (hw << 21) | (imm16 << 5) | rd;
}
uint32_t AddImm(int rd, int rn, uint32_t imm12) {
  return 0x91000000 | (imm12 << 10) | (rn << 5) | rd;
}
uint32_t SubImm(int rd, int rn, uint32_t imm12) {
  return 0xD1000000 | (imm12 << 10) | (rn << 5) | rd;
}
uint32_t Adrp(int rd, int64_t pages) {
  const uint32_t imm = static_cast<uint32_t>(pages) & 0x1FFFFF;
  return 0x90000000 | ((imm & 3) << 29) | ((imm >> 2) << 5) | rd;
}
uint32_t Adr(int rd, int64_t offset) {
  const uint32_t imm = static_cast<uint32_t>(offset) & 0x1FFFFF;
  return 0x10000000 | ((imm & 3) << 29) | ((imm >> 2) << 5) | rd;
}
uint32_t MovReg(int rd, int rm) { return 0xAA0003E0 | (rm << 16) | rd; }
uint32_t Br(int rn) { return 0xD61F0000 | (rn << 5); }
uint32_t B(int64_t offset) {
  return 0x14000000 | ((static_cast<uint32_t>(offset) >> 2) & 0x3FFFFFF);
}
uint32_t Ret() { return 0xD65F03C0; }
constexpr uint32_t kStrX0Sp = 0xF90003E0;
constexpr uint32_t kBl = 0x94000010;

class TrampolineFollower : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_ = child_.pid();
    for (auto [base, protect, type] :
         {std::tuple{kImage, 0x20u, 0x1000000u}, std::tuple{kPrivate, 0x20u, 0x20000u},
          std::tuple{kData, 0x04u, 0x20000u}}) {
      winemu::EmulatedRegion region;
      region.base = base;
      region.bytes.assign(0x20000, 0);
      for (size_t i = 0; i + 4 <= region.bytes.size(); i += 4)
        std::memcpy(region.bytes.data() + i, &kNop, 4);
      region.protect = protect;
      region.type = type;
      winemu::AddEmulatedRegionForTesting(pid_, region);
    }
    thread_.m_hProcess = winemu::OpenProcess(0x0410, false, pid_);
    ASSERT_NE(thread_.m_hProcess, nullptr);
    thread_.pid = pid_;
  }
  void TearDown() override { winemu::ClearEmulatedProcessForTesting(pid_); }

  void Write(uint64_t address, std::initializer_list<uint32_t> words) {
    std::vector<uint32_t> all(words);
    ASSERT_TRUE(winemu::WriteEmulatedMemoryForTesting(pid_, address, all.data(), all.size() * 4));
  }

  tktest::ChildProcess child_{{"trampoline-host"}, "/"};
  winemu::DWORD pid_ = 0;
  PendingThread thread_;
};

TEST_F(TrampolineFollower, AMoveWideStubIsFollowedToTheAddressItBuilds) {
  Write(kImage, {Movz(16, 0x1000, 0), Movk(16, 0x2200, 1), Br(16)});
  EXPECT_EQ(FollowTrampoline(kImage, thread_), kStatusSuccess);
  EXPECT_EQ(thread_.finalAddress, kPrivate + 0x1000);
}

struct StubCase {
  const char* name;
  std::vector<uint32_t> words;  // at kImage + 0x100
  uint64_t expectedFinal;
};

class TrampolineStubs : public TrampolineFollower,
                        public ::testing::WithParamInterface<StubCase> {};

TEST_P(TrampolineStubs, EachEmulatedInstructionBuildsItsTarget) {
  const StubCase& c = GetParam();
  ASSERT_TRUE(winemu::WriteEmulatedMemoryForTesting(pid_, kImage + 0x100, c.words.data(),
                                                    c.words.size() * 4));
  EXPECT_EQ(FollowTrampoline(kImage + 0x100, thread_), kStatusSuccess);
  EXPECT_EQ(thread_.finalAddress, c.expectedFinal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrampolineStubs,
    ::testing::Values(
        StubCase{"nop_then_b", {kNop, kNop, B(0x1000)}, kImage + 0x108 + 0x1000},
        StubCase{"movn_w_zero_extends_then_sub",
                 {MovnW(16, 0xDDFE, 1), SubImm(16, 16, 0xFFF), Br(16)},
                 kPrivate + 0x1F000},
        StubCase{"adrp_add", {Adrp(17, 0x1000), AddImm(17, 17, 0x40), Br(17)}, kPrivate + 0x40},
        StubCase{"adr_orr_move", {Adr(17, 0x800), MovReg(16, 17), Br(16)}, kImage + 0x900},
        StubCase{"sp_as_source_and_destination",
                 {Movz(0, 0x2200, 1), AddImm(31, 0, 0x20), AddImm(1, 31, 0x10), Br(1)},
                 kPrivate + 0x30},
        StubCase{"ret_with_register", {Movz(3, 0x2200, 1), 0xD65F0060}, kPrivate},
        StubCase{"store_stops_at_start", {kStrX0Sp}, kImage + 0x100},
        StubCase{"call_stops_at_start", {kBl}, kImage + 0x100}),
    [](const ::testing::TestParamInfo<StubCase>& info) { return std::string(info.param.name); });

TEST_F(TrampolineFollower, RetWithoutOperandFollowsTheLinkRegister) {
  Write(kImage, {Ret()});
  thread_.emulationContext.Lr = kPrivate + 0x2000;
  EXPECT_EQ(FollowTrampoline(kImage, thread_), kStatusSuccess);
  EXPECT_EQ(thread_.finalAddress, kPrivate + 0x2000);
}

TEST_F(TrampolineFollower, ThreeHopsEndWhereTheFourthAddressLies) {
  // Into image memory: the recursion limit.
  Write(kImage, {B(0x100)});
  Write(kImage + 0x100, {B(0x100)});
  Write(kImage + 0x200, {B(0x100)});
  EXPECT_EQ(FollowTrampoline(kImage, thread_), kStatusExceededTheRecursionLimit);
  EXPECT_EQ(thread_.finalAddress, kImage + 0x300);
  // Into executable private memory: accepted.
  Write(kImage + 0x200, {Movz(16, 0x2200, 1), Br(16)});
  EXPECT_EQ(FollowTrampoline(kImage, thread_), kStatusSuccess);
  EXPECT_EQ(thread_.finalAddress, kPrivate);
  // Into private data that cannot run: the limit again.
  Write(kImage + 0x200, {Movz(16, 0x2300, 1), Br(16)});
  EXPECT_EQ(FollowTrampoline(kImage, thread_), kStatusExceededTheRecursionLimit);
}

TEST_F(TrampolineFollower, AnUnreadableTargetFails) {
  Write(kImage, {Movz(16, 0x10, 0), Br(16)});
  EXPECT_EQ(FollowTrampoline(kImage, thread_), kStatusInvalidParameter);
}

TEST_F(TrampolineFollower, WoW64AndEmulatedX64ProcessesAreSkipped) {
  thread_.isWow64 = true;
  EXPECT_EQ(FollowTrampoline(kImage, thread_), kStatusNotSupported);
  thread_.isWow64 = false;
  // Without emulated memory the child is what it is: an x86-64 program,
  // which stands for an emulated x64 process.
  winemu::ClearEmulatedProcessForTesting(pid_);
  EXPECT_EQ(FollowTrampoline(kImage, thread_), kStatusNotSupported);
  ShellcodeAssemblyNormalizer::DecodeContext x86;
  ASSERT_EQ(ShellcodeAssemblyNormalizer::InitContext(
                x86, ShellcodeAssemblyNormalizer::kArchitectureX64, false),
            kStatusSuccess);
  const uint32_t word = kNop;
  EXPECT_EQ(EmulateArm64Branch(x86, kImage, 3, reinterpret_cast<const uint8_t*>(&word), 4, thread_),
            kStatusNotSupported);
}

TEST(RegisterNumbers, MapTheDecoderIds) {
  EXPECT_EQ(RegisterNumber(0), 0);
  EXPECT_EQ(RegisterNumber(30), 30);
  EXPECT_EQ(RegisterNumber(32), -1);
  EXPECT_EQ(RegisterNumber(33), -1);
  EXPECT_EQ(RegisterNumber(64), 0);
  EXPECT_EQ(RegisterNumber(94), 30);
  EXPECT_EQ(RegisterNumber(96), -1);
  EXPECT_EQ(RegisterNumber(97), -1);
}

}  // namespace
}  // namespace ThreadMonitor
