// StringLib::Unicode: access by index, insertion, erasing and replacing,
// comparison, search, prefix test, lower-casing, environment expansion and
// formatting. All work on the stored encoding in place, without the object's
// lock (only the dropping of the conversion cache takes it); the caller
// guarantees that no other thread uses the object meanwhile, except for the
// const operations, which read only the stored text.
//
// The case-insensitive search is our own equivalent of the shell utilities'
// StrStrIA/StrStrIW: code points are compared after simple case folding, so
// 'É' finds 'é' in UTF-8 and UTF-16 alike. The runtime-library comparisons
// (Compare mode 1, StartsWith mode 1, ToLower) fold ASCII letters only, as
// the runtime library does in its default locale.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/byte_order.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "document/utf/unicode.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib_Unicode";

// Position of an object without tag: one zero byte.
constexpr uint8_t kNoText[4] = {0, 0, 0, 0};

bool IsKnownTag(uint8_t tag) { return tag <= ::Unicode::kEncodingUtf32BE; }

uint32_t AsciiLower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Simple case folding of the scripts the service meets in names and paths:
// ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the full-width Latin
// letters. Other code points fold to themselves.
uint32_t FoldCase(uint32_t c) {
  if (c < 0x80) return AsciiLower(c);
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
  if (c < 0x100) return c;
  if (c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    // Upper case at even code points up to U+0137 and from U+014A to U+0177,
    // at odd ones from U+0139 to U+0148 and from U+0179 to U+017E.
    const bool even_upper = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
    return ((c & 1) == 0) == even_upper ? c + 1 : c;
  }
  if (c >= 0x386 && c <= 0x3AB) {
    if (c >= 0x391) return c == 0x3A2 ? c : c + 0x20;
    switch (c) {
      case 0x386:
        return 0x3AC;
      case 0x388:
      case 0x389:
      case 0x38A:
        return c + 0x25;
      case 0x38C:
        return 0x3CC;
      case 0x38E:
      case 0x38F:
        return c + 0x3F;
      default:
        return c;
    }
  }
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

// Code points of UTF-8 bytes for the search: a byte that does not start a
// well-formed sequence stands for itself, as a value no character has, so
// it only matches the same byte.
uint32_t NextSearchUnit(const char*& p, const char* end) {
  const uint8_t byte = static_cast<uint8_t>(*p);
  if (byte < 0x80) {
    ++p;
    return byte;
  }
  uint32_t code_point = 0;
  const size_t length = ::Unicode::ScanUtf8(reinterpret_cast<const uint8_t*>(p),
                                            static_cast<size_t>(end - p), &code_point);
  if (length == 0) {
    ++p;
    return 0x110000u + byte;
  }
  p += length;
  return code_point;
}

// The same for UTF-16 units: pairs give one code point, lone surrogates
// stand for themselves.
uint32_t NextSearchUnit(const char16_t*& p, const char16_t* end) {
  const uint32_t first = *p++;
  if (::Unicode::IsHighSurrogate(first) && p < end && ::Unicode::IsLowSurrogate(*p)) {
    return ::Unicode::CombineSurrogates(first, *p++);
  }
  return first;
}

// The offset in units of the first case-insensitive occurrence of needle in
// text, or -1. A match starts at a character boundary of the text.
template <typename Unit>
int64_t FindNoCase(const Unit* text, size_t text_length, const Unit* needle, size_t needle_length) {
  if (needle_length == 0) return 0;
  std::vector<uint32_t> folded;
  folded.reserve(needle_length);
  for (const Unit *p = needle, *end = needle + needle_length; p < end;) {
    folded.push_back(FoldCase(NextSearchUnit(p, end)));
  }
  const Unit* const end = text + text_length;
  for (const Unit* start = text; start < end;) {
    const Unit* p = start;
    const uint32_t first = FoldCase(NextSearchUnit(p, end));
    const Unit* next_start = p;
    if (first == folded[0]) {
      size_t matched = 1;
      while (matched < folded.size() && p < end &&
             FoldCase(NextSearchUnit(p, end)) == folded[matched]) {
        ++matched;
      }
      if (matched == folded.size()) return start - text;
    }
    start = next_start;
  }
  return -1;
}

// The runtime library's case-insensitive comparison of terminated texts:
// ASCII letters folded, stopping at the first NUL.
template <typename Unit>
int CompareNoCaseTerminated(const Unit* a, const Unit* b) {
  while (true) {
    const uint32_t ca = AsciiLower(static_cast<uint32_t>(*a));
    const uint32_t cb = AsciiLower(static_cast<uint32_t>(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
    ++a;
    ++b;
  }
}

template <typename Unit>
size_t TerminatedLength(const Unit* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

int Sign(int64_t value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace

// A copy of other in this object's encoding, converted strictly; false when
// the conversion fails (traced).
bool Unicode::OperandInMyEncoding(const Unicode& other, Unicode& converted) const {
  converted = other;
  const NimboStatus status = converted.ConvertTo(encoding_, ::Unicode::kConvertStrict);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, status);
    return false;
  }
  return true;
}

// ---- Access by index ----------------------------------------------------

NimboStatus Unicode::GetAt(uint64_t index, uint32_t mode, uint32_t* code_point,
                           const void** position, bool* flag) {
  iteration_suspended_ = 0;
  if (code_point == nullptr || position == nullptr || *position != nullptr || flag == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  if (!IsKnownTag(encoding_)) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  const uint64_t units = Length();
  if (index > units) return TK_UNIT_FAIL(kUnit, kStatusOutOfRange);

  if (mode == kIndexCodePoints) {
    const uint8_t* base = encoding_ == ::Unicode::kEncodingNone ? kNoText : StoredBytes();
    const size_t total = StoredByteCount();
    const uint8_t tag = encoding_ == ::Unicode::kEncodingNone
                            ? static_cast<uint8_t>(::Unicode::kEncodingUtf8)
                            : encoding_;
    size_t offset = 0;
    uint64_t reached = 0;
    if (iteration_valid_ && iteration_suspended_ == 0) {
      if (index >= iteration_index_) {
        offset = static_cast<size_t>(iteration_byte_offset_);
        reached = iteration_index_;
      } else {
        TK_UNIT_LOG(kUnit, kLogWarning, "Non-linear value access (performance risk)");
      }
    }
    const uint8_t* cursor = base + offset;
    size_t remaining = total - offset;
    while (reached < index) {
      if (remaining == 0) return TK_UNIT_FAIL(kUnit, kStatusOutOfRange);
      uint32_t ignored = 0;
      bool had_error = false;
      const NimboStatus status =
          ::Unicode::NextCodePoint(tag, &cursor, &remaining, &ignored, &had_error);
      if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
      if (had_error) TK_UNIT_LOG(kUnit, kLogWarning, "Error encountered in Unicode string");
      ++reached;
    }
    iteration_valid_ = true;
    iteration_suspended_ = 0;
    iteration_byte_offset_ = static_cast<int64_t>(cursor - base);
    iteration_index_ = reached;
    *position = cursor;

    const uint8_t* at = cursor;
    size_t left = remaining;
    uint32_t value = 0;
    bool had_error = false;
    if (::Unicode::NextCodePoint(tag, &at, &left, &value, &had_error) != kStatusSuccess) {
      value = 0;
      had_error = true;
    }
    *code_point = value;
    *flag = had_error;
    if (had_error) TK_UNIT_LOG(kUnit, kLogDebug, "Error encountered in Unicode string");
    return kStatusSuccess;
  }

  if (mode == kIndexCodeUnits) {
    const size_t i = static_cast<size_t>(index);
    switch (encoding_) {
      case ::Unicode::kEncodingUtf8:
        *code_point = static_cast<uint8_t>(utf8_.data()[i]);
        *position = utf8_.data() + i;
        break;
      case ::Unicode::kEncodingUtf16LE:
      case ::Unicode::kEncodingUtf16BE: {
        const uint16_t unit = static_cast<uint16_t>(utf16_.data()[i]);
        *code_point = encoding_ == ::Unicode::kEncodingUtf16BE ? ByteSwap16(unit) : unit;
        *position = utf16_.data() + i;
        break;
      }
      case ::Unicode::kEncodingUtf32LE:
      case ::Unicode::kEncodingUtf32BE: {
        const uint32_t unit = static_cast<uint32_t>(utf32_.data()[i]);
        *code_point = encoding_ == ::Unicode::kEncodingUtf32BE ? ByteSwap32(unit) : unit;
        *position = utf32_.data() + i;
        break;
      }
      default:
        return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    }
    *flag = index == units;
    return kStatusSuccess;
  }
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}

// ---- Editing ------------------------------------------------------------

NimboStatus Unicode::Insert(uint64_t index, const Unicode& other, uint32_t mode) {
  const bool had_no_tag = encoding_ == ::Unicode::kEncodingNone;
  const auto fail = [&](NimboStatus status) {
    if (had_no_tag) Clear();
    return TK_UNIT_FAIL(kUnit, status);
  };
  // An operand with an invalid tag has no text to give; adopting its tag
  // would leave this object unusable.
  if (!IsKnownTag(other.encoding_)) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (had_no_tag) {
    Clear();
    encoding_ = other.encoding_;
  }
  const Unicode* source = &other;
  Unicode converted;
  if (other.encoding_ != encoding_) {
    if (!OperandInMyEncoding(other, converted)) return fail(kStatusConversionFailure);
    source = &converted;
  }
  if (index == 0 && source->IsEmpty()) return kStatusSuccess;

  uint32_t code_point = 0;
  const void* position = nullptr;
  bool flag = false;
  const NimboStatus status = GetAt(index, mode, &code_point, &position, &flag);
  if (status != kStatusSuccess) return fail(status);
  if (source->encoding_ == ::Unicode::kEncodingNone) return kStatusSuccess;

  const size_t offset = static_cast<size_t>(static_cast<const uint8_t*>(position) - StoredBytes());
  switch (encoding_) {
    case ::Unicode::kEncodingUtf8:
      utf8_.insert(offset, source->utf8_);
      break;
    case ::Unicode::kEncodingUtf16LE:
    case ::Unicode::kEncodingUtf16BE:
      utf16_.insert(offset / 2, source->utf16_);
      break;
    case ::Unicode::kEncodingUtf32LE:
    case ::Unicode::kEncodingUtf32BE:
      utf32_.insert(offset / 4, source->utf32_);
      break;
    default:
      return fail(kStatusUnexpectedFailure);
  }
  TextChanged();
  return kStatusSuccess;
}

NimboStatus Unicode::Append(const Unicode& other) {
  return Insert(Length(), other, kIndexCodeUnits);
}

NimboStatus Unicode::Erase(uint64_t index, uint64_t count) {
  iteration_suspended_ = 0;
  if (index == 0 && count == 0) return kStatusSuccess;
  if (encoding_ == ::Unicode::kEncodingNone) return TK_UNIT_FAIL(kUnit, kStatusOutOfRange);
  if (count > UINT64_MAX - index) return TK_UNIT_FAIL(kUnit, kStatusOutOfRange);

  uint32_t code_point = 0;
  bool flag = false;
  const void* first = nullptr;
  NimboStatus status = GetAt(index, kIndexCodePoints, &code_point, &first, &flag);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  const void* last = nullptr;
  status = GetAt(index + count, kIndexCodePoints, &code_point, &last, &flag);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);

  const uint8_t* base = StoredBytes();
  const uint8_t* from = static_cast<const uint8_t*>(first);
  const uint8_t* to = static_cast<const uint8_t*>(last);
  if (base == nullptr || from < base || to < from || to > base + StoredByteCount()) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  const size_t unit = ::Unicode::UnitSize(encoding_);
  const size_t at = static_cast<size_t>(from - base) / unit;
  const size_t units = static_cast<size_t>(to - from) / unit;
  switch (unit) {
    case 1:
      utf8_.erase(at, units);
      break;
    case 2:
      utf16_.erase(at, units);
      break;
    default:
      utf32_.erase(at, units);
      break;
  }
  TextChanged();
  return kStatusSuccess;
}

NimboStatus Unicode::Replace(uint64_t index, uint64_t count, const Unicode& other) {
  const Unicode* source = &other;
  Unicode converted;
  if (encoding_ != ::Unicode::kEncodingNone && other.encoding_ != encoding_) {
    if (!OperandInMyEncoding(other, converted)) {
      return TK_UNIT_FAIL(kUnit, kStatusConversionFailure);
    }
    source = &converted;
  }
  NimboStatus status = Erase(index, count);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  status = Insert(index, *source, kIndexCodePoints);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return kStatusSuccess;
}

// ---- Comparison and search ----------------------------------------------

int Unicode::Compare(const Unicode& other, uint32_t mode) const {
  if (IsEmpty() && other.IsEmpty()) return 0;
  if (encoding_ == ::Unicode::kEncodingNone) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
    return -1;
  }
  // An unsupported comparison fails whatever the lengths.
  if (mode != kCompareExact &&
      !(mode == kCompareCaseInsensitive &&
        (encoding_ == ::Unicode::kEncodingUtf8 || encoding_ == ::Unicode::kEncodingUtf16LE))) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return -1;
  }
  const Unicode* b = &other;
  Unicode converted;
  if (other.encoding_ != encoding_) {
    if (!OperandInMyEncoding(other, converted)) return -1;
    b = &converted;
  }
  const size_t length = StoredByteCount();
  const size_t other_length = b->StoredByteCount();
  if (length != other_length) return length < other_length ? -1 : 1;
  if (length == 0) return 0;
  if (mode == kCompareExact) return Sign(std::memcmp(StoredBytes(), b->StoredBytes(), length));
  if (encoding_ == ::Unicode::kEncodingUtf8) {
    return CompareNoCaseTerminated(utf8_.c_str(), b->utf8_.c_str());
  }
  return CompareNoCaseTerminated(utf16_.c_str(), b->utf16_.c_str());
}

int64_t Unicode::Find(const Unicode& needle, uint32_t mode) const {
  if (needle.IsEmpty()) return 0;
  if (encoding_ == ::Unicode::kEncodingNone) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return -1;
  }
  const Unicode* n = &needle;
  Unicode converted;
  if (needle.encoding_ != encoding_) {
    if (!OperandInMyEncoding(needle, converted)) return -1;
    n = &converted;
  }
  // The texts are searched as terminated texts: up to their first NUL.
  int64_t offset = -1;
  const bool exact = mode == kCompareExact;
  if (encoding_ == ::Unicode::kEncodingUtf8) {
    const std::string_view text(utf8_.c_str());
    const std::string_view what(n->utf8_.c_str());
    if (exact) {
      const size_t found = text.find(what);
      offset = found == std::string_view::npos ? -1 : static_cast<int64_t>(found);
    } else {
      offset = FindNoCase(text.data(), text.size(), what.data(), what.size());
    }
  } else if (encoding_ == ::Unicode::kEncodingUtf16LE) {
    const WStringView text(utf16_.c_str());
    const WStringView what(n->utf16_.c_str());
    if (exact) {
      const size_t found = text.find(what);
      offset = found == WStringView::npos ? -1 : static_cast<int64_t>(found);
    } else {
      offset = FindNoCase(text.data(), text.size(), what.data(), what.size());
    }
  } else {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return -1;
  }
  if (offset < 0) return -1;

  // The code points before the match.
  const uint8_t* cursor = StoredBytes();
  size_t remaining = static_cast<size_t>(offset) * ::Unicode::UnitSize(encoding_);
  int64_t count = 0;
  bool warned = false;
  while (remaining > 0) {
    uint32_t code_point = 0;
    bool had_error = false;
    if (::Unicode::NextCodePoint(encoding_, &cursor, &remaining, &code_point, &had_error) !=
        kStatusSuccess) {
      return -1;
    }
    if (had_error && !warned) {
      TK_UNIT_LOG(kUnit, kLogWarning, "Error encountered in Unicode string");
      warned = true;
    }
    ++count;
  }
  return count;
}

