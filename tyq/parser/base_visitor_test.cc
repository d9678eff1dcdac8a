// The location operations and the error slot of the parse-tree visitor.
#include "tyq/parser/base_visitor.h"

#include <gtest/gtest.h>

#include <limits>

namespace TyqLib::Parser {
namespace {

antlr4::CommonToken Token(size_t line, size_t column, size_t start, size_t stop) {
  antlr4::CommonToken token(1, "x");
  token.setLine(line);
  token.setCharPositionInLine(column);
  token.setStartIndex(start);
  token.setStopIndex(stop);
  return token;
}

TEST(BaseVisitor, TokenRangesBecomeLocations) {
  const auto source = std::make_shared<const std::string>("ab\ncdef");
  BaseVisitor visitor(source);
  const antlr4::CommonToken start = Token(1, 1, 1, 1);
  const antlr4::CommonToken stop = Token(2, 1, 4, 6);
  Ast::Location out;
  ASSERT_EQ(visitor.GetTokenLocation(&start, &stop, out), kStatusSuccess);
  EXPECT_EQ(out.startLine, 0u);
  EXPECT_EQ(out.startColumn, 1u);
  EXPECT_EQ(out.startIndex, 1u);
  EXPECT_EQ(out.endLine, 1u);
  EXPECT_EQ(out.endColumn, 3u);
  EXPECT_EQ(out.endIndex, 6u);
  EXPECT_EQ(out.source, source);
}

TEST(BaseVisitor, MalformedTokensFailAndLeaveTheLocation) {
  BaseVisitor visitor(std::make_shared<const std::string>("abc"));
  const antlr4::CommonToken good = Token(1, 0, 0, 2);
  struct Case {
    const char* name;
    antlr4::CommonToken start;
    antlr4::CommonToken stop;
    NimboStatus status;
  };
  const Case cases[] = {
      {"start on line 0", Token(0, 0, 0, 0), good, kStatusInvalidOrUnpermittedStateEncountered},
      {"stop on line 0", good, Token(0, 0, 0, 0), kStatusFailedToParseTYQSource},
      // The end-of-input token stops one before it starts.
      {"stop before start", good, Token(1, 3, 3, 2), kStatusFailedToParseTYQSource},
      {"end-of-input at 0", good, Token(1, 0, 0, std::numeric_limits<size_t>::max()),
       kStatusFailedToParseTYQSource},
      {"end column overflows", good, Token(1, std::numeric_limits<size_t>::max(), 0, 2),
       kStatusFailedToParseTYQSource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ast::Location out;
    out.startLine = 42;
    EXPECT_EQ(visitor.GetTokenLocation(&c.start, &c.stop, out), c.status);
    EXPECT_EQ(out.startLine, 42u);
    EXPECT_EQ(out.source, nullptr);
  }
  Ast::Location out;
  EXPECT_EQ(visitor.GetTokenLocation(nullptr, &good, out), kStatusUnexpectedFailure);
  EXPECT_EQ(visitor.GetTokenLocation(&good, nullptr, out), kStatusUnexpectedFailure);
  EXPECT_EQ(visitor.GetLocation(nullptr, out), kStatusUnexpectedFailure);
  // Without the source text no location can be made.
  BaseVisitor sourceless(nullptr);
  antlr4::ParserRuleContext context;
  EXPECT_EQ(sourceless.GetLocation(&context, out), kStatusUnexpectedFailure);
  // A context without a start token.
  EXPECT_EQ(visitor.GetLocation(&context, out), kStatusInvalidOrUnpermittedStateEncountered);
}

TEST(BaseVisitor, TheErrorSlotKeepsTheLastError) {
  BaseVisitor visitor(std::make_shared<const std::string>("abc"));
  EXPECT_FALSE(visitor.hasError);
  Ast::Location first;
  first.startColumn = 1;
  first.source = visitor.source;
  visitor.SetError(first, "first");
  Ast::Location second;
  second.startColumn = 2;
  visitor.SetError(second, std::string("second"));
  EXPECT_TRUE(visitor.hasError);
  EXPECT_EQ(visitor.errorMessage, "second");
  EXPECT_EQ(visitor.errorLocation.startColumn, 2u);
  EXPECT_EQ(visitor.errorLocation.source, nullptr);
}

}  // namespace
}  // namespace TyqLib::Parser
