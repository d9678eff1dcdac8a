/*
 * Resolves a sequence query and builds its Sequencer. Resolution walks the terms in order, growing
 * a private scope with their aliases, and then merges the join keys of all entries, position by
 * position, into joinTypes. Compilation reads joinTypes, so it has to follow a successful Resolve.
 * Each term yields a stage with its filter and one program per key, and the until term gets a
 * separate stage that takes the same keys.
 */
#include "tyq/ast/operators/sequence.h"

#include <algorithm>

#include "core/logging/unit_trace.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_Sequence";

// Milliseconds per unit, indexed by TimeUnit.
constexpr uint64_t kUnitMilliseconds[] = {1, 1000, 3600000, 60000, 86400000};
constexpr uint64_t kHundredNanosecondsPerMillisecond = 10000;

}  // namespace

NimboStatus TimeSpan::ToHundredNanoseconds(uint64_t& out) const {
  out = 0;
  // Tested before the table is indexed. Such a unit yields 0, the same value a sequence without a
  // maxspan passes on.
  if (unit < Milliseconds || unit > Days) return kStatusSuccess;
  // Two seconds give 1000 * 10000 = 10,000,000 per unit and 20,000,000 in total. The table follows
  // the enum's numbering, where hours come before minutes.
  const uint64_t per_unit = kUnitMilliseconds[unit] * kHundredNanosecondsPerMillisecond;
  // A span past 64 bits is refused rather than wrapped into a short one.
  if (value > ~uint64_t{0} / per_unit) {
    LogError(kUnit, "Maxspan does not fit in 64 bits of 100-nanosecond units");
    return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
  }
  out = value * per_unit;
  return kStatusSuccess;
}

std::vector<Node*> SequenceTerm::GetChildren() {
  std::vector<Node*> children{filter.get()};
  for (const ExprPtr& key : keys) children.push_back(key.get());
  return children;
}

// The filter gets the full scope, while each key gets a fresh context that the filter builds from
// the restricted copy.
NimboStatus SequenceTerm::Resolve(const Types::TypeSchema& scope) {
  if (!filter) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Types::TypeSchema restricted;
  scope.CopyForRestrictedScope(restricted);
  TK_UNIT_RETURN_IF_ERROR(kUnit, filter->Resolve(scope));
  for (const ExprPtr& key : keys) {
    if (!key) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    ResolveContext context;
    filter->MakeResolveContext(restricted, context);
    TK_UNIT_RETURN_IF_ERROR(kUnit, key->Resolve(context));
    Types::TypeInfo type;
    TK_UNIT_RETURN_IF_ERROR(kUnit, key->ExpectPrimitive(type, false));
  }
  return kStatusSuccess;
}

// A term without an alias adds nothing. The entry holds its own copy of the document type together
// with the term's position, so a repeated term adds equal entries.
void SequenceTerm::RegisterAlias(Types::TypeSchema& scope) const {
  if (alias.empty() || !filter) return;
  ResolveContext context;
  filter->MakeResolveContext(scope, context);
  scope.aliases.push_back(
      Types::SequenceAlias{alias, std::make_shared<Types::TypeInfo>(context.document), position});
}

// Appends to out without clearing it; Sequence::Resolve passes an empty vector each time.
NimboStatus SequenceTerm::GetKeyTypes(std::vector<Types::TypeInfo>& out) const {
  for (const ExprPtr& key : keys) {
    if (!key) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    Types::TypeInfo type;
    TK_UNIT_RETURN_IF_ERROR(kUnit, key->GetType(type));
    out.push_back(std::move(type));
  }
  return kStatusSuccess;
}

