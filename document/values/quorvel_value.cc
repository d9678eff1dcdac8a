// The value kinds of the document library: the base answers, the scalar
// kinds, String (owned text or a slice of shared input) and Vector, their
// getters' conversions, Clone, Clear and DataSize, and the per-thread nesting
// guard of the recursive walks. Compare lives in quorvel_compare.cc and the
// serialisers in the writer files.
#include "document/values/quorvel_value.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "core/logging/unit_trace.h"
#include "document/internal/value_arena.h"
#include "document/text/number_parsing.h"
#include "document/text/text_conversion.h"
#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/hex_digit.h"

namespace Quorvel {
namespace {

constexpr char kUnitBase[] = "Base";
constexpr char kUnitU64[] = "U64";
constexpr char kUnitS64[] = "S64";
constexpr char kUnitDouble[] = "Double";
constexpr char kUnitString[] = "String";
constexpr char kUnitVector[] = "Vector";

// Per-thread state of the nesting guard: the containers of the walk in
// progress (the last kMaxNestingDepth of them) and the last refusal.
struct NestingState {
  uint32_t depth = 0;
  NimboStatus last_refusal = kStatusSuccess;
  const void* path[kMaxNestingDepth] = {};
};
thread_local NestingState nesting_state;

constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr double kTwoPow63 = 9223372036854775808.0;

// A decimal rendering of an integer.
template <typename Integer>
void AssignDecimal(std::string& out, Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.assign(digits, static_cast<size_t>(result.ptr - digits));
}

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The automatic-base integer conversion of strtoull/strtoll: white space,
// optional sign, "0x"/"0X" for base 16, a leading "0" for base 8, else base
// 10; stops at the first byte that is not a digit of the base. magnitude
// receives the digits' value; false when no digit was read or the magnitude
// passed 2^64 - 1.
bool ParseAutoBase(std::string_view text, bool& negative, uint64_t& magnitude) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsCSpace(text[i])) ++i;
  negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  unsigned base = 10;
  bool any_digit = false;
  if (i < n && text[i] == '0') {
    // "0x" selects base 16 only when a hexadecimal digit follows; otherwise
    // the '0' is the number (as strtoull reads "0x" as 0).
    if (i + 2 < n && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        winemu::HexDigitValue(text[i + 2]) >= 0) {
      base = 16;
      i += 2;
    } else {
      base = 8;
      any_digit = true;  // the leading zero itself
      ++i;
    }
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; i < n; ++i) {
    const int value_of_digit = winemu::HexDigitValue(text[i]);
    if (value_of_digit < 0) break;
    const unsigned digit = static_cast<unsigned>(value_of_digit);
    if (digit >= base) break;
    any_digit = true;
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) overflow = true;
    value = value * base + digit;
  }
  if (!any_digit || overflow) return false;
  magnitude = value;
  return true;
}

}  // namespace

// ---- NestingGuard -----------------------------------------------------

NestingGuard::NestingGuard(const void* container) noexcept {
  NestingState& state = nesting_state;
  if (state.depth == 0) state.last_refusal = kStatusSuccess;
  if (state.depth >= kMaxNestingDepth) {
    bool cycle = false;
    for (uint32_t i = 0; i < kMaxNestingDepth; ++i) {
      if (state.path[i] == container) {
        cycle = true;
        break;
      }
    }
    status_ = cycle ? kStatusNestingCycle : kStatusNestingTooDeep;
    if (state.last_refusal == kStatusSuccess) {
      if (cycle) {
        TK_UNIT_LOG("Map", kLogError, "Document holds a container inside itself; walk refused");
      } else {
        TK_UNIT_LOG("Map", kLogError, "Document exceeds the maximum nesting depth of %u",
                    kMaxNestingDepth);
      }
    }
    state.last_refusal = status_;
    return;
  }
  state.path[state.depth] = container;
  ++state.depth;
  entered_ = true;
}

NestingGuard::~NestingGuard() {
  if (entered_) --nesting_state.depth;
}

NimboStatus NestingGuard::LastRefusal() { return nesting_state.last_refusal; }
void NestingGuard::ResetLastRefusal() { nesting_state.last_refusal = kStatusSuccess; }
uint32_t NestingGuard::CurrentDepth() { return nesting_state.depth; }

// ---- Base -------------------------------------------------------------

QuorvelAbstract::~QuorvelAbstract() = default;

