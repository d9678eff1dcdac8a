// Texts built at random (from a fixed seed) from the grammar's own
// constructs: every one of them is a valid statement and must parse. The
// driver refuses full-context prediction, so a grammar decision that fast
// prediction cannot settle would show up here as a refused valid text.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tyq/parser/parse_session.h"

namespace TyqLib::Parser {
namespace {

// Builds random statements by recursive descent and checks that the parser accepts each of them.
// Statement picks a sequence, a join or a plain filter and appends pipes. Below it, Boolean,
// Value, Operator and Primary call one another in the grammar's order of precedence. A depth
// argument shrinks on the way down until just constants and paths are left, which ends the
// recursion. Every choice draws from the one generator through Pick, so adding or removing a draw
// changes all texts that follow it.
class TextBuilder {
 public:
  explicit TextBuilder(uint32_t seed) : random_(seed) {}

  std::string Statement() {
    std::string out;
    switch (Pick(3)) {
      case 0: {
        out = "sequence";
        // 0 leaves both clauses out, 1 puts the keys first and 2 puts the parameters first,
        // because the grammar takes them in either order.
        const int keys = Pick(3);
        if (keys == 1) out += " " + JoinKeys() + (Pick(2) ? " " + Params() : "");
        if (keys == 2) out += " " + Params() + (Pick(2) ? " " + JoinKeys() : "");
        // Two or three terms, since a sequence with a single term does not parse.
        for (int i = 0, n = 2 + Pick(2); i < n; ++i) out += " " + SequenceTerm();
        if (Pick(2)) out += " until " + SequenceTerm();
        break;
      }
      case 1: {
        out = "join";
        if (Pick(2)) out += " " + JoinKeys();
        for (int i = 0, n = 2 + Pick(2); i < n; ++i) {
          out += " " + Subquery() + (Pick(2) ? " " + JoinKeys() : "");
        }
        if (Pick(2)) out += " until " + Subquery();
        break;
      }
      default:
        out = Filter(4);
    }
    // Up to two pipes with up to two arguments each. The bound is drawn in the initializer, so the
    // loop condition does not draw again.
    for (int i = 0, n = Pick(3); i < n; ++i) {
      out += " | " + Name();
      for (int j = 0, m = Pick(3); j < m; ++j) out += (j == 0 ? " " : ", ") + Boolean(2);
    }
    return out;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, as the remainder by zero is undefined.
  int Pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

  std::string Name() {
    // Several names test the edge of the keywords: "andx", "inner" and "notary" begin with one,
    // and "WHERE" and "True" differ from one only in case, so all must lex as identifiers.
    static const char* const names[] = {"process", "name",  "a",      "_id",   "@timestamp", "x1",
                                        "andx",    "inner", "notary", "WHERE", "True"};
    return names[Pick(static_cast<int>(std::size(names)))];
  }
  std::string Identifier() { return Pick(6) == 0 ? "`q " + Name() + "`" : Name(); }
  std::string Filter(int depth) {
    return (Pick(4) == 0 ? std::string("any") : Name()) + " where " + Boolean(depth);
  }
  std::string Subquery(int depth = 3) { return "[" + Filter(depth) + "]"; }
  std::string JoinKeys() {
    std::string out = "by " + Boolean(1);
    for (int i = 0, n = Pick(3); i < n; ++i) out += ", " + Boolean(1);
    return out;
  }
  std::string Params() { return "with maxspan=" + Number() + (Pick(2) ? Name() : ""); }
  std::string SequenceTerm() {
    std::string out = Subquery();
    if (Pick(2)) out += " " + JoinKeys();
    if (Pick(3) == 0) out += " with " + Name() + "=" + std::to_string(Pick(9));
    if (Pick(3) == 0) out += " as " + Name();
    return out;
  }
  std::string Number() {
    static const char* const numbers[] = {"0", "12", "1.5", ".5", "12.", "2E10", "1.5e-3"};
    return numbers[Pick(static_cast<int>(std::size(numbers)))];
  }
  std::string String() {
    static const char* const strings[] = {"\"a\"", "\"x\\\"y\"",    "'s\\n'",     "?\"r\\w\"",
                                          "?'r'",  "\"\"\"t\"\"\"", "\"\\u{41}\""};
    return strings[Pick(static_cast<int>(std::size(strings)))];
  }
  std::string Constant() {
    switch (Pick(4)) {
      case 0:
        return "null";
      case 1:
        return Number();
      case 2:
        return Pick(2) ? "true" : "false";
      default:
        return String();
    }
  }
  std::string Path(int depth) {
    // A variable name holds letters, digits and "_" only.
    std::string out = Pick(5) == 0 ? "$v" + std::to_string(Pick(9)) : Identifier();
    // Up to depth suffixes. Callers recurse only from a depth above 0, so depth is never negative
    // here and Pick gets at least 1.
    for (int i = 0, n = Pick(depth + 1); i < n; ++i) {
      out += Pick(3) == 0 ? "[" + std::to_string(Pick(4)) + "]" : "." + Identifier();
    }
    return out;
  }
  std::string Primary(int depth) {
    // At depth 0 the product is 0 or 2, which selects a constant or a path, the two cases that do
    // not recurse.
    switch (depth <= 0 ? Pick(2) * 2 : Pick(4)) {
      case 0:
        return Constant();
      case 1: {
        std::string out = Name() + (Pick(3) == 0 ? "~" : "") + "(";
        for (int i = 0, n = Pick(3); i < n; ++i) out += (i ? ", " : "") + Boolean(depth - 1);
        return out + ")";
      }
      case 2:
        return Path(depth);
      default:
        return "(" + Boolean(depth - 1) + ")";
    }
  }
  std::string Operator(int depth) {
    switch (depth <= 0 ? 0 : Pick(6)) {
      case 0:
        return Primary(depth);
      case 1: {
        std::string out = Primary(depth - 1) + (Pick(2) ? " not" : "") +
                          (Pick(2) ? " in (" : " in~ (") + Boolean(depth - 1);
        // The first element is already written, because an empty set "in ()" is a syntax error.
        for (int i = 0, n = Pick(3); i < n; ++i) out += ", " + Boolean(depth - 1);
        return out + ")";
      }
      case 2: {
        static const char* const ops[] = {" like ", " like~ ", " regex ", " regex~ ", " : "};
        std::string out = Primary(depth - 1) + ops[Pick(5)];
        if (Pick(2)) return out + Constant();
        out += "(" + Constant();
        for (int i = 0, n = Pick(3); i < n; ++i) out += ", " + Constant();
        return out + ")";
      }
      case 3:
        return (Pick(2) ? "-" : "+") + Operator(depth - 1);
      default: {
        static const char* const ops[] = {" * ", " / ", " % ", " + ", " - "};
        return Operator(depth - 1) + ops[Pick(5)] + Operator(depth - 1);
      }
    }
  }
  std::string Value(int depth) {
    static const char* const ops[] = {" == ", " != ", " < ", " <= ", " > ", " >= "};
    // Both sides are operator expressions, not further comparisons: comparisons do not chain, and
    // "a < b < c" ends the statement after "a < b".
    if (depth > 0 && Pick(2)) return Operator(depth - 1) + ops[Pick(6)] + Operator(depth - 1);
    return Operator(depth);
  }
  std::string Boolean(int depth) {
    // Depth 0 goes straight to a value. Otherwise 3, 4 and 5 share the default, so half of the
    // draws give "and" or "or".
    switch (depth <= 0 ? 2 : Pick(6)) {
      case 0:
        return "not " + Boolean(depth - 1);
      case 1:
        return Name() + " of " + Subquery(depth - 1);
      case 2:
        return Value(depth);
      default:
        return Boolean(depth - 1) + (Pick(2) ? " and " : " or ") + Boolean(depth - 1);
    }
  }

  std::mt19937 random_;
};

TEST(TyqGeneratedTexts, EveryValidTextParses) {
  TextBuilder builder(20261217);
  int failures = 0;
  for (int i = 0; i < 3000 && failures < 5; ++i) {
    const std::string text = builder.Statement();
    // A new session for each text, since a session accepts one Parse call.
    ParseSession session;
    if (session.Parse(text.c_str()) != kStatusSuccess) {
      ++failures;
      ADD_FAILURE() << session.errorText().substr(0, 600);
    }
  }
}

}  // namespace
}  // namespace TyqLib::Parser
