// File-time conversions, the current time and resume tracking (see
// platform_time.h).
#include "core/time/platform_time.h"

#include <atomic>
#include <cinttypes>

#include "core/logging/logging.h"
#include "core/runtime_host.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/base/power.h"

namespace PlatformTime {
namespace {

std::atomic<uint64_t> g_resume_tick{0};
std::atomic<winemu::PowerNotifyHandle> g_registration{0};

// The shared conversion; the caller has checked `out`.
NimboStatus ConvertFileTime(uint64_t value, timespec* out) {
  if (value < kFileTimeEpochOffset) return kStatusInvalidParameter;
  const uint64_t since_1970 = value - kFileTimeEpochOffset;
  out->tv_sec = static_cast<time_t>(since_1970 / 10000000ULL);
  out->tv_nsec = static_cast<long>((since_1970 % 10000000ULL) * 100);
  return kStatusSuccess;
}

}  // namespace

NimboStatus FileTimeValueToTimespec(const uint64_t* file_time, timespec* out) {
  if (file_time == nullptr || out == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  return ConvertFileTime(*file_time, out);
}

NimboStatus FileTimeToTimespec(const FileTimeRecord* file_time, timespec* out) {
  if (file_time == nullptr || out == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const uint64_t value = FileTimeRecordValue(*file_time);
  if (value == 0) return kStatusInvalidParameter;
  return ConvertFileTime(value, out);
}

NimboStatus GetCurrentTimespec(timespec* out) {
  if (out == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  return ConvertFileTime(now, out);
}

uint32_t OnPowerNotification(void* /*context*/, uint32_t type, void* /*setting*/) {
  if (type == kPowerResumeAutomatic) {
    const uint64_t tick = winemu::GetTickCount64();
    g_resume_tick.store(tick, std::memory_order_relaxed);
    TK_LOG(kLogDebug, "System is resuming ticks=%llx", static_cast<unsigned long long>(tick));
  }
  return 0;
}

bool IsResumingFromSleep() {
  const std::shared_ptr<Core::RuntimeHost> host = Core::GetRuntimeHost();
  if (host == nullptr || !host->ResumeGraceEnabled()) return false;
  return winemu::GetTickCount64() <
         g_resume_tick.load(std::memory_order_relaxed) + kResumeGraceMilliseconds;
}

void RegisterResumeNotification() {
  // The power manager is part of the Windows layer here, so there is no
  // library to load nor function to look up: only the registration can fail.
  const winemu::PowerNotifyHandle handle =
      winemu::RegisterSuspendResumeNotification(&OnPowerNotification, nullptr);
  if (handle == 0) {
    TK_LOG(kLogWarning,
           "PowerRegisterResumeNotification failed with status 0x%x - boot performance is "
           "degraded.",
           static_cast<unsigned>(winemu::GetLastError()));
    return;
  }
  const winemu::PowerNotifyHandle previous = g_registration.exchange(handle);
  // Called once at start; a second call keeps a single registration.
  if (previous != 0) (void)winemu::UnregisterSuspendResumeNotification(previous);
}

uint64_t ResumeTick() { return g_resume_tick.load(std::memory_order_relaxed); }

void ResetResumeStateForTesting() {
  g_resume_tick.store(0, std::memory_order_relaxed);
  const winemu::PowerNotifyHandle previous = g_registration.exchange(0);
  if (previous != 0) (void)winemu::UnregisterSuspendResumeNotification(previous);
}

}  // namespace PlatformTime
