/*
 * Turns raw code bytes into lower-case instruction texts. Normalize sends Arm64 code to
 * NormalizeArm64, which decodes and formats word by word; x86 and x64 go through InitContext,
 * DecodeInstructions and FormatInstructions, with a DecodeContext carrying decoder, mode and read
 * offset from step to step. In normalising mode large constants are cut down just before
 * formatting and zeros end the listing. A context has to pass InitContext first, since DecodeNext
 * and FormatInstruction refuse one that is not set up for x86.
 */
#include "protections/memory/thread_monitor/shellcode_normalizer.h"

#include <cctype>
#include <cstring>

#include "core/logging/logging.h"
#include "events/arm64/arm64_format.h"
#include "events/arm64/arm64_instruction.h"

namespace ShellcodeAssemblyNormalizer {
namespace {

// Clamping lets this value through, so mov eax, 0xffffffff keeps its constant while 0x1000 becomes
// 0x100.
constexpr uint64_t kAllOnes32 = 0xFFFFFFFFull;

// The C library's lower-case mapping in the "C" locale, which is what the
// texts hold: ASCII only.
void LowerCase(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The decoders and the formatter never change once set up, and Zydis only
// reads them while it decodes and formats: one of each for the process.
struct ZydisTables {
  ZydisDecoder x86;
  ZydisDecoder x64;
  ZydisFormatter intel;
  bool ok = false;
};

const ZydisTables& Tables() {
  static const ZydisTables tables = [] {
    ZydisTables t;
    // The chain stops at the first failed set-up and leaves the tables after it unset, so none of
    // them may be used unless ok is true. InitContext checks that.
    t.ok =
        ZYAN_SUCCESS(
            ZydisDecoderInit(&t.x86, ZYDIS_MACHINE_MODE_LONG_COMPAT_32, ZYDIS_STACK_WIDTH_32)) &&
        ZYAN_SUCCESS(ZydisDecoderInit(&t.x64, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64)) &&
        ZYAN_SUCCESS(ZydisFormatterInit(&t.intel, ZYDIS_FORMATTER_STYLE_INTEL));
    return t;
  }();
  return tables;
}

// Limits a value to the range -256 to 256: 0x2000 gives 256, -0x1000 gives -256 and 8 stays 8.
int64_t ClampSigned(int64_t value) {
  if (value > kClamp) return kClamp;
  if (value < -kClamp) return -kClamp;
  return value;
}

// Takes failures, not successes. An instruction cut off by the end of the buffer counts as no more
// data, which DecodeInstructions treats as a normal end and not as an error.
NimboStatus MapZydisStatus(ZyanStatus status) {
  if (status == ZYDIS_STATUS_NO_MORE_DATA) return kStatusNoMoreDataAvailable;
  if (status == ZYDIS_STATUS_DECODING_ERROR || status == ZYDIS_STATUS_BAD_REGISTER ||
      status == ZYDIS_STATUS_INVALID_MASK)
    return kStatusInvalidFormat;
  if (status == ZYDIS_STATUS_INSTRUCTION_TOO_LONG) return kStatusTooBig;
  TK_TRACE_SET(kStatusExternalFailure);
  return kStatusExternalFailure;
}

void ClampArm64Operands(Arm64Instruction& ins) {
  for (uint8_t i = 0; i < ins.operandCount && i < 4; ++i) {
    Arm64Operand& op = ins.operands[i];
    // PC-relative immediates stay whole. Unsigned values are compared as uint64_t, so one with its
    // top bit set counts as large and not as negative.
    if (op.type == Arm64OperandType::Immediate && op.immPcRelative == 0) {
      if (op.immSigned != 0) {
        op.imm = ClampSigned(op.imm);
      } else {
        const uint64_t value = static_cast<uint64_t>(op.imm);
        if (value > static_cast<uint64_t>(kClamp) && value != kAllOnes32 && value != ~0ull)
          op.imm = kClamp;
      }
    } else if (op.type == Arm64OperandType::Memory) {
      op.disp = ClampSigned(op.disp);
    }
  }
}

}  // namespace

// Code that does not decode is no failure here: the listing ends at that word with success, even
// if it is the first. A formatter failure does return an error, and the texts made before it are
// then already in out.
NimboStatus NormalizeArm64(const uint8_t* bytes, size_t length, bool normalize,
                           std::vector<std::string>& out) {
  if (bytes == nullptr || length < 4) return kStatusSuccess;
  // Whole words alone are read: 10 bytes give words 0 and 1, and the last two bytes are ignored.
  for (size_t i = 0; i < kMaxInstructions && (i + 1) * 4 <= length; ++i) {
    const uint8_t* word = bytes + i * 4;
    uint32_t raw = 0;
    std::memcpy(&raw, word, 4);
    if (normalize && raw == 0) break;
    Arm64Instruction ins;
    if (!Arm64Decode(word, length - i * 4, ins)) break;
    if (normalize) ClampArm64Operands(ins);
    std::string text;
    const NimboStatus status = Arm64Format::FormatInstruction(ins, 4 * i, text);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
    LowerCase(text);
    out.push_back(std::move(text));
  }
  return kStatusSuccess;
}

// The flags and the read position are reset first, so a reused context that fails here cannot go
// on decoding with its old set-up. Arm64 leaves it initialised but with x86Mode false, which shuts
// out the x86 steps.
NimboStatus InitContext(DecodeContext& context, CodeArchitecture architecture, bool normalize) {
  context.initialized = false;
  context.x86Mode = false;
  context.buffer = nullptr;
  context.length = 0;
  context.offset = 0;
  context.normalize = normalize;
  if (architecture == kArchitectureArm64) {
    context.initialized = true;
    return kStatusSuccess;
  }
  const ZydisTables& tables = Tables();
  if (architecture != kArchitectureX86 && architecture != kArchitectureX64) {
    TK_TRACE_CLEANUP(kStatusInvalidValue);
    return kStatusInvalidValue;
  }
  if (!tables.ok) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  context.decoder = architecture == kArchitectureX86 ? tables.x86 : tables.x64;
  context.formatter = tables.intel;
  context.initialized = true;
  context.x86Mode = true;
  return kStatusSuccess;
}

NimboStatus DecodeNext(DecodeContext& context, const uint8_t* buffer, size_t length,
                       DecodedX86& out) {
  if (!context.initialized || !context.x86Mode) return kStatusObjectIsNotInitialized;
  if (buffer == nullptr || length == 0) return kStatusAProvidedBufferIsTooSmall;
  // Pointer and length stand for the buffer. New bytes at the same address with the same length
  // would go on from the old offset; a fresh start then takes another InitContext.
  if (buffer != context.buffer || length != context.length) {
    context.buffer = buffer;
    context.length = length;
    context.offset = 0;
  }
  if (context.offset > length) return kStatusOverflowDetected;
  if (context.offset == length) return kStatusNoMoreDataAvailable;
  const size_t remaining = length - context.offset;
  // 00 00 is a valid x86 add instruction, so without this test padding would be listed as code. A
  // single zero as the last byte still goes to the decoder.
  if (context.normalize && remaining >= 2 && buffer[context.offset] == 0 &&
      buffer[context.offset + 1] == 0)
    return kStatusNoMoreDataAvailable;
  const ZyanStatus status = ZydisDecoderDecodeFull(&context.decoder, buffer + context.offset,
                                                   remaining, &out.instruction, out.operands);
  if (!ZYAN_SUCCESS(status)) return MapZydisStatus(status);
  // The offset moves on success alone, so a further call after a decoding error meets the same
  // bytes again.
  context.offset += out.instruction.length;
  return kStatusSuccess;
}

NimboStatus DecodeInstructions(DecodeContext& context, const uint8_t* buffer, size_t length,
                               size_t maximum, std::vector<DecodedX86>& out) {
  out.clear();
  while (out.size() < maximum) {
    out.emplace_back();  // decoded in place: the record is over a kilobyte
    const NimboStatus status = DecodeNext(context, buffer, length, out.back());
    if (status == kStatusSuccess) continue;
    out.pop_back();
    if (status == kStatusNoMoreDataAvailable) break;
    // Two good instructions are enough to keep a listing: in x64, 90 90 06 gives two nops and
    // success, while 90 06 drops its nop and returns the error.
    if (out.size() >= 2) break;
    out.clear();
    return status;
  }
  return kStatusSuccess;
}

NimboStatus FormatInstruction(const DecodeContext& context, const DecodedX86& instruction,
                              uint64_t runtime_address, std::string& out) {
  if (!context.initialized || !context.x86Mode) return kStatusObjectIsNotInitialized;
  // Clamping works on a copy; the plain listing formats the record as it is.
  DecodedX86 clamped;
  const DecodedX86* use = &instruction;
  if (context.normalize) {
    clamped = instruction;
    use = &clamped;
    DecodedX86& copy = clamped;
    for (uint8_t i = 0; i < copy.instruction.operand_count && i < ZYDIS_MAX_OPERAND_COUNT; ++i) {
      ZydisDecodedOperand& op = copy.operands[i];
      // Instructions of up to three bytes keep their immediates, such as push 0x7f. The longer
      // ones include near calls, whose relative offset is clamped too, unlike PC-relative
      // immediates on Arm64.
      if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && copy.instruction.length > 3) {
        if (op.imm.is_signed) {
          const int64_t value = op.imm.value.s;
          if (value > kClamp && static_cast<uint64_t>(value) != kAllOnes32) op.imm.value.s = kClamp;
          if (value < -kClamp) op.imm.value.s = -kClamp;
        } else {
          const uint64_t value = op.imm.value.u;
          if (value > static_cast<uint64_t>(kClamp) && value != kAllOnes32 && value != ~0ull)
            op.imm.value.u = kClamp;
        }
      } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.disp.has_displacement) {
        op.mem.disp.value = ClampSigned(op.mem.disp.value);
      }
    }
  }
  char text[256];
  text[0] = '\0';
  const ZyanStatus status = ZydisFormatterFormatInstruction(
      &context.formatter, &use->instruction, use->operands, use->instruction.operand_count_visible,
      text, sizeof(text), runtime_address, nullptr);
  if (!ZYAN_SUCCESS(status)) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  out.assign(text, strnlen(text, sizeof(text)));
  LowerCase(out);
  return kStatusSuccess;
}

