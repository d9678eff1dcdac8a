// The WQL subset of the emulated WMI service (winemu/wmi/wbem.h): parsing a
// query into its selected properties, class and condition, and testing a
// catalogue row against the condition. Used by wbem.cc only.
// Thread-safety: parsed queries are immutable values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "winemu/base/wstring.h"
#include "winemu/wmi/wbem.h"

namespace winemu::internal {

struct WqlLiteral {
  enum class Kind { kNull, kText, kInteger, kBoolean };
  Kind kind = Kind::kNull;
  WString text;
  int64_t integer = 0;
  bool boolean = false;
};

struct WqlCondition {
  enum class Kind { kAnd, kOr, kNot, kCompare, kIsNull, kIsNotNull };
  enum class Op { kEqual, kNotEqual, kLess, kGreater, kLessEqual, kGreaterEqual, kLike };
  Kind kind = Kind::kCompare;
  Op op = Op::kEqual;
  WString property;
  WqlLiteral literal;
  std::unique_ptr<WqlCondition> left;
  std::unique_ptr<WqlCondition> right;  // null for kNot
};

struct WqlQuery {
  std::vector<WString> properties;  // empty: SELECT *
  WString class_name;
  std::unique_ptr<WqlCondition> where;  // null: every row
};

// False for text outside the subset.
bool ParseWql(WStringView text, WqlQuery* query);

// Every property the condition names (to check them against the class).
void ConditionProperties(const WqlCondition& condition, std::vector<WString>* names);

// Tests a row: `cell` gives the cell of a property name (null when the
// class has no such property, which the caller ruled out).
bool EvaluateCondition(const WqlCondition& condition,
                       const std::function<const WmiCell*(const WString&)>& cell);

// Case-insensitive (ASCII) equality of names.
bool SameName(WStringView a, WStringView b);

}  // namespace winemu::internal
