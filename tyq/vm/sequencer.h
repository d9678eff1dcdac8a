// The compiled form of a sequence query: one SequenceStage per term (its
// filter, the programs of its join keys and its term number, with the maps
// that hold its partial matches) and the Sequencer that owns the stages,
// the until stage and the maximum span. The syntax tree's compilation fills
// them on the rule-loading thread; evaluation runs on the thread that
// evaluates the environment's rules, serialised by its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "tyq/vm/compiled_filter.h"

namespace TyqLib::VM {

// A sequence matched up to some stage: the events taken so far, in term
// order, and its time window in the events' 100-ns units.
struct PartialMatch {
  explicit PartialMatch(Mem::MemoryTracker* tracker)
      : tracker(tracker), events(Mem::TrackedAllocator<std::shared_ptr<RuleEvent>>(tracker)) {}

  Mem::MemoryTracker* tracker;
  Mem::TrackedVector<std::shared_ptr<RuleEvent>> events;
  uint64_t startTime = 0;
  // All bits set for a sequence without a maximum span.
  uint64_t expiryTime = ~uint64_t{0};
  bool complete = false;
};

using JoinKey = std::vector<DataElement>;

struct SequenceStage {
  using ByKey =
      std::multimap<JoinKey, std::shared_ptr<PartialMatch>, std::less<JoinKey>,
                    Mem::TrackedAllocator<std::pair<const JoinKey, std::shared_ptr<PartialMatch>>>>;
  using ByStart = std::multimap<
      uint64_t, std::shared_ptr<PartialMatch>, std::less<uint64_t>,
      Mem::TrackedAllocator<std::pair<const uint64_t, std::shared_ptr<PartialMatch>>>>;

  explicit SequenceStage(Mem::MemoryTracker* tracker = nullptr)
      : filter(tracker),
        byKey(Mem::TrackedAllocator<typename ByKey::value_type>(tracker)),
        byStart(Mem::TrackedAllocator<typename ByStart::value_type>(tracker)),
        keyPrograms(Mem::TrackedAllocator<Program>(tracker)) {}
  SequenceStage(SequenceStage&&) = default;
  SequenceStage& operator=(SequenceStage&&) = default;

  // The stage's event mask and condition program.
  CompiledFilter filter;
  // Partial matches waiting at this stage, by their join-key values and by
  // their start time.
  ByKey byKey;
  ByStart byStart;
  // One program per join-key position, each yielding the key converted to
  // the sequence's join type.
  Mem::TrackedVector<Program> keyPrograms;
  // The term's position in the sequence.
  uint64_t term = 0;
};

class Sequencer : public CompiledQuery {
 public:
  explicit Sequencer(Mem::MemoryTracker* tracker = nullptr)
      : stages(Mem::TrackedAllocator<SequenceStage>(tracker)) {}
  ~Sequencer() override;

  // Partial-match evaluation is not built yet: the stages' checkers see
  // the event and the result is -22 with no match.
  [[nodiscard]] NimboStatus Evaluate(const std::shared_ptr<RuleEvent>& event, bool& matched,
                                     RuleMatch& match) override;
  // No partial match is held until evaluation is built.
  void ReleaseState(const std::function<bool()>&) override {}
  void AddMemoryUsage(Mem::SizeCounter&) override {}

  // In 100-ns units; 0 for no limit.
  uint64_t maxSpan = 0;
  Mem::TrackedVector<SequenceStage> stages;
  std::unique_ptr<SequenceStage> until;
};

}  // namespace TyqLib::VM
