// The JSON reader: one pass over the text with no tokenizer allocations.
// Plain stretches of strings are found eight bytes at a time; in share
// mode the values and the bytes of their texts are carved from one value
// arena (a text value is a slice of bytes beside it, so no value costs a
// heap allocation of its own); keys are views of the input until the map
// copies them; numbers are typed from their text and converted
// without strtod's locale and errno handling. The input is checked to be
// well-formed UTF-8 once, before anything is read, so the values are built
// directly (the map's cleaning of text would find nothing to clean); only a
// string with an unpaired surrogate escape goes through the map's Unicode
// setters, which store it as U+FFFD with its raw companion.
#include "document/json/json_deserializer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/logging/unit_trace.h"
#include "core/status.h"
#include "document/internal/arena_list.h"
#include "document/internal/key_order.h"
#include "document/internal/value_arena.h"
#include "document/text/text_conversion.h"
#include "document/utf/unicode.h"
#include "document/utf/utf_codec.h"
#include "winemu/base/hex_digit.h"
#include "winemu/base/utf_codec.h"

namespace Quorvel {
namespace {

constexpr char kUnit[] = "JsonDeserializer";
constexpr char kDepthUnit[] = "Deserializer";

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The value of four hexadecimal digits, or -1.
int32_t HexQuad(const char* p) {
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = winemu::HexDigitValue(p[i]);
    if (digit < 0) return -1;
    value = (value << 4) | digit;
  }
  return value;
}

// For each byte value: 0 plain, 1 a control byte, 2 the double quote or the
// backslash (the bytes that end a plain stretch of a string).
constexpr std::array<uint8_t, 256> MakeStringByteKinds() {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[c] = 1;
  kinds['"'] = 2;
  kinds['\\'] = 2;
  return kinds;
}
constexpr std::array<uint8_t, 256> kStringByteKinds = MakeStringByteKinds();

// The first double quote or backslash at or after p (end when there is
// none); control is set when a byte below 0x20 is passed on the way. Eight
// bytes at a time: the lowest flagged byte of the word masks is exact (a
// borrow only runs upwards from a byte that really matched).
[[gnu::always_inline]] inline const char* ScanPlain(const char* p, const char* end, bool& control) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    const uint64_t quotes = word ^ (kOnes * 0x22);
    const uint64_t slashes = word ^ (kOnes * 0x5C);
    const uint64_t mask = (((word - kOnes * 0x20) & ~word) | ((quotes - kOnes) & ~quotes) |
                           ((slashes - kOnes) & ~slashes)) &
                          kHighs;
    if (mask == 0) {
      p += 8;
      continue;
    }
    p += std::countr_zero(mask) / 8;
    if (kStringByteKinds[static_cast<unsigned char>(*p)] == 2) return p;
    control = true;
    ++p;
  }
  for (; p < end; ++p) {
    const uint8_t kind = kStringByteKinds[static_cast<unsigned char>(*p)];
    if (kind == 2) return p;
    if (kind == 1) control = true;
  }
  return end;
}

// The length of the UTF-8 sequence that lead begins (the input is known to
// be well-formed, so this is the character's whole length).
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// True when the three bytes at p are the generalised UTF-8 form of a
// surrogate (ED A0..BF xx).
bool IsSurrogateForm(const char* p, size_t left) {
  return left >= 3 && static_cast<unsigned char>(p[0]) == 0xED &&
         static_cast<unsigned char>(p[1]) >= 0xA0;
}

