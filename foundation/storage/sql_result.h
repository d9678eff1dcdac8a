// SqlResult: one typed value of a query result column, made by
// SimpleSql::Query and handed out in rows (SqlRow) through shared pointers.
// A value knows the kind the caller asked for (double, 32-bit integer, text
// or a date in whole seconds since 1970) and converts itself on request to
// the type the caller wants; a conversion the kind does not offer gives
// kStatusUnexpectedFailure "Unexpected failure". Every getter returns a status and writes its
// out-parameter only on success (a null out-parameter gives kStatusInvalidParameter).
// Log traces are written under the unit name "SqlResult".
// Thread-safety: the getters may run on several threads at once; TakeString
// changes a text value and needs the value to itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "core/time/platform_time.h"
#include "document/utf/unicode.h"
#include "winemu/base/wstring.h"

// The type a caller expects in one result column. 3 has no kind.
enum class SqlColumnType : int32_t {
  Double = 1,
  Integer = 2,  // 32-bit
  Text = 4,
  Date = 5,  // seconds since 1970-01-01 UTC, unsigned 32-bit
};

class SqlResult {
 public:
  explicit SqlResult(SqlColumnType type) : type_(type) {}
  SqlResult(const SqlResult&) = delete;
  SqlResult& operator=(const SqlResult&) = delete;

  SqlColumnType type() const { return type_; }

  // The getters a kind does not override give kStatusUnexpectedFailure without looking at their
  // out-parameter; the text forms below derive from GetString.

  // The GetString text (or the text itself) as UTF-8.
  [[nodiscard]] virtual NimboStatus ToUnicode(StringLib::Unicode* out) const;
  // Dates only: 100-ns units since 1601.
  [[nodiscard]] virtual NimboStatus GetFileTime(FileTimeRecord* out) const;
  [[nodiscard]] virtual NimboStatus GetU64(uint64_t* out) const;
  [[nodiscard]] virtual NimboStatus GetU32(uint32_t* out) const = 0;
  [[nodiscard]] virtual NimboStatus GetS32(int32_t* out) const;
  [[nodiscard]] virtual NimboStatus GetBool(bool* out) const;
  [[nodiscard]] virtual NimboStatus GetDouble(double* out) const;
  // The GetString text as UTF-16.
  [[nodiscard]] virtual NimboStatus GetWString(WString* out) const;
  [[nodiscard]] virtual NimboStatus GetString(std::string* out) const = 0;
  // As GetString; a text value moves its text out and is left empty.
  [[nodiscard]] virtual NimboStatus TakeString(std::string* out);
  virtual ~SqlResult() = default;

 private:
  const SqlColumnType type_;
};

// The value of one kind, of C++ type T, that the kind's getters read.
template <typename T, SqlColumnType kType>
class SqlResultOf : public SqlResult {
 public:
  explicit SqlResultOf(T value) : SqlResult(kType), value_(std::move(value)) {}
  const T& value() const { return value_; }

 protected:
  T value_;
};

// The numbers convert to every integer type, truncated toward zero and
// clamped to the type's range (NaN gives 0); as text "%f".
class SqlResultDouble final : public SqlResultOf<double, SqlColumnType::Double> {
 public:
  using SqlResultOf::SqlResultOf;

  NimboStatus GetU64(uint64_t* out) const override;
  NimboStatus GetU32(uint32_t* out) const override;
  NimboStatus GetS32(int32_t* out) const override;
  NimboStatus GetBool(bool* out) const override;
  NimboStatus GetDouble(double* out) const override;
  NimboStatus GetString(std::string* out) const override;
};

// The unsigned getters give the value's 32-bit pattern (-1 is 4294967295,
// also through GetU64); as text "%i".
class SqlResultInteger final : public SqlResultOf<int32_t, SqlColumnType::Integer> {
 public:
  using SqlResultOf::SqlResultOf;

  NimboStatus GetU64(uint64_t* out) const override;
  NimboStatus GetU32(uint32_t* out) const override;
  NimboStatus GetS32(int32_t* out) const override;
  NimboStatus GetBool(bool* out) const override;
  NimboStatus GetDouble(double* out) const override;
  NimboStatus GetString(std::string* out) const override;
};

// The column's UTF-8 bytes. The integer getters parse strict decimal text
// (no sign but '-' for the signed ones, no leading zero): empty text kStatusInvalidParameter,
// other syntax kStatusInvalidInput, out of range kStatusOverflowDetected. GetDouble is strtod and
// never fails (text that is no number gives 0). GetWString stops at the first NUL.
class SqlResultText final : public SqlResultOf<std::string, SqlColumnType::Text> {
 public:
  using SqlResultOf::SqlResultOf;

  NimboStatus ToUnicode(StringLib::Unicode* out) const override;
  NimboStatus GetU64(uint64_t* out) const override;
  NimboStatus GetU32(uint32_t* out) const override;
  NimboStatus GetS32(int32_t* out) const override;
  NimboStatus GetBool(bool* out) const override;
  NimboStatus GetDouble(double* out) const override;
  NimboStatus GetWString(WString* out) const override;
  NimboStatus GetString(std::string* out) const override;
  NimboStatus TakeString(std::string* out) override;
};

// Seconds since 1970-01-01 UTC: a file time, the seconds through GetU32, and
// the date text "yyyy-MM-dd" (UTC); the other getters give kStatusUnexpectedFailure.
class SqlResultDate final : public SqlResultOf<uint32_t, SqlColumnType::Date> {
 public:
  using SqlResultOf::SqlResultOf;

  NimboStatus GetFileTime(FileTimeRecord* out) const override;
  NimboStatus GetU32(uint32_t* out) const override;
  NimboStatus GetString(std::string* out) const override;
};

// One row of a query: a value per requested column, in column order.
using SqlRow = std::vector<std::shared_ptr<SqlResult>>;