bool Unicode::StartsWith(const Unicode& prefix, uint32_t mode) const {
  if (prefix.IsEmpty()) return true;
  if (encoding_ == ::Unicode::kEncodingNone) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return false;
  }
  const Unicode* p = &prefix;
  Unicode converted;
  if (prefix.encoding_ != encoding_) {
    if (!OperandInMyEncoding(prefix, converted)) return false;
    p = &converted;
  }
  if (Length() < p->Length()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return false;
  }
  if (mode != kCompareCaseInsensitive && mode != kCompareExact) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return false;
  }
  // Comparing units after the ASCII lower-case mapping gives what comparing
  // ToLower copies gives, without the copies.
  const bool fold = mode == kCompareCaseInsensitive;
  const auto same = [fold](const auto* a, const auto* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      uint32_t ca = static_cast<uint32_t>(a[i]);
      uint32_t cb = static_cast<uint32_t>(b[i]);
      if (fold) {
        ca = AsciiLower(ca);
        cb = AsciiLower(cb);
      }
      if (ca != cb) return false;
    }
    return true;
  };
  if (encoding_ == ::Unicode::kEncodingUtf8) {
    return same(reinterpret_cast<const uint8_t*>(utf8_.data()),
                reinterpret_cast<const uint8_t*>(p->utf8_.data()), p->utf8_.size());
  }
  if (encoding_ == ::Unicode::kEncodingUtf16LE) {
    return same(utf16_.data(), p->utf16_.data(), p->utf16_.size());
  }
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  return false;
}

