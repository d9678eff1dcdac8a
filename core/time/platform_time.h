// PlatformTime: the service's wall-clock values as timespec (seconds and
// nanoseconds since 1970-01-01 UTC), converted from Windows file times
// (100-ns intervals since 1601-01-01 UTC), and the record of the last system
// resume, so that work can be held back for a while after boot or resume.
// Every reading comes from winemu's clock.
// Thread-safe: the conversions have no shared state; the resume tick is one
// atomic value written by the power-notification callback and read without
// a lock (a stale read only moves the 90-second window).
#pragma once

#include <cstdint>
#include <ctime>

#include "core/status.h"

// The two-part form of a file time, as the system hands it out.
struct FileTimeRecord {
  uint32_t low_date_time;
  uint32_t high_date_time;
};

inline uint64_t FileTimeRecordValue(const FileTimeRecord& record) {
  return (static_cast<uint64_t>(record.high_date_time) << 32) | record.low_date_time;
}

inline FileTimeRecord FileTimeRecordFromValue(uint64_t value) {
  return FileTimeRecord{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

namespace PlatformTime {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFileTimeEpochOffset = 116444736000000000ULL;
// How long after boot or a resume IsResumingFromSleep answers true.
inline constexpr uint64_t kResumeGraceMilliseconds = 90000;
// The power broadcast of an automatic resume.
inline constexpr uint32_t kPowerResumeAutomatic = 18;

// Converts a file time value. Null pointers give kStatusInvalidParameter
// (traced); a value before 1970 gives kStatusInvalidParameter without a
// trace. On failure `out` is not written.
NimboStatus FileTimeValueToTimespec(const uint64_t* file_time, timespec* out);
// The same for the two-part record; a zero file time also gives
// kStatusInvalidParameter without a trace.
NimboStatus FileTimeToTimespec(const FileTimeRecord* file_time, timespec* out);
// The current UTC time. Null gives kStatusInvalidParameter (traced).
NimboStatus GetCurrentTimespec(timespec* out);

// The power-notification callback: an automatic resume (type 18) records the
// tick count of the resume; every other type is ignored. Returns 0.
uint32_t OnPowerNotification(void* context, uint32_t type, void* setting);
// True when the kernel configuration's resume-grace option is on (the
// program's runtime host answers it, core/runtime_host.h; without a host it
// is off) and less than 90 seconds passed since the last resume. The resume tick starts at 0,
// so the first 90 seconds after boot count as resuming too.
bool IsResumingFromSleep();
// Registers OnPowerNotification for suspend/resume notifications; called
// once at service start. A failure is logged as a warning and the service
// goes on.
void RegisterResumeNotification();

// The tick count of the last resume (0 when none came). For tests and
// diagnostics.
uint64_t ResumeTick();
// Forgets the last resume and the registration (for tests).
void ResetResumeStateForTesting();

}  // namespace PlatformTime
