/*
 * Matches a sequence query against a stream of events. Evaluate hands each event to Step, which
 * updates the ancestry checkers, lets the until stage cancel the event's key, prunes by time,
 * moves held partial sequences forward from the last stage back to the first, and then may open a
 * new one. A stage files its waiting sequences twice, in a map by join key and in an index by
 * expiry, and the two must change together. ReleaseState and PassTime walk that index to drop
 * state between events.
 */
#include "tyq/vm/sequencer.h"

#include <queue>

#include "core/logging/unit_trace.h"
#include "tyq/vm/machine.h"

namespace TyqLib::VM {
namespace {

constexpr const char* kUnit = "VM_Sequencer";

// The programs of a stage whose ancestry checks follow the events: its
// filter's and its join keys' (a key may ask about lineage too).
template <typename Visit>
void ForEachProgram(const SequenceStage& stage, Visit visit) {
  visit(stage.filter.program);
  for (const Program& program : stage.keyPrograms) visit(program);
}

// The footprint of one held event, counted once per counter: owned when
// this is its only holder, shared until every expected reference was seen.
void CountEvent(const std::shared_ptr<RuleEvent>& event, Mem::SizeCounter& counter) {
  if (!event) return;
  const RuleEvent* key = event.get();
  const auto expected_it = counter.expectedReferences.find(key);
  // Without an expected count, the pointer's own use_count stands in, so an extra shared_ptr alive
  // at this moment keeps the event counted as shared.
  const uint64_t expected = expected_it != counter.expectedReferences.end()
                                ? expected_it->second
                                : static_cast<uint64_t>(event.use_count());
  auto it = counter.sharedDocuments.find(key);
  if (it == counter.sharedDocuments.end()) {
    // Zero means not measured yet; the size is taken once and kept in the event.
    if (event->cachedSize == 0) {
      Mem::SizeCounter measured;
      event->root.AccumulateSize(measured);
      event->cachedSize = measured.ownedBytes + measured.sharedBytes;
    }
    const uint64_t size = sizeof(RuleEvent) + event->cachedSize;
    if (expected <= 1) {
      counter.ownedBytes += size;
    } else {
      counter.sharedBytes += size;
      counter.sharedDocuments.emplace(key, Mem::SizeCounter::SharedEntry{1, size});
    }
    return;
  }
  // With two expected references, the first sight adds the size to sharedBytes and records one;
  // the second reaches two and moves the size to ownedBytes.
  if (++it->second.references == expected) {
    counter.sharedBytes -= it->second.size;
    counter.ownedBytes += it->second.size;
    counter.sharedDocuments.erase(it);
  }
}

void CountKey(const JoinKey& key, Mem::SizeCounter& counter) {
  counter.ownedBytes += key.capacity() * sizeof(DataElement);
  for (const DataElement& value : key) value.AccumulateSize(counter);
}

void CountStage(const SequenceStage& stage, Mem::SizeCounter& counter) {
  for (const auto& [key, partial] : stage.partials) {
    counter.ownedBytes += sizeof(JoinKey);
    CountKey(key, counter);
    counter.ownedBytes +=
        sizeof(PartialSequence) + partial.events.capacity() * sizeof(TrackedEventRef);
    for (const TrackedEventRef& held : partial.events) CountEvent(held.event, counter);
  }
  for (const auto& entry : stage.expiryIndex) {
    counter.ownedBytes += sizeof(entry);
    CountKey(entry.second, counter);
  }
}

}  // namespace

TrackedEventRef::TrackedEventRef(std::shared_ptr<RuleEvent> event, Mem::MemoryTracker* tracker,
                                 uint64_t term)
    : event(std::move(event)), charged(tracker), term(term) {
  // The parameter hides the member and has been moved from, hence this->event.
  if (charged != nullptr) charged->ChargeDocument(this->event);
}

TrackedEventRef::TrackedEventRef(const TrackedEventRef& other)
    : event(other.event), charged(other.charged), term(other.term) {
  if (charged != nullptr) charged->ChargeDocument(event);
}

TrackedEventRef::TrackedEventRef(TrackedEventRef&& other) noexcept
    : event(std::move(other.event)), charged(other.charged), term(other.term) {
  // The charge passes over with the event: none is added, and the source has none left to release.
  other.charged = nullptr;
}

TrackedEventRef& TrackedEventRef::operator=(const TrackedEventRef& other) {
  // Release clears `charged`, so a self-assignment would otherwise leave the event held but
  // uncharged.
  if (this == &other) return *this;
  Release();
  event = other.event;
  charged = other.charged;
  term = other.term;
  if (charged != nullptr) charged->ChargeDocument(event);
  return *this;
}

TrackedEventRef& TrackedEventRef::operator=(TrackedEventRef&& other) noexcept {
  if (this == &other) return *this;
  Release();
  event = std::move(other.event);
  charged = other.charged;
  term = other.term;
  other.charged = nullptr;
  return *this;
}

// Clearing `charged` makes a second call do nothing, so the charge can be dropped early and the
// destructor still run.
void TrackedEventRef::Release() noexcept {
  if (charged != nullptr && event) charged->ReleaseDocument(event);
  charged = nullptr;
}

void PartialSequence::Append(const std::shared_ptr<RuleEvent>& event, const SequenceStage& stage) {
  events.emplace_back(event, stage.tracker, stage.term);
}

// Without key programs the key is empty, so all events share it and a stage holds at most one
// partial sequence. On failure `key` keeps the values computed so far.
NimboStatus SequenceStage::ComputeKey(const RuleEvent& event, JoinKey& key) const {
  key.clear();
  key.reserve(keyPrograms.size());
  for (const Program& program : keyPrograms) {
    DataElement value;
    TK_UNIT_RETURN_IF_ERROR(kUnit, EvaluateValue(program, &event, value));
    key.push_back(std::move(value));
  }
  return kStatusSuccess;
}

NimboStatus SequenceStage::Matches(const RuleEvent& event, const PartialSequence* partial,
                                   std::vector<std::shared_ptr<RuleEvent>>& scratch,
                                   bool& result) const {
  result = false;
  if ((event.typeBit & filter.eventMask) == 0) return kStatusSuccess;
  if (partial == nullptr) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, EvaluateCondition(filter.program, &event, result));
    return kStatusSuccess;
  }
  scratch.clear();
  for (const TrackedEventRef& held : partial->events) scratch.push_back(held.event);
  const NimboStatus status = EvaluateCondition(filter.program, &event, &scratch, result);
  // Emptied before the status is looked at: references left here would keep events alive and raise
  // the use_count that CountEvent may rely on.
  scratch.clear();
  TK_UNIT_RETURN_IF_ERROR(kUnit, status);
  return kStatusSuccess;
}

