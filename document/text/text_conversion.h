// StringLib conversions between text representations: strict UTF-16 <->
// UTF-8 (invalid input fails the whole conversion with kStatusFailureInAnExternalSoftwareComponent;
// the lenient converters with U+FFFD are those of the multi-encoding string), expansion of %NAME%
// environment references through the Windows environment, bytes
// <-> lower-case hexadecimal text, bytes <-> base64 (RFC 4648 section 4,
// '=' padding, no line breaks), the escaped body of a JSON string with the
// JsonEscapeWeight table that every JSON writer reads, and the repair of
// byte strings that claim to be UTF-8 but are not.
// Called by the JSON writer and the document map's setters, the vault,
// artifact, HTTP and driver code, and nearly every subsystem for UTF-16.
// Conventions as in string_lib.h: each failure is one level-8 trace line and
// a status, with the outputs untouched unless stated. Reentrant;
// JsonEscapeWeight is a compile-time constant table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"
#include "winemu/base/wstring.h"

namespace StringLib::internal {
constexpr std::array<uint8_t, 256> MakeJsonEscapeWeight() {
  std::array<uint8_t, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) table[byte] = 5;
  for (int byte : {0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x22, 0x5C}) table[byte] = 1;
  return table;
}
}  // namespace StringLib::internal

// For each byte value, the number of characters its JSON escape adds: 1 for
// \b \t \n \f \r \" and \\ (two-character escapes), 5 for every other byte
// below 0x20 (\u00XX), 0 for everything else (0x7F and bytes from 0x80
// included). Writers sum it over a text to decide whether escaping is needed
// and how much room the escaped form takes (the `extra` of EscapeJson).
inline constexpr std::array<uint8_t, 256> JsonEscapeWeight =
    StringLib::internal::MakeJsonEscapeWeight();

namespace StringLib {

// ---- UTF-16 and UTF-8 (strict) -----------------------------------------

// An empty text clears out (0). Otherwise the whole text is converted; an
// unpaired surrogate fails with kStatusFailureInAnExternalSoftwareComponent (system error
// ERROR_NO_UNICODE_TRANSLATION recorded and traced) and out keeps its contents.
NimboStatus WideToUtf8(WStringView text, std::string& out);
// WideToUtf8 of count characters; kStatusInvalidParameter for null characters.
NimboStatus WideCharsToUtf8(const char16_t* chars, size_t count, std::string& out);
// The UTF-8 text of count characters in a new NUL-terminated heap buffer
// stored in *out, owned by the caller and released with std::free. kStatusInvalidParameter for
// null characters, a null out or an *out that already holds a buffer; a
// conversion failure is passed on (*out stays null).
NimboStatus WideCharsToUtf8Alloc(const char16_t* chars, size_t count, char** out);
// An empty text clears out (0). Otherwise the whole text is converted; an
// ill-formed sequence (a stray continuation byte, a truncated sequence, an
// overlong form, an encoded surrogate, a value above U+10FFFF, bytes F5-FF)
// fails with kStatusFailureInAnExternalSoftwareComponent and out keeps its contents.
NimboStatus Utf8ToWide(std::string_view text, WString& out);

// ---- Environment expansion ---------------------------------------------

// Every %NAME% reference replaced by the value of the environment variable
// NAME of the Windows environment; unknown names stay as written. kStatusInvalidParameter for an
// empty text; kStatusFailureInAnExternalSoftwareComponent when the expansion service fails (out
// unspecified then).
NimboStatus ExpandEnvironmentStrings(WStringView text, WString& out);

// ---- Hexadecimal and base64 --------------------------------------------

// out replaced by two lower-case digits per byte, high nibble first (empty
// for a length of 0). kStatusInvalidParameter for null bytes.
NimboStatus BytesToHex(const void* bytes, size_t length, std::string& out);
// The bytes of a hexadecimal text (either case). kStatusUnexpectedFailure for an odd length or a
// character outside 0-9, a-f, A-F, out untouched then. Success replaces out
// by a new buffer (not marked for wiping); an empty text gives an empty one.
NimboStatus HexToBytes(std::string_view hex, Buffer& out);
// out replaced by the base64 text of the bytes. kStatusInvalidParameter for null bytes,
// kStatusOutOfMemory when the scratch buffer cannot be had (out untouched); an empty input returns
// 0 and leaves out untouched.
NimboStatus Base64Encode(const void* bytes, size_t length, std::string& out);
// The bytes of a base64 text of length characters. kStatusInvalidParameter for null characters
// or a length that is not a multiple of 4; kStatusInvalidInput for a character outside the
// alphabet, an '=' before the last two positions or a non-'=' after an '=';
// kStatusOutOfMemory for no memory. Unused low bits before the padding are ignored. Success
// replaces out (an empty text clears it); failure leaves it untouched.
NimboStatus Base64Decode(const char* chars, size_t length, std::vector<uint8_t>& out);
// Base64Decode of text; success replaces out by the decoded bytes (which may
// hold NULs); failure passed on, out untouched.
NimboStatus Base64DecodeString(std::string_view text, std::string& out);

// ---- JSON escaping and UTF-8 repair ------------------------------------

// The sum of JsonEscapeWeight over the bytes: 0 when the text needs no
// escaping, otherwise the characters its escaped form adds.
size_t JsonEscapeExtra(const char* chars, size_t length);
// out replaced by the body of a JSON string holding the bytes (no quotes):
// \b \t \n \f \r \" \\ for those bytes, \u00xx (lower case) for the other
// bytes below 0x20, every other byte (including '/', 0x7F and bytes from
// 0x80) copied. extra 0 makes it a plain copy; otherwise it is the room to
// reserve beyond length (JsonEscapeExtra). kStatusInvalidParameter for null characters or
// characters that lie inside out's own buffer (no escaping in place).
NimboStatus EscapeJson(const char* chars, size_t length, size_t extra, std::string& out);
// out replaced by a copy in which every byte that is not part of a
// structurally well-formed UTF-8 sequence is written as the four characters
// \xNN (lower case). had_invalid tells whether that happened; needs_escape
// whether the copy holds a byte with a non-zero JsonEscapeWeight (always
// true when had_invalid). kStatusInvalidParameter for null characters (needs_escape false then).
// Only the structure is judged: overlong forms, encoded surrogates and
// values above U+10FFFF pass.
NimboStatus RepairUtf8(const char* chars, size_t length, std::string& out, bool& had_invalid,
                       bool& needs_escape);
// Every byte that is not part of a structurally well-formed UTF-8 sequence
// becomes '?' in place (each byte of a broken sequence judged on its own).
// Returns text.
std::string& ReplaceInvalidUtf8(std::string& text);

}  // namespace StringLib
