// The bulk consumer loop, the connection check and the back-off.
#include "comms/intake/bulk_consumer.h"

#include <algorithm>
#include <optional>
#include <random>
#include <regex>
#include <string>

#include "comms/intake/checkin_errors.h"
#include "comms/intake/output_facts.h"
#include "comms/output_health.h"
#include "core/logging/logging.h"
#include "core/stop_sequence.h"
#include "winemu/base/clock.h"

namespace Comms {
namespace {

constexpr uint32_t kIdleWaitMs = 5000;
constexpr uint32_t kGatherWaitMs = 500;
constexpr int64_t kOutageReportMs = 10000;

uint64_t Now() { return winemu::GetTickCount64(); }

int64_t ElapsedMs(int64_t since_counter) {
  const int64_t frequency = winemu::QueryPerformanceFrequency();
  if (frequency <= 0) return 0;
  return (winemu::QueryPerformanceCounter() - since_counter) * 1000 / frequency;
}

// "<output> at <destination>: <reason>" for a failed send: the client's
// reason, or the status when it gives none.
std::string DescribeFailure(ClientIface& client, NimboStatus status) {
  std::string text = client.Name();
  const std::string where = client.Destination();
  if (!where.empty()) text += " at " + where;
  std::string reason = client.FailureReason();
  if (reason.empty()) reason = NimboStatusToString(status);
  return text + ": " + reason;
}

}  // namespace

void ClearBackoff(CommsContext& context) {
  Mutex::LockGuard hold(context.backoffLock);
  context.backoffFailures.store(0);
  context.backoffUntilTick.store(0);
}

void ClearBackoff() { ClearBackoff(Context()); }

bool NoteOutage(CommsContext& context, const std::string& outage, bool of_check) {
  // A transport's reason may say how long the attempt took ("after 1 ms"),
  // which is no other outage.
  static const std::regex kTook(" after [0-9]+ ms");
  const std::string key = std::regex_replace(outage, kTook, "");
  Mutex::LockGuard hold(context.backoffLock);
  if (context.outageReported == key) return false;
  // The checks after a failed send are the outage the send reported.
  const bool follows_send = !context.outageReported.empty() && !context.outageOfCheck && of_check;
  context.outageReported = key;
  context.outageOfCheck = of_check;
  return !follows_send;
}

void NoteReachable(CommsContext& context, ClientIface& client, bool by_send) {
  {
    Mutex::LockGuard hold(context.backoffLock);
    // An output that answers its check but refuses the documents is not
    // back: only a delivery ends a failed send's outage.
    if (context.outageReported.empty() || (!by_send && !context.outageOfCheck)) return;
    context.outageReported.clear();
  }
  const std::string where = client.Destination();
  TK_LOG(kLogNotice, "The output %s%s is reachable again", client.Name().c_str(),
         where.empty() ? "" : (" at " + where).c_str());
}

void StartBackoff(CommsContext& context, ClientIface* client, const std::string& reason,
                  unsigned level) {
  Mutex::LockGuard hold(context.backoffLock);
  const uint64_t steps = context.backoffSteps.load();
  uint64_t failures = context.backoffFailures.load();
  if (failures < steps + 1) context.backoffFailures.store(++failures);
  uint64_t delay = context.backoffMaxMs.load();
  if (failures < steps) {
    for (uint64_t i = 0; i < steps - failures; ++i) delay /= 2;
  }
  const uint64_t now = Now();
  const uint64_t until = now + delay;
  context.backoffUntilTick.store(until);
  if (client != nullptr && until > now) {
    TK_LOG(level, "Will not attempt to connect to %s for %llu more seconds (backoff) due to %s",
           client->Name().c_str(), static_cast<unsigned long long>((until - now) / 1000),
           reason.c_str());
  }
}

bool CheckConnection(CommsContext& context, ClientIface* client) {
  if (client == nullptr) return false;
  if (!client->IsTrusted(SteadyNowNs())) {
    const unsigned start = client->CurrentHost();
    const unsigned count = client->HostCount();
    uint64_t until = 0;
    {
      Mutex::LockGuard hold(context.backoffLock);
      until = context.backoffUntilTick.load();
    }
    if (until != 0 && until > Now()) {
      TK_LOG(kLogDebug, "Not attempting to connect to %s because of backoff",
             client->Name().c_str());
      return false;
    }
    bool alive = false;
    bool saw401 = false;
    bool saw429 = false;
    // The transport's and the client's lines of a check go to the
    // diagnostic log; the outage is this function's one warning.
    std::optional<Logging::ScopedConsoleQuiet> quiet;
    quiet.emplace();
    if (count > 0) {
      unsigned previous = start;
      for (unsigned attempt = 0; attempt < count; ++attempt) {
        uint32_t http = 100;
        if (client->IsAlive(http)) {
          alive = true;
          break;
        }
        saw401 = saw401 || http == 401;
        saw429 = saw429 || http == 429;
        const unsigned current = client->CurrentHost();
        if (current == previous || current == start) break;
        previous = current;
      }
    } else {
      uint32_t http = 0;
      alive = client->IsAlive(http);
      saw401 = http == 401;
      saw429 = http == 429;
    }
    quiet.reset();
    if (!alive) {
      // The client's own reason (what its peer answered, and what it
      // expected) where it gives one.
      const std::string told = client->FailureReason();
      const std::string reason = saw401         ? std::string("401 unauthorized")
                                 : saw429       ? std::string("429 too many requests")
                                 : told.empty() ? std::string("unknown error")
                                                : told;
      const std::string where = client->Destination();
      const std::string outage = where.empty() ? reason : where + ": " + reason;
      // One warning while the output stays down for the same reason; the
      // checks after it go to the diagnostic log only.
      StartBackoff(
          context, client, outage,
          NoteOutage(context, client->Name() + " " + outage, true) ? kLogWarning : kLogInfo);
      SetDegraded(kHealthOutput, "the output " + client->Name() +
                                     (where.empty() ? "" : " at " + where) +
                                     " cannot be reached: " + reason);
      return false;
    }
  }
  NoteReachable(context, *client, false);
  CheckInErrors::ClearAll();
  client->SetConfirmedAt(SteadyNowNs());
  return true;
}

void BulkConsumer::WaitMs(uint32_t milliseconds) {
  (void)context_.consumerWait.WaitMilliseconds(milliseconds);
}

bool BulkConsumer::ClientChanged() {
  Mutex::SrwSharedGuard hold(context_.clientLock);
  return context_.client.get() != client_.get();
}

void BulkConsumer::RunOutageStopwatch() {
  if (CheckInErrors::First() == CheckInErrors::kOutputUnreachable) return;
  // The error goes to the management agent and the diagnostic log; the
  // console had the outage's warning.
  Logging::ScopedConsoleQuiet quiet;
  if (!outageRunning_) {
    outageRunning_ = true;
    outageStart_ = winemu::QueryPerformanceCounter();
  } else if (ElapsedMs(outageStart_) >= kOutageReportMs) {
    (void)CheckInErrors::AddIfAbsent(CheckInErrors::kOutputUnreachable,
                                     CheckInErrors::kOutputUnreachableText);
    outageRunning_ = false;
  }
}

void BulkConsumer::TakeFrom(DocumentQueue& queue, uint64_t room) {
  if (room != 0) (void)queue.TryPopMany(batch_, room);
}

void BulkConsumer::RunPass() {
  uint32_t mem_events = 0;
  uint32_t flush_min = 0;
  uint64_t flush_timeout = 0;
  {
    Mutex::SrwLockGuard signal(context_.sendSignal.lock, Mutex::SrwMode::kExclusive);
    Mutex::SrwSharedGuard hold(context_.clientLock);
    if (context_.client.get() != client_.get()) {
      TK_LOG(kLogInfo, "Setting new Comms client");
      client_ = context_.client;
      context_.retryDelayMs = 0;
      context_.retryAtTick = 0;
    }
    mem_events = context_.memEvents.load();
    flush_min = context_.flushMinEvents.load();
    flush_timeout = context_.flushTimeoutMs.load();
  }

  if (!client_) {
    TK_LOG(kLogNotice, "No valid comms client available");
    WaitMs(kIdleWaitMs);
    return;
  }

  if (!CheckConnection(context_, client_.get())) {
    uint64_t until = 0;
    {
      Mutex::LockGuard hold(context_.backoffLock);
      until = context_.backoffUntilTick.load();
    }
    const uint64_t now = Now();
    const uint64_t seconds = until > now ? (until - now + 999) / 1000 : 0;
    // The warning of the outage said it already.
    if (seconds != 0) {
      TK_LOG(kLogInfo, "%s connection is down (backoff: %llu seconds remaining)",
             client_->Name().c_str(), static_cast<unsigned long long>(seconds));
    } else {
      TK_LOG(kLogInfo, "%s connection is down", client_->Name().c_str());
    }
    RunOutageStopwatch();
    WaitMs(kIdleWaitMs);
    return;
  }

  outageRunning_ = false;
  {
    Mutex::LockGuard hold(context_.backoffLock);
    if (context_.backoffUntilTick.load() != 0) {
      TK_LOG(kLogInfo, "Canceling output backoff due to successful connection");
    }
    context_.backoffFailures.store(0);
    context_.backoffUntilTick.store(0);
  }

  // A pending server-error retry: wait it out unless direct documents come,
  // the stop is asked for or the client changes.
  while (Now() < context_.retryAtTick && context_.directQueue.Size() == 0 &&
         !context_.consumerWait.IsStopRequested() && !ClientChanged()) {
    const uint64_t left = context_.retryAtTick - Now();
    WaitMs(static_cast<uint32_t>(std::min<uint64_t>(left, kGatherWaitMs)));
  }

  const uint64_t target = std::max<uint64_t>(mem_events, client_->BulkMaxSize());
  const uint64_t room = target > batch_.size() ? target - batch_.size() : 0;

  if (batch_.empty()) {
    if (context_.directQueue.Size() != 0) {
      TakeFrom(context_.directQueue, room);
    } else {
      // Only a partial batch waits. The gathering ends as soon as the
      // in-memory queue holds the room, the flush minimum or a whole request
      // of the output, or once the flush time-out has passed; the queue's
      // pushes end each wait when that count is reached, and the intake's
      // notice of a direct document ends it too. An output with a batch
      // wait limit shorter than the time-out sends a partial batch once its
      // first document has waited that long: the wait first ends at the
      // first document, then at the limit. An alert ends it at once.
      uint64_t ready = std::min<uint64_t>(room, flush_min);
      const uint64_t bulk = client_->BulkMaxSize();
      if (bulk != 0) ready = std::min(ready, bulk);
      const uint64_t limit = client_->BatchWaitLimitMs();
      const bool limited = limit < flush_timeout;
      const uint64_t gather_start = Now();
      uint64_t first_seen = 0;  // when a limited gathering saw its first document
      bool seen = false;
      for (;;) {
        const uint64_t now = Now();
        const uint64_t waited = now - gather_start;
        const uint64_t queued = context_.memoryQueue.Size();
        if (queued >= ready || waited > flush_timeout) break;
        if (limited && queued != 0 && !seen) {
          seen = true;
          first_seen = now;
        }
        if (seen && now - first_seen >= limit) break;
        // Read before looking at the direct queue, so a notice of a direct
        // document that comes after the look ends the wait.
        const uint64_t notices = context_.memoryQueue.Notices();
        // An alert does not wait for the batch to fill: it goes with what
        // gathered so far. Its push counts before it notifies the queue, so
        // one that comes after this look ends the wait below.
        if (context_.alertsQueued.load() != alertsTaken_ && context_.memoryQueue.Size() != 0) {
          break;
        }
        // A stop ends the gathering at once; the batch is sent below.
        if (context_.consumerWait.IsStopRequested()) break;
        if (context_.directQueue.Size() != 0) {
          TakeFrom(context_.directQueue, room);
          break;
        }
        uint64_t left = flush_timeout - waited + 1;
        uint64_t count = ready;
        if (seen) {
          left = std::min<uint64_t>(left, limit - (now - first_seen));
        } else if (limited) {
          count = 1;
        }
        // Every end of the gathering but the time wakes this wait itself (a
        // push reaching the count, a notice, the stop), so it lasts until
        // the time-out or the limit: an idle pipeline wakes once a time-out.
        (void)context_.memoryQueue.WaitForCount(
            count, static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX - 1)), notices);
      }
    }
  }
  TakeFrom(context_.directQueue, room);
  const size_t before_memory = batch_.size();
  // Read before the take: an alert pushed after it ends the next gathering.
  alertsTaken_ = context_.alertsQueued.load();
  TakeFrom(context_.memoryQueue, room);
  // The replay pauses while the in-memory queue is nearly full; now that
  // there is room again it refills at once rather than at the end of its
  // pause, so the next batch is ready when this one has gone.
  if (batch_.size() != before_memory) context_.consumerWait.Wake();

  {
    Mutex::SrwLockGuard signal(context_.sendSignal.lock, Mutex::SrwMode::kExclusive);
    Mutex::SrwSharedGuard hold(context_.clientLock);
    if (context_.client.get() != client_.get()) {
      TK_LOG(kLogInfo, "Reconfigure detected, refreshing %s client", client_->Name().c_str());
      client_->SetConfirmedAt(0);
    }
  }

  if (!client_->IsTrusted(SteadyNowNs())) {
    TK_LOG(kLogDebug, "Need to check client connection");
    return;
  }
  if (batch_.empty()) {
    TK_LOG(kLogDebug, "No data to send");
    return;
  }

  sent_.clear();
  const size_t offered = batch_.size();
  std::optional<Logging::ScopedConsoleQuiet> quiet;
  quiet.emplace();
  const NimboStatus status = client_->Send(batch_, sent_, lastDocumentId_);
  // What left the batch without being delivered was given up for good.
  const size_t kept = batch_.size() + sent_.size();
  if (kept < offered) context_.droppedByOutput.fetch_add(offered - kept);
  if (status != kStatusSuccess) {
    const std::string failure = DescribeFailure(*client_, status);
    const bool news = NoteOutage(context_, failure, false);
    TK_LOG(news ? kLogError : kLogInfo, "Failed to send documents to %s", failure.c_str());
    SetDegraded(kHealthOutput, "the output " + failure);
    // The outage's one console line.
    quiet.reset();
    StartBackoff(context_, client_.get(), failure, news ? kLogWarning : kLogInfo);
    client_->SetConfirmedAt(0);
    return;
  }
  quiet.reset();
  // A write cut short (the output's disk is full): what it did not take
  // stays in the batch for the next pass, and the run is DEGRADED.
  if (!batch_.empty() && !client_->FailureReason().empty()) {
    const std::string failure = DescribeFailure(*client_, status);
    TK_LOG(kLogError, "The output left %zu documents for a later send: %s", batch_.size(),
           failure.c_str());
    SetDegraded(kHealthOutput, "the output " + failure);
  } else if (!sent_.empty()) {
    ClearDegraded(kHealthOutput);
  }
  AfterSuccessfulSend();
}

