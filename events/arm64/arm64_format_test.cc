// The exact assembly text of decoded words (memory protection hashes it).
#include "events/arm64/arm64_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Text(uint32_t word, uint64_t address = 0, NimboStatus* status = nullptr) {
  uint8_t bytes[4];
  std::memcpy(bytes, &word, 4);
  Arm64Instruction ins;
  (void)Arm64Decode(bytes, 4, ins);
  std::string text = "stale";
  const NimboStatus result = Arm64Format::FormatInstruction(ins, address, text);
  if (status != nullptr) *status = result;
  return text;
}

TEST(Arm64Format, Lines) {
  struct Case {
    uint32_t word;
    uint64_t address;
    const char* text;
  };
  const Case cases[] = {
      {0xA9BF7BFD, 0, "stp x29, x30, [sp, -#0x10]!"},
      {0xA8C17BFD, 0, "ldp x29, x30, [sp], #0x10"},
      {0x910003FD, 0, "add x29, sp, #0x0"},
      {0xAA0103E0, 0, "mov x0, x1"},
      {0xAA2103E0, 0, "mvn x0, x1"},
      {0xAA020020, 0, "orr x0, x1, x2"},
      {0xD65F03C0, 0, "ret x30"},
      {0xF9400020, 0, "ldr x0, [x1]"},
      {0xF9400420, 0, "ldr x0, [x1, #0x8]"},
      {0xF84107E0, 0, "ldr x0, [sp], #0x10"},
      {0xF84007E0, 0, "ldr x0, [sp], #0x0"},
      {0xF81F83A0, 0, "stur x0, [x29, -#0x8]"},
      {0x94000040, 0x40, "bl #0x140"},
      {0x54000041, 0x100, "b.ne #0x108"},
      {0x17FFFFFF, 0x10, "b #0xc"},
      {0x17FFFFFF, 0, "b #0xfffffffffffffffc"},
      {0xD0000000, 0x1234, "adrp x0, #0x3000"},
      {0xB7283FE3, 0x20, "tbnz x3, #0x25, #0x81c"},
      {0xD4000001, 0, "svc #0x0"},
      {0xD503201F, 0, "nop"},
      {0xD2E24680, 0, "movz x0, #0x1234000000000000"},
      {0x12800000, 0, "movn w0, #0x0"},
      {0xD10083FF, 0, "sub sp, sp, #0x20"},
      {0x8B020020, 0, "add x0, x1, x2"},
      {0x3400001F, 0x8, "cbz wzr, #0x8"},
  };
  for (const Case& c : cases) {
    NimboStatus status = kStatusUnexpectedFailure;
    EXPECT_EQ(Text(c.word, c.address, &status), c.text) << std::hex << c.word;
    EXPECT_EQ(status, kStatusSuccess) << std::hex << c.word;
  }
}

TEST(Arm64Format, RefusesUnknownWordsWithAnEmptyText) {
  NimboStatus status = kStatusSuccess;
  EXPECT_EQ(Text(0xB1000420, 0, &status), "");
  EXPECT_EQ(status, kStatusInvalidOrUnpermittedStateEncountered);
}

TEST(Arm64Format, Immediates) {
  std::string text;
  ASSERT_EQ(Arm64Format::FormatImmediate(text, -1, false), kStatusSuccess);
  EXPECT_EQ(text, "#0xffffffffffffffff");
  text.clear();
  ASSERT_EQ(Arm64Format::FormatImmediate(text, -8, true), kStatusSuccess);
  EXPECT_EQ(text, "-#0x8");
  text.clear();
  ASSERT_EQ(Arm64Format::FormatImmediate(text, INT64_MIN, true), kStatusSuccess);
  EXPECT_EQ(text, "-#0x8000000000000000");
}

TEST(Arm64Format, BadRecordsFailWithThePartialText) {
  Arm64Instruction ins;
  ins.mnemonic = kArm64Ldp;
  ins.operandCount = 5;
  std::string text;
  EXPECT_EQ(Arm64Format::FormatInstruction(ins, 0, text),
            kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(text, "ldp");

  ins.operandCount = 1;
  ins.operands[0].type = Arm64OperandType::Memory;
  ins.operands[0].base = Arm64Register::None;
  EXPECT_EQ(Arm64Format::FormatInstruction(ins, 0, text), kStatusNotFound);
  EXPECT_EQ(text, "ldp [");

  ins.operands[0].type = static_cast<Arm64OperandType>(9);
  EXPECT_EQ(Arm64Format::FormatInstruction(ins, 0, text),
            kStatusInvalidOrUnpermittedStateEncountered);

  ins.mnemonic = 40;
  EXPECT_EQ(Arm64Format::FormatInstruction(ins, 0, text), kStatusNotFound);
  EXPECT_EQ(text, "");

  ins.mnemonic = kArm64BCond;
  ins.condition = 16;
  EXPECT_EQ(Arm64Format::FormatInstruction(ins, 0, text), kStatusNotFound);
  EXPECT_EQ(text, "b");

  std::string reg;
  EXPECT_EQ(Arm64Format::FormatRegister(reg, static_cast<Arm64Register>(31)), kStatusNotFound);
}

}  // namespace
