// Wall-clock nanoseconds, the stopwatch and date-and-time text (see
// time_lib.h).
#include "core/time/time_lib.h"

#include <limits>
#include <vector>

#include "core/logging/logging.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/base/format.h"
#include "winemu/base/wstring.h"

namespace TimeLib {
namespace {

struct CounterConstants {
  int64_t frequency;
  int64_t overhead;
};

int64_t ReadCounterNonZero() {
  int64_t reading = winemu::QueryPerformanceCounter();
  if (reading == 0) reading = winemu::QueryPerformanceCounter();
  return reading;
}

const CounterConstants& Constants() {
  static const CounterConstants constants = [] {
    CounterConstants measured{};
    measured.frequency = winemu::QueryPerformanceFrequency();
    if (measured.frequency <= 0) measured.frequency = 1;
    // The least of a few back-to-back pairs: one pair that the scheduler
    // splits would otherwise make every interval of the process shorter.
    int64_t least = std::numeric_limits<int64_t>::max();
    for (int pair = 0; pair < 8; ++pair) {
      const int64_t first = winemu::QueryPerformanceCounter();
      int64_t second = winemu::QueryPerformanceCounter();
      if (second == 0) second = winemu::QueryPerformanceCounter();
      const int64_t gap = second > first ? second - first : 0;
      if (gap < least) least = gap;
    }
    measured.overhead = least;
    return measured;
  }();
  return constants;
}

// Measure during start-up, before any test installs a manual clock.
[[maybe_unused]] const CounterConstants& g_measured_at_start = Constants();

// The overhead of one reading of the installed clock: the measured one for
// the real counter; none for a manual clock, whose readings take no time
// (the measurement, 0 or a tick by chance, would make what a test reads on
// it differ from run to run).
int64_t InstalledClockOverhead() {
  return winemu::GetClock().IsManual() ? 0 : Constants().overhead;
}

// The microseconds of a running interval from `start` to `now`.
uint64_t IntervalMicroseconds(int64_t start, int64_t now) {
  const CounterConstants& constants = Constants();
  const int64_t overhead = InstalledClockOverhead();
  const int64_t ticks = now - start;
  if (ticks < overhead) return 0;
  const double micro =
      static_cast<double>(ticks - overhead) * 1000000.0 / static_cast<double>(constants.frequency);
  return static_cast<uint64_t>(micro);
}

bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

bool IsValidDate(const SystemTimeRecord& time) {
  if (time.year < 1601 || time.year > 30827) return false;
  if (time.month < 1 || time.month > 12) return false;
  return time.day >= 1 && time.day <= DaysInMonth(time.year, time.month);
}

bool IsValidTime(const SystemTimeRecord& time) {
  return time.hour < 24 && time.minute < 60 && time.second < 60 && time.milliseconds < 1000;
}

// Formats into a 16-character buffer and, when the text does not fit, once
// more into a buffer of the needed length; the text ends at the terminator.
NimboStatus FormatPattern(WString* out, const char16_t* format, unsigned a, unsigned b, unsigned c,
                          const char16_t* suffix) {
  char16_t small[16];
  const size_t needed = winemu::FormatToBuffer(small, 16, format, a, b, c, suffix);
  if (needed < 16) {
    *out = WString(small);
    return kStatusSuccess;
  }
  std::vector<char16_t> large(needed + 1);
  const size_t again = winemu::FormatToBuffer(large.data(), large.size(), format, a, b, c, suffix);
  if (again >= large.size()) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  *out = WString(large.data());
  return kStatusSuccess;
}

}  // namespace

NimboStatus GetNanosecondsSince1970(uint64_t* out) {
  if (out == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  if (now < PlatformTime::kFileTimeEpochOffset) {
    // The calendar time would be negative.
    TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent, winemu::ERROR_INVALID_DATA);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  const uint64_t seconds = (now - PlatformTime::kFileTimeEpochOffset) / 10000000ULL;
  constexpr uint64_t kNanosecondsPerSecond = 1000000000ULL;
  if (seconds > std::numeric_limits<uint64_t>::max() / kNanosecondsPerSecond) {
    TK_TRACE_CLEANUP(kStatusOverflowDetected);
    return kStatusOverflowDetected;
  }
  *out = seconds * kNanosecondsPerSecond;
  return kStatusSuccess;
}

int64_t PerformanceCounterFrequency() { return Constants().frequency; }
int64_t PerformanceCounterOverhead() { return InstalledClockOverhead(); }

// ---- Stopwatch ----

void Stopwatch::Start() {
  startCounter = ReadCounterNonZero();
  lastCounter = 0;
  accumulatedMicroseconds = 0;
  state = kRunning;
}

NimboStatus Stopwatch::Pause() {
  if (state == kPaused) return kStatusSuccess;
  if (state != kRunning) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  const int64_t now = ReadCounterNonZero();
  lastCounter = now;
  accumulatedMicroseconds += IntervalMicroseconds(startCounter, now);
  state = kPaused;
  return kStatusSuccess;
}

NimboStatus Stopwatch::Resume() {
  if (state == kRunning) return kStatusSuccess;
  if (state != kPaused) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  startCounter = ReadCounterNonZero();
  lastCounter = 0;
  state = kRunning;
  return kStatusSuccess;
}

NimboStatus Stopwatch::Stop() {
  if (state != kRunning) return kStatusInvalidOrUnpermittedStateEncountered;
  const int64_t now = ReadCounterNonZero();
  lastCounter = now;
  accumulatedMicroseconds += IntervalMicroseconds(startCounter, now);
  state = kStopped;
  return kStatusSuccess;
}

uint64_t Stopwatch::ElapsedMicroseconds() const {
  if (state != kRunning) return accumulatedMicroseconds;
  return accumulatedMicroseconds + IntervalMicroseconds(startCounter, ReadCounterNonZero());
}

uint64_t Stopwatch::ElapsedMilliseconds() const {
  if (state != kRunning) return accumulatedMicroseconds / 1000;
  return static_cast<uint64_t>(static_cast<double>(ElapsedMicroseconds()) / 1000.0);
}

// ---- Text ----

bool FileTimeValueToSystemTime(uint64_t file_time, SystemTimeRecord* out) {
  if (out == nullptr || file_time >= 0x8000000000000000ULL) return false;
  const uint64_t total_ms = file_time / 10000ULL;
  const uint64_t days_since_1601 = total_ms / 86400000ULL;
  const uint64_t ms_of_day = total_ms % 86400000ULL;

  // Civil date from a day count, over 400-year eras that start on March 1st
  // (so that the leap day is the last day of an era's year).
  // 1601-01-01 is 146,403 days after 1200-03-01, the start of an era.
  const uint64_t z = days_since_1601 + 146403;
  const uint64_t era = z / 146097;
  const uint64_t day_of_era = z - era * 146097;
  const uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const uint64_t month_index = (5 * day_of_year + 2) / 153;  // 0 = March
  const uint64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const uint64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const uint64_t year = 1200 + era * 400 + year_of_era + (month <= 2 ? 1 : 0);

  out->year = static_cast<uint16_t>(year);
  out->month = static_cast<uint16_t>(month);
  // 1601-01-01 was a Monday.
  out->day_of_week = static_cast<uint16_t>((days_since_1601 + 1) % 7);
  out->day = static_cast<uint16_t>(day);
  out->hour = static_cast<uint16_t>(ms_of_day / 3600000ULL);
  out->minute = static_cast<uint16_t>(ms_of_day / 60000ULL % 60);
  out->second = static_cast<uint16_t>(ms_of_day / 1000ULL % 60);
  out->milliseconds = static_cast<uint16_t>(ms_of_day % 1000);
  return true;
}

NimboStatus FormatTime(const SystemTimeRecord& time, WString* out) {
  if (out == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (!IsValidTime(time)) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  return FormatPattern(out, u"%02u:%02u:%02u%ls", time.hour, time.minute, time.second, u"Z");
}

NimboStatus FormatDateTime(const SystemTimeRecord& time, WString* out) {
  if (out == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (!IsValidDate(time)) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  WString date;
  NimboStatus status =
      FormatPattern(&date, u"%04u-%02u-%02u%ls", time.year, time.month, time.day, u"");
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  WString clock_text;
  status = FormatTime(time, &clock_text);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  *out = date + u" " + clock_text;
  return kStatusSuccess;
}

NimboStatus FileTimeValueToDateText(uint64_t file_time, std::string* out) {
  if (out == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  SystemTimeRecord time{};
  if (!FileTimeValueToSystemTime(file_time, &time)) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  WString text;
  const NimboStatus status = FormatDateTime(time, &text);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  // The date text is digits and separators only, so the conversion cannot
  // meet an unpaired surrogate.
  *out = winemu::Utf16ToUtf8(text);
  return kStatusSuccess;
}

NimboStatus FileTimeToDateText(const FileTimeRecord* file_time, std::string* out) {
  if (file_time == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  return FileTimeValueToDateText(FileTimeRecordValue(*file_time), out);
}

std::string FileTimeValueToIsoText(uint64_t file_time) {
  SystemTimeRecord time{};
  if (!FileTimeValueToSystemTime(file_time, &time)) return std::string();
  return winemu::Format("%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", time.year, time.month, time.day,
                        time.hour, time.minute, time.second, time.milliseconds);
}

}  // namespace TimeLib