NimboStatus QuorvelAbstract::IsNull() const { return TK_UNIT_FAIL(kUnitBase, kStatusInvalidType); }
NimboStatus QuorvelAbstract::GetBool(bool&) const {
  return TK_UNIT_FAIL(kUnitBase, kStatusInvalidType);
}
NimboStatus QuorvelAbstract::GetDouble(double&) const {
  return TK_UNIT_FAIL(kUnitBase, kStatusInvalidType);
}
NimboStatus QuorvelAbstract::GetU64(uint64_t&) const {
  return TK_UNIT_FAIL(kUnitBase, kStatusInvalidType);
}
NimboStatus QuorvelAbstract::GetS64(int64_t&) const {
  return TK_UNIT_FAIL(kUnitBase, kStatusInvalidType);
}
NimboStatus QuorvelAbstract::GetString(std::string&) const { return kStatusInvalidType; }
NimboStatus QuorvelAbstract::GetBinary(Buffer&) const {
  return TK_UNIT_FAIL(kUnitBase, kStatusInvalidType);
}

NimboStatus QuorvelAbstract::CompareChecked(const QuorvelAbstract& other, int& order) const {
  const bool outermost = NestingGuard::CurrentDepth() == 0;
  const NimboStatus before = NestingGuard::LastRefusal();
  if (outermost) NestingGuard::ResetLastRefusal();
  order = Compare(other);
  const NimboStatus refusal = NestingGuard::LastRefusal();
  if (!outermost && refusal == before) return kStatusSuccess;
  return refusal;
}

// ---- Null -------------------------------------------------------------

NimboStatus QuorvelNull::Clone(QuorvelValue& out) const {
  out = internal::NewValue<QuorvelNull>();
  return kStatusSuccess;
}
NimboStatus QuorvelNull::Clear() { return kStatusSuccess; }
NimboStatus QuorvelNull::IsNull() const { return kStatusSuccess; }

// ---- Bool -------------------------------------------------------------

NimboStatus QuorvelBool::Clone(QuorvelValue& out) const {
  out = internal::NewValue<QuorvelBool>(value_);
  return kStatusSuccess;
}
NimboStatus QuorvelBool::Clear() {
  value_ = false;
  return kStatusSuccess;
}
NimboStatus QuorvelBool::GetBool(bool& out) const {
  out = value_;
  return kStatusSuccess;
}
NimboStatus QuorvelBool::GetString(std::string& out) const {
  out.assign(value_ ? "true" : "false");
  return kStatusSuccess;
}

// ---- U64 --------------------------------------------------------------

NimboStatus QuorvelU64::Clone(QuorvelValue& out) const {
  out = internal::NewValue<QuorvelU64>(value_);
  return kStatusSuccess;
}
NimboStatus QuorvelU64::Clear() {
  value_ = 0;
  return kStatusSuccess;
}
NimboStatus QuorvelU64::GetDouble(double& out) const {
  out = static_cast<double>(value_);
  return kStatusSuccess;
}
NimboStatus QuorvelU64::GetU64(uint64_t& out) const {
  out = value_;
  return kStatusSuccess;
}
NimboStatus QuorvelU64::GetS64(int64_t& out) const {
  if (value_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return TK_UNIT_FAIL(kUnitU64, kStatusInvalidType);
  }
  out = static_cast<int64_t>(value_);
  return kStatusSuccess;
}
NimboStatus QuorvelU64::GetString(std::string& out) const {
  AssignDecimal(out, value_);
  return kStatusSuccess;
}

// ---- S64 --------------------------------------------------------------

NimboStatus QuorvelS64::Clone(QuorvelValue& out) const {
  out = internal::NewValue<QuorvelS64>(value_);
  return kStatusSuccess;
}
NimboStatus QuorvelS64::Clear() {
  value_ = 0;
  return kStatusSuccess;
}
NimboStatus QuorvelS64::GetDouble(double& out) const {
  out = static_cast<double>(value_);
  return kStatusSuccess;
}
NimboStatus QuorvelS64::GetU64(uint64_t& out) const {
  if (value_ < 0) return TK_UNIT_FAIL(kUnitS64, kStatusInvalidType);
  out = static_cast<uint64_t>(value_);
  return kStatusSuccess;
}
NimboStatus QuorvelS64::GetS64(int64_t& out) const {
  out = value_;
  return kStatusSuccess;
}
NimboStatus QuorvelS64::GetString(std::string& out) const {
  AssignDecimal(out, value_);
  return kStatusSuccess;
}

