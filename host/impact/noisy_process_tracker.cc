/*
 * Sums the event counts of retired processes by command line and, on each metrics pull, turns them
 * into a list of the busiest programs. Enqueue only queues a process; FoldQueued or ProcessNext
 * later adds it to the record of its command line. AddTopProcessTrees moves the window, prunes the
 * records, joins them with the processes still live, filters the result and writes the highest
 * counts first. The tracker's lock guards the records, settings and window, while each record and
 * sample has locks of its own. They are taken from the outside in: tracker, record, then sample or
 * counters, and the cached process's counters last.
 */
#include "host/impact/noisy_process_tracker.h"

#include <algorithm>
#include <limits>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "rules/common_schema/orx_utilities.h"
#include "winemu/base/clock.h"

namespace {

// File times count steps of 100 ns.
constexpr uint64_t kTicksPerSecond = 10000000ULL;
// A parent is dropped from the report when its child has more than this share of the parent's
// events.
constexpr double kAncestorShare = 0.8;
constexpr uint32_t kMaxAncestorSteps = 1000;

std::string Narrow(const WString& text) {
  std::string out;
  // A failed conversion gives an empty text, never a partly converted one; the result is used for
  // log lines only.
  if (StringLib::WideToUtf8(text, out) != kStatusSuccess) out.clear();
  return out;
}

}  // namespace

namespace TimeLib {
// Cuts the time down to a whole second, counted from the Unix epoch: epoch + 25,000,000 ticks
// becomes epoch + 20,000,000. Records updated within one second therefore have equal last-seen
// times. An earlier clock reading is raised to the epoch, which also keeps the subtraction from
// wrapping.
uint64_t GetCurrentFileTime() {
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  if (now < winemu::kFileTimeUnixEpoch) return winemu::kFileTimeUnixEpoch;
  return now - (now - winemu::kFileTimeUnixEpoch) % kTicksPerSecond;
}
}  // namespace TimeLib

// A time before the Unix epoch, such as a window start of 0, is written as the epoch itself.
// Otherwise 12,345,678 ticks after it become 1 s and 234,567,800 ns.
std::string FileTimeIsoText(uint64_t file_time) {
  timespec time{};
  if (file_time >= winemu::kFileTimeUnixEpoch) {
    const uint64_t since = file_time - winemu::kFileTimeUnixEpoch;
    time.tv_sec = static_cast<time_t>(since / kTicksPerSecond);
    time.tv_nsec = static_cast<long>((since % kTicksPerSecond) * 100);
  }
  return OrxUtilities::FormatTimestamp(time);
}

// ---- counters ---------------------------------------------------------------

void ProcessEventCounters::Add(const ProcessEventCounters& other) {
  // A type not yet in the map starts at zero, so both sides may hold different types.
  for (const auto& [type, count] : other.eventCounts) eventCounts[type] += count;
  descendantEventCount += other.descendantEventCount;
  eventCount += other.eventCount;
}

ProcessEventCounters ProcessEventCounters::Copy(const Events::Cache::ProcessCacheType& entry) {
  ProcessEventCounters copy;
  // One hold for all three reads, so the total and the per-type counts belong to the same moment.
  Mutex::SrwSharedGuard hold(entry.EventCountsLock);
  copy.eventCounts = entry.EventCountsByType;
  copy.descendantEventCount = entry.DescendantEventCount;
  copy.eventCount = entry.TotalEventCount;
  return copy;
}

// ---- sample -------------------------------------------------------------------

NimboStatus NoisyProcessSample::UpdateFromProcess(const Events::Cache::ProcessCachePtr& entry) {
  if (entry == nullptr) return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  Mutex::SrwExclusiveGuard hold(lock_);
  // A filled sample is kept as it is, with one exception: if it has no parent command line and
  // this process has one, all fields are taken anew from this process. DropNoisierAncestors needs
  // that line to climb from child to parent.
  if (populated_.load()) {
    if (!parentCommandLine_.empty()) return kStatusSuccess;
    if (!entry->HasParentCommandLine()) return kStatusSuccess;
  }
  // Checked before the first assignment, so a process that lacks a field leaves the sample as it
  // was.
  if (!entry->HasUniquePid() || !entry->HasProcessName() || !entry->HasCommandLine()) {
    return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  }
  entityId_ = entry->GetUniquePid();
  executable_ = entry->GetProcessName();
  commandLine_ = entry->GetCommandLine();
  if (entry->HasParentCommandLine()) parentCommandLine_ = entry->GetParentCommandLine();
  // Set last, once the fields it vouches for are filled.
  populated_.store(true);
  return kStatusSuccess;
}