// Unescapes the escape whose backslash is at r (a byte follows it before
// end), writing at w; both move past what they used. False for a malformed
// \u escape. Six escape bytes give at most three bytes, twelve at most four:
// the unescaped text never outgrows the raw one.
bool DecodeEscape(const char*& r, const char* end, char*& w, bool& weighted, bool& lone) {
  const char code = r[1];
  r += 2;
  switch (code) {
    case '"':
    case '\\':
      *w++ = code;
      weighted = true;
      return true;
    case '/':
      *w++ = '/';
      return true;
    case 'b':
      *w++ = '\b';
      weighted = true;
      return true;
    case 'f':
      *w++ = '\f';
      weighted = true;
      return true;
    case 'n':
      *w++ = '\n';
      weighted = true;
      return true;
    case 'r':
      *w++ = '\r';
      weighted = true;
      return true;
    case 't':
      *w++ = '\t';
      weighted = true;
      return true;
    case 'u': {
      const int32_t unit = end - r >= 4 ? HexQuad(r) : -1;
      if (unit < 0) return false;
      r += 4;
      uint32_t cp = static_cast<uint32_t>(unit);
      if (::Unicode::IsHighSurrogate(cp) && end - r >= 6 && r[0] == '\\' && r[1] == 'u') {
        const int32_t low = HexQuad(r + 2);
        if (low >= 0 && ::Unicode::IsLowSurrogate(static_cast<uint32_t>(low))) {
          cp = ::Unicode::CombineSurrogates(cp, static_cast<uint32_t>(low));
          r += 6;
        }
      }
      if (cp < 0x80 && JsonEscapeWeight[cp] != 0) weighted = true;
      // Surrogates get the three-byte form UTF-8 refuses; the caller
      // replaces them or keeps the string's UTF-16 companion.
      if (::Unicode::IsSurrogate(cp)) lone = true;
      w += winemu::EncodeUtf8(cp, w);
      return true;
    }
    default:
      // An unknown escape is dropped with the whole character after the
      // backslash, so no piece of a multi-byte character stays behind (the
      // input is well-formed UTF-8, so the character is whole).
      r += SequenceLength(static_cast<unsigned char>(code)) - 1;
      return true;
  }
}

// A digit 1-9 in the mantissa of the number text [start, end).
bool HasNonZeroDigit(const char* start, const char* end) {
  for (const char* p = start; p < end && *p != 'e' && *p != 'E'; ++p) {
    if (*p >= '1' && *p <= '9') return true;
  }
  return false;
}

NimboStatus NumberOutOfRange(const char* start, const char* end) {
  const std::string text(start, end);
  TK_UNIT_LOG(kUnit, kLogError, "Number is too large or too negative or too small(%s)",
              text.c_str());
  return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
}

NimboStatus PrecisionViolated() {
  TK_UNIT_LOG(kUnit, kLogError, "Full precision assumption violated.");
  return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
}

}  // namespace

// ---- Set-up -------------------------------------------------------------

JsonDeserializer::~JsonDeserializer() {
  if (values_ != nullptr) values_->Close();
}

template <typename T, typename... Args>
std::shared_ptr<T> JsonDeserializer::NewValue(Args&&... args) {
  if (values_ == nullptr) return std::make_shared<T>(std::forward<Args>(args)...);
  return std::allocate_shared<T>(internal::ArenaAllocator<T>(values_), std::forward<Args>(args)...);
}