// ---- Double -----------------------------------------------------------

namespace {

// D-U: whole and not negative, saturated to the unsigned range and compared
// back. -1 refused as negative or NaN, -2 refused otherwise, 0 accepted.
int DoubleToU64(double value, uint64_t& out) {
  if (std::isnan(value) || value < 0) return -1;
  if (std::trunc(value) != value) return -2;
  const uint64_t converted =
      value >= kTwoPow64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(value);
  if (static_cast<double>(converted) != value) return -2;
  out = converted;
  return 0;
}

// D-S: whole, saturated to the signed range and compared back.
bool DoubleToS64(double value, int64_t& out) {
  if (std::isnan(value) || std::trunc(value) != value) return false;
  int64_t converted;
  if (value >= kTwoPow63) {
    converted = std::numeric_limits<int64_t>::max();
  } else if (value < -kTwoPow63) {
    converted = std::numeric_limits<int64_t>::min();
  } else {
    converted = static_cast<int64_t>(value);
  }
  if (static_cast<double>(converted) != value) return false;
  out = converted;
  return true;
}

}  // namespace

NimboStatus QuorvelDouble::Clone(QuorvelValue& out) const {
  out = internal::NewValue<QuorvelDouble>(value_);
  return kStatusSuccess;
}
NimboStatus QuorvelDouble::Clear() {
  value_ = 0;
  return kStatusSuccess;
}
NimboStatus QuorvelDouble::GetDouble(double& out) const {
  out = value_;
  return kStatusSuccess;
}
NimboStatus QuorvelDouble::GetU64(uint64_t& out) const {
  uint64_t converted = 0;
  const int result = DoubleToU64(value_, converted);
  if (result == -1) return TK_UNIT_FAIL(kUnitDouble, kStatusInvalidType);
  if (result != 0) return TK_UNIT_FAIL(kUnitDouble, kStatusInvalidType);
  out = converted;
  return kStatusSuccess;
}
NimboStatus QuorvelDouble::GetS64(int64_t& out) const {
  int64_t converted = 0;
  if (!DoubleToS64(value_, converted)) return TK_UNIT_FAIL(kUnitDouble, kStatusInvalidType);
  out = converted;
  return kStatusSuccess;
}
NimboStatus QuorvelDouble::GetString(std::string& out) const {
  // "%f" of the largest doubles takes 309 digits before the point.
  char text[400];
  const int length = std::snprintf(text, sizeof(text), "%f", value_);
  if (length < 0) return TK_UNIT_FAIL(kUnitDouble, kStatusUnexpectedFailure);
  out.assign(text, static_cast<size_t>(length));
  return kStatusSuccess;
}

// ---- String -----------------------------------------------------------

QuorvelString::QuorvelString(std::string&& text, bool needs_escape)
    : QuorvelAbstract(ValueType::String), needsEscape(needs_escape), holds_slice_(false) {
  new (&text_) std::string(std::move(text));
  text.clear();
}

QuorvelString::QuorvelString(StringSlice&& slice, bool needs_escape)
    : QuorvelAbstract(ValueType::String), needsEscape(needs_escape) {
  if (slice.data != nullptr) {
    holds_slice_ = true;
    new (&slice_) StringSlice(std::move(slice));
  } else {
    holds_slice_ = false;
    new (&text_) std::string();
    slice.Reset();
  }
}

QuorvelString::~QuorvelString() { DestroyStorage(); }

void QuorvelString::DestroyStorage() noexcept {
  if (holds_slice_) {
    slice_.~StringSlice();
  } else {
    text_.~basic_string();
  }
}

void QuorvelString::FromSlice(QuorvelValue& out, StringSlice&& slice, bool needs_escape) {
  out = internal::NewValue<QuorvelString>(std::move(slice), needs_escape);
}

void QuorvelString::FromBinary(QuorvelValue& out, const Buffer& data) {
  std::string text;
  NimboStatus status = kStatusSuccess;
  if (!data.HasStorage()) {
    status = kStatusInvalidParameter;
  } else if (data.Size() != 0) {
    status = StringLib::Base64Encode(data.Data(), data.Size(), text);
  }
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnitString, kLogError, "Failed to convert data to base64");
    text.clear();
  }
  out = internal::NewValue<QuorvelString>(std::move(text), false);
}

std::string& QuorvelString::OwnText() const {
  if (holds_slice_) {
    std::string copy(slice_.data, slice_.length);
    slice_.~StringSlice();
    holds_slice_ = false;
    new (&text_) std::string(std::move(copy));
  }
  return text_;
}

