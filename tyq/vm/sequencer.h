// The compiled form of a sequence query. Each term becomes a SequenceStage
// (its filter, the programs of its join keys, its term number, and the
// partial sequences waiting at it, by join key and by expiry); the
// Sequencer owns the stages, the until stage and the maximum span, and
// moves partial sequences one stage forward per matching event of their
// key, reporting the chain when the last stage takes an event. Held events
// are shared pointers charged once per document to the rule's tracker, and
// every container a stage owns (partial sequences at every stage included)
// allocates from that tracker, so the environment's memory bound sees all
// held state and can reclaim it with ReleaseState. The syntax tree's
// compilation fills the stages on the rule-loading thread; evaluation runs
// on the thread that evaluates the environment's rules, serialised by its
// caller. No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "tyq/vm/compiled_filter.h"

namespace TyqLib::VM {

// One held event, charged to `charged` (when not null) for as long as the
// reference holds it.
struct TrackedEventRef {
  TrackedEventRef() = default;
  TrackedEventRef(std::shared_ptr<RuleEvent> event, Mem::MemoryTracker* tracker, uint64_t term);
  TrackedEventRef(const TrackedEventRef& other);
  TrackedEventRef(TrackedEventRef&& other) noexcept;
  TrackedEventRef& operator=(const TrackedEventRef& other);
  TrackedEventRef& operator=(TrackedEventRef&& other) noexcept;
  ~TrackedEventRef() { Release(); }

  // Drops the charge (the event stays held).
  void Release() noexcept;

  std::shared_ptr<RuleEvent> event;
  Mem::MemoryTracker* charged = nullptr;
  uint64_t term = 0;
};

struct SequenceStage;

// A sequence matched up to some stage: the events taken so far, stage 0's
// first, and its fixed expiry in the events' 100-ns units.
struct PartialSequence {
  explicit PartialSequence(Mem::MemoryTracker* tracker = nullptr)
      : tracker(tracker), events(Mem::TrackedAllocator<TrackedEventRef>(tracker)) {}
  PartialSequence(PartialSequence&&) noexcept = default;
  PartialSequence& operator=(PartialSequence&&) = default;

  // Appends the event as taken by `stage` (charged to its tracker).
  void Append(const std::shared_ptr<RuleEvent>& event, const SequenceStage& stage);

  Mem::MemoryTracker* tracker;
  Mem::TrackedVector<TrackedEventRef> events;
  uint64_t startTime = 0;
  // All bits set for a sequence without a maximum span.
  uint64_t expiry = ~uint64_t{0};
  bool completed = false;
};

// The join-key values of one event, one per key program; empty without
// join keys. Ordered lexicographically by the elements' order.
using JoinKey = std::vector<DataElement>;

struct SequenceStage {
  using Partials = std::map<JoinKey, PartialSequence, std::less<JoinKey>,
                            Mem::TrackedAllocator<std::pair<const JoinKey, PartialSequence>>>;
  using ExpiryEntry = std::pair<uint64_t, JoinKey>;
  using ExpiryIndex =
      std::set<ExpiryEntry, std::less<ExpiryEntry>, Mem::TrackedAllocator<ExpiryEntry>>;

  explicit SequenceStage(Mem::MemoryTracker* tracker = nullptr)
      : tracker(tracker),
        filter(tracker),
        partials(Mem::TrackedAllocator<typename Partials::value_type>(tracker)),
        expiryIndex(Mem::TrackedAllocator<ExpiryEntry>(tracker)),
        keyPrograms(Mem::TrackedAllocator<Program>(tracker)) {}
  SequenceStage(SequenceStage&&) = default;
  SequenceStage& operator=(SequenceStage&&) = default;