NimboStatus JsonDeserializer::Init(std::string_view text, int share) {
  Reset();
  // An empty view may have no storage at all, which memchr must not get.
  if (text.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  const void* nul = std::memchr(text.data(), 0, text.size());
  if (nul != nullptr) text = text.substr(0, static_cast<const char*>(nul) - text.data());
  if (text.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  if (::Unicode::ValidateUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size()) !=
      kStatusSuccess) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  if (share != 0) {
    auto copy = std::make_shared<const StringLib::Unicode>(text);
    size_t copy_length = 0;
    data = copy->GetUtf8(::Unicode::kConvertStrict, &copy_length);
    length = copy_length;
    owner = std::move(copy);
    if (length != text.size()) {
      Reset();
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    }
  } else {
    data = text.data();
    length = text.size();
  }
  position = 0;
  return kStatusSuccess;
}

void JsonDeserializer::Reset() {
  owner.reset();
  position = 0;
  data = nullptr;
  length = 0;
}

NimboStatus JsonDeserializer::Deserialize(std::string_view text, QuorvelMap& out, int share) {
  // The text is read in place; with sharing, the values and the bytes of
  // their texts are carved from one value arena that lives as long as they
  // do (so the caller's text may go right after the call), without it each
  // text is a string of its own.
  JsonDeserializer reader;
  NimboStatus status = reader.Init(text, 0);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  reader.values_ = internal::ValueArena::Create(reader.length);
  reader.arena_text_ = share != 0;
  const int first = reader.Peek();
  if (first != kJsonClassObjectOpen) {
    reader.Reset();
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  (void)out.Clear();
  status = reader.ParseObject(kMaxNestingDepth, out, share);
  reader.Reset();
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return kStatusSuccess;
}

// ---- Tokens -------------------------------------------------------------

NimboStatus JsonDeserializer::ReadLiteral(const char* literal, size_t literal_length) {
  if (literal == nullptr || literal_length == 0)
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  for (size_t i = 0; i < literal_length; ++i) {
    if (position >= length) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    if (data[position++] != literal[i]) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  return kStatusSuccess;
}

NimboStatus JsonDeserializer::ReadBool(bool& out) {
  const int kind = Peek();
  NimboStatus status;
  if (kind == kJsonClassTrue) {
    status = ReadLiteral("true", 4);
    if (status == kStatusSuccess) out = true;
  } else if (kind == kJsonClassFalse) {
    status = ReadLiteral("false", 5);
    if (status == kStatusSuccess) out = false;
  } else {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  return status;
}

NimboStatus JsonDeserializer::ReadNull() {
  if (Peek() != kJsonClassNull) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  return ReadLiteral("null", 4);
}

NimboStatus JsonDeserializer::ReadNumber(JsonNumber& out) {
  if (Peek() != kJsonClassNumber) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  const char* const start = data + position;
  const char* const end = data + length;
  const char* p = start;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end || !IsDigit(*p)) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  // Leading zeros and hexadecimal forms are refused.
  if (*p == '0' && p + 1 < end && (IsDigit(p[1]) || p[1] == 'x' || p[1] == 'X')) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  const char* const digits = p;
  while (p < end && IsDigit(*p)) ++p;
  const size_t digit_count = static_cast<size_t>(p - digits);
  // The extent strtod would convert: digits, an optional '.' with optional
  // digits, an optional exponent that has at least one digit.
  bool fraction = false;
  bool exponent = false;
  if (p < end && *p == '.') {
    fraction = true;
    ++p;
    // A point takes at least one digit, whatever follows it: "2." and
    // "2.e3" are no numbers.
    if (p == end || !IsDigit(*p)) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (q < end && IsDigit(*q)) {
      exponent = true;
      p = q;
      while (p < end && IsDigit(*p)) ++p;
    }
  }
  if (fraction || exponent) {
    double value = 0;
    const auto result = std::from_chars(start, p, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) return NumberOutOfRange(start, p);
    if (result.ec != std::errc() || result.ptr != p)
      return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    // Subnormal doubles are in the range (the writers produce them); only
    // a number that overflows, or a non-zero one that rounds to zero, is
    // not.
    if (!std::isfinite(value) || (value == 0 && HasNonZeroDigit(start, p))) {
      return NumberOutOfRange(start, p);
    }
    out.value.asDouble = value;
    out.isInteger = false;
    out.isSigned = false;
    position = static_cast<size_t>(p - data);
    return kStatusSuccess;
  }
  uint64_t magnitude = 0;
  if (digit_count <= 19) {
    for (const char* d = digits; d < p; ++d) magnitude = magnitude * 10 + (*d - '0');
  } else {
    for (const char* d = digits; d < p; ++d) {
      const uint64_t digit = static_cast<uint64_t>(*d - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) {
        // Beyond 64 bits: a number still within the double range breaks the
        // full-precision rule; one beyond it is simply out of range.
        if (digit_count > 309) return NumberOutOfRange(start, p);
        return PrecisionViolated();
      }
      magnitude = magnitude * 10 + digit;
    }
  }
  if (negative && magnitude != 0) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return PrecisionViolated();
    out.value.asSigned = static_cast<int64_t>(0 - magnitude);
    out.isInteger = true;
    out.isSigned = true;
  } else {
    // Minus zero reads as the unsigned 0.
    out.value.asUnsigned = magnitude;
    out.isInteger = true;
    out.isSigned = false;
  }
  position = static_cast<size_t>(p - data);
  return kStatusSuccess;
}

size_t JsonDeserializer::Unescape(const char* begin, const char* end, char* out, bool& weighted,
                                  bool& lone) {
  char* w = out;
  const char* r = begin;
  while (r < end) {
    if (*r != '\\') {
      const void* next = std::memchr(r, '\\', static_cast<size_t>(end - r));
      const char* stop = next == nullptr ? end : static_cast<const char*>(next);
      std::memcpy(w, r, static_cast<size_t>(stop - r));
      w += stop - r;
      r = stop;
      continue;
    }
    // The scan that found end made sure a byte follows every backslash.
    if (!DecodeEscape(r, end, w, weighted, lone)) return SIZE_MAX;
  }
  return static_cast<size_t>(w - out);
}

NimboStatus JsonDeserializer::ScanString(std::string_view& text, std::string& scratch,
                                         bool to_arena, StringFacts& facts, bool& in_arena) {
  const char* const start = data + position + 1;
  const char* const end = data + length;
  bool control = false;
  const char* p = ScanPlain(start, end, control);
  if (p == end) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  in_arena = false;
  if (*p == '"') {
    text = std::string_view(start, static_cast<size_t>(p - start));
    position = static_cast<size_t>(p + 1 - data);
    facts.needsEscape = control;
    facts.loneSurrogate = false;
    return kStatusSuccess;
  }
  // An escape: find the closing quote first (a backslash always takes the
  // byte after it), then unescape into room of the raw length, which the
  // unescaped text never exceeds.
  const char* q = p;
  for (;;) {
    if (end - q < 2) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    q = ScanPlain(q + 2, end, control);
    if (q == end) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    if (*q == '"') break;
  }
  const size_t raw = static_cast<size_t>(q - start);
  in_arena = to_arena && values_ != nullptr;
  char* room;
  if (in_arena) {
    room = values_->AllocateText(raw);
  } else {
    scratch.resize(raw);
    room = scratch.data();
  }
  bool weighted = false;
  bool lone = false;
  const size_t plain = static_cast<size_t>(p - start);
  std::memcpy(room, start, plain);
  const size_t rest = Unescape(p, q, room + plain, weighted, lone);
  if (rest == SIZE_MAX) {
    if (in_arena) values_->ShrinkText(raw);
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  const size_t written = plain + rest;
  if (in_arena) {
    values_->ShrinkText(raw - written);
  } else {
    scratch.resize(written);
  }
  text = std::string_view(room, written);
  position = static_cast<size_t>(q + 1 - data);
  facts.needsEscape = control || weighted;
  facts.loneSurrogate = lone;
  return kStatusSuccess;
}

NimboStatus JsonDeserializer::ReadString(std::string& out, StringSlice* slice, StringFacts* facts) {
  SkipWhiteSpace();
  if (data == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  out.clear();
  if (position >= length || data[position] != '"') return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  std::string_view text;
  StringFacts found;
  bool in_arena = false;
  const NimboStatus status = ScanString(text, out, false, found, in_arena);
  if (status != kStatusSuccess) {
    out.clear();
    return status;
  }
  const bool escaped = text.data() == out.data();
  if (!escaped) {
    if (slice != nullptr && owner != nullptr) {
      *slice = StringSlice(owner, text.data(), text.size());
    } else {
      out.assign(text);
    }
  }
  if (facts != nullptr) {
    *facts = found;
  } else if (found.loneSurrogate) {
    ReplaceLoneSurrogates(out);
  }
  return kStatusSuccess;
}

Buffer JsonDeserializer::UTF16LEOfString(std::string_view text) {
  const WString wide = winemu::Wtf8ToUtf16(text);
  Buffer units;
  units.Reserve(wide.size() * 2);
  for (const char16_t unit : wide) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8)};
    units.Append(bytes, 2);
  }
  return units;
}

void JsonDeserializer::ReplaceLoneSurrogates(std::string& text) {
  std::string clean;
  clean.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (IsSurrogateForm(text.data() + i, text.size() - i)) {
      clean.append("\xEF\xBF\xBD");
      i += 3;
    } else {
      clean.push_back(text[i]);
      ++i;
    }
  }
  text.swap(clean);
}