// Addresses count from 0 at the first instruction, so branch targets come out as offsets into the
// listing and not as load addresses: a two-byte jmp -2 at offset 9 prints target 9.
NimboStatus FormatInstructions(const DecodeContext& context,
                               const std::vector<DecodedX86>& instructions,
                               std::vector<std::string>& out) {
  uint64_t address = 0;
  for (const DecodedX86& decoded : instructions) {
    std::string text;
    const NimboStatus status = FormatInstruction(context, decoded, address, text);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
    out.push_back(std::move(text));
    address += decoded.instruction.length;
  }
  return kStatusSuccess;
}

NimboStatus Normalize(const uint8_t* bytes, size_t length, CodeArchitecture architecture,
                      uint32_t flags, std::vector<std::string>& out) {
  const bool normalize = (flags & kNormalize) != 0;
  if (architecture == kArchitectureArm64) {
    const NimboStatus status = NormalizeArm64(bytes, length, normalize, out);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    return status;
  }
  std::vector<uint8_t> copy;
  // Null or empty input leaves the copy empty, and DecodeNext then answers
  // kStatusAProvidedBufferIsTooSmall. Arm64 takes the same input as success without texts.
  if (bytes != nullptr) copy.assign(bytes, bytes + length);
  DecodeContext context;
  NimboStatus status = InitContext(context, architecture, normalize);
  if (status != kStatusSuccess) {
    // The context stays unusable: decoding answers that it is not initialised.
    TK_TRACE_CLEANUP(status);
    return status;
  }
  std::vector<DecodedX86> decoded;
  decoded.reserve(kMaxInstructions);
  // Decoding is finished before the first text is made, which is why a decoding failure leaves out
  // as it was.
  status = DecodeInstructions(context, copy.data(), copy.size(), kMaxInstructions, decoded);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  status = FormatInstructions(context, decoded, out);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace ShellcodeAssemblyNormalizer
