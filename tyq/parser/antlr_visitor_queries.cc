// The statements, event filters, sequences and ancestry checks of the
// parse-tree walk: the root of the syntax tree and what the system accepts
// of the grammar's query forms.
#include <charconv>

#include "core/logging/unit_trace.h"
#include "tyq/ast/operators/ancestry.h"
#include "tyq/parser/antlr_visitor.h"

namespace TyqLib::Parser {
namespace {

// Builds the root of the syntax tree from a statement, which is either a single event filter or a
// sequence of them. VisitStatement chooses the form, VisitSequence expands the terms through
// VisitSequenceTerm, and terms as well as ancestry checks go through VisitEventFilter for the
// bracketed query. A filter's condition goes back to VisitExpression, so ancestry checks can nest.
// Checks stop at the first failure, so their order decides which message the user sees.
constexpr const char* kUnit = "AntlrVisitor";

// Term entries of one sequence, repetitions included.
constexpr uint64_t kMaxSequenceEntries = 256;
// The error messages spell out 100 and 256 as text, so a change to either limit has to be made
// there too.
constexpr uint64_t kMaxRuns = 100;
// The event type of a filter over every event.
constexpr const char* kAnyEventType = "any";

// The first child of class Context, in source order.
template <typename Context>
Context* FirstChild(antlr4::ParserRuleContext* parent) {
  // Accepting null lets lookups be chained: a missing parent gives a missing child, which the
  // receiving visitor rejects.
  if (parent == nullptr) return nullptr;
  for (antlr4::tree::ParseTree* child : parent->children) {
    // Only direct children are looked at. The cast also accepts classes derived from Context, such
    // as ANTLR's labelled alternatives of a rule.
    if (auto* found = dynamic_cast<Context*>(child)) return found;
  }
  return nullptr;
}

// Collects the direct children of class Context in source order. The parent must not be null, and
// the pointers returned still belong to the parse tree.
template <typename Context>
std::vector<Context*> Children(antlr4::ParserRuleContext* parent) {
  std::vector<Context*> out;
  for (antlr4::tree::ParseTree* child : parent->children) {
    if (auto* found = dynamic_cast<Context*>(child)) out.push_back(found);
  }
  return out;
}

}  // namespace

NimboStatus AntlrVisitor::VisitStatement(TyqParser::StatementContext* context,
                                         std::shared_ptr<Ast::Query>& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  auto* query = FirstChild<TyqParser::QueryContext>(context);
  // The test for children guards the children[0] access further down.
  if (query == nullptr || query->children.empty()) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  // Pipes are refused before the body is walked, so this message wins over any error inside the
  // query. The status is the semantic one, because the text itself parsed.
  if (FirstChild<TyqParser::PipeContext>(context) != nullptr) {
    SetError(location, "Pipes are not supported yet.");
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  antlr4::tree::ParseTree* body = query->children[0];
  if (auto* sequence = dynamic_cast<TyqParser::SequenceContext*>(body)) {
    std::shared_ptr<Ast::Sequence> node;
    TK_UNIT_RETURN_IF_ERROR(kUnit, VisitSequence(sequence, node));
    // The node goes into a local of its own class first, since out is a pointer to the base class
    // Query; out stays unchanged if the visit fails.
    out = std::move(node);
    return kStatusSuccess;
  }
  if (auto* filter = dynamic_cast<TyqParser::EventFilterContext*>(body)) {
    std::shared_ptr<Ast::EventFilter> node;
    TK_UNIT_RETURN_IF_ERROR(kUnit, VisitEventFilter(filter, node));
    out = std::move(node);
    return kStatusSuccess;
  }
  // Reached by forms the grammar parses but the walk does not build, such as "join".
  SetError(location, "Invalid base query type");
  return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
}

NimboStatus AntlrVisitor::VisitEventFilter(TyqParser::EventFilterContext* context,
                                           std::shared_ptr<Ast::EventFilter>& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  std::string event_type;
  // Only the grammar's ANY token gives the catch-all type. The text "ANY where true" arrives as an
  // ordinary event name and keeps its capitals.
  if (context->ANY() != nullptr) {
    event_type = kAnyEventType;
  } else if (context->event != nullptr) {
    event_type = context->event->getText();
  } else {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::ExprPtr condition;
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, VisitExpression(FirstChild<TyqParser::ExpressionContext>(context), condition));
  out = std::make_shared<Ast::EventFilter>(location, std::move(event_type), std::move(condition));
  return kStatusSuccess;
}

// Builds the node for "child of", "descendant of" or "event of" around the filter in brackets.
NimboStatus AntlrVisitor::VisitProcessCheck(TyqParser::ProcessCheckContext* context,
                                            Ast::ExprPtr& out) {
  if (context == nullptr || context->relationship == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  auto* subquery = FirstChild<TyqParser::SubqueryContext>(context);
  if (subquery == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  std::shared_ptr<Ast::EventFilter> filter;
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, VisitEventFilter(FirstChild<TyqParser::EventFilterContext>(subquery), filter));
  const std::string word = context->relationship->getText();
  // The words are matched exactly, so "Descendant" is rejected.
  if (word == "child") {
    out = std::make_shared<Ast::ChildOf>(location, std::move(filter));
  } else if (word == "descendant") {
    out = std::make_shared<Ast::DescendantOf>(location, std::move(filter));
  } else if (word == "event") {
    out = std::make_shared<Ast::EventOf>(location, std::move(filter));
  } else {
    SetError(location, "Unknown relationship type: " + word + ". Expected child|descendant|event.");
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  return kStatusSuccess;
}

// Reads a quantity and its unit and keeps them as written: 500ms stays 500 with Milliseconds, and
// zero is accepted.
NimboStatus AntlrVisitor::VisitTimeUnit(TyqParser::TimeUnitContext* context,
                                        std::shared_ptr<Ast::TimeSpan>& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  auto* number = FirstChild<TyqParser::NumberContext>(context);
  if (number == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  // The leading decimal digits: "1.5" is 1, "1e3" is 1.
  const std::string text = number->getText();
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  // Two cases land here: text with no leading digit, such as ".5", and a value above
  // 18446744073709551615, such as twenty nines.
  if (ec != std::errc()) {
    SetError(location, "Unable to parse quantity: " + text);
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  if (context->unit == nullptr) {
    SetError(location, "Time unit is required");
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  const std::string word = context->unit->getText();
  Ast::TimeUnit unit;
  // Units are case-sensitive and matched whole, so "M" and "min" are both rejected.
  if (word == "ms") {
    unit = Ast::TimeUnit::Milliseconds;
  } else if (word == "s") {
    unit = Ast::TimeUnit::Seconds;
  } else if (word == "h") {
    unit = Ast::TimeUnit::Hours;
  } else if (word == "m") {
    unit = Ast::TimeUnit::Minutes;
  } else if (word == "d") {
    unit = Ast::TimeUnit::Days;
  } else {
    SetError(location, "Invalid time unit: " + word);
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  out = std::make_shared<Ast::TimeSpan>(location, unit, value);
  return kStatusSuccess;
}

// Builds one term; position is the index of its first entry, counting the repetitions of earlier
// terms.
NimboStatus AntlrVisitor::VisitSequenceTerm(TyqParser::SequenceTermContext* term,
                                            TyqParser::SequenceContext* sequence, uint64_t position,
                                            std::shared_ptr<Ast::SequenceTerm>& out) {
  if (term == nullptr || sequence == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(term, location));
  auto* subquery = FirstChild<TyqParser::SubqueryContext>(term);
  if (subquery == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  std::shared_ptr<Ast::EventFilter> filter;
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, VisitEventFilter(FirstChild<TyqParser::EventFilterContext>(subquery), filter));
  // The sequence's keys first, visited anew for every term so that each
  // term owns its nodes, then the term's own.
  std::vector<Ast::ExprPtr> keys;
  // With "sequence by host.id [..] by process.pid [..]" the first term gets host.id and
  // process.pid, the second host.id alone. Both calls add to the same vector, so their order is
  // the key order.
  if (auto* shared = FirstChild<TyqParser::JoinKeysContext>(sequence)) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, VisitAll(shared->expression(), keys));
  }
  if (auto* own = FirstChild<TyqParser::JoinKeysContext>(term)) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, VisitAll(own->expression(), keys));
  }
  out = std::make_shared<Ast::SequenceTerm>(location, std::move(filter), std::move(keys), position);
  return kStatusSuccess;
}

// Expands the terms, then checks key placement, maxspan and until, in that order.
NimboStatus AntlrVisitor::VisitSequence(TyqParser::SequenceContext* context,
                                        std::shared_ptr<Ast::Sequence>& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  std::vector<std::shared_ptr<Ast::SequenceTerm>> entries;
  uint64_t position = 0;
  for (TyqParser::SequenceTermContext* term_context :
       Children<TyqParser::SequenceTermContext>(context)) {
    std::shared_ptr<Ast::SequenceTerm> term;
    TK_UNIT_RETURN_IF_ERROR(kUnit, VisitSequenceTerm(term_context, context, position, term));
    // A parameter with a key other than "runs" leaves this at 1.
    uint64_t runs = 1;
    if (term_context->withKey != nullptr && term_context->withValue != nullptr &&
        term_context->withKey->getText() == "runs") {
      const std::string text = term_context->withValue->getText();
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), runs);
      // The range test comes before the format test: 0, 101 and numbers too large for 64 bits get
      // the range message, even when other characters follow the digits.
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() && (runs == 0 || runs > kMaxRuns))) {
        SetError(location, "Runs integer too big (between 1, 100 supported): " + text);
        return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
      }
      // Catches text without leading digits or with a remainder: "2.5" reads 2, stops at the dot
      // and is refused.
      if (ec != std::errc() || end != text.data() + text.size()) {
        SetError(location, "Unable to parse runs integer (between 1, 100 supported): " + text);
        return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
      }
    }
    if (term_context->alias != nullptr) {
      // Repeated entries share one node and would share the alias; "runs=1 as x" is therefore
      // accepted.
      if (runs > 1) {
        SetError(location, "Cannot use an alias with a 'with runs' syntax");
        return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
      }
      term->alias = term_context->alias->getText();
    }
    // Checked before inserting: 100 + 100 + 56 fits, 100 + 100 + 57 does not. A term later taken
    // as until counts too.
    if (runs + entries.size() > kMaxSequenceEntries) {
      SetError(location, "We only support up to 256 sequence terms in a sequence");
      return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
    }
    // Inserts the same pointer several times, so a change made through one entry shows in the
    // others.
    entries.insert(entries.end(), runs, term);
    // After a term with runs=3 at position 0, the next term gets position 3.
    position += runs;
  }
  if (context->byAfterWith != nullptr) {
    Ast::Location keys_location = location;
    // If the key list cannot be located, the error falls back to the position of the whole
    // sequence.
    if (GetLocation(context->byAfterWith, keys_location) != kStatusSuccess)
      keys_location = location;
    SetError(keys_location, "Expected 'by' before 'with'");
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  std::shared_ptr<Ast::TimeSpan> maxspan;
  if (auto* params = FirstChild<TyqParser::SequenceParamsContext>(context)) {
    TK_UNIT_RETURN_IF_ERROR(kUnit,
                            VisitTimeUnit(FirstChild<TyqParser::TimeUnitContext>(params), maxspan));
  }
  std::shared_ptr<Ast::SequenceTerm> until;
  // The until term is the last one collected, so it is taken off the end and keeps its position.
  // The test for emptiness protects back() and pop_back().
  if (context->until != nullptr && !entries.empty()) {
    until = entries.back();
    entries.pop_back();
  }
  out = std::make_shared<Ast::Sequence>(location, std::move(maxspan), std::move(until),
                                        std::move(entries));
  return kStatusSuccess;
}

}  // namespace TyqLib::Parser
