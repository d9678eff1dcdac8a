// Unicode: the code-unit decoders and encoders of the service, one pair for
// each of UTF-8, UTF-16LE, UTF-16BE, UTF-32LE and UTF-32BE (byte streams in
// either order, over the code-point codec of winemu/base/utf_codec.h), the validity
// tests, a tolerant step decoder for walking damaged text, and the conversion
// loop that turns text of one encoding into another (strictly, or with
// U+FFFD in place of invalid input).
//
// Only well-formed Unicode passes: UTF-8 sequences are the shortest form of
// a scalar value (1 to 4 bytes; overlong forms, encoded surrogates ED A0..BF
// and values above U+10FFFF are invalid), UTF-16 surrogates must come in
// high-low pairs (which give one code point), and UTF-32 units must be scalar
// values. The encoders refuse surrogates and values above U+10FFFF, so no
// conversion can produce text that a strict reader would reject.
//
// Text is bytes: a cursor to the next byte and a count of bytes remaining.
// The byte order of the UTF-16 and UTF-32 units is the encoding's, whatever
// the machine. Encoder output buffers are described by three values that the
// caller owns (buffer, bytes used, capacity); buffers the encoders create or
// grow come from Memory::Allocate/Reallocate and are released by the caller
// with Memory::Free.
//
// Used by StringLib::Unicode (conversions, walks, searches) and the JSON
// reader (the validity test; its \u escapes use winemu::EncodeUtf8). Every
// failure is traced at level 8 under the unit "Unicode". Reentrant: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/status.h"
#include "winemu/base/utf_codec.h"

