/*
 * Turns rule texts into compiled queries and routes events to them. Adding a rule compiles it
 * under its own memory tracker, merges its reads into the shared set and enters its index in lists
 * kept per event type bit. An ingest picks the lists for the event's bit, evaluates the rules in
 * one and passes just the timestamp to those in the other, then settles timing and memory. The
 * lists hold positions in the rule vector, so that vector may grow at its end but must not be
 * reordered.
 */
#include "tyq/engine/environment.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <map>

#include "core/logging/unit_trace.h"
#include "tyq/ast/query.h"
#include "tyq/ast/read_paths.h"
#include "tyq/parser/parser.h"
#include "winemu/base/clock.h"

namespace TyqLib {
namespace {

constexpr const char* kUnit = "Environment";
constexpr const char* kLibUnit = "TyqLib";
constexpr uint64_t kTimingPeriod = 4096;

// Read-set versions, unique in the process (never 0).
uint64_t NextReadsVersion() {
  static std::atomic<uint64_t> last{0};
  // fetch_add returns the value before the addition, so the first version is 1. Relaxed order is
  // enough because only uniqueness matters and no other data is published through the counter.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64_t Now() { return static_cast<uint64_t>(winemu::GetClock().PerformanceCounter()); }

double Frequency() {
  const int64_t frequency = winemu::GetClock().PerformanceFrequency();
  // The fallback of 1.0 keeps the callers' divisions by the frequency away from zero.
  return frequency > 0 ? static_cast<double>(frequency) : 1.0;
}

uint64_t Growth(const RuleRecord& record) {
  const uint64_t bytes = record.tracker->bytes;
  // Clamped because the counts are unsigned: a rule that fell below its baseline would otherwise
  // wrap to a huge growth and be shrunk first.
  return bytes > record.baselineBytes ? bytes - record.baselineBytes : 0;
}

}  // namespace

Environment::Environment(const Types::TypeSchema& schema)
    : tracker_(std::make_unique<Mem::MemoryTracker>()),
      schema_(schema),
      readsVersion_(NextReadsVersion()) {}

Environment::~Environment() {
  // Every rule (its query, then its tracker) goes before the root.
  rules_.clear();
}

NimboStatus Environment::AddRule(const std::string& text, const std::string& id,
                                 const std::string& uuid, std::string* error) {
  std::shared_ptr<Ast::Query> root;
  const NimboStatus status = Parser::Parse(text.c_str(), root, error);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP("Parser", status);
    TK_UNIT_TRACE_CLEANUP(kLibUnit, status);
    return TK_UNIT_FAIL(kUnit, status);
  }
  // The environment keeps no reference to the tree past the compilation.
  Ast::ErrorCapture capture;
  // The capture must already exist here, since its text is read after the call for what resolution
  // or compilation reported. A parse failure takes its message from the parser instead.
  const NimboStatus added = AddParsedRule(root, id, uuid);
  if (added != kStatusSuccess && error != nullptr) *error = capture.text();
  return added;
}

// The record stays local until every step that can fail has passed, so an early return leaves the
// lists, the reads and their version untouched.
NimboStatus Environment::AddParsedRule(const std::shared_ptr<Ast::Query>& root,
                                       const std::string& id, const std::string& uuid) {
  if (!root) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  RuleRecord record;
  record.tracker->parent = tracker_.get();
  record.id = id;
  record.uuid = uuid;
  NimboStatus status = root->Resolve(schema_);
  if (status == kStatusSuccess) status = root->Compile(record.tracker.get(), record.query);
  // Success without a query is turned into a failure, because the query is dereferenced below.
  if (status == kStatusSuccess && !record.query) status = kStatusTYQCompilationFailed;
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kLibUnit, status);
    return TK_UNIT_FAIL(kUnit, status);
  }
  // Taken after compilation, so growth measures the state gathered from events and not the size of
  // the compiled form.
  record.baselineBytes = record.tracker->bytes;
  Ast::CollectFieldReads(*root, reads_);
  readsVersion_ = NextReadsVersion();
  // Entered before the push, while the size still equals the index the record is about to get.
  Enter(static_cast<uint32_t>(rules_.size()), *record.query);
  rules_.push_back(std::move(record));
  return kStatusSuccess;
}

// For example, mask 0x14 (bits 2 and 4) with time but no lineage puts the rule in both evaluation
// lists of those two bits and in both time lists of the other 62. With lineage as well, it is in
// the lineage list of all 64 bits and never in lineageTime.
void Environment::Enter(uint32_t index, const CompiledQuery& query) {
  const uint64_t mask = query.EventMask();
  const bool lineage = query.FollowsLineage();
  const bool time = query.FollowsTime();
  eventMask_ |= mask;
  followsLineage_ = followsLineage_ || lineage;
  // Rules are entered in rule order, so every list stays in rule order.
  for (size_t bit = 0; bit < byType_.size(); ++bit) {
    TypeLists& lists = byType_[bit];
    const bool typed = (mask >> bit & 1) != 0;
    if (typed) lists.plain.push_back(index);
    if (typed || lineage) lists.lineage.push_back(index);
    if (!time) continue;
    if (!typed) lists.plainTime.push_back(index);
    if (!typed && !lineage) lists.lineageTime.push_back(index);
  }
}