void SequenceStage::Put(PartialSequence&& partial, const JoinKey& key) {
  auto it = partials.find(key);
  if (it == partials.end()) {
    expiryIndex.emplace(partial.expiry, key);
    partials.emplace(key, std::move(partial));
    return;
  }
  // The old index entry goes first. When both expiries are equal, as they are without a maximum
  // span, adding first would change nothing and the erase would then remove the only entry.
  expiryIndex.erase(ExpiryEntry(it->second.expiry, key));
  expiryIndex.emplace(partial.expiry, key);
  it->second = std::move(partial);
}

void SequenceStage::Remove(const JoinKey& key) {
  auto it = partials.find(key);
  if (it == partials.end()) return;
  expiryIndex.erase(ExpiryEntry(it->second.expiry, key));
  partials.erase(it);
}

// `key` must not be a reference to the map's own key: the first erase destroys that one and the
// second still reads it. Advance passes a local key.
void SequenceStage::RemoveAt(const JoinKey& key, uint64_t expiry) {
  partials.erase(key);
  expiryIndex.erase(ExpiryEntry(expiry, key));
}

void SequenceStage::Prune(uint64_t timestamp) {
  // The index is sorted by expiry, so the loop can stop at the first entry that is not older; an
  // expiry equal to `timestamp` stays.
  while (!expiryIndex.empty() && expiryIndex.begin()->first < timestamp) {
    // The key is read from the index entry, so that entry has to go last.
    partials.erase(expiryIndex.begin()->second);
    expiryIndex.erase(expiryIndex.begin());
  }
}

Sequencer::~Sequencer() {
  until.reset();
  // The stages go in term order.
  while (!stages.empty()) stages.erase(stages.begin());
}

NimboStatus Sequencer::Evaluate(const std::shared_ptr<RuleEvent>& event, bool& matched,
                                RuleMatch& match) {
  matched = false;
  PartialSequence slot(stages.empty() ? nullptr : stages.front().tracker);
  StartTiming();
  const NimboStatus status = Step(event, slot);
  RecordTiming();
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    // A chain completed before the failing stage stays reported: dropping
    // it would lose a match the rule did make.
    if (!slot.completed) return status;
  }
  matched = slot.completed;
  if (matched) {
    match.events.clear();
    match.events.reserve(slot.events.size());
    for (TrackedEventRef& held : slot.events) {
      // Release needs the event pointer to name the document to the tracker, so it must come
      // before the move empties it.
      held.Release();
      match.events.push_back(MatchedEvent{std::move(held.event), held.term});
    }
  }
  return kStatusSuccess;
}

