/*
 * Keeps files waiting to be scored in a heap, with a set of their keys beside it and a map for the
 * files a full heap refused. Push puts a key in the set only when the heap took the record, and
 * Take erases it again, then refills the freed room from the map. Push, Reset, Stop and the second
 * half of Take hold lock_, so heap, set and map change together.
 */
#include "protections/filescore/event_queue.h"

#include <algorithm>

#include "core/logging/logging.h"

namespace FileScore {
namespace {

// The heap's "less": a record is served after another of higher priority,
// or of equal priority and lower sequence.
bool ServedLater(const std::shared_ptr<FileScoreEvent>& a,
                 const std::shared_ptr<FileScoreEvent>& b) {
  // The standard heap keeps its greatest element in front, so less means served later: priority 5
  // goes before 3, and of two records at 5 the lower sequence goes first.
  if (a->priority != b->priority) return a->priority < b->priority;
  return a->sequence > b->sequence;
}

}  // namespace

// Swapping with an empty vector gives back the storage too, which clear() would keep.
void EventHeap::ClearUnlocked() { std::vector<Handle>().swap(heap_); }

void EventHeap::MoveAllToUnlocked(AbstractMaxQueue& other) {
  while (!heap_.empty()) {
    (void)other.TryPush(heap_.front());
    PopFrontUnlocked();
  }
}

void EventHeap::PushUnlocked(Handle element) {
  heap_.push_back(std::move(element));
  std::push_heap(heap_.begin(), heap_.end(), ServedLater);
}

void EventHeap::PopFrontUnlocked() {
  // pop_heap only moves the front record to the end and reorders the rest, so pop_back must
  // follow; the heap must not be empty.
  std::pop_heap(heap_.begin(), heap_.end(), ServedLater);
  heap_.pop_back();
}

EventQueue::EventQueue() : heap_(kCapacity) {}

// Take computes the key again to erase it, so a record's paths must stay unchanged while it is
// queued.
const WString& EventQueue::KeyOf(const FileScoreEvent& event) {
  return event.resolvedPath.empty() ? event.path : event.resolvedPath;
}

NimboStatus EventQueue::Push(std::shared_ptr<FileScoreEvent> event) {
  if (event == nullptr || KeyOf(*event).empty()) return TK_FAIL(kStatusInvalidInput);
  Mutex::SrwExclusiveGuard hold(lock_);
  const WString key = KeyOf(*event);
  if (queuedPaths_.count(key) != 0) {
    duplicates_.fetch_add(1);
    TK_TRACE_CLEANUP(kStatusAlreadyExists);
    return kStatusAlreadyExists;
  }
  // From here the event's time is its wait in the queue (also while it is
  // parked), until the scoring thread takes it.
  (void)event->BeginQueueWait();
  if (heap_.TryPush(event)) {
    queuedPaths_.insert(key);
    // An older report of the file may still be parked; the queued one replaces it.
    parked_.erase(key);
    queued_.fetch_add(1);
    return kStatusSuccess;
  }
  // A stopped queue parks nothing, so the side set stays empty after Stop.
  if (heap_.IsStopped()) return kStatusQueueIsFullEventWasDropped;
  refusedFull_.fetch_add(1);
  // Parked without its bytes: they are read again once it is queued.
  event->contents.reset();
  auto [at, inserted] = parked_.try_emplace(key, event);
  if (!inserted) {
    at->second = std::move(event);
  } else if (parked_.size() > kParkedCapacity) {
    // The newcomer is the one dropped: the 4097th key goes in, exceeds the limit and is erased,
    // leaving 4096.
    parked_.erase(at);
    parkedDropped_.fetch_add(1);
    TK_LOG(kLogWarning, "File score queue full; %ws dropped", key.c_str());
  } else {
    parkedCount_.fetch_add(1);
  }
  return kStatusQueueIsFullEventWasDropped;
}

void EventQueue::UnparkLocked() {
  while (!parked_.empty()) {
    // Parked files return in key order, not by age; the heap then ranks them.
    auto first = parked_.begin();
    if (queuedPaths_.count(first->first) != 0) {
      parked_.erase(first);
      continue;
    }
    if (!heap_.TryPushQuietly(first->second)) break;
    queuedPaths_.insert(first->first);
    parked_.erase(first);
    unparked_.fetch_add(1);
  }
}

std::vector<std::shared_ptr<FileScoreEvent>> EventQueue::Take(uint64_t count,
                                                              uint32_t milliseconds) {
  std::vector<std::shared_ptr<FileScoreEvent>> batch;
  // The wait runs before lock_ is taken, because Push and Stop need that lock to end it.
  const bool taken = milliseconds == kNoTimeLimit ? heap_.WaitPopMany(batch, count)
                                                  : heap_.PopManyFor(milliseconds, batch, count);
  if (!taken) return batch;
  Mutex::SrwExclusiveGuard hold(lock_);
  for (const std::shared_ptr<FileScoreEvent>& event : batch) queuedPaths_.erase(KeyOf(*event));
  UnparkLocked();
  return batch;
}

void EventQueue::Reset() {
  Mutex::SrwExclusiveGuard hold(lock_);
  heap_.Reset();
  queuedPaths_.clear();
  parked_.clear();
}

void EventQueue::Stop() {
  Mutex::SrwExclusiveGuard hold(lock_);
  heap_.Stop(true);
  queuedPaths_.clear();
  parked_.clear();
}

uint64_t EventQueue::Size() { return heap_.Size(); }

uint64_t EventQueue::Parked() {
  Mutex::SrwExclusiveGuard hold(lock_);
  return parked_.size();
}

EventQueue::Counts EventQueue::GetCounts() const {
  Counts counts;
  // Each counter is read on its own, so the numbers may be moments apart; parked counts files ever
  // parked, unlike Parked().
  counts.queued = queued_.load();
  counts.duplicates = duplicates_.load();
  counts.refusedFull = refusedFull_.load();
  counts.parked = parkedCount_.load();
  counts.parkedDropped = parkedDropped_.load();
  counts.unparked = unparked_.load();
  return counts;
}

}  // namespace FileScore
