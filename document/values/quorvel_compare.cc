// Compare for every value kind, kept in one place so that the order across
// kinds can be read (and checked) as a whole. The order is antisymmetric for
// every pair: b.Compare(a) == -a.Compare(b).
//
//   Null  <  scalars  <  Vector  <  Map
//
// Among the scalars: Bool against a number orders first (there is no
// conversion between them); the three number kinds compare by exact
// mathematical value (U64 5 == S64 5 == Double 5.0; NaN equals NaN and orders
// after every number); Bool or a number against a String compares through the
// non-text side's getter applied to the string (Bool true == "true", U64 5 ==
// "5"), and a string that does not convert orders after the other side; a
// String against those kinds answers the negation of their view.
#include <cmath>
#include <functional>

#include "core/logging/unit_trace.h"
#include "document/values/quorvel_map.h"
#include "document/values/quorvel_value.h"

namespace Quorvel {
namespace {

constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr double kTwoPow63 = 9223372036854775808.0;

template <typename T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int OrderByTag(const QuorvelAbstract& a, const QuorvelAbstract& b) {
  return Order(a.TypeTag(), b.TypeTag());
}

// The order of two addresses: the answer of a comparison that the nesting
// limit refused. Antisymmetric, and 0 only for one object against itself.
int OrderByAddress(const void* a, const void* b) {
  const std::less<const void*> less;
  return less(a, b) ? -1 : (less(b, a) ? 1 : 0);
}

int OrderDoubles(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  return Order(a, b);  // -0.0 and 0.0 are equal
}

int OrderU64S64(uint64_t a, int64_t b) {
  if (b < 0) return 1;
  return Order(a, static_cast<uint64_t>(b));
}

// Exact comparison of an integer with a double (no rounding of the integer).
int OrderU64Double(uint64_t a, double b) {
  if (std::isnan(b)) return -1;
  if (b < 0) return 1;
  if (b >= kTwoPow64) return -1;
  const double whole = std::floor(b);
  const uint64_t floor_b = static_cast<uint64_t>(whole);
  if (a != floor_b) return Order(a, floor_b);
  return b > whole ? -1 : 0;
}

int OrderS64Double(int64_t a, double b) {
  if (std::isnan(b)) return -1;
  if (b < -kTwoPow63) return 1;
  if (b >= kTwoPow63) return -1;
  const double whole = std::floor(b);
  const int64_t floor_b = static_cast<int64_t>(whole);
  if (a != floor_b) return Order(a, floor_b);
  return b > whole ? -1 : 0;
}

bool IsNumber(ValueType type) {
  return type == ValueType::U64 || type == ValueType::S64 || type == ValueType::Double;
}

// Exact order of two values of the number kinds.
int OrderNumbers(const QuorvelAbstract& a, const QuorvelAbstract& b) {
  switch (a.Type()) {
    case ValueType::U64: {
      const uint64_t x = static_cast<const QuorvelU64&>(a).Value();
      switch (b.Type()) {
        case ValueType::U64:
          return Order(x, static_cast<const QuorvelU64&>(b).Value());
        case ValueType::S64:
          return OrderU64S64(x, static_cast<const QuorvelS64&>(b).Value());
        default:
          return OrderU64Double(x, static_cast<const QuorvelDouble&>(b).Value());
      }
    }
    case ValueType::S64: {
      const int64_t x = static_cast<const QuorvelS64&>(a).Value();
      switch (b.Type()) {
        case ValueType::U64:
          return -OrderU64S64(static_cast<const QuorvelU64&>(b).Value(), x);
        case ValueType::S64:
          return Order(x, static_cast<const QuorvelS64&>(b).Value());
        default:
          return OrderS64Double(x, static_cast<const QuorvelDouble&>(b).Value());
      }
    }
    default: {
      const double x = static_cast<const QuorvelDouble&>(a).Value();
      switch (b.Type()) {
        case ValueType::U64:
          return -OrderU64Double(static_cast<const QuorvelU64&>(b).Value(), x);
        case ValueType::S64:
          return -OrderS64Double(static_cast<const QuorvelS64&>(b).Value(), x);
        default:
          return OrderDoubles(x, static_cast<const QuorvelDouble&>(b).Value());
      }
    }
  }
}

// A number kind against any other value.
int CompareNumber(const QuorvelAbstract& a, const QuorvelAbstract& b) {
  if (IsNumber(b.Type())) return OrderNumbers(a, b);
  if (b.Type() != ValueType::String) return OrderByTag(a, b);
  // The number's view of the text; text that does not convert orders last.
  switch (a.Type()) {
    case ValueType::U64: {
      uint64_t value = 0;
      if (b.GetU64(value) != kStatusSuccess) return -1;
      return Order(static_cast<const QuorvelU64&>(a).Value(), value);
    }
    case ValueType::S64: {
      int64_t value = 0;
      if (b.GetS64(value) != kStatusSuccess) return -1;
      return Order(static_cast<const QuorvelS64&>(a).Value(), value);
    }
    default: {
      double value = 0;
      if (b.GetDouble(value) != kStatusSuccess) return -1;
      return OrderDoubles(static_cast<const QuorvelDouble&>(a).Value(), value);
    }
  }
}

}  // namespace

int QuorvelNull::Compare(const QuorvelAbstract& other) const {
  return other.Type() == ValueType::Null ? 0 : -1;
}

int QuorvelBool::Compare(const QuorvelAbstract& other) const {
  bool value = false;
  switch (other.Type()) {
    case ValueType::Bool:
      value = static_cast<const QuorvelBool&>(other).Value();
      break;
    case ValueType::String:
      if (other.GetBool(value) != kStatusSuccess) return -1;
      break;
    default:
      return OrderByTag(*this, other);
  }
  if (value_ == value) return 0;
  return value_ ? -1 : 1;  // true orders before false
}

int QuorvelU64::Compare(const QuorvelAbstract& other) const { return CompareNumber(*this, other); }
int QuorvelS64::Compare(const QuorvelAbstract& other) const { return CompareNumber(*this, other); }
int QuorvelDouble::Compare(const QuorvelAbstract& other) const {
  return CompareNumber(*this, other);
}

int QuorvelString::Compare(const QuorvelAbstract& other) const {
  switch (other.Type()) {
    case ValueType::String: {
      const std::string& mine = OwnText();
      const std::string& theirs = static_cast<const QuorvelString&>(other).OwnText();
      const int result = std::string_view(mine).compare(theirs);
      return result < 0 ? -1 : (result > 0 ? 1 : 0);
    }
    case ValueType::Bool:
    case ValueType::U64:
    case ValueType::S64:
    case ValueType::Double:
      return -other.Compare(*this);
    default:
      return OrderByTag(*this, other);
  }
}

int QuorvelVector::Compare(const QuorvelAbstract& other) const {
  if (other.Type() != ValueType::Vector) {
    TK_UNIT_TRACE_CLEANUP("Vector", kStatusInvalidType);
    return OrderByTag(*this, other);
  }
  const auto& theirs = static_cast<const QuorvelVector&>(other).elements_;
  if (elements_.size() != theirs.size()) return Order(elements_.size(), theirs.size());
  NestingGuard guard(this);
  if (guard.status() != kStatusSuccess) return OrderByAddress(this, &other);
  for (size_t i = 0; i < elements_.size(); ++i) {
    const int result = elements_[i]->Compare(*theirs[i]);
    if (result != 0) return result;
  }
  return 0;
}

int QuorvelMap::Compare(const QuorvelAbstract& other) const {
  if (other.Type() != ValueType::Map) {
    TK_UNIT_TRACE_CLEANUP("Map", kStatusInvalidType);
    return OrderByTag(*this, other);
  }
  const EntryList& mine = Entries();
  const EntryList& theirs = static_cast<const QuorvelMap&>(other).Entries();
  if (mine.size() != theirs.size()) return Order(mine.size(), theirs.size());
  NestingGuard guard(this);
  if (guard.status() != kStatusSuccess) return OrderByAddress(this, &other);
  // Both bodies are sorted by key: walking them side by side, the first key
  // that differs is absent from the other map; the smaller key orders first.
  for (size_t i = 0; i < mine.size(); ++i) {
    const int keys = mine[i].key.compare(theirs[i].key);
    if (keys != 0) return keys < 0 ? -1 : 1;
    const int result = mine[i].value->Compare(*theirs[i].value);
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace Quorvel