NimboStatus NoisyProcessSample::Serialize(Quorvel::QuorvelMap& out) const {
  Mutex::SrwSharedGuard hold(lock_);
  if (!populated_.load()) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  TK_RETURN_IF_ERROR(out.SetWideString("executable", executable_));
  TK_RETURN_IF_ERROR(out.SetWideString("command_line", commandLine_));
  TK_RETURN_IF_ERROR(out.SetString("entity_id", entityId_));
  return out.SetWideString("parent_command_line", parentCommandLine_);
}

WString NoisyProcessSample::CommandLine() const {
  Mutex::SrwSharedGuard hold(lock_);
  return commandLine_;
}

WString NoisyProcessSample::ParentCommandLine() const {
  Mutex::SrwSharedGuard hold(lock_);
  return parentCommandLine_;
}

// ---- record -------------------------------------------------------------------

NimboStatus NoisyProcessRecord::UpdateFromProcess(const Events::Cache::ProcessCachePtr& entry) {
  if (entry == nullptr) return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  Mutex::SrwExclusiveGuard hold(lock_);
  // A failure here is not final: a sample filled by an earlier process still serves, and the
  // counts below are added. Only a record whose sample was never filled is refused.
  if (sample_.UpdateFromProcess(entry) != kStatusSuccess) {
    TK_LOG(kLogDebug, "Noisy process failed to update sample");
  }
  if (!sample_.IsPopulated()) return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  lastSeen_ = TimeLib::GetCurrentFileTime();
  {
    // Added straight from the cached process (its counters lock is the
    // last in the order), without a copy of its per-type map.
    Mutex::SrwExclusiveGuard counters(countersLock_);
    Mutex::SrwSharedGuard source(entry->EventCountsLock);
    // The process's whole totals are added, not what is new since the last call, so folding the
    // same process twice into one record would count it twice.
    for (const auto& [type, count] : entry->EventCountsByType) counters_.eventCounts[type] += count;
    counters_.descendantEventCount += entry->DescendantEventCount;
    counters_.eventCount += entry->TotalEventCount;
  }
  initialized_.store(true);
  return kStatusSuccess;
}

NimboStatus NoisyProcessRecord::Merge(const std::shared_ptr<NoisyProcessRecord>& other) {
  if (other == nullptr) return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  // Merging a record with itself would double its counts.
  if (other.get() == this) return kStatusSuccess;
  // The other record is read in full before this one is locked. Two records merged into each other
  // on two threads thus never wait for each other's lock.
  const uint64_t other_seen = other->LastSeen();
  const ProcessEventCounters other_counters = other->Counters();
  Mutex::SrwExclusiveGuard hold(lock_);
  if (!initialized_.load()) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  // Only the time and the counters are joined; the sample stays that of this record.
  lastSeen_ = std::max(lastSeen_, other_seen);
  Mutex::SrwExclusiveGuard counters(countersLock_);
  counters_.Add(other_counters);
  return kStatusSuccess;
}

NimboStatus NoisyProcessRecord::Serialize(Quorvel::QuorvelMap& out) const {
  Mutex::SrwSharedGuard hold(lock_);
  if (!initialized_.load()) return TK_FAIL(kStatusObjectIsNotInitialized);
  TK_RETURN_IF_ERROR(out.SetStringMoved("last_seen", FileTimeIsoText(lastSeen_)));
  // Takes the counters lock under the record lock, the same order as in UpdateFromProcess and
  // Merge.
  TK_RETURN_IF_ERROR(out.SetU64("event_count", EventCount()));
  Quorvel::QuorvelMap sample;
  TK_RETURN_IF_ERROR(sample_.Serialize(sample));
  return out.SetMap("sample", sample);
}

uint64_t NoisyProcessRecord::LastSeen() const {
  Mutex::SrwSharedGuard hold(lock_);
  return lastSeen_;
}