NimboStatus QuorvelString::Clone(QuorvelValue& out) const {
  out = internal::NewValue<QuorvelString>(std::string(OwnText()), needsEscape);
  return kStatusSuccess;
}

NimboStatus QuorvelString::Clear() {
  if (holds_slice_) {
    slice_.~StringSlice();
    holds_slice_ = false;
    new (&text_) std::string();
  } else {
    text_.clear();
  }
  needsEscape = true;
  return kStatusSuccess;
}

NimboStatus QuorvelString::GetBool(bool& out) const {
  const std::string& text = OwnText();
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return TK_UNIT_FAIL(kUnitString, kStatusInvalidType);
  }
  return kStatusSuccess;
}

NimboStatus QuorvelString::GetDouble(double& out) const {
  const std::string& text = OwnText();
  double value = 0;
  if (String::ParseDouble(text.data(), text.size(), &value) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnitString, kStatusInvalidType);
  }
  out = value;
  return kStatusSuccess;
}

NimboStatus QuorvelString::GetU64(uint64_t& out) const {
  const std::string& text = OwnText();
  bool negative = false;
  uint64_t magnitude = 0;
  if (ParseAutoBase(text, negative, magnitude)) {
    out = negative ? (~magnitude + 1) : magnitude;
    return kStatusSuccess;
  }
  double value = 0;
  if (String::ParseDouble(text.data(), text.size(), &value) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnitString, kStatusInvalidType);
  }
  if (std::trunc(value) != value || value < 0 || value > kTwoPow64) {
    return TK_UNIT_FAIL(kUnitString, kStatusInvalidType);
  }
  out = value >= kTwoPow64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(value);
  return kStatusSuccess;
}

NimboStatus QuorvelString::GetS64(int64_t& out) const {
  const std::string& text = OwnText();
  bool negative = false;
  uint64_t magnitude = 0;
  if (ParseAutoBase(text, negative, magnitude)) {
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative && magnitude <= kMaxPositive) {
      out = static_cast<int64_t>(magnitude);
      return kStatusSuccess;
    }
    if (negative && magnitude <= kMaxPositive + 1) {
      out = static_cast<int64_t>(~magnitude + 1);
      return kStatusSuccess;
    }
  }
  double value = 0;
  if (String::ParseDouble(text.data(), text.size(), &value) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnitString, kStatusInvalidType);
  }
  int64_t converted = 0;
  if (!DoubleToS64(value, converted)) return TK_UNIT_FAIL(kUnitString, kStatusInvalidType);
  out = converted;
  return kStatusSuccess;
}

NimboStatus QuorvelString::GetString(std::string& out) const {
  out = OwnText();
  return kStatusSuccess;
}

NimboStatus QuorvelString::GetBinary(Buffer& out) const {
  const std::string& text = OwnText();
  std::vector<uint8_t> bytes;
  if (StringLib::Base64Decode(text.data(), text.size(), bytes) != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP("Encoding", kStatusInvalidType);
    return TK_UNIT_FAIL(kUnitString, kStatusInvalidType);
  }
  out.Assign(bytes.data(), bytes.size());
  return kStatusSuccess;
}

// ---- Vector -----------------------------------------------------------

NimboStatus QuorvelVector::GetAt(uint64_t index, QuorvelAbstract*& out) const {
  if (index >= elements_.size()) {
    TK_UNIT_TRACE_CLEANUP(kUnitVector, kStatusOutOfRange);
    return TK_UNIT_FAIL(kUnitVector, kStatusOutOfRange);
  }
  out = elements_[index].get();
  return kStatusSuccess;
}

NimboStatus QuorvelVector::GetStringAt(uint64_t index, std::string& out) const {
  if (index >= elements_.size()) return TK_UNIT_FAIL(kUnitVector, kStatusOutOfRange);
  return elements_[index]->GetString(out);
}

NimboStatus QuorvelVector::GetStrings(std::vector<std::string>& out) const {
  out.reserve(out.size() + elements_.size());
  for (const QuorvelValue& element : elements_) {
    std::string text;
    const NimboStatus status = element->GetString(text);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnitVector, status);
    out.push_back(std::move(text));
  }
  return kStatusSuccess;
}