void BulkConsumer::AfterSuccessfulSend() {
  client_->SetConfirmedAt(SteadyNowNs());
  const bool retry_pending = client_->RetryPending();
  if (retry_pending) {
    const uint64_t delay = context_.retryDelayMs == 0
                               ? context_.retryInitialMs
                               : std::min(context_.retryMaxMs, context_.retryDelayMs * 2);
    context_.retryDelayMs = delay;
    const uint64_t half = delay / 2;
    std::uniform_int_distribution<uint64_t> jitter(0, delay - half);
    const uint64_t wait = half + jitter(context_.retryRandom);
    context_.retryAtTick = Now() + wait;
    TK_LOG(kLogWarning, "Items deferred for retry after a server error; next %s send in %llu ms",
           client_->Name().c_str(), static_cast<unsigned long long>(wait));
  } else if (context_.retryDelayMs != 0) {
    TK_LOG(kLogInfo, "No items pending a server error retry; resetting the send backoff");
    context_.retryDelayMs = 0;
    context_.retryAtTick = 0;
  }

  if (sent_.empty() && !batch_.empty() && !retry_pending) {
    StartBackoff(context_, client_.get(), "all bulk items deferred for retry");
    client_->SetConfirmedAt(0);
    return;
  }

  if (!sent_.empty()) {
    NoteReachable(context_, *client_, true);
    NoteAcknowledged(context_, DescribeClient(*client_), sent_.size());
  }
  totalSent_ += sent_.size();
  context_.documentsSent.fetch_add(sent_.size());
  TK_LOG(kLogInfo, "Sent %zu documents to %s", sent_.size(), client_->Name().c_str());
  const std::string mark = SafeMark();
  sent_.clear();
  if (mark.empty()) return;

  bool flushed = false;
  {
    Mutex::SrwLockGuard flush(context_.flushMutex, Mutex::SrwMode::kExclusive);
    if (!context_.flushTargetId.empty() && !(mark < context_.flushTargetId)) {
      context_.flushTargetId.clear();
      flushed = true;
    }
  }
  if (flushed) EndpointCore::NotifyFlushed();
  if (mark != storedMark_ && context_.log->WriteLastId(mark) == kStatusSuccess) {
    storedMark_ = mark;
  }
}