NimboStatus Sequencer::Step(const std::shared_ptr<RuleEvent>& event, PartialSequence& slot) {
  // With fewer than two stages the unsigned stage arithmetic below would wrap.
  if (stages.size() < 2) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  slot.completed = false;
  if (!event) return TK_UNIT_FAIL(kUnit, kStatusInvalidState);
  TK_UNIT_RETURN_IF_ERROR(kUnit, UpdateAncestry(*event));
  // Runs ahead of the advances, so an event that matches until completes nothing held under its
  // key. The same event may still open a new sequence in Start.
  if (until) TK_UNIT_RETURN_IF_ERROR(kUnit, ApplyUntil(event.get()));
  if (maxSpan != 0) {
    for (SequenceStage& stage : stages) stage.Prune(PruneBefore(event->timestamp));
  }
  const size_t last = stages.size() - 1;
  // Stages are served from last to first so that one event moves a sequence one step. Going
  // upwards, an event fitting stages 1 and 2 would move a sequence into stage 1 and at once on to
  // stage 2, filling two terms by itself. A chain finished here goes to `slot` and is not stored
  // in the last stage.
  TK_UNIT_RETURN_IF_ERROR(kUnit, Advance(event, last, &slot));
  // With two stages `last - 1` is 0 and the loop does not run.
  for (size_t i = last - 1; i >= 1; --i) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, Advance(event, i, nullptr));
  }
  // Comes last, so the event that opens a sequence cannot also take its second term.
  TK_UNIT_RETURN_IF_ERROR(kUnit, Start(event));
  return kStatusSuccess;
}

NimboStatus Sequencer::UpdateAncestry(const RuleEvent& event) {
  // Every checker sees the event even when an earlier one failed, so one
  // failure never leaves the others' lineage behind; the first is returned.
  NimboStatus first = kStatusSuccess;
  const auto update = [&](const Program& program) {
    const NimboStatus status = UpdateCheckers(program, event);
    if (first == kStatusSuccess) first = status;
  };
  for (const SequenceStage& stage : stages) ForEachProgram(stage, update);
  if (until) ForEachProgram(*until, update);
  if (first != kStatusSuccess) return TK_UNIT_FAIL(kUnit, first);
  return kStatusSuccess;
}

NimboStatus Sequencer::ApplyUntil(const RuleEvent* event) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidState);
  bool result = false;
  TK_UNIT_RETURN_IF_ERROR(kUnit, until->Matches(*event, nullptr, scratch_, result));
  if (!result) return kStatusSuccess;
  JoinKey key;
  TK_UNIT_RETURN_IF_ERROR(kUnit, until->ComputeKey(*event, key));
  // The until stage's key is looked up in the stages' maps, so its programs must yield values that
  // compare equal to theirs.
  for (SequenceStage& stage : stages) stage.Remove(key);
  return kStatusSuccess;
}

NimboStatus Sequencer::Start(const std::shared_ptr<RuleEvent>& event) {
  SequenceStage& stage = stages.front();
  bool result = false;
  TK_UNIT_RETURN_IF_ERROR(kUnit, stage.Matches(*event, nullptr, scratch_, result));
  if (!result) return kStatusSuccess;
  JoinKey key;
  TK_UNIT_RETURN_IF_ERROR(kUnit, stage.ComputeKey(*event, key));
  PartialSequence partial(stage.tracker);
  partial.Append(event, stage);
  partial.startTime = event->timestamp;
  // Fixed for the life of the sequence: a start at 1000 with a span of 300 gives 1300, and moving
  // to later stages does not extend it.
  partial.expiry = maxSpan == 0 ? ~uint64_t{0} : event->timestamp + maxSpan;
  // A sequence still waiting here under the same key is replaced, so the latest start wins.
  stage.Put(std::move(partial), key);
  return kStatusSuccess;
}