void Environment::Evaluate(RuleRecord& record, const std::shared_ptr<RuleEvent>& event,
                           std::vector<RuleMatch>& matches, uint64_t& ticks) {
  bool matched = false;
  RuleMatch match;
  const NimboStatus status = record.query->EvaluateFrom(ticks, event, matched, match);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogTrace, "Failed to ingest event for rule uuid: %s, error: %s (%d)",
                record.uuid.c_str(), NimboStatusToString(status), static_cast<int>(status));
    // A failing rule yields no match for this event, and the caller's loop goes on with the next
    // rule.
    return;
  }
  if (!matched) return;
  match.uuid = record.uuid;
  matches.push_back(std::move(match));
}

void Environment::Ingest(const std::shared_ptr<RuleEvent>& event, std::vector<RuleMatch>& matches) {
  matches.clear();
  ingestStart_ = Now();
  uint64_t ticks = ingestStart_;
  if (event) {
    const uint64_t type_bit = event->typeBit;
    // Also keeps the index below in range: 0x10 gives 4, while a type of 0 would give 64, one past
    // the array.
    if (std::has_single_bit(type_bit)) {
      // The lineage checkers change on lifecycle events whatever their type,
      // and drop an ended process at the next event with a process id.
      const bool lineage =
          event->processKind != kProcessOther || (lineageFlushDue_ && event->pid != 0);
      const TypeLists& lists = byType_[static_cast<size_t>(std::countr_zero(type_bit))];
      for (uint32_t index : lineage ? lists.lineage : lists.plain) {
        Evaluate(rules_[index], event, matches, ticks);
      }
      for (uint32_t index : lineage ? lists.lineageTime : lists.plainTime) {
        rules_[index].query->PassTime(event->timestamp);
      }
    } else {
      // No single type: the masks cannot tell, every rule sees the event.
      for (RuleRecord& record : rules_) Evaluate(record, event, matches, ticks);
    }
    // Clear first, then set: an end event with a process id both serves the earlier end and leaves
    // its own pending. In the other order its own flag would be lost.
    if (event->pid != 0) lineageFlushDue_ = false;
    if (event->pid != 0 && event->processKind == kProcessEnd) lineageFlushDue_ = true;
  }
  // Tested before the increment, so the first ingest logs, then every 4096th after it. The figures
  // do not yet include the current event.
  if (ingestCount % kTimingPeriod == 0) LogTiming();
  ++ingestCount;
  const uint64_t before = tracker_->bytes;
  if (before >= memoryBaseline + memoryGrowth && ShrinkToFit() != 0) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Memory usage shrunk from %.3lf MB to %.3lf MB",
                static_cast<double>(before) / (1 << 20),
                static_cast<double>(tracker_->bytes) / (1 << 20));
  }
  // Covers the whole ingest, including the timing log and any shrinking.
  const uint64_t elapsed = Now() - ingestStart_;
  // Zero means no minimum yet, so elapsed times of 0 and then 30 leave a minimum of 30.
  if (minTicks == 0 || elapsed < minTicks) minTicks = elapsed;
  if (maxTicks == 0 || elapsed > maxTicks) maxTicks = elapsed;
  totalTicks += elapsed;
  ++timedCount;
}

void Environment::LogTiming() const {
  if (!Logging::IsLevelEnabled(kLogDebug)) return;
  const double f = Frequency();
  const double total = static_cast<double>(totalTicks) / f;
  const double avg = timedCount == 0 ? 0.0 : total / static_cast<double>(timedCount);
  const double rate = avg == 0.0 ? 0.0 : 1.0 / avg;
  TK_UNIT_LOG(kUnit, kLogDebug,
              "TYQ timing information: avg=%f, count=%llu, min=%f, max=%f, rate=%f, total=%f", avg,
              static_cast<unsigned long long>(timedCount), static_cast<double>(minTicks) / f,
              static_cast<double>(maxTicks) / f, rate, total);
}

uint64_t Environment::ShrinkToFit() {
  const uint64_t before = tracker_->bytes;
  // Reads the root's live total, so a rule releasing state can stop as soon as enough is gone.
  const std::function<bool()> done = [this] { return tracker_->bytes < memoryBaseline; };
  std::vector<RuleRecord*> order;
  order.reserve(rules_.size());
  for (RuleRecord& record : rules_) order.push_back(&record);
  // Sorts pointers and leaves the rules in place, as the type lists refer to them by index. Equal
  // growth keeps rule order.
  std::stable_sort(order.begin(), order.end(), [](const RuleRecord* a, const RuleRecord* b) {
    return Growth(*a) > Growth(*b);
  });
  for (RuleRecord* record : order) {
    if (done()) break;
    record->query->ReleaseState(done);
  }
  const uint64_t after = tracker_->bytes;
  return before > after ? before - after : 0;
}

void Environment::GetRuleTimings(std::vector<RuleTiming>& out) const {
  std::map<std::string, uint64_t> by_id;
  const double scale = 1.0 / Frequency();
  for (const RuleRecord& record : rules_) {
    // Ticks become nanoseconds, cut to a whole number per rule before summing: at 10 MHz, rules of
    // 10 and 5 ticks under one id give 1000 + 500 = 1500.
    const auto ns =
        static_cast<uint64_t>(static_cast<double>(record.query->totalTicks) * scale * 1e9);
    by_id[record.id] += ns;
  }
  out.clear();
  out.reserve(by_id.size());
  for (const auto& [id, ns] : by_id) out.push_back(RuleTiming{id, ns});
}

}  // namespace TyqLib
