// The UTF decoders, encoders, validity tests, tolerant step and conversion
// loop. Decoders read the units' bytes in the encoding's order one by one,
// so the results do not depend on the machine's byte order or alignment.
#include "document/utf/utf_codec.h"

#include <string_view>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"

namespace Unicode {
namespace {

constexpr char kUnit[] = "Unicode";
constexpr size_t kFirstBufferBytes = 256;

bool BadDecodeArguments(const uint8_t* const* cursor, const size_t* remaining,
                        const uint32_t* code_point) {
  return cursor == nullptr || *cursor == nullptr || remaining == nullptr || code_point == nullptr;
}

uint32_t Load16(const uint8_t* p, bool big_endian) {
  return big_endian ? (uint32_t{p[0]} << 8) | p[1] : (uint32_t{p[1]} << 8) | p[0];
}

uint32_t Load32(const uint8_t* p, bool big_endian) {
  if (big_endian) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

void Store16(uint8_t* p, uint32_t unit, bool big_endian) {
  if (big_endian) {
    p[0] = static_cast<uint8_t>(unit >> 8);
    p[1] = static_cast<uint8_t>(unit);
  } else {
    p[0] = static_cast<uint8_t>(unit);
    p[1] = static_cast<uint8_t>(unit >> 8);
  }
}

void Store32(uint8_t* p, uint32_t unit, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 24 - 8 * i : 8 * i;
    p[i] = static_cast<uint8_t>(unit >> shift);
  }
}

NimboStatus DecodeUtf16(const uint8_t** cursor, size_t* remaining, uint32_t* code_point,
                        bool big_endian) {
  if (BadDecodeArguments(cursor, remaining, code_point)) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  const uint8_t* p = *cursor;
  if (*remaining < 2) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  const uint32_t first = Load16(p, big_endian);
  if (!IsSurrogate(first)) {
    *code_point = first;
    *cursor = p + 2;
    *remaining -= 2;
    return kStatusSuccess;
  }
  // A lone low surrogate, or a high one without its low half, is invalid.
  if (IsLowSurrogate(first) || *remaining < 4) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  const uint32_t second = Load16(p + 2, big_endian);
  if (!IsLowSurrogate(second)) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  *code_point = CombineSurrogates(first, second);
  *cursor = p + 4;
  *remaining -= 4;
  return kStatusSuccess;
}

NimboStatus DecodeUtf32(const uint8_t** cursor, size_t* remaining, uint32_t* code_point,
                        bool big_endian) {
  if (BadDecodeArguments(cursor, remaining, code_point)) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (*remaining < 4) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  const uint32_t value = Load32(*cursor, big_endian);
  if (!IsScalarValue(value)) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  *code_point = value;
  *cursor += 4;
  *remaining -= 4;
  return kStatusSuccess;
}

// The checks every encoder makes after EnsureRoom and before writing.
bool EncoderStateOk(size_t length, size_t capacity, size_t unit, size_t need) {
  return length <= capacity && length % unit == 0 && capacity - length >= need;
}

NimboStatus EncodeUtf16(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                        bool may_grow, bool big_endian) {
  NimboStatus status = EnsureRoom(buffer, length, capacity, 4, may_grow);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (!EncoderStateOk(*length, *capacity, 2, 4)) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (!IsScalarValue(code_point)) {
    TK_UNIT_LOG(kUnit, kLogError, "Impossible UTF16 codepoint (0x%x)", code_point);
    return TK_UNIT_FAIL(kUnit, kStatusOutOfRange);
  }
  char16_t units[2];
  const size_t count = winemu::EncodeUtf16(code_point, units);
  for (size_t i = 0; i < count; ++i) Store16(*buffer + *length + 2 * i, units[i], big_endian);
  *length += 2 * count;
  return kStatusSuccess;
}

NimboStatus EncodeUtf32(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                        bool may_grow, bool big_endian) {
  NimboStatus status = EnsureRoom(buffer, length, capacity, 4, may_grow);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (!EncoderStateOk(*length, *capacity, 4, 4)) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (!IsScalarValue(code_point)) {
    TK_UNIT_LOG(kUnit, kLogError, "Impossible UTF32 codepoint (0x%x)", code_point);
    return TK_UNIT_FAIL(kUnit, kStatusOutOfRange);
  }
  Store32(*buffer + *length, code_point, big_endian);
  *length += 4;
  return kStatusSuccess;
}

// Writes the UTF-8 form of a scalar value (the caller checked it) at out;
// returns its byte count.
size_t WriteUtf8(uint8_t* out, uint32_t code_point) {
  return winemu::EncodeUtf8(code_point, reinterpret_cast<char*>(out));
}

using Decoder = NimboStatus (*)(const uint8_t**, size_t*, uint32_t*);
using Encoder = NimboStatus (*)(uint8_t**, size_t*, size_t*, uint32_t, bool);

Decoder DecoderOf(uint8_t encoding) {
  switch (encoding) {
    case kEncodingUtf8:
      return &DecodeUtf8;
    case kEncodingUtf16LE:
      return &DecodeUtf16LE;
    case kEncodingUtf16BE:
      return &DecodeUtf16BE;
    case kEncodingUtf32LE:
      return &DecodeUtf32LE;
    case kEncodingUtf32BE:
      return &DecodeUtf32BE;
    default:
      return nullptr;
  }
}

Encoder EncoderOf(uint8_t encoding) {
  switch (encoding) {
    case kEncodingUtf16LE:
      return &EncodeUtf16LE;
    case kEncodingUtf16BE:
      return &EncodeUtf16BE;
    case kEncodingUtf32LE:
      return &EncodeUtf32LE;
    case kEncodingUtf32BE:
      return &EncodeUtf32BE;
    default:
      return &EncodeUtf8;
  }
}

}  // namespace

// ---- Decoders ---------------------------------------------------------------

size_t ScanUtf8(const uint8_t* bytes, size_t count, uint32_t* code_point) {
  if (bytes == nullptr) return 0;
  char32_t value = 0;
  const size_t length =
      winemu::DecodeUtf8(std::string_view(reinterpret_cast<const char*>(bytes), count), &value,
                         winemu::UtfMode::kStrict);
  if (length != 0) *code_point = value;
  return length;
}

NimboStatus DecodeUtf8(const uint8_t** cursor, size_t* remaining, uint32_t* code_point) {
  if (BadDecodeArguments(cursor, remaining, code_point)) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  uint32_t value = 0;
  const size_t length = ScanUtf8(*cursor, *remaining, &value);
  if (length == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  *code_point = value;
  *cursor += length;
  *remaining -= length;
  return kStatusSuccess;
}

NimboStatus DecodeUtf16LE(const uint8_t** cursor, size_t* remaining, uint32_t* code_point) {
  return DecodeUtf16(cursor, remaining, code_point, false);
}

NimboStatus DecodeUtf16BE(const uint8_t** cursor, size_t* remaining, uint32_t* code_point) {
  return DecodeUtf16(cursor, remaining, code_point, true);
}

NimboStatus DecodeUtf32LE(const uint8_t** cursor, size_t* remaining, uint32_t* code_point) {
  return DecodeUtf32(cursor, remaining, code_point, false);
}

NimboStatus DecodeUtf32BE(const uint8_t** cursor, size_t* remaining, uint32_t* code_point) {
  return DecodeUtf32(cursor, remaining, code_point, true);
}

// ---- Encoders ---------------------------------------------------------------

NimboStatus EnsureRoom(uint8_t** buffer, size_t* length, size_t* capacity, size_t need,
                       bool may_grow) {
  if (buffer == nullptr || length == nullptr || capacity == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (*buffer == nullptr) {
    if (!may_grow || need > kFirstBufferBytes) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    void* block = Memory::Allocate(kFirstBufferBytes);
    if (block == nullptr) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
    *buffer = static_cast<uint8_t*>(block);
    *length = 0;
    *capacity = kFirstBufferBytes;
    return kStatusSuccess;
  }
  if (*capacity >= *length && *capacity - *length >= need) return kStatusSuccess;
  if (!may_grow) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  if (*capacity < *length) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (*capacity > SIZE_MAX / 2) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
  const size_t grown = *capacity * 2;
  if (grown < kFirstBufferBytes || grown - *length < need) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  void* block = Memory::Reallocate(*buffer, grown);
  if (block == nullptr) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
  *buffer = static_cast<uint8_t*>(block);
  *capacity = grown;
  return kStatusSuccess;
}

NimboStatus EncodeUtf8(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                       bool may_grow) {
  NimboStatus status = EnsureRoom(buffer, length, capacity, 4, may_grow);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (!EncoderStateOk(*length, *capacity, 1, 4)) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (!IsScalarValue(code_point)) {
    TK_UNIT_LOG(kUnit, kLogError, "Impossible UTF8 codepoint (0x%x)", code_point);
    return TK_UNIT_FAIL(kUnit, kStatusConversionFailure);
  }
  *length += WriteUtf8(*buffer + *length, code_point);
  return kStatusSuccess;
}

NimboStatus EncodeUtf16LE(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                          bool may_grow) {
  return EncodeUtf16(buffer, length, capacity, code_point, may_grow, false);
}

NimboStatus EncodeUtf16BE(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                          bool may_grow) {
  return EncodeUtf16(buffer, length, capacity, code_point, may_grow, true);
}

NimboStatus EncodeUtf32LE(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                          bool may_grow) {
  return EncodeUtf32(buffer, length, capacity, code_point, may_grow, false);
}

NimboStatus EncodeUtf32BE(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                          bool may_grow) {
  return EncodeUtf32(buffer, length, capacity, code_point, may_grow, true);
}

// ---- Validity and stepping --------------------------------------------------

NimboStatus ValidateUtf8(const uint8_t* bytes, size_t count) {
  if (count == 0) return kStatusSuccess;
  if (bytes == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (!winemu::IsValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes), count))) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  return kStatusSuccess;
}

bool IsValid(uint8_t encoding, const void* bytes, size_t count) {
  if (bytes == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return false;
  }
  if (encoding == kEncodingUtf8) {
    return ValidateUtf8(static_cast<const uint8_t*>(bytes), count) == kStatusSuccess;
  }
  const Decoder decode = DecoderOf(encoding);
  if (decode == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return false;
  }
  const size_t unit = UnitSize(encoding);
  const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
  size_t remaining = count;
  if (remaining == 0) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidInput);
    return false;
  }
  while (true) {
    if (remaining < unit) {
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidInput);
      return false;
    }
    uint32_t code_point = 0;
    if (decode(&cursor, &remaining, &code_point) != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidInput);
      return false;
    }
    if (code_point == 0 || remaining == 0) return true;
  }
}