NimboStatus Sequencer::Advance(const std::shared_ptr<RuleEvent>& event, size_t i,
                               PartialSequence* slot) {
  SequenceStage& previous = stages[i - 1];
  if (previous.partials.empty()) return kStatusSuccess;
  SequenceStage& stage = stages[i];
  JoinKey key;
  // Unlike in Start, the key comes before the condition, because the condition may read the events
  // of the sequence the key finds. A failure or a non-match up to the move leaves that sequence
  // waiting where it was.
  TK_UNIT_RETURN_IF_ERROR(kUnit, stage.ComputeKey(*event, key));
  auto it = previous.partials.find(key);
  if (it == previous.partials.end()) return kStatusSuccess;
  bool result = false;
  TK_UNIT_RETURN_IF_ERROR(kUnit, stage.Matches(*event, &it->second, scratch_, result));
  if (!result) return kStatusSuccess;
  // The span is the events' own: one stamped past it completes nothing,
  // though the partial sequence is still held for a later arrival.
  if (maxSpan != 0 && event->timestamp > it->second.expiry) return kStatusSuccess;
  // The partial sequence keeps its tracked storage as it moves on, so what
  // later stages hold stays charged to the rule.
  PartialSequence moved(std::move(it->second));
  // The index entry is found by the expiry the sequence was filed under. `it` is invalid from here
  // on.
  previous.RemoveAt(key, moved.expiry);
  moved.Append(event, stage);
  if (slot != nullptr) {
    moved.completed = true;
    *slot = std::move(moved);
    return kStatusSuccess;
  }
  stage.Put(std::move(moved), key);
  return kStatusSuccess;
}

uint64_t Sequencer::EventMask() const {
  uint64_t mask = 0;
  const auto add = [&](const SequenceStage& stage) {
    mask |= stage.filter.eventMask;
    // Checkers count too: they may need event types that no filter names.
    ForEachProgram(stage, [&](const Program& program) { mask |= CheckerMask(program); });
  };
  if (until) add(*until);
  for (const SequenceStage& stage : stages) add(stage);
  return mask;
}

bool Sequencer::FollowsLineage() const {
  bool lineage = false;
  const auto ask = [&](const Program& program) { lineage = lineage || !program.checkers.empty(); };
  if (until) ForEachProgram(*until, ask);
  for (const SequenceStage& stage : stages) ForEachProgram(stage, ask);
  return lineage;
}

void Sequencer::PassTime(uint64_t timestamp) {
  // Step prunes only once it has the stages of a sequence.
  if (maxSpan == 0 || stages.size() < 2) return;
  for (SequenceStage& stage : stages) stage.Prune(PruneBefore(timestamp));
}

uint64_t Sequencer::PruneBefore(uint64_t timestamp) const {
  // With a span of 300, a sequence begun at 1000 expires at 1300. An event at 1500 prunes below
  // 1200 and keeps it; one at 1601 prunes below 1301 and drops it. A timestamp within the first
  // span gives 0, which prunes nothing.
  return timestamp > maxSpan ? timestamp - maxSpan : 0;
}

void Sequencer::ReleaseState(const std::function<bool()>& done) {
  using Entry = std::pair<uint64_t, size_t>;
  // A min-heap of each stage's earliest expiry, so the sorted indexes can be merged.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  for (size_t i = 0; i < stages.size(); ++i) {
    if (!stages[i].expiryIndex.empty()) heap.emplace(stages[i].expiryIndex.begin()->first, i);
  }
  while (!heap.empty() && !done()) {
    SequenceStage& stage = stages[heap.top().second];
    heap.pop();
    const bool bounded = !heap.empty();
    const uint64_t next = bounded ? heap.top().first : 0;
    // Drains the stage until its earliest expiry passes the smallest of the others. With 10 and 40
    // in stage 0 and 20 in stage 1, `next` is 20: 10 goes and 40 returns to the heap; then 20
    // goes, and 40 last, with no other stage to bound it.
    while (!stage.expiryIndex.empty() && (!bounded || next >= stage.expiryIndex.begin()->first)) {
      if (done()) return;
      stage.partials.erase(stage.expiryIndex.begin()->second);
      stage.expiryIndex.erase(stage.expiryIndex.begin());
    }
    if (!stage.expiryIndex.empty()) {
      // The heap entry is already popped, so the stage's index comes from its address in the
      // contiguous `stages`.
      heap.emplace(stage.expiryIndex.begin()->first, static_cast<size_t>(&stage - stages.data()));
    }
  }
}

void Sequencer::AddMemoryUsage(Mem::SizeCounter& counter) {
  counter.ownedBytes += stages.capacity() * sizeof(SequenceStage);
  for (const SequenceStage& stage : stages) CountStage(stage, counter);
  if (until) {
    counter.ownedBytes += sizeof(SequenceStage);
    CountStage(*until, counter);
  }
}

size_t Sequencer::HeldPartials() const {
  size_t count = 0;
  for (const SequenceStage& stage : stages) count += stage.partials.size();
  return count;
}

}  // namespace TyqLib::VM