// ---- Structure ----------------------------------------------------------

QuorvelValue JsonDeserializer::MakeNumber(const JsonNumber& number) {
  if (!number.isInteger) return NewValue<QuorvelDouble>(number.value.asDouble);
  if (number.isSigned) return NewValue<QuorvelS64>(number.value.asSigned);
  return NewValue<QuorvelU64>(number.value.asUnsigned);
}

NimboStatus JsonDeserializer::ReadStringValue(int share, QuorvelValue& value,
                                              bool& needs_companion) {
  std::string_view text;
  StringFacts facts;
  bool in_arena = false;
  const bool arena_text = arena_text_ && values_ != nullptr;
  const NimboStatus status = ScanString(text, value_scratch_, arena_text, facts, in_arena);
  if (status != kStatusSuccess) return status;
  needs_companion = facts.loneSurrogate;
  if (facts.loneSurrogate) {
    companion_text_.assign(text);
    value.reset();
  } else if (arena_text && !text.empty()) {
    // The value and its text share the arena: a slice without owner.
    const char* bytes = text.data();
    if (!in_arena) {
      char* copy = values_->AllocateText(text.size());
      std::memcpy(copy, text.data(), text.size());
      bytes = copy;
    }
    value = NewValue<QuorvelString>(StringSlice(nullptr, bytes, text.size()), facts.needsEscape);
  } else if (share != 0 && owner != nullptr && text.data() != value_scratch_.data()) {
    value =
        NewValue<QuorvelString>(StringSlice(owner, text.data(), text.size()), facts.needsEscape);
  } else {
    value = NewValue<QuorvelString>(std::string(text), facts.needsEscape);
  }
  return kStatusSuccess;
}

