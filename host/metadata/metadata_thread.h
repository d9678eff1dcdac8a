// The metadata pass: tells the receiving side what the endpoint is and how
// the agent is doing. A task of the shared timer ("Metadata"), every 300
// seconds of the installed clock (or at once on a request), it re-reads the
// host facts; it sends the endpoint metadata document (kind 10)
// and the metrics document (kind 12) once a day, after a policy was
// applied, when a host fact changed (then also the last policy response
// again) and on an off-schedule request. Nothing is sent before a policy
// has been applied. The "metadata" feature schedules and unschedules it.
//
// Thread-safety: the scheduled Pass runs on the shared timer's thread (tests
// call Pass on theirs, with the pass unscheduled); the request bytes and the
// task id are the feature's (metadata_feature.h); the documents belong to
// the pass. Schedule and Unschedule run on the feature's start and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"

namespace MetadataThread {

// When the machine's system-wide CPU times (idle, kernel, user) were last
// read: the tick count (milliseconds since boot) of the last successful
// read, with a state word. Readers ask for a fresh read (state kRequested)
// when they read the tick; the feature's cron job (ServeSystemCpuRequest,
// every tick of "Cron") reads the times on request and sets kUpdated
// together with the tick. The performance sampler counts a sample of zero
// CPU as real only while the times are fresh; no reader needs the values.
// Thread-safety: any thread; the tick under the record's SRW lock, the
// state atomic.
class SystemCpuUpdate {
 public:
  enum State : uint32_t { kNone = 0, kRequested = 1, kUpdated = 2 };
  // Sets the request and answers the last update's tick (0 before any).
  uint64_t RequestAndLastUpdate();
  // Reads the machine's times now; on success the tick is now and the
  // state kUpdated. False (nothing changed) when they cannot be read.
  bool Update();
  uint32_t state() const { return state_.load(); }
  // Back to a fresh record (the feature's start and stop).
  void Reset();

 private:
  mutable Mutex::SrwLock lock_;
  uint64_t tick_ = 0;
  std::atomic<uint32_t> state_{kNone};
};
SystemCpuUpdate& SystemCpu();
// The cron job: updates the figures when they were asked for.
void ServeSystemCpuRequest(void* context);

inline constexpr uint32_t kMaxWaitSeconds = 300;

// Schedules the pass every WaitStep seconds (the step read now), the first one
// a step from now, the count of elapsed seconds starting at 0.
// kStatusAlreadyRunning when it is scheduled; the shared timer's status.
NimboStatus Schedule();
// Unschedules the pass, waiting for one in progress: none runs after it.
void Unschedule();

// What one pass did.
enum class PassResult {
  kIdle,      // nothing was due
  kNoPolicy,  // something was due, but no policy has been applied yet
  kSent,      // both documents (and maybe the policy response) were sent
};
// One pass after a wait that was not a stop: adds `wait_step` to `elapsed`,
// takes the request bytes, refreshes the host facts and sends when due.
// `reason` gets the reason of a send.
PassResult Pass(uint32_t wait_step, uint32_t& elapsed, std::string* reason = nullptr);

// The endpoint metadata document (kind 10) with the current time.
void BuildMetadataDocument(Quorvel::QuorvelMap& document);

}  // namespace MetadataThread
