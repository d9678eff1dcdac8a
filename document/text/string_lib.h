// StringLib: the service's toolbox of free functions over narrow text (byte
// strings holding UTF-8) and wide text (char16_t strings holding UTF-16):
// printf-style formatting through the system's one formatter (so %S, %ls and
// %ws take UTF-16 text in a narrow format, as on Windows), splitting,
// trimming, tokenizing and replacing, ASCII case mapping and case-insensitive
// character tests, prefix and suffix tests, strict decimal parsers and two
// small appenders. The conversions between encodings (UTF-16/UTF-8,
// environment expansion, hexadecimal, base64, JSON escaping, UTF-8 repair)
// are declared in text_conversion.h, included here.
//
// Conventions: a function returning a NimboStatus reports each failure once
// with a level-8 trace line (unit "StringLib") and leaves its outputs as the
// comment says (untouched unless stated); a function returning text or a
// boolean reports failure only by a neutral result (empty text, false) and
// the trace line. Nothing throws.
// Reentrant: no function keeps state between calls; a Tokenizer belongs to
// one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "document/text/number_parsing.h"
#include "document/text/text_conversion.h"
#include "winemu/base/wstring.h"

namespace StringLib {

// ---- Formatting --------------------------------------------------------
// Formats go through winemu's formatter: %s/%hs narrow, %S/%ls/%ws UTF-16
// in a narrow format; in a wide format %s/%ls/%ws are UTF-16 and %S/%hs
// narrow. A null format gives the empty result (traced kStatusInvalidParameter).

// out replaced by FormatVa's result (empty on failure); always returns 0.
NimboStatus Format(std::string& out, const char* format, ...);
// The formatted text by value; empty on failure.
std::string FormatString(const char* format, ...);
// The formatted text by value; empty on failure. args is not consumed (the
// function works on a copy), so the caller may use it again.
std::string FormatVa(const char* format, va_list args);
// A heap buffer holding the text, zero-filled beyond it (at least two zero
// characters), or null on failure (kStatusInvalidParameter null format, kStatusOutOfMemory no
// memory; traced). The caller owns the buffer and releases it with std::free.
char* FormatAlloc(const char* format, ...);
char* FormatVaAlloc(const char* format, va_list args);
// out replaced by the formatted wide text; kStatusExternalFailure when FormatWideVaAlloc fails,
// out untouched then.
NimboStatus FormatWide(WString& out, const char16_t* format, ...);
// The wide twin of FormatVaAlloc (released with std::free); a length of
// 2,147,483,646 characters or more is refused as no memory.
char16_t* FormatWideVaAlloc(const char16_t* format, va_list args);
// out replaced by the UTF-16 form of the narrow result; a conversion failure
// leaves out empty. Always returns 0.
NimboStatus FormatToWide(WString& out, const char* format, ...);

// ---- Splitting, trimming, tokenizing, replacing ------------------------

// The pieces of text between delimiters, empty pieces dropped (',a,,b,'
// gives 'a' and 'b'). kStatusInvalidInput for an empty text and kStatusInvalidFormat when the
// delimiter does not occur, out untouched in both cases; otherwise out is cleared and receives the
// pieces; 0.
NimboStatus Split(std::string_view text, char delimiter, std::vector<std::string>& out);
// An empty text clears out (0); a text holding the delimiter is Split; any
// other text becomes the only element of out (0).
NimboStatus SplitOrWhole(std::string_view text, char delimiter, std::vector<std::string>& out);
// Split of the text's UTF-8 form, each piece converted back to UTF-16. The
// delimiter is compared with UTF-8 bytes, so only ASCII delimiters are
// meaningful. A failed conversion or split is returned with out untouched; a
// piece that fails to convert back ends the operation with its status, out
// holding the pieces converted before it.
NimboStatus SplitWide(WStringView text, char delimiter, std::vector<WString>& out);
// The wide twin of SplitOrWhole on top of SplitWide.
NimboStatus SplitWideOrWhole(WStringView text, char delimiter, std::vector<WString>& out);
// Every occurrence of separator (scanned from the left, not overlapping)
// becomes a comma, and the result is split at commas as SplitWideOrWhole
// does: commas already in the text split it too, empty pieces are dropped.
// An empty separator is kStatusInvalidInput (traced) and gives the text as
// the only element.
std::vector<WString> SplitAtSeparator(WStringView text, WStringView separator);
// The pieces of a Windows multi-string (NUL-separated, ending with one or
// two NULs) appended to out, empty inner pieces included; out is not cleared
// first. kStatusInvalidParameter for null characters or a count of 0.
NimboStatus SplitMultiString(const char16_t* chars, size_t count, std::vector<WString>& out);
// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r)
// in place; returns text.
std::string& Trim(std::string& text);
// Replaces every occurrence of from by to, never searching inserted text
// again ('aaa', 'a' -> 'aa' gives 'aaaaaa'). kStatusInvalidInput when from is empty.
NimboStatus ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// Cuts a copy of a terminated text into tokens in place.
// Thread-compatible: one thread at a time.
class Tokenizer {
 public:
  // Copies text and its NUL. A null text yields no token (traced kStatusUnexpectedFailure).
  explicit Tokenizer(const char* text);

