// The decoder's edge words: the records it fills for the words the
// unwinder and the call-site test depend on, and the near neighbours it
// must refuse.
#include <gtest/gtest.h>

#include <cstring>

#include "events/arm64/arm64_instruction.h"

namespace {

Arm64Instruction Decode(uint32_t word, bool* recognised = nullptr) {
  uint8_t bytes[4];
  std::memcpy(bytes, &word, 4);
  Arm64Instruction ins;
  const bool ok = Arm64Decode(bytes, 4, ins);
  if (recognised != nullptr) *recognised = ok;
  return ins;
}

void ExpectEmptyOperands(const Arm64Instruction& ins, unsigned from) {
  for (unsigned i = from; i < 4; ++i) {
    const Arm64Operand& op = ins.operands[i];
    EXPECT_EQ(op.type, Arm64OperandType::None);
    EXPECT_EQ(op.reg, Arm64Register::None);
    EXPECT_EQ(op.base, Arm64Register::None);
    EXPECT_EQ(op.imm, 0);
    EXPECT_EQ(op.disp, 0);
  }
}

TEST(Arm64Decode, ShortOrNullInputGivesTheEmptyRecord) {
  const uint8_t bytes[4] = {0x1F, 0x20, 0x03, 0xD5};
  Arm64Instruction ins;
  ins.raw = 77;
  ins.mnemonic = kArm64Ret;
  EXPECT_FALSE(Arm64Decode(nullptr, 4, ins));
  EXPECT_EQ(ins.raw, 0u);
  EXPECT_EQ(ins.mnemonic, kArm64Invalid);
  for (size_t length = 0; length < 4; ++length) {
    EXPECT_FALSE(Arm64Decode(bytes, length, ins));
    EXPECT_EQ(ins.raw, 0u);
    EXPECT_EQ(ins.operandCount, 0);
  }
  EXPECT_TRUE(Arm64Decode(bytes, 4, ins));
  EXPECT_EQ(ins.mnemonic, kArm64Nop);
}

TEST(Arm64Decode, RejectedWordsKeepOnlyTheirRawValue) {
  // ADDS, SUBS, LDPSW, LDNP, STNP, LDRB, STRH, 32-bit MOVZ with hw 2,
  // RETAA-style return, BLRAA, and a register add with a shift.
  for (uint32_t word :
       {0xB1000420u, 0xF1000420u, 0x69C00420u, 0xA8400420u, 0xA8000420u, 0x39400020u, 0x79000020u,
        0x52C00020u, 0xD65F0BFFu, 0xD63F0C20u, 0x8B010C20u, 0x2A0103E0u | (1u << 22)}) {
    bool recognised = true;
    const Arm64Instruction ins = Decode(word, &recognised);
    EXPECT_FALSE(recognised) << std::hex << word;
    EXPECT_EQ(ins.raw, word);
    EXPECT_EQ(ins.mnemonic, kArm64Invalid);
    EXPECT_EQ(ins.operandCount, 0);
    EXPECT_EQ(ins.is64, 1);
    EXPECT_EQ(ins.condition, kArm64ConditionAlways);
    EXPECT_EQ(ins.isBranch, 0);
    ExpectEmptyOperands(ins, 0);
  }
}

TEST(Arm64Decode, FrameWords) {
  Arm64Instruction ins = Decode(0xA9BF7BFD);  // stp x29, x30, [sp, #-16]!
  EXPECT_EQ(ins.mnemonic, kArm64Stp);
  ASSERT_EQ(ins.operandCount, 3);
  EXPECT_EQ(ins.operands[0].reg, Arm64Register::X29);
  EXPECT_EQ(ins.operands[1].reg, Arm64Register::X30);
  EXPECT_EQ(ins.operands[2].type, Arm64OperandType::Memory);
  EXPECT_EQ(ins.operands[2].base, Arm64Register::Sp);
  EXPECT_EQ(ins.operands[2].disp, -16);
  EXPECT_EQ(ins.operands[2].mode, Arm64IndexMode::PreIndex);
  EXPECT_EQ(ins.is64, 1);
  ExpectEmptyOperands(ins, 3);

  ins = Decode(0x910003FD);  // add x29, sp, #0
  EXPECT_EQ(ins.mnemonic, kArm64AddImm);
  ASSERT_EQ(ins.operandCount, 3);
  EXPECT_EQ(ins.operands[0].reg, Arm64Register::X29);
  EXPECT_EQ(ins.operands[1].reg, Arm64Register::Sp);
  EXPECT_EQ(ins.operands[2].type, Arm64OperandType::Immediate);
  EXPECT_EQ(ins.operands[2].imm, 0);

  ins = Decode(0xD14007FF);  // sub sp, sp, #1, lsl #12
  EXPECT_EQ(ins.mnemonic, kArm64SubImm);
  EXPECT_EQ(ins.operands[2].imm, 0x1000);

  ins = Decode(0x29BF7BFD);  // stp w29, w30, [sp, #-8]!
  EXPECT_EQ(ins.mnemonic, kArm64Stp);
  EXPECT_EQ(ins.is64, 0);
  EXPECT_EQ(ins.operands[0].reg, Arm64Register::W29);
  EXPECT_EQ(ins.operands[2].base, Arm64Register::Sp);
  EXPECT_EQ(ins.operands[2].disp, -8);

  ins = Decode(0xF81F0FE0);  // str x0, [sp, #-16]!
  EXPECT_EQ(ins.mnemonic, kArm64StrPre);
  EXPECT_EQ(ins.operands[1].disp, -16);
  EXPECT_EQ(ins.operands[1].mode, Arm64IndexMode::PreIndex);
}

TEST(Arm64Decode, ControlTransfers) {
  Arm64Instruction ins = Decode(0xD65F03C0);  // ret
  EXPECT_EQ(ins.mnemonic, kArm64Ret);
  ASSERT_EQ(ins.operandCount, 1);
  EXPECT_EQ(ins.operands[0].reg, Arm64Register::X30);
  EXPECT_EQ(ins.isBranch, 1);
  EXPECT_EQ(ins.isConditional, 0);

  ins = Decode(0x17FFFFFF);  // b .-4
  EXPECT_EQ(ins.mnemonic, kArm64B);
  EXPECT_EQ(ins.operands[0].imm, -4);
  EXPECT_EQ(ins.operands[0].immSigned, 1);
  EXPECT_EQ(ins.operands[0].immPcRelative, 1);

  ins = Decode(0x97FFFFFF);
  EXPECT_EQ(ins.mnemonic, kArm64Bl);
  EXPECT_EQ(ins.operands[0].imm, -4);

  ins = Decode(0x5400000E);  // b.al .+0
  EXPECT_EQ(ins.mnemonic, kArm64BCond);
  EXPECT_EQ(ins.condition, 14);
  EXPECT_EQ(ins.isConditional, 1);

  ins = Decode(0xB7283FE3);  // tbnz x3, #37, .+0x7fc
  EXPECT_EQ(ins.mnemonic, kArm64Tbnz);
  EXPECT_EQ(ins.is64, 1);
  ASSERT_EQ(ins.operandCount, 3);
  EXPECT_EQ(ins.operands[0].reg, static_cast<Arm64Register>(3));
  EXPECT_EQ(ins.operands[1].imm, 37);
  EXPECT_EQ(ins.operands[1].immSigned, 0);
  EXPECT_EQ(ins.operands[2].imm, 0x7FC);
  EXPECT_EQ(ins.operands[2].immPcRelative, 1);

  ins = Decode(0x3400001F);  // cbz wzr, .
  EXPECT_EQ(ins.mnemonic, kArm64Cbz);
  EXPECT_EQ(ins.operands[0].reg, Arm64Register::Wzr);
  EXPECT_EQ(ins.is64, 0);

  ins = Decode(0xD4000001);  // svc #0
  EXPECT_EQ(ins.mnemonic, kArm64Svc);
  EXPECT_EQ(ins.isBranch, 0);

  ins = Decode(0xD63F0100);  // blr x8
  EXPECT_EQ(ins.mnemonic, kArm64Blr);
  EXPECT_EQ(ins.operands[0].reg, static_cast<Arm64Register>(8));
}

TEST(Arm64Decode, AddressesAndMoves) {
  Arm64Instruction ins = Decode(0xF0000000);  // adrp x0, .+0x3000 (immlo 3)
  EXPECT_EQ(ins.mnemonic, kArm64Adrp);
  EXPECT_EQ(ins.operands[1].imm, 0x3000);
  EXPECT_EQ(ins.is64, 1);

  ins = Decode(0x10FFFFE0);  // adr x0, .-4
  EXPECT_EQ(ins.mnemonic, kArm64Adr);
  EXPECT_EQ(ins.operands[1].imm, -4);

  ins = Decode(0xD2E24680);  // movz x0, #0x1234, lsl #48
  EXPECT_EQ(ins.mnemonic, kArm64Movz);
  EXPECT_EQ(static_cast<uint64_t>(ins.operands[1].imm), 0x1234000000000000ull);

  ins = Decode(0x12800000);  // movn w0, #0
  EXPECT_EQ(ins.mnemonic, kArm64Movn);
  EXPECT_EQ(ins.is64, 0);
  EXPECT_EQ(ins.operands[1].imm, 0);

  ins = Decode(0xAA0103E0);  // orr x0, xzr, x1
  EXPECT_EQ(ins.mnemonic, kArm64OrrReg);
  EXPECT_EQ(ins.operands[1].reg, Arm64Register::Xzr);
}

}  // namespace
