// A one-line print of a syntax tree for the parser's tests: a node is its
// name, with its value or name in parentheses for leaves and its children
// after it ("Equal(TopLevelField(a), UnsignedInteger(1))"); strings show
// bytes outside space..tilde as \xNN; a case-insensitive set or pattern test
// has a "~" after its name. A filter is "EventFilter[type](condition)", a
// sequence "Sequence(maxspan=<unit>:<value>; term; ...; until term)" and a
// term "Term@<position>[alias](filter; key; ...)".
#pragma once

#include <cstdio>
#include <string>
#include <typeinfo>

#include "tyq/ast/functions/pattern_functions.h"
#include "tyq/ast/functions/unresolved_function.h"
#include "tyq/ast/node.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operands/field_path.h"
#include "tyq/ast/operators/array_search.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/sequence.h"
#include "tyq/ast/query.h"

namespace tktest {

// Turns a byte string into printable ASCII that reads back without doubt: a backslash is doubled,
// so a literal \x41 in the text prints as \\x41 and can't be taken for an escaped byte. The loop
// variable is unsigned because a byte such as 0xC3 would be negative as a signed char and print as
// ffffffc3 instead of c3.
inline std::string PrintBytes(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      // The backslash takes this branch too, although it is printable, so that it comes out
      // doubled and not as its hex code.
      out += c == '\\' ? std::string("\\\\") : std::string(hex);
    }
  }
  return out;
}

// Tries the node's type with a chain of casts and recurses into the children. Types with a layout
// of their own return early; the rest share the generic form at the end, built from GetName and
// GetChildren.
inline std::string TreePrint(TyqLib::Ast::Node* node) {
  namespace Ast = TyqLib::Ast;
  // An absent child shows up in the expected string instead of crashing the test.
  if (node == nullptr) return "nullptr";
  if (auto* f = dynamic_cast<Ast::TopLevelField*>(node)) return "TopLevelField(" + f->name + ")";
  if (auto* a = dynamic_cast<Ast::Attribute*>(node)) {
    return "Attribute(" + TreePrint(a->base.get()) + ", " + a->name + ")";
  }
  // Paths print inside out, the outermost step first: a.b[0] gives
  // Index(Attribute(TopLevelField(a), b), 0).
  if (auto* i = dynamic_cast<Ast::Index*>(node)) {
    return "Index(" + TreePrint(i->base.get()) + ", " + std::to_string(i->index) + ")";
  }
  if (auto* v = dynamic_cast<Ast::Variable*>(node)) return "Variable(" + v->name + ")";
  if (auto* e = dynamic_cast<Ast::EventFilter*>(node)) {
    return "EventFilter[" + e->eventType + "](" + TreePrint(e->condition.get()) + ")";
  }
  if (auto* t = dynamic_cast<Ast::SequenceTerm*>(node)) {
    std::string out = "Term@" + std::to_string(t->position);
    if (!t->alias.empty()) out += "[" + t->alias + "]";
    out += "(" + TreePrint(t->filter.get());
    for (const Ast::ExprPtr& key : t->keys) out += "; " + TreePrint(key.get());
    return out + ")";
  }
  if (auto* q = dynamic_cast<Ast::Sequence*>(node)) {
    std::string out = "Sequence(";
    // The unit is printed as its number, not as a name.
    if (q->maxspan) {
      out += "maxspan=" + std::to_string(q->maxspan->unit) + ":" +
             std::to_string(q->maxspan->value) + "; ";
    }
    for (size_t i = 0; i < q->terms.size(); ++i) {
      out += (i == 0 ? "" : "; ") + TreePrint(q->terms[i].get());
    }
    if (q->until) out += "; until " + TreePrint(q->until.get());
    return out + ")";
  }
  std::string name = node->GetName();
  std::string value;
  bool leaf = false;
  if (auto* s = dynamic_cast<Ast::String*>(node)) {
    value = PrintBytes(s->value);
    leaf = true;
  } else if (auto* d = dynamic_cast<Ast::Double*>(node)) {
    char text[64];
    // %g keeps six significant digits, so 1234567.0 prints as 1.23457e+06 and doubles that differ
    // further right look equal.
    std::snprintf(text, sizeof text, "%g", d->value);
    value = text;
    leaf = true;
  } else if (auto* u = dynamic_cast<Ast::UnsignedInteger*>(node)) {
    value = std::to_string(u->value);
    leaf = true;
  } else if (auto* b = dynamic_cast<Ast::Boolean*>(node)) {
    value = b->value ? "true" : "false";
    leaf = true;
  } else if (auto* set = dynamic_cast<Ast::InSet*>(node)) {
    if (!set->caseSensitive) name += "~";
  } else if (auto* like = dynamic_cast<Ast::Like*>(node)) {
    if (!like->caseSensitive) name += "~";
  } else if (auto* regex = dynamic_cast<Ast::LuceneRegexMatch*>(node)) {
    if (!regex->caseSensitive) name += "~";
  } else if (dynamic_cast<Ast::UnresolvedFunction*>(node) != nullptr) {
    leaf = false;
  }
  std::string children;
  for (Ast::Node* child : node->GetChildren()) {
    children += (children.empty() ? "" : ", ") + TreePrint(child);
  }
  if (leaf) return name + "(" + value + ")";
  // A call without arguments keeps its empty parentheses, as in UnresolvedFunction<foo>(), while
  // other childless nodes print as the bare name.
  if (children.empty() && dynamic_cast<Ast::UnresolvedFunction*>(node) == nullptr) return name;
  return name + "(" + children + ")";
}

}  // namespace tktest
