// ActionRetry: what keeps a response action from hammering the management
// server or running forever. One retry object serves one call of a request
// operation: its Wait sleeps an exponential back-off (28.125 s doubling up
// to 15 minutes) that ends early when the feature stops, the service stops
// or the action is canceled. CheckExpired gives the action up once its
// creation lies further back than the feature's action time-out.
//
// Callers: the request loops of the management server file API and the
// kinds' long-running steps.
// Thread-safety: a retry object is used by one thread; CheckExpired reads
// the time-out under the feature's settings lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/status.h"
#include "responseactions/transaction.h"

namespace ResponseActions {

class ActionRetry {
 public:
  static constexpr uint64_t kBaseDelayMs = 900000;
  static constexpr uint64_t kMaxExponent = 6;
  static constexpr uint64_t kMaxAttempts = 7;

  explicit ActionRetry(CancelFlag cancel) : cancel_(std::move(cancel)) {}
  ~ActionRetry() = default;
  ActionRetry(const ActionRetry&) = delete;
  ActionRetry& operator=(const ActionRetry&) = delete;

  // Waits out the next delay: 0 when it has passed, kStatusShuttingDown when
  // the feature stops, kStatusCanceled when the action is canceled. Sleeps
  // on the global stop object in steps of at most a second.
  NimboStatus Wait();
  // The delay the next Wait will use, in milliseconds.
  uint64_t NextDelayMs() const;
  uint64_t attempts() const { return attempts_; }

  // 0 while the action may still run; kStatusUnreachable once more than the
  // action time-out has passed since its start time (logged at error
  // level with the time since the start).
  static NimboStatus CheckExpired(const TransactionCommon& transaction);

 private:
  uint64_t deadline_ = 0;  // tick count at which the current wait ends
  uint64_t attempts_ = 0;
  CancelFlag cancel_;
};

}  // namespace ResponseActions
