/*
 * Pins the exact texts and SHA-256 hashes that Normalize gives for small hand-assembled x86, x64
 * and Arm64 runs, both plain and clamped. Further tests cover relocated code, the instruction
 * limit, undecodable input and the way DecodeNext keeps its place in a buffer. Normalize appends
 * to its output, so a test that reuses one vector clears it between runs that leave texts behind.
 */
#include "protections/memory/thread_monitor/shellcode_normalizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/hashing/platform_hash.h"

namespace ShellcodeAssemblyNormalizer {
namespace {

// Copies the words in the host's byte order. On a little-endian host 0xD61F0200 becomes 00 02 1F
// D6, the order in which A64 instructions lie in memory.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t i = 0;
  for (uint32_t word : words) std::memcpy(bytes.data() + 4 * i++, &word, 4);
  return bytes;
}

std::string Join(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return joined;
}

// The texts run into the hash one after another without a separator, so "ab", "c" would hash like
// "a", "bc". The alert document feeds its normalised texts to the hash in the same way, so these
// values also pin what it stores.
std::string Hash(const std::vector<std::string>& texts) {
  auto hash = PlatformHash::Create(HashKind::Sha256);
  for (const std::string& text : texts)
    EXPECT_EQ(PlatformHash::Update(*hash, text.data(), static_cast<uint32_t>(text.size())),
              kStatusSuccess);
  std::string hex;
  EXPECT_EQ(PlatformHash::FinishAsHex(*hash, hex), kStatusSuccess);
  return hex;
}

// The name becomes part of the GoogleTest test name, so it has to be unique in the table and made
// of letters, digits and underscores.
struct GoldenCase {
  const char* name;
  CodeArchitecture architecture;
  std::vector<uint8_t> bytes;
  uint32_t flags;
  const char* text;
  const char* hash;
};

class NormalizerGolden : public ::testing::TestWithParam<GoldenCase> {};

// Text and hash are both compared: the text shows what changed, and the hash catches a change that
// would alter stored values.
TEST_P(NormalizerGolden, ListsTheExpectedTexts) {
  const GoldenCase& c = GetParam();
  std::vector<std::string> texts;
  ASSERT_EQ(Normalize(c.bytes.data(), c.bytes.size(), c.architecture, c.flags, texts),
            kStatusSuccess);
  EXPECT_EQ(Join(texts), c.text);
  EXPECT_EQ(Hash(texts), c.hash);
}

// The call in the x64 runs ends at offset 10 + 5 + 4 + 6 = 25 (0x19), so [rip+0x10] prints as
// 0x29. The displacement 0x10 is within the clamp and gives the same text in both modes. In the
// padding case the three instructions take 7 + 2 + 5 = 14 bytes; the zeros at offset 14 end the
// listing, so the 0x90 after them does not appear.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizerGolden,
    ::testing::Values(
        // x64: mov rax, imm64; mov ecx, imm32; add rsp, 8; call [rip+0x10]; ret
        GoldenCase{"x64_plain",
                   kArchitectureX64,
                   {0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xB9, 0x00, 0x10,
                    0x00, 0x00, 0x48, 0x83, 0xC4, 0x08, 0xFF, 0x15, 0x10, 0x00, 0x00, 0x00, 0xC3},
                   0,
                   "mov rax, 0x1122334455667788\nmov ecx, 0x1000\nadd rsp, 0x08\ncall "
                   "[0x0000000000000029]\nret",
                   "c850ceffd11610010a78e61210caf8b571360feb358b07cd700bd6601e831597"},
        GoldenCase{"x64_clamped",
                   kArchitectureX64,
                   {0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xB9, 0x00, 0x10,
                    0x00, 0x00, 0x48, 0x83, 0xC4, 0x08, 0xFF, 0x15, 0x10, 0x00, 0x00, 0x00, 0xC3},
                   kNormalize,
                   "mov rax, 0x100\nmov ecx, 0x100\nadd rsp, 0x08\ncall [0x0000000000000029]\nret",
                   "d2fc8cca8abf18d984614c06b9797cb05f2ee70f995aa82ddddfc239c9a132c4"},
        // x64: mov rax, [rbp-0x1000]; push 0x7f (2 bytes, never clamped);
        // mov eax, 0xffffffff; zero padding.
        GoldenCase{"x64_displacement_and_padding",
                   kArchitectureX64,
                   {0x48, 0x8B, 0x85, 0x00, 0xF0, 0xFF, 0xFF, 0x6A, 0x7F, 0xB8, 0xFF, 0xFF, 0xFF,
                    0xFF, 0x00, 0x00, 0x00, 0x00, 0x90},
                   kNormalize,
                   "mov rax, [rbp-0x100]\npush 0x7f\nmov eax, 0xffffffff",
                   "0716e76a4903b0f8e590e037068dd73566d9015618cdf38f019a33a48c4c91fc"},
        // x86: push ebp; mov ebp, esp; mov eax, [ebp+0x2000]; jmp short -2
        GoldenCase{"x86",
                   kArchitectureX86,
                   {0x55, 0x89, 0xE5, 0x8B, 0x85, 0x00, 0x20, 0x00, 0x00, 0xEB, 0xFE},
                   kNormalize,
                   "push ebp\nmov ebp, esp\nmov eax, [ebp+0x100]\njmp 0x00000009",
                   "d4ea166ad235afcf714a8e5fd3e919bfa23963d98ba5ef904559fd6c55c87f57"},
        // Arm64: movz x16, #0x1234; movk x16, #0x5678, lsl #16; add x0, sp,
        // #0x400; ldr x1, [x2, #0x800]; br x16; zero word (padding, which the
        // decoder does not take for an instruction either); nop
        GoldenCase{"arm64_plain", kArchitectureArm64,
                   Words({0xD2824690, 0xF2AACF10, 0x911003E0, 0xF9440041, 0xD61F0200, 0x00000000,
                          0xD503201F}),
                   0,
                   "movz x16, #0x1234\nmovk x16, #0x56780000\nadd x0, sp, #0x400\nldr x1, [x2, "
                   "#0x800]\nbr x16",
                   "c54cf9e1b43f016bc2e866d6b539da3ad12f5846ef54595aa68637dbef160039"},
        GoldenCase{
            "arm64_clamped", kArchitectureArm64,
            Words({0xD2824690, 0xF2AACF10, 0x911003E0, 0xF9440041, 0xD61F0200, 0x00000000,
                   0xD503201F}),
            kNormalize,
            "movz x16, #0x100\nmovk x16, #0x100\nadd x0, sp, #0x100\nldr x1, [x2, #0x100]\nbr x16",
            "b5eff2c92773fd30d9ba9ceffed3acdd892251dfcc1f8755f1ac4ed96986cd93"}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

TEST(Normalizer, RelocatedShellcodeGivesTheSameNormalisedTexts) {
  // call +5 / pop rax / mov rcx, imm64 at two load addresses: the constant
  // differs, the normalised texts do not.
  const std::vector<uint8_t> a = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x58, 0x48, 0xB9, 0x00,
                                  0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xE1};
  std::vector<uint8_t> b = a;
  // The immediate of mov rcx starts at index 8, so bytes 10 and 11 turn 0x400000 into 0x13700000.
  // Both are above 256 and come out as 0x100.
  b[10] = 0x70;
  b[11] = 0x13;
  std::vector<std::string> ta;
  std::vector<std::string> tb;
  ASSERT_EQ(Normalize(a.data(), a.size(), kArchitectureX64, kNormalize, ta), kStatusSuccess);
  ASSERT_EQ(Normalize(b.data(), b.size(), kArchitectureX64, kNormalize, tb), kStatusSuccess);
  EXPECT_EQ(ta, tb);
  std::vector<std::string> raw;
  ASSERT_EQ(Normalize(b.data(), b.size(), kArchitectureX64, 0, raw), kStatusSuccess);
  // The plain texts keep the constant. Without this check the equality above would also hold if
  // the constant had no effect on the texts at all.
  EXPECT_NE(raw, tb);
}

TEST(Normalizer, FailuresAndLimits) {
  std::vector<std::string> texts;
  // Arm64 below one word: nothing, success.
  const uint8_t three[3] = {1, 2, 3};
  // Three bytes hold no whole Arm64 word. The same vector serves the next cases too, so the empty
  // checks there also show that a failed run appended nothing.
  EXPECT_EQ(Normalize(three, 3, kArchitectureArm64, kNormalize, texts), kStatusSuccess);
  EXPECT_TRUE(texts.empty());
  // x86 whose first instruction does not decode.
  const uint8_t bad[] = {0x06, 0x90, 0x90, 0x90};  // push es: none in 64-bit code
  EXPECT_EQ(Normalize(bad, sizeof(bad), kArchitectureX64, 0, texts), kStatusInvalidFormat);
  EXPECT_TRUE(texts.empty());
  // Third instruction bad: the first two stay.
  const uint8_t third[] = {0x90, 0x90, 0x06, 0x90};
  EXPECT_EQ(Normalize(third, sizeof(third), kArchitectureX64, 0, texts), kStatusSuccess);
  EXPECT_EQ(texts, (std::vector<std::string>{"nop", "nop"}));
  // At most 16 instructions.
  texts.clear();
  // 40 one-byte nops are more than the limit of 16, so the cut comes from kMaxInstructions and not
  // from the end of the buffer.
  const std::vector<uint8_t> nops(40, 0x90);
  EXPECT_EQ(Normalize(nops.data(), nops.size(), kArchitectureX64, 0, texts), kStatusSuccess);
  EXPECT_EQ(texts.size(), kMaxInstructions);
  texts.clear();
  // 18 words, two above the limit, to reach the separate loop that Arm64 uses.
  const std::vector<uint8_t> arm_nops =
      Words({0xD503201F, 0xD503201F, 0xD503201F, 0xD503201F, 0xD503201F, 0xD503201F, 0xD503201F,
             0xD503201F, 0xD503201F, 0xD503201F, 0xD503201F, 0xD503201F, 0xD503201F, 0xD503201F,
             0xD503201F, 0xD503201F, 0xD503201F, 0xD503201F});
  EXPECT_EQ(Normalize(arm_nops.data(), arm_nops.size(), kArchitectureArm64, 0, texts),
            kStatusSuccess);
  EXPECT_EQ(texts.size(), kMaxInstructions);
  // An unknown architecture: the context refuses it, decoding then finds
  // it not initialised.
  DecodeContext context;
  // 7 is none of the enumerators; the cast is well defined because the enum has a fixed underlying
  // type. The failed call leaves initialized false, which the DecodeNext check below relies on.
  EXPECT_EQ(InitContext(context, static_cast<CodeArchitecture>(7), true), kStatusInvalidValue);
  DecodedX86 decoded;
  EXPECT_EQ(DecodeNext(context, nops.data(), nops.size(), decoded), kStatusObjectIsNotInitialized);
  texts.clear();
  EXPECT_EQ(Normalize(nops.data(), nops.size(), static_cast<CodeArchitecture>(7), 0, texts),
            kStatusInvalidValue);
  // An Arm64 context is not an x86 one.
  ASSERT_EQ(InitContext(context, kArchitectureArm64, false), kStatusSuccess);
  EXPECT_FALSE(context.x86Mode);
  EXPECT_EQ(DecodeNext(context, nops.data(), nops.size(), decoded), kStatusObjectIsNotInitialized);
}

// Follows the offset through one context: 0 to 1 after the nop, 1 to 2 after the ret, and then the
// offset equals the length. The calls depend on each other and must stay in this order.
TEST(Normalizer, DecodeNextWalksTheBufferAndStopsAtItsEnd) {
  DecodeContext context;
  ASSERT_EQ(InitContext(context, kArchitectureX64, false), kStatusSuccess);
  const uint8_t code[] = {0x90, 0xC3};
  DecodedX86 decoded;
  // The argument check comes before the buffer is remembered, so this failed call does not disturb
  // the walk that follows.
  EXPECT_EQ(DecodeNext(context, nullptr, 0, decoded), kStatusAProvidedBufferIsTooSmall);
  EXPECT_EQ(DecodeNext(context, code, 2, decoded), kStatusSuccess);
  EXPECT_EQ(DecodeNext(context, code, 2, decoded), kStatusSuccess);
  EXPECT_EQ(DecodeNext(context, code, 2, decoded), kStatusNoMoreDataAvailable);
  // Another buffer restarts at its first byte.
  const uint8_t other[] = {0xC3};
  // Had the offset stayed at 2, it would lie past this one-byte buffer and the call would give
  // kStatusOverflowDetected.
  EXPECT_EQ(DecodeNext(context, other, 1, decoded), kStatusSuccess);
  EXPECT_EQ(decoded.instruction.mnemonic, ZYDIS_MNEMONIC_RET);
}

}  // namespace
}  // namespace ShellcodeAssemblyNormalizer
