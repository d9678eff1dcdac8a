// Environment: the object through which the rules engine uses the query
// engine. AddRule parses a rule text, resolves it against the environment's
// copy of the event schema and compiles it into a CompiledQuery charged to
// the rule's own memory tracker (a child of the environment's root);
// Ingest hands one event to every rule that can be changed by it, in
// registration order, and collects the matches: the rules are listed per
// event type when they are added (from their queries' masks, lineage and
// time needs), so an event of one type is not evaluated by rules of
// another, with the same answers and rule state as if every rule had seen
// it. After each ingest the rules are shrunk (their state evicted, largest
// growth first) once they hold 25 MiB or more, until they hold less than
// 20 MiB. GetRuleTimings sums the evaluation time per rule id.
// Thread-safety: none of its own; the caller serialises every call (the
// rules engine's lock, shared only around GetRuleTimings).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "tyq/event/field_reads.h"
#include "tyq/mem/memory_tracker.h"
#include "tyq/types/type_info.h"
#include "tyq/vm/compiled_filter.h"

namespace TyqLib {

namespace Ast {
class Query;
}

struct RuleRecord {
  RuleRecord() : tracker(std::make_unique<Mem::MemoryTracker>()) {}
  RuleRecord(RuleRecord&&) noexcept = default;
  RuleRecord& operator=(RuleRecord&&) noexcept = default;
  // The query goes before the tracker it is charged to.
  ~RuleRecord() { query.reset(); }

  std::unique_ptr<Mem::MemoryTracker> tracker;
  std::string id;
  std::string uuid;
  std::shared_ptr<CompiledQuery> query;
  uint64_t baselineBytes = 0;
};

struct RuleTiming {
  std::string id;
  uint64_t nanoseconds = 0;
};

class Environment {
 public:
  explicit Environment(const Types::TypeSchema& schema);
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment();

  // Registers one rule; on failure (kStatusFailedToParseTYQSource for a text that does not parse,
  // the resolution's or compilation's status otherwise) nothing is added,
  // and `error`, when given, holds the positioned message of what failed
  // ("Error at line:L,column:C", the message naming the token or field, the
  // source line; empty when nothing was positioned).
  [[nodiscard]] NimboStatus AddRule(const std::string& text, const std::string& id,
                                    const std::string& uuid, std::string* error = nullptr);
  // Registers a rule already parsed (AddRule's road from resolution on).
  [[nodiscard]] NimboStatus AddParsedRule(const std::shared_ptr<Ast::Query>& root,
                                          const std::string& id, const std::string& uuid);
  // Evaluates the event (never null) against every rule it can change;
  // `matches` is emptied first, then holds one entry per matching rule in
  // rule order. A rule's query is read for its event needs when the rule is
  // added: a query changed afterwards keeps the lists it was entered in.
  void Ingest(const std::shared_ptr<RuleEvent>& event, std::vector<RuleMatch>& matches);
  // Asks the rules that grew most to release state until the tracked bytes
  // are below the baseline; returns by how much they went down.
  uint64_t ShrinkToFit();
  // One row per distinct rule id, in id order.
  void GetRuleTimings(std::vector<RuleTiming>& out) const;

  size_t RuleCount() const { return rules_.size(); }
  // The type bits of the events that some rule is evaluated for (the union
  // of the rules' masks), and whether some rule follows lineage (and so is
  // also evaluated for every process lifecycle event). An event of no bit
  // in the mask that is no lifecycle event of such a rule changes no rule
  // but by its time (PassTime), and can match none.
  uint64_t EventMask() const { return eventMask_; }
  bool FollowsLineage() const { return followsLineage_; }
  // The document paths some rule can read (the union of the rules' reads,
  // none before the first rule): a document holding at least these, and
  // the event's fixed facts, matches every rule as the whole one does.
  const FieldReads& Reads() const { return reads_; }
  // A number that changes with every rule added and that no other
  // environment of the process has had: what was derived from Reads() is
  // current while it stays the same.
  uint64_t ReadsVersion() const { return readsVersion_; }
  // The rules in rule order, to read or adjust their queries; rules are
  // added only through AddRule and AddParsedRule, which list them by type.
  std::vector<RuleRecord>& Rules() { return rules_; }
  // The tracked bytes of all rules together.
  uint64_t TrackedBytes() const { return tracker_->bytes; }

  uint64_t totalTicks = 0;
  uint64_t minTicks = 0;
  uint64_t maxTicks = 0;
  uint64_t timedCount = 0;
  uint64_t ingestCount = 0;
  uint64_t memoryBaseline = 0x1400000;
  uint64_t memoryGrowth = 0x500000;

 private:
  // The rules (indexes into rules_, in rule order) one kind of event of
  // one type bit goes to.
  struct TypeLists {
    // Evaluated: the rules whose masks hold the type bit...
    std::vector<uint32_t> plain;
    // ...and those with the rules that follow lineage, for a lifecycle event
    // or the first event with a process id after a process end.
    std::vector<uint32_t> lineage;
    // Given the event's time only: the rules that follow time and are not
    // in the list above of the same name.
    std::vector<uint32_t> plainTime;
    std::vector<uint32_t> lineageTime;
  };

  void Enter(uint32_t index, const CompiledQuery& query);
  void Evaluate(RuleRecord& record, const std::shared_ptr<RuleEvent>& event,
                std::vector<RuleMatch>& matches, uint64_t& ticks);
  void LogTiming() const;

  std::unique_ptr<Mem::MemoryTracker> tracker_;
  Types::TypeSchema schema_;
  std::vector<RuleRecord> rules_;
  std::array<TypeLists, 64> byType_;
  uint64_t eventMask_ = 0;
  bool followsLineage_ = false;
  FieldReads reads_;
  uint64_t readsVersion_ = 0;
  // A process end was ingested and the rules that follow lineage have not
  // yet seen an event with a process id since (at which they drop it).
  bool lineageFlushDue_ = false;
  uint64_t ingestStart_ = 0;
};

}  // namespace TyqLib
