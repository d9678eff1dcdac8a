// The nodes that test a string against a list of patterns: PCRERegexMatch
// (PCRE2 patterns, joined into one alternation compiled into the program's
// regex pool and matched by instruction 79), Like (the wildcard test of
// `like`, `like~` and `:`) and LuceneRegexMatch (the `regex` and `regex~`
// test, patterns in the Lucene syntax). Like and LuceneRegexMatch never
// compile themselves: each lowers itself, at every compilation, into an
// expression of InSet, PCRERegexMatch, Or or NullToBoolean<41, 41> and
// compiles that; the lowered expression is dropped afterwards. Patterns must
// be string constants. The expression visitor builds Like and
// LuceneRegexMatch; the filter-list compiler builds PCRERegexMatch directly.
// Single-threaded like every node.
#pragma once

#include "tyq/ast/functions/function.h"

namespace TyqLib::Ast {

class PCRERegexMatch : public VariadicBinaryFunction {
 public:
  PCRERegexMatch(const Location& location, ExprPtr subject, std::vector<ExprPtr> patterns,
                 bool case_sensitive)
      : VariadicBinaryFunction(location, std::move(subject), std::move(patterns)),
        caseSensitive(case_sensitive) {}
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  // Checks every pattern alone, then compiles "p1|p2|..." once; kStatusErrorWithTYQRegex when
  // PCRE2 rejects one, kStatusTYQCompilationFailed when the regex pool is full.
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;

  const bool caseSensitive;
};

class Like : public VariadicBinaryFunction {
 public:
  Like(const Location& location, ExprPtr subject, std::vector<ExprPtr> patterns,
       bool case_sensitive)
      : VariadicBinaryFunction(location, std::move(subject), std::move(patterns)),
        caseSensitive(case_sensitive) {}
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  // Literal patterns become one set test, wildcard patterns one regular
  // expression, joined by or; "" or "*" alone make a presence test.
  NimboStatus Lower(ExprPtr& out);

  const bool caseSensitive;
};

class LuceneRegexMatch : public VariadicBinaryFunction {
 public:
  LuceneRegexMatch(const Location& location, ExprPtr subject, std::vector<ExprPtr> patterns,
                   bool case_sensitive)
      : VariadicBinaryFunction(location, std::move(subject), std::move(patterns)),
        caseSensitive(case_sensitive) {}
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  // A PCRERegexMatch over the translated patterns; kStatusErrorWithTYQRegex for a pattern that
  // does not translate.
  NimboStatus Lower(ExprPtr& out);

  const bool caseSensitive;
};

}  // namespace TyqLib::Ast