  // Evaluates every join-key program for the event, in order.
  [[nodiscard]] NimboStatus ComputeKey(const RuleEvent& event, JoinKey& key) const;
  // Whether the event's type is in the mask and the condition holds, with
  // the events of `partial` (if any) readable by the condition.
  // `scratch` is storage reused between calls.
  [[nodiscard]] NimboStatus Matches(const RuleEvent& event, const PartialSequence* partial,
                                    std::vector<std::shared_ptr<RuleEvent>>& scratch,
                                    bool& result) const;
  // Inserts or replaces the partial sequence under `key`, keeping the
  // expiry index in step; the newer one wins.
  void Put(PartialSequence&& partial, const JoinKey& key);
  // Drops the partial sequence under `key` (if any) with its index entry.
  void Remove(const JoinKey& key);
  // The same for a partial sequence whose expiry the caller holds (one
  // moving on to the next stage).
  void RemoveAt(const JoinKey& key, uint64_t expiry);
  // Drops every partial sequence whose expiry is before `timestamp`.
  void Prune(uint64_t timestamp);

  Mem::MemoryTracker* tracker;
  // The stage's event mask and condition program.
  CompiledFilter filter;
  Partials partials;
  ExpiryIndex expiryIndex;
  // One program per join-key position, each yielding the key converted to
  // the sequence's join type.
  Mem::TrackedVector<Program> keyPrograms;
  // The position, among the expanded terms, of the first stage built from
  // the same source term.
  uint64_t term = 0;
};

class Sequencer : public CompiledQuery {
 public:
  explicit Sequencer(Mem::MemoryTracker* tracker = nullptr)
      : stages(Mem::TrackedAllocator<SequenceStage>(tracker)) {}
  ~Sequencer() override;

  // One event through the whole sequence. A sequence completed by the
  // event is reported even when a later stage fails on the same event (the
  // failure is traced and the completed chain is not lost).
  [[nodiscard]] NimboStatus Evaluate(const std::shared_ptr<RuleEvent>& event, bool& matched,
                                     RuleMatch& match) override;
  // Evicts partial sequences, smallest expiry first across all stages,
  // asking `done` before each removal.
  void ReleaseState(const std::function<bool()>& done) override;
  void AddMemoryUsage(Mem::SizeCounter& counter) override;
  // The terms', the until query's and their checkers' masks together.
  uint64_t EventMask() const override;
  bool FollowsLineage() const override;
  // With a maximum span, every event's time ages the partial sequences.
  bool FollowsTime() const override { return maxSpan != 0; }
  // Drops the partial sequences that `timestamp` outlived, as an evaluation
  // would.
  void PassTime(uint64_t timestamp) override;
  // The expiry below which an event stamped `timestamp` drops a partial
  // sequence: one whole span before it. Events reach the rules in the order
  // of their arrival, not of their time (each feed has its own queue, and
  // under load one runs ahead of another); a sequence's later event that
  // arrives behind a newer event of another feed, up to a span late, still
  // completes it. Whether an event falls in the span is judged on its own
  // time when it would advance a sequence.
  uint64_t PruneBefore(uint64_t timestamp) const;

  // The number of partial sequences held by all stages. Seam only tests
  // drive: they check what a rule keeps between events.
  size_t HeldPartials() const;

  // In 100-ns units; 0 for no limit.
  uint64_t maxSpan = 0;
  Mem::TrackedVector<SequenceStage> stages;
  std::unique_ptr<SequenceStage> until;

 private:
  [[nodiscard]] NimboStatus Step(const std::shared_ptr<RuleEvent>& event, PartialSequence& slot);
  [[nodiscard]] NimboStatus UpdateAncestry(const RuleEvent& event);
  [[nodiscard]] NimboStatus ApplyUntil(const RuleEvent* event);
  [[nodiscard]] NimboStatus Start(const std::shared_ptr<RuleEvent>& event);
  // Moves the partial sequence of the event's key from stage i-1 to stage
  // i (i == last: into `slot`, completed) when stage i matches the event.
  [[nodiscard]] NimboStatus Advance(const std::shared_ptr<RuleEvent>& event, size_t i,
                                    PartialSequence* slot);

  // The held events handed to a condition, reused between evaluations.
  std::vector<std::shared_ptr<RuleEvent>> scratch_;
};

}  // namespace TyqLib::VM