std::string BulkConsumer::SafeMark() const {
  const std::string* pending = nullptr;
  for (const DocumentHandle& document : batch_) {
    if (document->isLogs && (pending == nullptr || document->id < *pending)) {
      pending = &document->id;
    }
  }
  if (pending == nullptr || *pending > lastDocumentId_) return lastDocumentId_;
  // The client's mark passes a document that is still to be sent: store
  // only what was delivered below it.
  std::string best = storedMark_ < *pending ? storedMark_ : std::string();
  for (const DocumentHandle& document : sent_) {
    if (document->isLogs && document->id < *pending && document->id > best) best = document->id;
  }
  return best;
}

void BulkConsumer::Finish() {
  TK_LOG(kLogInfo, "Total documents created : %zu", static_cast<size_t>(totalSent_));
  {
    // Logs documents are still in the document log and are replayed after
    // the next start; the others exist only here.
    Mutex::SrwLockGuard hold(context_.spillLock, Mutex::SrwMode::kExclusive);
    for (DocumentHandle& document : batch_) {
      if (!document->isLogs) context_.spill.push_back(std::move(document));
    }
  }
  batch_.clear();
  sent_.clear();
  client_.reset();
  context_.log->ReleaseLastId();
}

uint32_t BulkConsumerMain(void* context) {
  CommsContext& state = *static_cast<CommsContext*>(context);
  BulkConsumer consumer(state);
  while (!state.consumerWait.IsStopRequested()) consumer.RunPass();
  consumer.Finish();
  return 0;
}

}  // namespace Comms