NimboStatus NextCodePoint(uint8_t encoding, const uint8_t** cursor, size_t* remaining,
                          uint32_t* code_point, bool* had_error) {
  if (BadDecodeArguments(cursor, remaining, code_point) || had_error == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  const Decoder decode = DecoderOf(encoding);
  if (decode == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const size_t unit = UnitSize(encoding);
  if (*remaining < unit) {
    *code_point = *remaining == 0 ? 0 : kReplacementCharacter;
    *cursor += *remaining;
    *remaining = 0;
    *had_error = true;
    return kStatusSuccess;
  }
  // ASCII in UTF-8 is by far the most frequent step.
  if (encoding == kEncodingUtf8 && **cursor < 0x80) {
    *code_point = **cursor;
    *cursor += 1;
    *remaining -= 1;
    return kStatusSuccess;
  }
  if (decode(cursor, remaining, code_point) != kStatusSuccess) {
    *code_point = kReplacementCharacter;
    *cursor += unit;
    *remaining -= unit;
    *had_error = true;
  }
  return kStatusSuccess;
}

NimboStatus Convert(const void* source, size_t count, uint8_t source_encoding,
                    uint8_t target_encoding, uint32_t flags, uint8_t** output,
                    size_t* output_length, bool* had_errors) {
  bool errors = false;
  if (had_errors != nullptr) *had_errors = false;
  if (source == nullptr || output == nullptr || output_length == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  const Decoder decode = DecoderOf(source_encoding);
  if (decode == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const Encoder encode = EncoderOf(target_encoding);
  const size_t unit = UnitSize(source_encoding);
  const bool lenient = (flags & kConvertLenient) != 0;

  uint8_t* buffer = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  const auto fail = [&](NimboStatus status) {
    if (buffer != nullptr) Memory::Free(buffer);
    if (had_errors != nullptr) *had_errors = errors;
    return TK_UNIT_FAIL(kUnit, status);
  };
  // Encodes one code point, U+FFFD in place of one the target cannot hold.
  const auto put = [&](uint32_t code_point) {
    NimboStatus status = encode(&buffer, &length, &capacity, code_point, true);
    if (status == kStatusOutOfMemory) return status;
    if (status != kStatusSuccess) {
      errors = true;
      status = encode(&buffer, &length, &capacity, kReplacementCharacter, true);
      if (status != kStatusSuccess) return status;
      if (!lenient) return kStatusConversionFailure;
    }
    return kStatusSuccess;
  };

  const uint8_t* cursor = static_cast<const uint8_t*>(source);
  size_t remaining = count;
  uint32_t code_point = 1;  // an empty source has only the terminator to write
  while (remaining > 0 && code_point != 0) {
    if (remaining < unit) {
      // Bytes short of a whole unit at the end are dropped for one U+FFFD.
      code_point = kReplacementCharacter;
      remaining = 0;
      errors = true;
    } else if (decode(&cursor, &remaining, &code_point) != kStatusSuccess) {
      code_point = kReplacementCharacter;
      cursor += unit;
      remaining -= unit;
      errors = true;
    }
    if (errors && !lenient) return fail(kStatusConversionFailure);
    const NimboStatus status = put(code_point);
    if (status != kStatusSuccess) return fail(status);
  }
  if (code_point != 0) {
    const NimboStatus status = put(0);
    if (status != kStatusSuccess) return fail(status);
  }
  *output = buffer;
  *output_length = length;
  if (had_errors != nullptr) *had_errors = errors;
  return kStatusSuccess;
}

}  // namespace Unicode
