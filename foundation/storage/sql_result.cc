#include "foundation/storage/sql_result.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/status.h"
#include "core/time/time_lib.h"
#include "document/text/number_parsing.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"

namespace {

constexpr const char kUnit[] = "SqlResult";

// Truncates toward zero and clamps to [low, high]; NaN gives 0. The bounds
// are compared as doubles so that a value just above the range (which would
// be undefined to convert) clamps too.
template <typename T>
T ClampDouble(double value) {
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  constexpr T kLow = std::numeric_limits<T>::min();
  constexpr T kHigh = std::numeric_limits<T>::max();
  if (truncated <= static_cast<double>(kLow)) return kLow;
  // kHigh as a double may round up to 2^N, which is already out of range.
  if (truncated >= static_cast<double>(kHigh)) return kHigh;
  return static_cast<T>(truncated);
}

// Writes `text` as UTF-16 into out; the conversion's failure is returned.
NimboStatus ToWide(const std::string& text, WString* out) {
  WString wide;
  TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::Utf8ToWide(text, wide));
  *out = std::move(wide);
  return kStatusSuccess;
}

// Parses the whole of `text` with one of the strict decimal parsers; out is
// written only on success.
template <typename T>
NimboStatus ParseText(NimboStatus (*parse)(const char*, size_t, T*), const std::string& text,
                      T* out) {
  T value = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, parse(text.data(), text.size(), &value));
  *out = value;
  return kStatusSuccess;
}

// The "yyyy-MM-dd" date (UTC) of seconds since 1970.
NimboStatus DateText(uint32_t seconds, std::string* out) {
  const uint64_t file_time =
      static_cast<uint64_t>(seconds) * 10000000ULL + PlatformTime::kFileTimeEpochOffset;
  SystemTimeRecord record{};
  if (!TimeLib::FileTimeValueToSystemTime(file_time, &record)) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  *out = StringLib::FormatString("%04u-%02u-%02u", static_cast<unsigned>(record.year),
                                 static_cast<unsigned>(record.month),
                                 static_cast<unsigned>(record.day));
  return kStatusSuccess;
}

}  // namespace

#define TK_REQUIRE_OUT(out) \
  if ((out) == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter)

// ---- What every kind shares -------------------------------------------------

NimboStatus SqlResult::ToUnicode(StringLib::Unicode* out) const {
  TK_REQUIRE_OUT(out);
  std::string text;
  const NimboStatus status = GetString(&text);
  if (status != kStatusSuccess) return status;
  *out = StringLib::Unicode(std::string_view(text));
  return kStatusSuccess;
}

NimboStatus SqlResult::GetFileTime(FileTimeRecord*) const {
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}

NimboStatus SqlResult::GetU64(uint64_t*) const {
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}

NimboStatus SqlResult::GetS32(int32_t*) const {
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}

NimboStatus SqlResult::GetBool(bool*) const {
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}

NimboStatus SqlResult::GetDouble(double*) const {
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}

NimboStatus SqlResult::GetWString(WString* out) const {
  TK_REQUIRE_OUT(out);
  std::string text;
  const NimboStatus status = GetString(&text);
  if (status != kStatusSuccess) return status;
  return ToWide(text, out);
}

NimboStatus SqlResult::TakeString(std::string* out) { return GetString(out); }

// ---- Double ----------------------------------------------------------------

NimboStatus SqlResultDouble::GetU64(uint64_t* out) const {
  TK_REQUIRE_OUT(out);
  *out = ClampDouble<uint64_t>(value_);
  return kStatusSuccess;
}

NimboStatus SqlResultDouble::GetU32(uint32_t* out) const {
  TK_REQUIRE_OUT(out);
  *out = ClampDouble<uint32_t>(value_);
  return kStatusSuccess;
}

NimboStatus SqlResultDouble::GetS32(int32_t* out) const {
  TK_REQUIRE_OUT(out);
  *out = ClampDouble<int32_t>(value_);
  return kStatusSuccess;
}

NimboStatus SqlResultDouble::GetBool(bool* out) const {
  TK_REQUIRE_OUT(out);
  *out = value_ != 0.0;
  return kStatusSuccess;
}