uint64_t NoisyProcessRecord::EventCount() const {
  Mutex::SrwSharedGuard hold(countersLock_);
  return counters_.eventCount;
}

ProcessEventCounters NoisyProcessRecord::Counters() const {
  Mutex::SrwSharedGuard hold(countersLock_);
  return counters_;
}

// A seam only tests drive: an aged record without waiting.
void NoisyProcessRecord::TEST_SetLastSeen(uint64_t file_time) {
  Mutex::SrwExclusiveGuard hold(lock_);
  lastSeen_ = file_time;
}

// ---- tracker ------------------------------------------------------------------

NoisyProcessTracker::NoisyProcessTracker()
    : queue_(kQueueCapacity), cache_(&Events::Cache::ProcessCache::Instance()) {}

// Ends the intake but not the folding: what was queued before can still be taken with FoldQueued,
// as ImpactMonitor::Stop does.
void NoisyProcessTracker::Stop() { queue_.Stop(false); }

// Begins with no records and with the default settings, which hold until the next Configure.
void NoisyProcessTracker::Start() {
  {
    Mutex::SrwExclusiveGuard hold(lock_);
    queue_.Reset();
    records_.clear();
  }
  // Called after the block above, because Configure takes the same lock, which can't be taken
  // twice by one thread.
  Configure(NoisyProcessTrackerConfig{});
}

bool NoisyProcessTracker::Enqueue(const Events::Cache::ProcessCachePtr& entry) {
  // On false the process was not queued; OnProcessRetired then schedules no batch and the
  // process's events are not counted.
  return queue_.TryPush(entry);
}

NimboStatus NoisyProcessTracker::ProcessNext() {
  Events::Cache::ProcessCachePtr entry;
  // Waits for an entry; a wait that ends without one is reported as the shutdown.
  if (!queue_.WaitPop(entry)) return kStatusShuttingDown;
  return Fold(entry);
}

size_t NoisyProcessTracker::FoldQueued() {
  size_t taken = 0;
  // Runs until the queue is empty, so entries that arrive meanwhile are taken too. A failed fold
  // is passed over so that it can't hold up the rest, and it still counts as taken.
  for (Events::Cache::ProcessCachePtr entry; queue_.TryPop(entry); ++taken) (void)Fold(entry);
  return taken;
}

NimboStatus NoisyProcessTracker::Fold(const Events::Cache::ProcessCachePtr& entry) {
  if (entry == nullptr) return TK_FAIL(kStatusUnexpectedFailure);
  if (!entry->HasCommandLine()) return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  const WString command_line = entry->GetCommandLine();
  const uint64_t count = entry->GetTotalEventCount();
  // A small process whose parent is still live is left out, which is a success and not an error.
  // The count is compared first, so the cache is asked about the parent only for small processes.
  // One without a parent id is tracked whatever its count.
  if (count < kTrackedBelowEventsWithLiveParent && entry->HasPpid() &&
      cache_->IsParentLive(*entry)) {
    TK_LOG(kLogTrace, "Skipping noisy process [%s] with event count [%llu] and parent active",
           Narrow(command_line).c_str(), static_cast<unsigned long long>(count));
    return kStatusSuccess;
  }
  // Held from the lookup to the insertion, so the iterator stays valid and two folds can't both
  // make a record for one command line.
  Mutex::SrwExclusiveGuard hold(lock_);
  auto found = records_.find(command_line);
  NoisyRecordRef record =
      found != records_.end() ? found->second : std::make_shared<NoisyProcessRecord>();
  const NimboStatus status = record->UpdateFromProcess(entry);
  if (status != kStatusSuccess) return status;
  // Inserted only after the update succeeded, so a failed process leaves no empty record behind.
  // Runs of one command line share a record: 300 and then 200 events make 500.
  if (found == records_.end()) records_.emplace(command_line, std::move(record));
  return kStatusSuccess;
}