namespace Unicode {

// Encoding tags, one numbering for StringLib::Unicode, these functions and
// every caller that names an encoding by number.
enum Encoding : uint8_t {
  kEncodingNone = 0,
  kEncodingUtf8 = 1,
  kEncodingUtf16LE = 2,
  kEncodingUtf16BE = 3,
  kEncodingUtf32LE = 4,
  kEncodingUtf32BE = 5,
};

// Conversion flags: bit 0 set = lenient (invalid input becomes U+FFFD and the
// conversion succeeds, reporting that errors occurred); clear = strict
// (invalid input fails with kStatusConversionFailure).
inline constexpr uint32_t kConvertStrict = 0;
inline constexpr uint32_t kConvertLenient = 1;

inline constexpr uint32_t kReplacementCharacter = winemu::kReplacementCharacter;
inline constexpr uint32_t kMaxCodePoint = winemu::kMaxCodePoint;

// The surrogate tests and pairing of the system's codec.
using winemu::CombineSurrogates;
using winemu::IsHighSurrogate;
using winemu::IsLowSurrogate;
using winemu::IsScalarValue;
using winemu::IsSurrogate;

// Bytes per code unit: 1 for UTF-8, 2 for UTF-16, 4 for UTF-32; 0 for tag 0
// and unknown tags.
constexpr size_t UnitSize(uint8_t encoding) {
  switch (encoding) {
    case kEncodingUtf8:
      return 1;
    case kEncodingUtf16LE:
    case kEncodingUtf16BE:
      return 2;
    case kEncodingUtf32LE:
    case kEncodingUtf32BE:
      return 4;
    default:
      return 0;
  }
}

// ---- Decoders -----------------------------------------------------------
// (cursor in/out, remaining in/out, code point out). On success the cursor
// moves past the sequence, remaining shrinks by its length and the code
// point is stored; on failure nothing is written. kStatusUnexpectedFailure for a null cursor,
// null text, null remaining or null code point.

// The quiet core of DecodeUtf8 for scanners: the length (1-4) of the
// well-formed UTF-8 sequence at the start of count bytes, with its code point
// in *code_point; 0 when there is none (nothing traced, nothing written).
size_t ScanUtf8(const uint8_t* bytes, size_t count, uint32_t* code_point);
// One well-formed UTF-8 sequence. kStatusInvalidInput for no bytes, a byte that cannot lead
// (80-C1, F5-FF), a missing or out-of-range continuation byte (overlong E0
// 80..9F and F0 80..8F, surrogates ED A0..BF, above U+10FFFF F4 90..BF) or a
// sequence longer than the bytes left. A NUL byte is the code point 0.
NimboStatus DecodeUtf8(const uint8_t** cursor, size_t* remaining, uint32_t* code_point);
// One unit outside D800-DFFF (2 bytes) or a high surrogate followed by a low
// one (4 bytes, one code point). kStatusInvalidInput for fewer than 2 bytes, a lone low
// surrogate, or a high surrogate without a low one after it.
NimboStatus DecodeUtf16LE(const uint8_t** cursor, size_t* remaining, uint32_t* code_point);
NimboStatus DecodeUtf16BE(const uint8_t** cursor, size_t* remaining, uint32_t* code_point);
// One 4-byte unit holding a scalar value. kStatusInvalidInput for fewer than 4 bytes, a
// surrogate value or a value above U+10FFFF.
NimboStatus DecodeUtf32LE(const uint8_t** cursor, size_t* remaining, uint32_t* code_point);
NimboStatus DecodeUtf32BE(const uint8_t** cursor, size_t* remaining, uint32_t* code_point);

// ---- Encoders -----------------------------------------------------------
// (buffer in/out, length in/out, capacity in/out, code point, may-grow). On
// success the units are written at *length and *length grows by their size;
// on failure the buffer's contents are unchanged (it may have been created
// or grown). Room is made by EnsureRoom first.

// 1 to 4 bytes. Surrogates and values above U+10FFFF: logs "Impossible UTF8
// codepoint (0x%x)" at level 3 and returns kStatusConversionFailure.
NimboStatus EncodeUtf8(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                       bool may_grow);
// One unit, or a surrogate pair for U+10000..U+10FFFF. Surrogates and values
// above U+10FFFF: logs "Impossible UTF16 codepoint (0x%x)" at level 3, kStatusOutOfRange.
NimboStatus EncodeUtf16LE(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                          bool may_grow);
NimboStatus EncodeUtf16BE(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                          bool may_grow);
// One 4-byte unit. Surrogates and values above U+10FFFF: logs "Impossible
// UTF32 codepoint (0x%x)" at level 3, kStatusOutOfRange.
NimboStatus EncodeUtf32LE(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                          bool may_grow);
NimboStatus EncodeUtf32BE(uint8_t** buffer, size_t* length, size_t* capacity, uint32_t code_point,
                          bool may_grow);

// Makes room for `need` more bytes. kStatusUnexpectedFailure for a null buffer, length or
// capacity pointer, or an inconsistent buffer description. Without a buffer:
// with may_grow a 256-byte buffer is allocated (kStatusOutOfMemory when that fails), else
// kStatusInvalidInput. A full buffer: without may_grow kStatusInvalidInput, with it the capacity
// doubles (kStatusOutOfMemory when the reallocation fails, the old buffer stays valid then).
NimboStatus EnsureRoom(uint8_t** buffer, size_t* length, size_t* capacity, size_t need,
                       bool may_grow);

// ---- Validity and stepping ----------------------------------------------

// 0 when the count bytes are a sequence of well-formed UTF-8 sequences (an
// empty text is valid, NUL bytes included); kStatusInvalidInput at the first bad one.
// kStatusInvalidParameter for null bytes with a non-zero count.
NimboStatus ValidateUtf8(const uint8_t* bytes, size_t count);
// Encoding 1: ValidateUtf8 succeeds. Encodings 2-5: the text is not empty,
// and decoding from the start succeeds up to the first code point 0 or to
// the end, which must fall on a unit boundary. Null bytes or any other
// encoding: false (traced kStatusInvalidParameter).
bool IsValid(uint8_t encoding, const void* bytes, size_t count);

// The tolerant step: decodes one code point at *cursor. Fewer bytes than one
// unit left: code point U+FFFD when some bytes were left, 0 when none were,
// remaining 0, *had_error set. A decoder failure: U+FFFD, the cursor skips
// exactly one code unit, *had_error set. Success leaves *had_error as it
// was. Returns 0 in all those cases; kStatusUnexpectedFailure for null arguments,
// kStatusInvalidParameter for an unknown encoding. Every step moves at least one unit, so walks
// end.
NimboStatus NextCodePoint(uint8_t encoding, const uint8_t** cursor, size_t* remaining,
                          uint32_t* code_point, bool* had_error);

// Converts count source bytes from source_encoding (1-5, else kStatusInvalidParameter) to
// target_encoding (2-5; any other value selects UTF-8) up to and including
// the first code point 0 of the source (text after an embedded NUL is not
// converted). On success *output is a new buffer (Memory::Free) holding the
// target text followed by one zero code unit, *output_length its byte count
// including that terminator, and *had_errors whether invalid input (or
// leftover bytes short of a unit) was met and replaced by U+FFFD. Strict
// flags: invalid input -> kStatusConversionFailure. kStatusInvalidParameter for null source bytes
// or null outputs, kStatusOutOfMemory when memory runs out; nothing is returned on failure
// (*had_errors still tells whether invalid input was met).
NimboStatus Convert(const void* source, size_t count, uint8_t source_encoding,
                    uint8_t target_encoding, uint32_t flags, uint8_t** output,
                    size_t* output_length, bool* had_errors);

}  // namespace Unicode
