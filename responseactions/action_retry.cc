// The back-off between attempts of one request and the action time-out.
#include "responseactions/action_retry.h"

#include <algorithm>

#include "core/logging/logging.h"
#include "responseactions/feature_state.h"
#include "winemu/base/clock.h"

namespace ResponseActions {
namespace {

constexpr uint32_t kStepMs = 1000;
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kUnitsPerDay = 864000000000;
constexpr int64_t kUnitsPerHour = 36000000000;
constexpr int64_t kUnitsPerMinute = 600000000;

uint64_t DelayFor(uint64_t attempts) {
  uint64_t delay = ActionRetry::kBaseDelayMs;
  if (attempts < ActionRetry::kMaxExponent) delay >>= (ActionRetry::kMaxExponent - attempts);
  return delay;
}

}  // namespace

uint64_t ActionRetry::NextDelayMs() const {
  return DelayFor(attempts_ < kMaxAttempts ? attempts_ + 1 : attempts_);
}

NimboStatus ActionRetry::Wait() {
  if (attempts_ < kMaxAttempts) ++attempts_;
  const uint64_t delay = DelayFor(attempts_);
  deadline_ = winemu::GetTickCount64() + delay;
  winemu::TickDeadline deadline(delay);
  for (;;) {
    if (IsStopping()) {
      TK_TRACE_CLEANUP(kStatusShuttingDown);
      return kStatusShuttingDown;
    }
    if (cancel_ && cancel_->load()) {
      TK_TRACE_CLEANUP(kStatusCanceled);
      return kStatusCanceled;
    }
    // A stopped service would end every further wait at once: the retry
    // ends with it rather than spin until its deadline.
    if (GlobalStop.IsStopRequested()) {
      TK_TRACE_CLEANUP(kStatusShuttingDown);
      return kStatusShuttingDown;
    }
    const uint64_t left = deadline.Remaining();
    if (left == 0) return kStatusSuccess;
    (void)GlobalStop.WaitMilliseconds(static_cast<uint32_t>(std::min<uint64_t>(left, kStepMs)));
    if (deadline.Passed()) return kStatusSuccess;
  }
}

NimboStatus ActionRetry::CheckExpired(const TransactionCommon& transaction) {
  FeatureState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  const int64_t now =
      static_cast<int64_t>(winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch);
  const int64_t elapsed = now - transaction.startTime * kUnitsPerSecond;
  const int64_t limit = static_cast<int64_t>(state.settings.actionTimeoutSeconds) * kUnitsPerSecond;
  if (elapsed <= limit) return kStatusSuccess;
  if (Logging::IsLevelEnabled(kLogError)) {
    const int days = static_cast<int>(elapsed / kUnitsPerDay);
    const int hours = static_cast<int>((elapsed % kUnitsPerDay) / kUnitsPerHour);
    const int minutes = static_cast<int>((elapsed % kUnitsPerHour) / kUnitsPerMinute);
    TK_LOG(kLogError, "[%s][%s] Action has been terminated after %d days %d hours %d minutes",
           transaction.command.c_str(), transaction.actionId.c_str(), days, hours, minutes);
  }
  return kStatusUnreachable;
}

}  // namespace ResponseActions