template <typename T>
internal::ArenaList<T> JsonDeserializer::TakeCollected(std::vector<T>& collected) {
  internal::ArenaList<T> list;
  if (collected.empty()) return list;
  if (values_ != nullptr) {
    T* room = values_->AllocateRoom<T>(collected.size());
    std::uninitialized_move(collected.begin(), collected.end(), room);
    list = internal::ArenaList<T>::Borrow(room, collected.size());
  } else {
    list.reserve(collected.size());
    for (T& item : collected) list.push_back(std::move(item));
  }
  collected.clear();
  return list;
}

void JsonDeserializer::FlushPending(std::vector<QuorvelMap::Entry>& pending, QuorvelMap& map) {
  map.AdoptSortedEntries(TakeCollected(pending), values_);
}

NimboStatus JsonDeserializer::CollectArray(uint32_t depth, int share, QuorvelValue& out,
                                           bool& stopped) {
  stopped = false;
  if (depth == 0) {
    TK_UNIT_LOG(kDepthUnit, kLogError, "JSON array exceeds the maximum nesting depth of %zu",
                static_cast<size_t>(kMaxNestingDepth));
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  if (PeekHere() != kJsonClassArrayOpen) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  ++position;
  if (pending_elements_.size() <= depth) pending_elements_.resize(depth + 1);
  std::vector<QuorvelValue>& elements = pending_elements_[depth];
  elements.clear();
  // Whatever ends the array, the elements read go into the vector (none on
  // a failure before the first one, as the map's appends would have left).
  const auto finish = [&](NimboStatus status) {
    if (status == kStatusSuccess || !elements.empty()) {
      auto vector = NewValue<QuorvelVector>();
      vector->AdoptElements(TakeCollected(elements));
      out = std::move(vector);
    }
    return status;
  };
  if (PeekHere() == kJsonClassArrayClose) {
    ++position;
    return finish(kStatusSuccess);
  }
  for (;;) {
    NimboStatus status = kStatusSuccess;
    switch (PeekHere()) {
      case kJsonClassObjectOpen: {
        auto child = NewValue<QuorvelMap>();
        status = ParseObject(depth - 1, *child, share);
        if (status != kStatusSuccess) return finish(TK_UNIT_FAIL(kUnit, status));
        elements.push_back(std::move(child));
        break;
      }
      case kJsonClassQuote: {
        const size_t start = position;
        QuorvelValue value;
        bool needs_companion = false;
        status = ReadStringValue(share, value, needs_companion);
        if (status != kStatusSuccess) return finish(TK_UNIT_FAIL(kUnit, status));
        if (needs_companion) {
          // Read again through the map, which keeps the list companion.
          position = start;
          stopped = true;
          return finish(kStatusSuccess);
        }
        elements.push_back(std::move(value));
        break;
      }
      case kJsonClassNumber: {
        JsonNumber number;
        status = ReadNumber(number);
        if (status != kStatusSuccess) return finish(TK_UNIT_FAIL(kUnit, status));
        elements.push_back(MakeNumber(number));
        break;
      }
      case kJsonClassTrue:
      case kJsonClassFalse: {
        bool flag = false;
        status = ReadBool(flag);
        if (status != kStatusSuccess) return finish(TK_UNIT_FAIL(kUnit, status));
        elements.push_back(NewValue<QuorvelBool>(flag));
        break;
      }
      case kJsonClassNull:
        status = ReadNull();
        if (status != kStatusSuccess) return finish(TK_UNIT_FAIL(kUnit, status));
        elements.push_back(NewValue<QuorvelNull>());
        break;
      default:
        // The end, a closing bracket after a comma, and an array directly
        // inside an array.
        return finish(TK_UNIT_FAIL(kUnit, kStatusInvalidInput));
    }
    const int next = PeekHere();
    if (next == kJsonClassArrayClose) {
      ++position;
      return finish(kStatusSuccess);
    }
    if (next != kJsonClassComma) return finish(TK_UNIT_FAIL(kUnit, kStatusInvalidInput));
    ++position;
  }
}

NimboStatus JsonDeserializer::ParseObject(uint32_t depth, QuorvelMap& map, int share) {
  if (depth == 0) {
    TK_UNIT_LOG(kDepthUnit, kLogError, "JSON object exceeds the maximum nesting depth of %zu",
                static_cast<size_t>(kMaxNestingDepth));
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  if (PeekHere() != kJsonClassObjectOpen) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  ++position;
  if (PeekHere() == kJsonClassObjectClose) {
    ++position;
    return kStatusSuccess;
  }
  // Members are collected while their keys ascend (as this system's own
  // writer puts them) and carry plain values, then handed to the map in one
  // piece. Anything else (a key out of order or repeated, an array, a text
  // that needs a companion) first moves what was collected into the map,
  // and the rest of the object goes through the map's setters, whose rules
  // for repeated keys, arrays and companions then apply unchanged.
  if (pending_.size() <= depth) pending_.resize(depth + 1);
  std::vector<QuorvelMap::Entry>& pending = pending_[depth];
  pending.clear();
  bool collecting = map.IsEmpty();
  // The key is a view of the input, or of key_scratch when it had escapes;
  // the map copies it.
  std::string key_scratch;
  // Set once a raw companion was stored in this map: later text then goes
  // through the map's setters, which keep companions consistent with it.
  bool companions = false;
  // Stores one plain value under key: collected, or set in the map.
  const auto store = [&](std::string_view key, QuorvelValue value) -> NimboStatus {
    if (collecting) {
      if (pending.empty() || internal::KeyBefore(pending.back().key, key)) {
        pending.push_back(QuorvelMap::Entry{std::string(key), std::move(value)});
        return kStatusSuccess;
      }
      FlushPending(pending, map);
      collecting = false;
    }
    return map.SetValue(key, std::move(value));
  };
  const auto stop_collecting = [&]() {
    if (!collecting) return;
    FlushPending(pending, map);
    collecting = false;
  };
  // A failure keeps the members read before it, as the setters would have.
  struct FlushOnExit {
    decltype(stop_collecting)& flush;
    ~FlushOnExit() { flush(); }
  } flush_on_exit{stop_collecting};
  for (;;) {
    if (PeekHere() != kJsonClassQuote) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    std::string_view key;
    StringFacts key_facts;
    bool in_arena = false;
    NimboStatus status = ScanString(key, key_scratch, false, key_facts, in_arena);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    if (key_facts.loneSurrogate) {
      if (key.data() != key_scratch.data()) key_scratch.assign(key);
      ReplaceLoneSurrogates(key_scratch);
      key = key_scratch;
    }
    if (PeekHere() != kJsonClassColon) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    ++position;
    switch (PeekHere()) {
      case kJsonClassObjectOpen: {
        auto child = NewValue<QuorvelMap>();
        status = ParseObject(depth - 1, *child, share);
        if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
        status = store(key, std::move(child));
        break;
      }
      case kJsonClassArrayOpen: {
        // A new key takes its array whole; a repeated one goes through the
        // map, which appends to the vector already there.
        if (!collecting || (!pending.empty() && !internal::KeyBefore(pending.back().key, key))) {
          stop_collecting();
          status = ParseArray(depth - 1, map, key, share);
          break;
        }
        QuorvelValue vector;
        bool stopped = false;
        status = CollectArray(depth - 1, share, vector, stopped);
        if (vector) {
          const NimboStatus stored = store(key, std::move(vector));
          if (status == kStatusSuccess) status = stored;
        }
        if (status == kStatusSuccess && stopped) {
          stop_collecting();
          status = ParseArrayElements(depth - 1, map, key, share);
        }
        break;
      }
      case kJsonClassQuote: {
        QuorvelValue value;
        bool needs_companion = false;
        status = ReadStringValue(share, value, needs_companion);
        if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
        if (needs_companion) {
          stop_collecting();
          const StringLib::Unicode units(UTF16LEOfString(companion_text_),
                                         ::Unicode::kEncodingUtf16LE);
          status = map.SetUnicode(key, units);
          companions = true;
        } else if (companions) {
          std::string text;
          status = value->GetString(text);
          if (status == kStatusSuccess) status = map.SetStringMoved(key, std::move(text));
        } else {
          status = store(key, std::move(value));
        }
        break;
      }
      case kJsonClassNumber: {
        JsonNumber number;
        status = ReadNumber(number);
        if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
        status = store(key, MakeNumber(number));
        break;
      }
      case kJsonClassTrue:
      case kJsonClassFalse: {
        bool flag = false;
        status = ReadBool(flag);
        if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
        status = store(key, NewValue<QuorvelBool>(flag));
        break;
      }
      case kJsonClassNull:
        status = ReadNull();
        if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
        status = store(key, NewValue<QuorvelNull>());
        break;
      default:
        return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    }
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    const int next = PeekHere();
    if (next == kJsonClassObjectClose) {
      ++position;
      return kStatusSuccess;
    }
    if (next != kJsonClassComma) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    ++position;
  }
}

NimboStatus JsonDeserializer::ParseArray(uint32_t depth, QuorvelMap& map, std::string_view key,
                                         int share) {
  if (depth == 0) {
    TK_UNIT_LOG(kDepthUnit, kLogError, "JSON array exceeds the maximum nesting depth of %zu",
                static_cast<size_t>(kMaxNestingDepth));
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  if (PeekHere() != kJsonClassArrayOpen) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  ++position;
  return ParseArrayElements(depth, map, key, share);
}

NimboStatus JsonDeserializer::ParseArrayElements(uint32_t depth, QuorvelMap& map,
                                                 std::string_view key, int share) {
  if (PeekHere() == kJsonClassArrayClose) {
    ++position;
    (void)map.EnsureVector(key);
    return kStatusSuccess;
  }
  // The vector under key, found (or created) when the first element is
  // stored: a key that holds another kind fails there with -9.
  QuorvelVector* vector = nullptr;
  const auto append = [&](QuorvelValue value) -> NimboStatus {
    if (vector == nullptr) {
      const NimboStatus found = map.GetVectorForAppend(key, vector);
      if (found != kStatusSuccess) return found;
    }
    vector->Append(std::move(value));
    return kStatusSuccess;
  };
  bool companions = false;
  for (;;) {
    NimboStatus status;
    switch (PeekHere()) {
      case kJsonClassObjectOpen: {
        auto child = NewValue<QuorvelMap>();
        status = ParseObject(depth - 1, *child, share);
        if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
        status = append(std::move(child));
        break;
      }
      case kJsonClassQuote: {
        QuorvelValue value;
        bool needs_companion = false;
        status = ReadStringValue(share, value, needs_companion);
        if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
        if (needs_companion || companions) {
          // The map's appends keep the list companion beside the vector.
          if (needs_companion) {
            const StringLib::Unicode units(UTF16LEOfString(companion_text_),
                                           ::Unicode::kEncodingUtf16LE);
            status = map.AppendUnicode(key, units);
            companions = true;
          } else {
            std::string text;
            status = value->GetString(text);
            if (status == kStatusSuccess) status = map.AppendStringMoved(key, std::move(text));
          }
          if (status == kStatusSuccess && vector == nullptr) {
            status = map.GetVectorForAppend(key, vector);
          }
        } else {
          status = append(std::move(value));
        }
        break;
      }
      case kJsonClassNumber: {
        JsonNumber number;
        status = ReadNumber(number);
        if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
        status = append(MakeNumber(number));
        break;
      }
      case kJsonClassTrue:
      case kJsonClassFalse: {
        bool flag = false;
        status = ReadBool(flag);
        if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
        status = append(NewValue<QuorvelBool>(flag));
        break;
      }
      case kJsonClassNull:
        status = ReadNull();
        if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
        status = append(NewValue<QuorvelNull>());
        break;
      default:
        // The end, a closing bracket after a comma, and an array directly
        // inside an array.
        return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    }
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    const int next = PeekHere();
    if (next == kJsonClassArrayClose) {
      ++position;
      (void)map.EnsureVector(key);
      return kStatusSuccess;
    }
    if (next != kJsonClassComma) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    ++position;
  }
}

}  // namespace Quorvel