NimboStatus SequenceTerm::Compile(Mem::MemoryTracker* tracker,
                                  const std::vector<Types::TypeInfo>& join_types,
                                  VM::SequenceStage& stage) {
  if (!filter) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  VM::CompiledFilter compiled(tracker);
  TK_UNIT_RETURN_IF_ERROR(kUnit, filter->CompileFilter(tracker, compiled));
  // Key j is compiled against join_types[j], so the counts must match before the loop indexes
  // both.
  if (keys.size() != join_types.size()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Mem::TrackedVector<VM::Program> programs{Mem::TrackedAllocator<VM::Program>(tracker)};
  programs.reserve(keys.size());
  for (size_t j = 0; j < keys.size(); ++j) {
    VM::Program program(tracker);
    TK_UNIT_RETURN_IF_ERROR(kUnit, keys[j]->CompileProgram(tracker, program, join_types[j], false));
    programs.push_back(std::move(program));
  }
  // The stage is written once all parts have compiled; an earlier failure leaves it untouched.
  stage.filter = std::move(compiled);
  stage.partials.clear();
  stage.expiryIndex.clear();
  stage.keyPrograms = std::move(programs);
  stage.term = position;
  return kStatusSuccess;
}

std::vector<Node*> Sequence::GetChildren() {
  std::vector<Node*> children;
  for (const auto& term : terms) children.push_back(term.get());
  if (until) children.push_back(until.get());
  return children;
}

NimboStatus Sequence::Resolve(const Types::TypeSchema& schema) {
  // A copy, so the aliases registered below do not reach the caller's schema.
  Types::TypeSchema scope = schema;
  joinTypes.clear();
  std::vector<SequenceTerm*> entries;
  for (size_t i = 0; i < terms.size(); ++i) {
    SequenceTerm* term = terms[i].get();
    if (term == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    // A term repeated with runs is one node standing several times in the
    // list: it is resolved once (its condition was rewritten then, and a
    // second resolution would meet the rewrite's element variables) and
    // registers its alias once per repetition.
    const bool repeated = std::any_of(terms.begin(), terms.begin() + static_cast<ptrdiff_t>(i),
                                      [&](const auto& earlier) { return earlier.get() == term; });
    if (!repeated) TK_UNIT_RETURN_IF_ERROR(kUnit, term->Resolve(scope));
    // Follows the term's own resolution, so a filter sees the aliases of earlier terms but not its
    // own, unless the term is repeated.
    term->RegisterAlias(scope);
    entries.push_back(term);
  }
  if (until) {
    Types::TypeSchema restricted;
    scope.CopyForRestrictedScope(restricted);
    TK_UNIT_RETURN_IF_ERROR(kUnit, until->Resolve(restricted));
    entries.push_back(until.get());
  }
  if (entries.empty()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  // The first entry sets the number of keys and the starting types; the others, until included,
  // must match that number.
  TK_UNIT_RETURN_IF_ERROR(kUnit, entries[0]->GetKeyTypes(joinTypes));
  for (size_t i = 1; i < entries.size(); ++i) {
    std::vector<Types::TypeInfo> types;
    TK_UNIT_RETURN_IF_ERROR(kUnit, entries[i]->GetKeyTypes(types));
    if (types.size() != joinTypes.size()) {
      entries[i]->LogError(kUnit, "Expected " + std::to_string(joinTypes.size()) +
                                      " join keys, got " + std::to_string(types.size()));
      return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
    }
    for (size_t j = 0; j < types.size(); ++j) {
      Types::TypeInfo promoted;
      if (Types::TypeInfo::Promote(types[j], joinTypes[j], promoted) != kStatusSuccess) {
        entries[i]->keys[j]->LogError(kUnit, "Incompatible join type " + types[j].ToString());
        return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
      }
      // Widening carries on through the last entry, so an early term's keys may compile to a type
      // that a later term brought in. Compile therefore needs the finished list.
      joinTypes[j] = std::move(promoted);
    }
  }
  return kStatusSuccess;
}

NimboStatus Sequence::Compile(Mem::MemoryTracker* tracker, std::shared_ptr<CompiledQuery>& out) {
  auto sequencer =
      std::allocate_shared<VM::Sequencer>(Mem::TrackedAllocator<VM::Sequencer>(tracker), tracker);
  // A repeated term is compiled once per occurrence, giving separate stages with the same term
  // position.
  for (const auto& term : terms) {
    if (!term) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    VM::SequenceStage stage(tracker);
    TK_UNIT_RETURN_IF_ERROR(kUnit, term->Compile(tracker, joinTypes, stage));
    sequencer->stages.push_back(std::move(stage));
  }
  if (until) {
    auto stage = std::make_unique<VM::SequenceStage>(tracker);
    TK_UNIT_RETURN_IF_ERROR(kUnit, until->Compile(tracker, joinTypes, *stage));
    sequencer->until = std::move(stage);
  }
  uint64_t span = 0;
  if (maxspan) TK_UNIT_RETURN_IF_ERROR(kUnit, maxspan->ToHundredNanoseconds(span));
  sequencer->maxSpan = span;
  // Set last, so a failed compilation leaves the caller's pointer unchanged.
  out = std::move(sequencer);
  return kStatusSuccess;
}

}  // namespace TyqLib::Ast
