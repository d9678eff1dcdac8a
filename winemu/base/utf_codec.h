// The system's one UTF-16 <-> UTF-8 codec: the surrogate arithmetic, the
// decoder and encoder of one code point, and the whole-text conversions in
// three modes. Every layer converts through it (the document library's
// multi-encoding codec and strict converters, the registry's database names,
// the JSON reader's \u escapes, the Windows layer's own texts).
//
// Well-formed UTF-8 is the shortest form of a Unicode scalar value: 1 to 4
// bytes; leads 80-C1 and F5-FF, overlong forms (E0 80..9F, F0 80..8F), encoded
// surrogates (ED A0..BF) and values above U+10FFFF (F4 90..BF) are not. UTF-16
// is well-formed when every high surrogate is followed by a low one and every
// low one follows a high one. U+FFFE, U+FFFF and NUL are ordinary characters.
//
// The modes say what happens to what the other form cannot hold:
//   kStrict   an unpaired surrogate, or ill-formed UTF-8, fails the conversion;
//   kLenient  each unpaired surrogate, and each byte that does not start a
//             well-formed UTF-8 sequence, becomes U+FFFD;
//   kWtf8     unpaired surrogates are kept, written as their three-byte forms
//             (ED A0..BF xx), and those forms give their unit back, so any
//             UTF-16 string round-trips; other ill-formed UTF-8 becomes
//             U+FFFD as in kLenient.
//
// Wide text is std::u16string (the WString of wstring.h, which includes this
// header). Reentrant: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace winemu {

enum class UtfMode : uint8_t {
  kStrict,
  kLenient,
  kWtf8,
};

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

constexpr bool IsHighSurrogate(char32_t value) { return value >= 0xD800 && value <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t value) { return value >= 0xDC00 && value <= 0xDFFF; }
constexpr bool IsSurrogate(char32_t value) { return value >= 0xD800 && value <= 0xDFFF; }
// A Unicode scalar value: at most U+10FFFF and not a surrogate.
constexpr bool IsScalarValue(char32_t value) {
  return value <= kMaxCodePoint && !IsSurrogate(value);
}
// The code point of a high-low surrogate pair (the caller checked both).
constexpr char32_t CombineSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// ---- One code point ------------------------------------------------------

// The length (1-4) of the UTF-8 sequence at the start of `text`, with its code
// point in *code_point; 0 when no sequence the mode accepts starts there (an
// empty text included), *code_point untouched then. kStrict and kLenient take
// well-formed sequences only; kWtf8 also takes the three-byte form of a
// surrogate.
size_t DecodeUtf8(std::string_view text, char32_t* code_point, UtfMode mode);
// Writes the UTF-8 form of a code point at out (room for 4 bytes) and returns
// its length; a surrogate gets its three-byte form (only kWtf8 text holds
// one). 0 for a value above U+10FFFF, nothing written.
size_t EncodeUtf8(char32_t code_point, char* out);
// Writes the UTF-16 form of a code point at out (room for 2 units): one unit
// below U+10000 (a surrogate value gives itself), else a surrogate pair.
// Returns the units written; 0 for a value above U+10FFFF.
size_t EncodeUtf16(char32_t code_point, char16_t* out);

// ---- Whole texts ---------------------------------------------------------

// The UTF-8 (kWtf8: WTF-8) form of a UTF-16 text. False only in kStrict, for
// an unpaired surrogate; *out is replaced on success and untouched on failure.
bool Utf16ToUtf8(std::u16string_view text, UtfMode mode, std::string* out);
// The same conversion written over out, whose room is reused (a buffer kept
// for many conversions allocates only when a text outgrows it); on failure
// out holds an unspecified part of the text.
bool Utf16ToUtf8Reusing(std::u16string_view text, UtfMode mode, std::string& out);
// The UTF-16 form of a UTF-8 (kWtf8: WTF-8) text. False only in kStrict, for
// ill-formed UTF-8; *out is replaced on success and untouched on failure. In
// the other modes a byte that starts no accepted sequence gives one U+FFFD
// and decoding goes on at the next byte.
bool Utf8ToUtf16(std::string_view text, UtfMode mode, std::u16string* out);
// True when the whole text is well-formed UTF-8 (an empty text is).
bool IsValidUtf8(std::string_view text);

// The conversions of the modes that cannot fail.
std::string Utf16ToUtf8(std::u16string_view text);  // kLenient
std::u16string Utf8ToUtf16(std::string_view text);  // kLenient
std::string Utf16ToWtf8(std::u16string_view text);  // kWtf8
std::u16string Wtf8ToUtf16(std::string_view text);  // kWtf8

}  // namespace winemu