void NoisyProcessTracker::Configure(const NoisyProcessTrackerConfig& config) {
  {
    Mutex::SrwExclusiveGuard hold(lock_);
    config_ = config;
  }
  TK_LOG(kLogDebug, "Noisy process tracker config:");
  TK_LOG(kLogDebug, "  Report window size:        %u seconds", config.reportWindowSeconds);
  TK_LOG(kLogDebug, "  Max noisy process count:   %u", config.maxNoisyProcessCount);
  TK_LOG(kLogDebug, "  Minimum event count:       %u", config.minimumEventCount);
  TK_LOG(kLogDebug, "  Max tracked process count: %u", config.maxTrackedProcessCount);
  TK_LOG(kLogDebug, "  Max tracked process age:   %u seconds", config.maxTrackedProcessAgeSeconds);
  // Both calls take the lock themselves, so it must be free here. Pruning at once applies a
  // lowered age or count limit without waiting for the next report.
  UpdateWindow();
  Prune();
}

void NoisyProcessTracker::UpdateWindow() {
  const uint64_t now = TimeLib::GetCurrentFileTime();
  Mutex::SrwExclusiveGuard hold(lock_);
  // Even the largest 32-bit number of seconds gives about 4.3e16 ticks, which fits in 64 bits.
  const uint64_t span = static_cast<uint64_t>(config_.reportWindowSeconds) * kTicksPerSecond;
  windowEnd_ = now;
  // A span longer than the time itself would wrap around to a huge start and shut out every
  // record; it starts at 0 instead.
  windowStart_ = now > span ? now - span : 0;
}

void NoisyProcessTracker::Prune() {
  Mutex::SrwExclusiveGuard hold(lock_);
  PruneLocked();
}

// The caller holds the lock exclusively. Records go first by age and then, if too many are left,
// by event count.
void NoisyProcessTracker::PruneLocked() {
  const uint64_t now = TimeLib::GetCurrentFileTime();
  if (records_.empty()) return;
  const uint64_t age = static_cast<uint64_t>(config_.maxTrackedProcessAgeSeconds) * kTicksPerSecond;
  const uint64_t cutoff = now > age ? now - age : 0;
  for (auto it = records_.begin(); it != records_.end();) {
    // A record seen exactly at the cutoff stays.
    it = it->second->LastSeen() < cutoff ? records_.erase(it) : std::next(it);
  }
  // Trimming starts when the limit is reached, not only when it is passed.
  if (records_.size() < config_.maxTrackedProcessCount) return;
  // Goes down to 80% of the limit, so that the next few new records don't each cause another trim:
  // at a limit of 100, 100 records become 80. The floor of 1 matters for limits of 0 and 1, where
  // the product is cut to 0.
  const uint32_t target = std::max<uint32_t>(
      1, static_cast<uint32_t>(static_cast<double>(config_.maxTrackedProcessCount) * 0.8));
  TK_LOG(kLogDebug, "Pruning noisy process map, current size [%lu], target size [%d]",
         static_cast<unsigned long>(records_.size()), static_cast<int>(target));
  // Needed for the lines below: with nothing to remove, remove - 1 would wrap.
  if (records_.size() <= target) return;
  std::vector<std::pair<uint64_t, WString>> by_count;
  by_count.reserve(records_.size());
  // Counts are copied out, so the ordering below compares fixed values.
  for (const auto& [key, record] : records_) by_count.emplace_back(record->EventCount(), key);
  const size_t remove = records_.size() - target;
  // Brings the records with the fewest events to the front without sorting the rest; which of
  // several equal counts goes is not defined.
  std::nth_element(by_count.begin(), by_count.begin() + static_cast<std::ptrdiff_t>(remove - 1),
                   by_count.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < remove; ++i) records_.erase(by_count[i].second);
}

void NoisyProcessTracker::AddLiveProcesses(NoisyCandidateMap& candidates) {
  std::vector<Events::Cache::ProcessCachePtr> live;
  // A failure is only logged; the report then goes on with the tracked records and whatever the
  // call delivered.
  if (cache_->GetAllProcesses(live, false) != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to enrich noisy processes with current cached processes");
  }
  for (const Events::Cache::ProcessCachePtr& process : live) {
    if (process == nullptr || !process->HasCommandLine()) continue;
    const WString command_line = process->GetCommandLine();
    auto found = candidates.find(command_line);
    // These records are made for this report alone. Adding live counts to the tracked records
    // would count a running process again at each pull. Live processes with the same command line
    // share one record.
    NoisyRecordRef record =
        found != candidates.end() ? found->second : std::make_shared<NoisyProcessRecord>();
    if (record->UpdateFromProcess(process) == kStatusSuccess && found == candidates.end()) {
      candidates.emplace(command_line, std::move(record));
    }
  }
}

