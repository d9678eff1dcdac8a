// Environment: the object through which the rules engine uses the query
// engine. AddRule parses a rule text, resolves it against the environment's
// copy of the event schema and compiles it into a CompiledQuery charged to
// the rule's own memory tracker (a child of the environment's root);
// Ingest hands one event to every rule in registration order and collects
// the matches; after each ingest the rules are shrunk (their state evicted,
// largest growth first) once they hold 25 MiB or more, until they hold less
// than 20 MiB. GetRuleTimings sums the evaluation time per rule id.
// Thread-safety: none of its own; the caller serialises every call (the
// rules engine's lock, shared only around GetRuleTimings).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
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
  // the resolution's or compilation's status otherwise) nothing is added.
  [[nodiscard]] NimboStatus AddRule(const std::string& text, const std::string& id,
                                    const std::string& uuid);
  // Registers a rule already parsed (AddRule's road from resolution on).
  [[nodiscard]] NimboStatus AddParsedRule(const std::shared_ptr<Ast::Query>& root,
                                          const std::string& id, const std::string& uuid);
  // Evaluates the event (never null) against every rule; `matches` is
  // emptied first, then holds one entry per matching rule in rule order.
  void Ingest(const std::shared_ptr<RuleEvent>& event, std::vector<RuleMatch>& matches);
  // Asks the rules that grew most to release state until the tracked bytes
  // are below the baseline; returns by how much they went down.
  uint64_t ShrinkToFit();
  // One row per distinct rule id, in id order.
  void GetRuleTimings(std::vector<RuleTiming>& out) const;

  size_t RuleCount() const { return rules_.size(); }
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
  void LogTiming() const;

  std::unique_ptr<Mem::MemoryTracker> tracker_;
  Types::TypeSchema schema_;
  std::vector<RuleRecord> rules_;
  uint64_t ingestStart_ = 0;
};

}  // namespace TyqLib