NimboStatus SqlResultDouble::GetDouble(double* out) const {
  TK_REQUIRE_OUT(out);
  *out = value_;
  return kStatusSuccess;
}

NimboStatus SqlResultDouble::GetString(std::string* out) const {
  TK_REQUIRE_OUT(out);
  *out = StringLib::FormatString("%f", value_);
  return kStatusSuccess;
}

// ---- Integer ---------------------------------------------------------------

NimboStatus SqlResultInteger::GetU64(uint64_t* out) const {
  TK_REQUIRE_OUT(out);
  *out = static_cast<uint32_t>(value_);
  return kStatusSuccess;
}

NimboStatus SqlResultInteger::GetU32(uint32_t* out) const {
  TK_REQUIRE_OUT(out);
  *out = static_cast<uint32_t>(value_);
  return kStatusSuccess;
}

NimboStatus SqlResultInteger::GetS32(int32_t* out) const {
  TK_REQUIRE_OUT(out);
  *out = value_;
  return kStatusSuccess;
}

NimboStatus SqlResultInteger::GetBool(bool* out) const {
  TK_REQUIRE_OUT(out);
  *out = value_ != 0;
  return kStatusSuccess;
}

NimboStatus SqlResultInteger::GetDouble(double* out) const {
  TK_REQUIRE_OUT(out);
  *out = static_cast<double>(value_);
  return kStatusSuccess;
}

NimboStatus SqlResultInteger::GetString(std::string* out) const {
  TK_REQUIRE_OUT(out);
  *out = StringLib::FormatString("%i", value_);
  return kStatusSuccess;
}

// ---- Text ------------------------------------------------------------------

NimboStatus SqlResultText::ToUnicode(StringLib::Unicode* out) const {
  TK_REQUIRE_OUT(out);
  *out = StringLib::Unicode(std::string_view(value_));
  return kStatusSuccess;
}

NimboStatus SqlResultText::GetU64(uint64_t* out) const {
  TK_REQUIRE_OUT(out);
  return ParseText(String::ParseU64, value_, out);
}

NimboStatus SqlResultText::GetU32(uint32_t* out) const {
  TK_REQUIRE_OUT(out);
  return ParseText(String::ParseU32, value_, out);
}

NimboStatus SqlResultText::GetS32(int32_t* out) const {
  TK_REQUIRE_OUT(out);
  return ParseText(StringLib::ParseS32, value_, out);
}

NimboStatus SqlResultText::GetBool(bool* out) const {
  TK_REQUIRE_OUT(out);
  int32_t value = 0;
  const NimboStatus status = GetS32(&value);
  if (status != kStatusSuccess) return status;
  *out = value != 0;
  return kStatusSuccess;
}

NimboStatus SqlResultText::GetDouble(double* out) const {
  TK_REQUIRE_OUT(out);
  *out = std::strtod(value_.c_str(), nullptr);
  return kStatusSuccess;
}

NimboStatus SqlResultText::GetWString(WString* out) const {
  TK_REQUIRE_OUT(out);
  // The text up to its first NUL, as a "%s" argument would print it.
  return ToWide(std::string(value_.c_str()), out);
}

NimboStatus SqlResultText::GetString(std::string* out) const {
  TK_REQUIRE_OUT(out);
  *out = value_;
  return kStatusSuccess;
}

NimboStatus SqlResultText::TakeString(std::string* out) {
  TK_REQUIRE_OUT(out);
  *out = std::move(value_);
  value_.clear();
  return kStatusSuccess;
}

// ---- Date ------------------------------------------------------------------

NimboStatus SqlResultDate::GetFileTime(FileTimeRecord* out) const {
  TK_REQUIRE_OUT(out);
  *out = FileTimeRecordFromValue(static_cast<uint64_t>(value_) * 10000000ULL +
                                 PlatformTime::kFileTimeEpochOffset);
  return kStatusSuccess;
}

NimboStatus SqlResultDate::GetU32(uint32_t* out) const {
  TK_REQUIRE_OUT(out);
  *out = value_;
  return kStatusSuccess;
}

NimboStatus SqlResultDate::GetString(std::string* out) const {
  TK_REQUIRE_OUT(out);
  return DateText(value_, out);
}