void NoisyProcessTracker::DropOutsideWindow(NoisyCandidateMap& candidates, uint64_t window_start) {
  for (auto it = candidates.begin(); it != candidates.end();) {
    const uint64_t seen = it->second->LastSeen();
    // Only the window's start is tested, and a record seen exactly then stays.
    if (seen < window_start) {
      TK_LOG(kLogTrace, "Skipping noisy process [%s] last seen [%s] outside of window",
             Narrow(it->first).c_str(), FileTimeIsoText(seen).c_str());
      it = candidates.erase(it);
    } else {
      ++it;
    }
  }
}

void NoisyProcessTracker::DropBelowMinimum(NoisyCandidateMap& candidates, uint32_t minimum) {
  for (auto it = candidates.begin(); it != candidates.end();) {
    const uint64_t count = it->second->EventCount();
    // A count equal to the minimum stays: with a minimum of 100, 99 goes and 100 is kept.
    if (count < minimum) {
      TK_LOG(kLogTrace,
             "Skipping noisy process [%s] with event count [%llu] below minimum threshold of "
             "[%u]",
             Narrow(it->first).c_str(), static_cast<unsigned long long>(count), minimum);
      it = candidates.erase(it);
    } else {
      ++it;
    }
  }
}

// Drops the ancestors whose events come mostly from one descendant, so that the report names the
// descendant. The climb goes from parent to parent by command line as long as each child has more
// than 80% of its parent's events. A child with 900 of 1,000 drops the parent; with 800 of 1,000
// both stay.
void NoisyProcessTracker::DropNoisierAncestors(NoisyCandidateMap& candidates) {
  struct Walk {
    uint64_t lastSeen;
    WString commandLine;
  };
  std::vector<Walk> order;
  order.reserve(candidates.size());
  for (const auto& [key, record] : candidates) order.push_back(Walk{record->LastSeen(), key});
  // The most recently seen start first. The order matters, as an ancestor dropped by one walk no
  // longer starts a walk of its own.
  std::sort(order.begin(), order.end(),
            [](const Walk& a, const Walk& b) { return a.lastSeen > b.lastSeen; });
  for (const Walk& start : order) {
    auto own = candidates.find(start.commandLine);
    // Already dropped by an earlier walk.
    if (own == candidates.end()) continue;
    const WString parent = own->second->sample().ParentCommandLine();
    if (parent.empty() || parent == start.commandLine) continue;
    std::vector<WString> collected;
    NoisyRecordRef current = own->second;
    for (uint32_t steps = 0; steps < kMaxAncestorSteps; ++steps) {
      const WString parent_line = current->sample().ParentCommandLine();
      auto found = candidates.find(parent_line);
      // Stays 0, which ends the climb, when the parent is not a candidate or has no events.
      double ratio = 0;
      if (found != candidates.end()) {
        const uint64_t parent_count = found->second->EventCount();
        const uint64_t count = current->EventCount();
        if (parent_count != 0) {
          // Each step compares neighbours, not the start: with 500, 600 and 700 events the shares
          // are 0.83 and 0.86, so both ancestors go although 500 is only 0.71 of 700.
          ratio = count >= parent_count
                      ? 1.0
                      : static_cast<double>(count) / static_cast<double>(parent_count);
        }
      }
      if (!(ratio > kAncestorShare)) break;
      // Command lines can form a loop, for instance two programs that start each other. Stopping
      // here also keeps the start itself from being dropped.
      if (parent_line == start.commandLine ||
          std::find(collected.begin(), collected.end(), parent_line) != collected.end()) {
        break;
      }
      collected.push_back(parent_line);
      current = found->second;
    }
    // Erased only after the climb, which still looks its steps up in the map.
    for (const WString& line : collected) {
      TK_LOG(kLogTrace, "Skipping noisy process [%s] due to noisier descendant process",
             Narrow(line).c_str());
      candidates.erase(line);
    }
  }
}