  // The next token, up to the next occurrence of the separator string (which
  // is overwritten with a NUL), or to the end of the text; null when no token
  // remains. Two separators in a row give an empty token. The pointer stays
  // valid while the tokenizer lives. An empty or null separator makes the
  // rest of the text one token.
  const char* Next(const char* separator);

 private:
  std::string buffer_;          // the text followed by its NUL
  uint64_t next_position_ = 0;  // first byte of the next token
  uint64_t length_ = 0;         // the text's length without the NUL
};

// ---- Case and comparison -----------------------------------------------

// Lower case of the value's low byte; only 'A'-'Z' change.
int ToLowerChar(int character);
// Every byte through ToLowerChar.
void ToLowerInPlace(std::string& text);
// Equal after ToLowerChar: the predicate of case-insensitive searches.
bool CharEqualsNoCase(char a, char b);
// Equal after the wide lower-case mapping (ASCII letters only).
bool WideCharEqualsNoCase(char16_t a, char16_t b);
// The byte itself when it is below 0x80, otherwise '?': a text is plain
// ASCII exactly when no byte changes under it.
constexpr char MaskNonAsciiByte(char byte) {
  return static_cast<unsigned char>(byte) < 0x80 ? byte : '?';
}
// True when text begins with prefix (bytes); an empty text or an empty
// prefix gives false (traced kStatusInvalidParameter).
bool HasPrefix(std::string_view text, std::string_view prefix);
// True when text's first prefix-length units equal prefix; an empty prefix
// gives true, a shorter text false.
bool StartsWith(WStringView text, WStringView prefix);
// True when the last suffix-length bytes equal suffix; an empty suffix gives
// true, a shorter text false.
bool EndsWith(std::string_view text, std::string_view suffix);
bool EndsWithWide(WStringView text, WStringView suffix);

// ---- Decimal parsing ---------------------------------------------------
// The input is a byte range, not a terminated string; nothing is skipped.
// kStatusInvalidParameter for a null text, a null output or a zero length; the output is written
// only on success. The unsigned 32- and 64-bit parsers are
// String::ParseU32 and String::ParseU64 (number_parsing.h).

// Digits without leading zeros; a value above 65,535 is kStatusOverflowDetected.
NimboStatus ParseU16(const char* text, size_t length, uint16_t* out);
// String::ParseS64's syntax; a value outside the signed 32-bit range is kStatusOverflowDetected.
NimboStatus ParseS32(const char* text, size_t length, int32_t* out);

// ---- Appenders ---------------------------------------------------------

// Appends each of the count bytes as one UTF-16 unit of the same value; a
// byte of 0x80 or above is appended as '?'.
void AppendAsciiToWide(WString& out, const char* chars, size_t count);
// Appends value in lower-case hexadecimal digits without prefix or leading
// zeros ('0' for zero). Always returns 0.
NimboStatus AppendHexToWide(WString& out, uint32_t value);
// Utf8ToWide of text; empty when the conversion fails.
WString ToWide(std::string_view text);

}  // namespace StringLib
