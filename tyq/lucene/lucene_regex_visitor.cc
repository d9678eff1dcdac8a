/*
 * Writes the PCRE text in one left-to-right pass over the parse tree, appending to a single output
 * string and never going back to change it. Translate takes the whole pattern text for messages,
 * creates the visitor, writes the opening anchor, sends the body through Visit and then closes the
 * pattern. Visit picks a handler by the dynamic type of the node, and handlers with nested parts
 * call Visit again. A failing step leaves half-written text behind, which is harmless because
 * Translate hands the output over only after the last append.
 */
#include "tyq/lucene/lucene_regex_visitor.h"

#include <utility>
#include <vector>

#include "core/logging/unit_trace.h"
#include "tyq/lucene/regex_escape.h"

namespace TyqLib::Parser {
namespace {

constexpr const char* kUnit = "LuceneRegexVisitor";

using P = LuceneRegexParser;

// The only child of a context when that child is a rule context; null
// otherwise. Chains of such contexts (RepeatTest_, ComplTest_, ...) carry no
// meaning of their own.
antlr4::ParserRuleContext* OnlyRuleChild(antlr4::tree::ParseTree* node) {
  // A lone terminal child also gives null, through the failed cast, so a chain stops at the
  // context that owns the token.
  if (node == nullptr || node->children.size() != 1) return nullptr;
  return dynamic_cast<antlr4::ParserRuleContext*>(node->children[0]);
}

// The end of the chain of single rule children below `node`.
antlr4::tree::ParseTree* ChainEnd(antlr4::tree::ParseTree* node) {
  while (auto* child = OnlyRuleChild(node)) node = child;
  return node;
}

// Looks at direct children only, in source order, and returns null when none has the type. The
// node itself must not be null.
template <typename T>
T* FirstChildOf(antlr4::tree::ParseTree* node) {
  for (auto* child : node->children) {
    if (auto* typed = dynamic_cast<T*>(child)) return typed;
  }
  return nullptr;
}

}  // namespace

// ANTLR counts lines from 1 and columns from 0, so only the lines are lowered by one. Both ends
// are inclusive: for "<1-10>" the stop token is ">" at index 5 with width 0, giving startIndex 0
// and endIndex 5.
bool TokenRangePosition(const antlr4::Token* start, const antlr4::Token* stop,
                        ErrorPosition& position) {
  if (start == nullptr || stop == nullptr) return false;
  const size_t stop_start = stop->getStartIndex();
  const size_t stop_end = stop->getStopIndex();
  // A token can end before it starts, as ANTLR's end-of-input token does; the unsigned subtraction
  // would then wrap, so its width counts as 0.
  const size_t width = stop_end >= stop_start ? stop_end - stop_start : 0;
  position.startLine = start->getLine() - 1;
  position.startColumn = start->getCharPositionInLine();
  position.startIndex = start->getStartIndex();
  position.endLine = stop->getLine() - 1;
  position.endColumn = stop->getCharPositionInLine() + width;
  position.endIndex = stop_start + width;
  return true;
}

LuceneRegexVisitor::LuceneRegexVisitor(std::shared_ptr<const std::string> source)
    : source_(std::move(source)) {}

NimboStatus LuceneRegexVisitor::Translate(P::SingleRegExpContext* context, std::string& out) {
  if (context == nullptr || context->getStart() == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  // The source of the messages: the whole decoded pattern.
  antlr4::CharStream* input = context->getStart()->getInputStream();
  std::string text;
  // The interval includes its last index, so an empty stream must be skipped or size() - 1 would
  // wrap.
  if (input != nullptr && input->size() > 0) {
    text = input->getText(antlr4::misc::Interval(size_t{0}, input->size() - 1));
  }
  LuceneRegexVisitor visitor(std::make_shared<const std::string>(std::move(text)));
  P::RegExpContext* body = FirstChildOf<P::RegExpContext>(context);
  if (body == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  // Both anchors must hold for every alternative of a top-level union.
  const bool union_body = dynamic_cast<P::UnionExpContext*>(body) != nullptr;
  // "a|b" becomes "^(?:a|b)$"; a plain "^a|b$" would tie "^" to a and "$" to b only. "a|b&c" has
  // an intersection at the top, so it gets no group, and Visit refuses it anyway.
  visitor.output_ = union_body ? "^(?:" : "^";
  TK_UNIT_RETURN_IF_ERROR(kUnit, visitor.Visit(body));
  visitor.output_ += union_body ? ")$" : "$";
  out = std::move(visitor.output_);
  return kStatusSuccess;
}

// Contexts without a case here are passed through by stepping to their single rule child in the
// loop. A terminal, or an unlisted context with several children, ends in
// kStatusUnexpectedFailure.
NimboStatus LuceneRegexVisitor::Visit(antlr4::tree::ParseTree* node) {
  for (;;) {
    if (node == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    if (auto* c = dynamic_cast<P::UnionExpContext*>(node)) return VisitUnion(c);
    if (auto* c = dynamic_cast<P::InterExpContext*>(node)) {
      return Unsupported(c->op, c->op, "Intersection is not supported");
    }
    if (auto* c = dynamic_cast<P::ConcatExpContext*>(node)) return VisitConcat(c);
    if (auto* c = dynamic_cast<P::RepeatExpContext*>(node)) return VisitRepeatExp(c);
    if (auto* c = dynamic_cast<P::RepeatSuffixContext*>(node)) return VisitSuffix(c);
    if (auto* c = dynamic_cast<P::ComplExpContext*>(node)) {
      return Unsupported(c->op, c->op, "Complements are not supported");
    }
    if (auto* c = dynamic_cast<P::CharClassExpContext*>(node)) return VisitCharClass(c);
    if (auto* c = dynamic_cast<P::CharRangeContext*>(node)) {
      // The dash of a range is written bare, unlike a literal one. The upper end is handled by the
      // next turn of the loop: "a-z" appends "a", "-", then "z".
      TK_UNIT_RETURN_IF_ERROR(kUnit, Visit(c->from));
      output_ += '-';
      node = c->to;
      continue;
    }
    if (auto* c = dynamic_cast<P::IntervalContext*>(node)) {
      return Unsupported(c->getStart(), c->getStop(), "Interval is not supported");
    }
    if (auto* c = dynamic_cast<P::EmptySetContext*>(node)) {
      return Unsupported(c->getStart(), c->getStart(), "Empty language # is not supported");
    }
    if (auto* c = dynamic_cast<P::AnyStrContext*>(node)) {
      return Unsupported(c->getStart(), c->getStart(), "Any string @ is not supported");
    }
    if (dynamic_cast<P::AnyCharContext*>(node) != nullptr) {
      // The dot covers line breaks only if the pattern is compiled with the dot-all option.
      output_ += '.';
      return kStatusSuccess;
    }
    if (auto* c = dynamic_cast<P::QuotedStrContext*>(node)) return VisitQuotedStr(c);
    if (auto* c = dynamic_cast<P::GroupContext*>(node)) {
      // This recursion is what makes each pair of parentheses cost one level of call depth.
      output_ += "(?:";
      TK_UNIT_RETURN_IF_ERROR(kUnit, Visit(c->regExp()));
      output_ += ')';
      return kStatusSuccess;
    }
    if (auto* c = dynamic_cast<P::UnescapedCharContext*>(node)) {
      StringUtils::AppendRegexEscaped(c->getText(), output_);
      return kStatusSuccess;
    }
    if (auto* c = dynamic_cast<P::EscapedCharContext*>(node)) return VisitEscapedChar(c);
    node = OnlyRuleChild(node);
    if (node == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
}

NimboStatus LuceneRegexVisitor::VisitUnion(P::UnionExpContext* context) {
  // A chain of bars is one flat list of alternatives, left to right.
  std::vector<P::RegExpContext*> pending{context};
  bool first = true;
  while (!pending.empty()) {
    P::RegExpContext* node = pending.back();
    pending.pop_back();
    if (node == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    if (auto* u = dynamic_cast<P::UnionExpContext*>(node)) {
      // The right side is pushed first so that the left is popped first. For "ab|cd|ef" the
      // alternatives come off as ab, cd, ef, and an explicit stack keeps thousands of bars from
      // deepening the calls.
      pending.push_back(u->right);
      pending.push_back(u->left);
      continue;
    }
    if (!first) output_ += '|';
    first = false;
    TK_UNIT_RETURN_IF_ERROR(kUnit, Visit(node));
  }
  return kStatusSuccess;
}

NimboStatus LuceneRegexVisitor::VisitConcat(P::ConcatExpContext* context) {
  // Children are stacked in reverse so the first is on top. A nested concatenation is replaced by
  // its own children in the same way, which keeps the source order.
  std::vector<antlr4::tree::ParseTree*> pending(context->children.rbegin(),
                                                context->children.rend());
  if (pending.empty()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  while (!pending.empty()) {
    antlr4::tree::ParseTree* node = pending.back();
    pending.pop_back();
    if (auto* nested = dynamic_cast<P::ConcatExpContext*>(node)) {
      pending.insert(pending.end(), nested->children.rbegin(), nested->children.rend());
      continue;
    }
    TK_UNIT_RETURN_IF_ERROR(kUnit, Visit(node));
  }
  return kStatusSuccess;
}

NimboStatus LuceneRegexVisitor::VisitRepeatExp(P::RepeatExpContext* context) {
  // Suffixes nest leftwards: the outermost repetition is the last suffix.
  // Each inner repetition becomes a group that the next suffix repeats.
  std::vector<P::RepeatSuffixContext*> suffixes;
  P::RepeatTestContext* repeated = nullptr;
  for (P::RepeatExpContext* node = context; node != nullptr;
       node = dynamic_cast<P::RepeatExpContext*>(repeated)) {
    P::RepeatSuffixContext* suffix = FirstChildOf<P::RepeatSuffixContext>(node);
    repeated = FirstChildOf<P::RepeatTestContext>(node);
    if (suffix == nullptr || repeated == nullptr) {
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    }
    // Suffixes are collected from the outermost inwards: "a?{2}*" gives "*", "{2}", "?".
    suffixes.push_back(suffix);
  }
  // Opens one group fewer than there are suffixes, since the outermost repetition needs none. PCRE
  // would not take a quantifier placed directly after another as repeating it.
  for (size_t i = 1; i < suffixes.size(); ++i) output_ += "(?:";
  // A quantifier after a quoted string repeats the whole string.
  if (dynamic_cast<P::QuotedStrContext*>(ChainEnd(repeated)) != nullptr) {
    // Without the group, "ab" in quotes followed by "*" would repeat only b, and an empty quoted
    // string would leave the quantifier nothing to repeat.
    output_ += "(?:";
    TK_UNIT_RETURN_IF_ERROR(kUnit, Visit(repeated));
    output_ += ')';
  } else {
    // Other operands are written as they are: parentheses bring their own group, and "42{2}"
    // becomes "42{2}?", which repeats only the 2.
    TK_UNIT_RETURN_IF_ERROR(kUnit, Visit(repeated));
  }
  for (size_t i = suffixes.size(); i-- > 0;) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, VisitSuffix(suffixes[i]));
    if (i != 0) output_ += ')';
  }
  return kStatusSuccess;
}

// The trailing "?" makes each quantifier lazy. That changes the order in which PCRE tries lengths,
// not whether a match exists.
NimboStatus LuceneRegexVisitor::VisitSuffix(P::RepeatSuffixContext* context) {
  if (dynamic_cast<P::OptionalRepeatContext*>(context) != nullptr) {
    output_ += "??";
  } else if (dynamic_cast<P::AtLeastZeroContext*>(context) != nullptr) {
    output_ += "*?";
  } else if (dynamic_cast<P::AtLeastOneContext*>(context) != nullptr) {
    output_ += "+?";
  } else if (auto* c = dynamic_cast<P::ExactlyNContext*>(context)) {
    if (c->n == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    // Counts are copied as text without a range check, so a reversed pair such as "{5,2}" passes
    // here and fails when the pattern is compiled.
    output_ += "{" + c->n->getText() + "}?";
  } else if (auto* c = dynamic_cast<P::AtLeastNContext*>(context)) {
    if (c->min == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    output_ += "{" + c->min->getText() + ",}?";
  } else if (auto* c = dynamic_cast<P::BetweenMandNContext*>(context)) {
    if (c->min == nullptr || c->max == nullptr) {
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    }
    output_ += "{" + c->min->getText() + "," + c->max->getText() + "}?";
  } else {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  return kStatusSuccess;
}

NimboStatus LuceneRegexVisitor::VisitQuotedStr(P::QuotedStrContext* context) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  const std::string text = context->getText();
  // Both quotes must be present, or the length of the inner part would wrap. A pair with nothing
  // between them appends nothing.
  if (text.size() < 2) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  StringUtils::AppendRegexEscaped(std::string_view(text).substr(1, text.size() - 2), output_);
  return kStatusSuccess;
}

NimboStatus LuceneRegexVisitor::VisitEscapedChar(P::EscapedCharContext* context) {
  const std::string text = context->getText();
  if (text.size() < 2) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  // Only the backslash is dropped and the rest is escaped afresh as literal text, so "\n" means
  // the letter n, not a line break.
  StringUtils::AppendRegexEscaped(std::string_view(text).substr(1), output_);
  return kStatusSuccess;
}

NimboStatus LuceneRegexVisitor::VisitCharClass(P::CharClassExpContext* context) {
  output_ += '[';
  if (context->negated != nullptr) output_ += '^';
  // The dash is escaped to stay a literal member: "[^-a-z]" becomes "[^\-a-z]".
  if (context->leadingDash != nullptr) output_ += "\\-";
  const auto members = context->charClass();
  if (members.empty()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  for (P::CharClassContext* member : members) TK_UNIT_RETURN_IF_ERROR(kUnit, Visit(member));
  output_ += ']';
  return kStatusSuccess;
}

NimboStatus LuceneRegexVisitor::Unsupported(const antlr4::Token* start, const antlr4::Token* stop,
                                            const char* message) {
  ErrorPosition position;
  // The position is built even when debug logging is off, so the returned status does not depend
  // on the log level.
  if (!TokenRangePosition(start, stop, position)) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (Logging::IsLevelEnabled(kLogDebug)) {
    const std::string text = FormatErrorText(*source_, position, message);
    TK_UNIT_LOG(kUnit, kLogDebug, "%s", text.c_str());
  }
  return TK_UNIT_FAIL(kUnit, kStatusErrorWithTYQRegex);
}

}  // namespace TyqLib::Parser
