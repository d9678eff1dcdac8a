// TimeLib: a wall-clock reading in nanoseconds, a pausable high-resolution
// stopwatch for per-event performance measurement, and the UTC date-and-time
// text ("2026-01-05 07:08:09Z") used in documents and file listings. Every
// reading comes from winemu's clock.
// Thread-safety: the functions have no shared state beyond the performance
// counter's frequency and overhead, measured once. A Stopwatch has no lock of
// its own: its owner guards it.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "core/time/platform_time.h"
#include "winemu/base/wstring.h"

// A calendar time broken into its fields, as the system's time records are.
struct SystemTimeRecord {
  uint16_t year;
  uint16_t month;        // 1..12
  uint16_t day_of_week;  // 0 Sunday .. 6 Saturday
  uint16_t day;          // 1..31
  uint16_t hour;         // 0..23
  uint16_t minute;       // 0..59
  uint16_t second;       // 0..59
  uint16_t milliseconds;
};

namespace TimeLib {

// The current calendar time in nanoseconds since 1970, with one-second
// resolution. A time before 1970 gives kStatusFailureInAnExternalSoftwareComponent
// with the system status recorded; a product too large for 64 bits gives
// kStatusOverflowDetected; null gives kStatusInvalidParameter.
NimboStatus GetNanosecondsSince1970(uint64_t* out);

// The counter's ticks per second, measured once during start-up, and the
// difference between two readings taken back to back: for the real counter
// the least of a few pairs read once during start-up, under a manual clock
// (winemu/base/clock.h) 0, since its readings take no time.
int64_t PerformanceCounterFrequency();
int64_t PerformanceCounterOverhead();

// A stopwatch over the performance counter. States: 0 stopped, 1 paused,
// 2 running; an all-zero stopwatch is stopped. The overhead of one counter
// reading (PerformanceCounterOverhead) is subtracted once per running
// interval, so on a manual clock an interval reads exactly as it was
// advanced.
struct Stopwatch {
  int64_t startCounter = 0;
  int64_t lastCounter = 0;
  uint64_t accumulatedMicroseconds = 0;
  uint8_t state = 0;

  static constexpr uint8_t kStopped = 0;
  static constexpr uint8_t kPaused = 1;
  static constexpr uint8_t kRunning = 2;

  // Starts afresh from any state.
  void Start();
  // Running -> paused (0); paused -> 0, no change; stopped -> state error.
  NimboStatus Pause();
  // Paused -> running (0); running -> 0, no change; stopped -> state error.
  NimboStatus Resume();
  // Running -> stopped (0); any other state -> state error, no change.
  NimboStatus Stop();
  // The accumulated time, plus the open interval while running.
  uint64_t ElapsedMicroseconds() const;
  uint64_t ElapsedMilliseconds() const;
};

// Converts a file time into a UTC time record; false for a file time the
// system cannot represent (the top bit set).
bool FileTimeValueToSystemTime(uint64_t file_time, SystemTimeRecord* out);

// "HH:mm:ss'Z'" (24-hour) text of the record, e.g. "07:08:09Z". A record the
// system cannot format gives kStatusFailureInAnExternalSoftwareComponent
// (traced) and leaves `out` untouched.
NimboStatus FormatTime(const SystemTimeRecord& time, WString* out);
// "yyyy-MM-dd" text, a blank and the FormatTime text, e.g.
// "2026-01-05 07:08:09Z". Failures as FormatTime.
NimboStatus FormatDateTime(const SystemTimeRecord& time, WString* out);
// The UTC date-and-time text of a file time as UTF-8. A file time that cannot
// be converted gives kStatusFailureInAnExternalSoftwareComponent (traced);
// formatting and conversion failures give their status (traced).
NimboStatus FileTimeToDateText(const FileTimeRecord* file_time, std::string* out);
NimboStatus FileTimeValueToDateText(uint64_t file_time, std::string* out);
// "YYYY-MM-DDThh:mm:ss.mmmZ" (ISO 8601, UTC, milliseconds) for a file time;
// empty when the time cannot be converted.
std::string FileTimeValueToIsoText(uint64_t file_time);

}  // namespace TimeLib