// ---- Case, environment, formatting --------------------------------------

void Unicode::ToLower() {
  switch (encoding_) {
    case ::Unicode::kEncodingNone:
      break;
    case ::Unicode::kEncodingUtf8:
      for (char& c : utf8_) c = static_cast<char>(AsciiLower(static_cast<uint8_t>(c)));
      break;
    case ::Unicode::kEncodingUtf16LE:
      for (char16_t& c : utf16_) c = static_cast<char16_t>(AsciiLower(c));
      break;
    case ::Unicode::kEncodingUtf16BE:
      for (char16_t& c : utf16_) {
        c = static_cast<char16_t>(ByteSwap16(static_cast<uint16_t>(AsciiLower(ByteSwap16(c)))));
      }
      break;
    case ::Unicode::kEncodingUtf32LE:
      for (char32_t& c : utf32_) c = static_cast<char32_t>(AsciiLower(c));
      break;
    case ::Unicode::kEncodingUtf32BE:
      for (char32_t& c : utf32_) c = static_cast<char32_t>(ByteSwap32(AsciiLower(ByteSwap32(c))));
      break;
    default:
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
      return;
  }
  TextChanged();
}

Unicode& Unicode::ExpandEnvironmentVariables() {
  if (encoding_ == ::Unicode::kEncodingNone) return *this;
  if (encoding_ != ::Unicode::kEncodingUtf8 && encoding_ != ::Unicode::kEncodingUtf16LE) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return *this;
  }
  if (IsEmpty()) return *this;
  // The expansion service works on UTF-16 text: UTF-8 text goes there and
  // back strictly, so nothing outside ASCII is mangled on the way.
  WString wide;
  const WString* input = &utf16_;
  if (encoding_ == ::Unicode::kEncodingUtf8) {
    if (Utf8ToWide(utf8_, wide) != kStatusSuccess) return *this;
    input = &wide;
  }
  WString expanded;
  if (StringLib::ExpandEnvironmentStrings(*input, expanded) != kStatusSuccess) return *this;
  if (encoding_ == ::Unicode::kEncodingUtf8) {
    std::string narrow;
    if (WideToUtf8(expanded, narrow) != kStatusSuccess) return *this;
    utf8_ = std::move(narrow);
  } else {
    utf16_ = std::move(expanded);
  }
  TextChanged();
  return *this;
}

NimboStatus Unicode::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const NimboStatus status = FormatVa(format, args);
  va_end(args);
  return status;
}

NimboStatus Unicode::FormatVa(const char* format, va_list args) {
  if (format == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  char* text = StringLib::FormatVaAlloc(format, args);
  if (text == nullptr) return TK_UNIT_FAIL(kUnit, kStatusImproperFormatString);
  Unicode result(static_cast<const char*>(text));
  std::free(text);
  *this = std::move(result);
  return kStatusSuccess;
}

NimboStatus Unicode::FormatWide(const char16_t* format, ...) {
  if (format == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  va_list args;
  va_start(args, format);
  char16_t* text = StringLib::FormatWideVaAlloc(format, args);
  va_end(args);
  if (text == nullptr) return TK_UNIT_FAIL(kUnit, kStatusImproperFormatString);
  Unicode result(static_cast<const char16_t*>(text));
  std::free(text);
  *this = std::move(result);
  return kStatusSuccess;
}

}  // namespace StringLib