NimboStatus NoisyProcessTracker::SelectCandidates(std::vector<NoisyRecordRef>& ordered) {
  uint32_t minimum = 0;
  uint64_t window_start = 0;
  {
    // The settings are copied and the lock released, so folding isn't held up while the process
    // cache is read.
    Mutex::SrwSharedGuard hold(lock_);
    minimum = config_.minimumEventCount;
    window_start = windowStart_;
  }
  NoisyCandidateMap candidates;
  // Live processes come first, so that the merge below writes into this report's own records and
  // leaves the tracked ones unchanged.
  AddLiveProcesses(candidates);
  {
    Mutex::SrwSharedGuard hold(lock_);
    for (const auto& [key, record] : records_) {
      auto found = candidates.find(key);
      if (found == candidates.end()) {
        // Without a live counterpart the tracked record itself is shared, not copied.
        candidates.emplace(key, record);
        continue;
      }
      // A tracked 700 and a live 300 are reported as 1,000, while the tracked record stays at 700.
      const NimboStatus merged = found->second->Merge(record);
      if (merged != kStatusSuccess) {
        TK_TRACE_CLEANUP(merged);
        return merged;
      }
    }
  }
  // Runs after the merge, so the minimum is held against the joined count. The ancestors come
  // last: a parent already dropped here ends the climb.
  DropOutsideWindow(candidates, window_start);
  DropBelowMinimum(candidates, minimum);
  DropNoisierAncestors(candidates);
  std::vector<std::pair<uint64_t, NoisyRecordRef>> counted;
  counted.reserve(candidates.size());
  // Folds can still change a shared tracked record; sorting by counts read once keeps the order
  // consistent.
  for (auto& [key, record] : candidates) counted.emplace_back(record->EventCount(), record);
  std::sort(counted.begin(), counted.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  ordered.clear();
  for (auto& [count, record] : counted) ordered.push_back(std::move(record));
  return kStatusSuccess;
}

NimboStatus NoisyProcessTracker::AddTopProcessTrees(Quorvel::QuorvelMap& metrics) {
  // The window moves to the present before the selection, which filters by its start.
  UpdateWindow();
  Prune();
  std::vector<NoisyRecordRef> ordered;
  const NimboStatus selected = SelectCandidates(ordered);
  if (selected != kStatusSuccess) {
    TK_TRACE_CLEANUP(selected);
    return selected;
  }
  Quorvel::QuorvelMap group;
  uint32_t limit = 0;
  {
    Mutex::SrwExclusiveGuard hold(lock_);
    limit = config_.maxNoisyProcessCount;
    TK_RETURN_IF_ERROR(group.SetStringMoved("window_start", FileTimeIsoText(windowStart_)));
    TK_RETURN_IF_ERROR(group.SetStringMoved("window_end", FileTimeIsoText(windowEnd_)));
  }
  uint32_t written = 0;
  for (const NoisyRecordRef& record : ordered) {
    // Only written records use up the limit; one that fails to serialize gives its place to the
    // next. A limit of 0 writes none.
    if (written >= limit) break;
    Quorvel::QuorvelMap value;
    if (record->Serialize(value) != kStatusSuccess) {
      TK_LOG(kLogDebug, "Skipping noisy process [%s] that failed to serialize",
             Narrow(record->sample().CommandLine()).c_str());
      continue;
    }
    TK_RETURN_IF_ERROR(group.AppendMap("values", value));
    ++written;
  }
  // The metrics document is touched only here, so an earlier error leaves it unchanged.
  const NimboStatus attached = metrics.GetOrAddMap("top_process_trees", group);
  if (attached != kStatusSuccess) TK_TRACE_CLEANUP(attached);
  return attached;
}

// A seam only tests drive: they count the records the folds made.
size_t NoisyProcessTracker::RecordCount() {
  Mutex::SrwSharedGuard hold(lock_);
  return records_.size();
}

NoisyRecordRef NoisyProcessTracker::FindRecord(const WString& command_line) {
  Mutex::SrwSharedGuard hold(lock_);
  auto found = records_.find(command_line);
  // The returned reference keeps the record alive even if a prune drops it from the map
  // afterwards; null means that none is tracked.
  return found == records_.end() ? nullptr : found->second;
}

// A seam only tests and the benchmark drive: records without folding processes.
void NoisyProcessTracker::TEST_InsertRecord(const WString& command_line, NoisyRecordRef record) {
  Mutex::SrwExclusiveGuard hold(lock_);
  // Replaces a record already held for this command line.
  records_[command_line] = std::move(record);
}
