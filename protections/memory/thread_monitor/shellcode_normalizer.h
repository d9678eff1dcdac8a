// ShellcodeAssemblyNormalizer: the code at a thread's start address as
// instruction texts, one lower-case text per instruction, for 32-bit x86,
// x64 (both through Zydis in its Intel style) and 64-bit Arm (through the
// agent's own decoder and formatter, events/arm64/). In normalising mode
// immediates and memory displacements are clamped to +-256 and zero padding
// ends the code, so that the texts (and the hash thread alerts keep of them)
// stay the same for the same shellcode loaded at another address or carrying
// other constants.
//
// Callers: the thread alert document (texts and hash of the start bytes), the
// trampoline follower (its decoding context).
// Thread-safety: no shared state; a DecodeContext is used by one thread.
#pragma once

#include <Zydis/Zydis.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

namespace ShellcodeAssemblyNormalizer {

enum CodeArchitecture : uint32_t {
  kArchitectureX86 = 1,
  kArchitectureX64 = 2,
  kArchitectureArm64 = 3,
};

// Flags of Normalize.
inline constexpr uint32_t kNormalize = 0x1;
// At most this many instructions are listed.
inline constexpr size_t kMaxInstructions = 16;
inline constexpr int64_t kClamp = 256;

struct DecodedX86 {
  ZydisDecodedInstruction instruction;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
};

// The decoding state of one call (x86 family; for Arm64 only x86Mode = 0).
struct DecodeContext {
  bool initialized = false;
  bool x86Mode = false;
  const uint8_t* buffer = nullptr;
  size_t length = 0;
  size_t offset = 0;
  bool normalize = false;
  ZydisDecoder decoder;
  ZydisFormatter formatter;
};

// Appends the texts to `out`. kStatusInvalidValue for an unknown
// architecture (then kStatusObjectIsNotInitialized from decoding); an x86 run
// whose first or second instruction does not decode fails (-36 decoding
// error, -10 too long, -5 otherwise) with nothing appended.
[[nodiscard]] NimboStatus Normalize(const uint8_t* bytes, size_t length,
                                    CodeArchitecture architecture, uint32_t flags,
                                    std::vector<std::string>& out);

// The steps, for the trampoline follower and tests.
[[nodiscard]] NimboStatus NormalizeArm64(const uint8_t* bytes, size_t length, bool normalize,
                                         std::vector<std::string>& out);
[[nodiscard]] NimboStatus InitContext(DecodeContext& context, CodeArchitecture architecture,
                                      bool normalize);
// One instruction at the context's offset: -230 not initialised, -117 no
// buffer, -16 past the end, -282 at the end or at zero padding.
[[nodiscard]] NimboStatus DecodeNext(DecodeContext& context, const uint8_t* buffer, size_t length,
                                     DecodedX86& out);
[[nodiscard]] NimboStatus DecodeInstructions(DecodeContext& context, const uint8_t* buffer,
                                             size_t length, size_t maximum,
                                             std::vector<DecodedX86>& out);
[[nodiscard]] NimboStatus FormatInstructions(const DecodeContext& context,
                                             const std::vector<DecodedX86>& instructions,
                                             std::vector<std::string>& out);
[[nodiscard]] NimboStatus FormatInstruction(const DecodeContext& context,
                                            const DecodedX86& instruction, uint64_t runtime_address,
                                            std::string& out);

}  // namespace ShellcodeAssemblyNormalizer