NimboStatus QuorvelVector::GetMapAt(uint64_t index, QuorvelMap& out) const {
  if (index >= elements_.size()) return TK_UNIT_FAIL(kUnitVector, kStatusOutOfRange);
  const QuorvelAbstract& element = *elements_[index];
  if (element.Type() != ValueType::Map) return TK_UNIT_FAIL(kUnitVector, kStatusInvalidType);
  out.ShareFrom(static_cast<const QuorvelMap&>(element));
  return kStatusSuccess;
}

NimboStatus QuorvelVector::AppendStringMoved(std::string&& text, bool needs_escape) {
  elements_.push_back(internal::NewValue<QuorvelString>(std::move(text), needs_escape));
  return kStatusSuccess;
}

NimboStatus QuorvelVector::AppendUnicode(const StringLib::Unicode& text, bool needs_escape) {
  size_t length = 0;
  const char* utf8 = text.GetUtf8(::Unicode::kConvertLenient, &length);
  std::string copy(utf8, ::strnlen(utf8, length));
  elements_.push_back(internal::NewValue<QuorvelString>(std::move(copy), needs_escape));
  return kStatusSuccess;
}

NimboStatus QuorvelVector::AppendMap(QuorvelMap& map) {
  auto value = internal::NewValue<QuorvelMap>(std::move(map));
  elements_.push_back(std::move(value));
  return kStatusSuccess;
}

NimboStatus QuorvelVector::CloneRedacted(QuorvelValue& out, KeyPredicate predicate,
                                         std::string_view replacement, bool redact) const {
  out.reset();
  NestingGuard guard(this);
  if (guard.status() != kStatusSuccess) return TK_UNIT_FAIL(kUnitVector, guard.status());
  auto copy = internal::NewValue<QuorvelVector>();
  copy->elements_.reserve(elements_.size());
  for (const QuorvelValue& element : elements_) {
    QuorvelValue item;
    NimboStatus status = kStatusSuccess;
    switch (element->Type()) {
      case ValueType::String:
      case ValueType::Bool:
      case ValueType::U64:
      case ValueType::S64:
      case ValueType::Double:
        if (redact) {
          item = internal::NewValue<QuorvelString>(std::string(replacement), false);
        } else {
          status = element->Clone(item);
        }
        break;
      case ValueType::Map:
        status =
            static_cast<const QuorvelMap&>(*element).CloneRedacted(item, predicate, replacement);
        break;
      case ValueType::Vector:
        status = static_cast<const QuorvelVector&>(*element).CloneRedacted(item, predicate,
                                                                           replacement, redact);
        break;
      default:
        status = element->Clone(item);
        break;
    }
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnitVector, status);
    copy->elements_.push_back(std::move(item));
  }
  out = std::move(copy);
  return kStatusSuccess;
}

NimboStatus QuorvelVector::Clone(QuorvelValue& out) const {
  out.reset();
  NestingGuard guard(this);
  if (guard.status() != kStatusSuccess) return TK_UNIT_FAIL(kUnitVector, guard.status());
  auto copy = internal::NewValue<QuorvelVector>();
  copy->elements_.reserve(elements_.size());
  for (const QuorvelValue& element : elements_) {
    QuorvelValue item;
    const NimboStatus status = element->Clone(item);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnitVector, status);
    copy->elements_.push_back(std::move(item));
  }
  out = std::move(copy);
  return kStatusSuccess;
}

NimboStatus QuorvelVector::Clear() {
  elements_.clear();
  return kStatusSuccess;
}

uint64_t QuorvelVector::DataSize() const {
  NestingGuard guard(this);
  if (guard.status() != kStatusSuccess) return 0;
  uint64_t size = 0;
  for (const QuorvelValue& element : elements_) size += element->DataSize();
  return size;
}

// ---- Makers -----------------------------------------------------------

QuorvelValue MakeBool(bool value) { return internal::NewValue<QuorvelBool>(value); }
QuorvelValue MakeU64(uint64_t value) { return internal::NewValue<QuorvelU64>(value); }
QuorvelValue MakeS64(int64_t value) { return internal::NewValue<QuorvelS64>(value); }
QuorvelValue MakeDouble(double value) { return internal::NewValue<QuorvelDouble>(value); }
QuorvelValue MakeVector() { return internal::NewValue<QuorvelVector>(); }
QuorvelValue MakeNull() { return internal::NewValue<QuorvelNull>(); }
QuorvelValue MakeString(std::string text, bool needs_escape) {
  return internal::NewValue<QuorvelString>(std::move(text), needs_escape);
}

}  // namespace Quorvel
