/*
 * Checks the exact text that PrettyPrinter and Node::FormatError produce, along with node names
 * and NodesEqual. The trees are built directly and never resolved, since printing and comparing
 * need only the nodes. Texts are compared whole, so a change in spacing, commas or line breaks
 * shows up here.
 */
#include "tyq/ast/pretty_printer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/tyq_test_util.h"

namespace TyqLib::Ast {
namespace {

using tktest::U;

TEST(PrettyPrinterTest, Layouts) {
  PrettyPrinter empty;
  empty.PrintChildren("N", std::vector<std::pair<std::string, Node*>>{});
  EXPECT_EQ(empty.output, "N()");

  PrettyPrinter texts;
  texts.PrintChildren("N",
                      std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x"}});
  EXPECT_EQ(texts.output, "N(a: 1,b: x)");

  PrettyPrinter nested;
  auto equal = std::make_shared<Equal>(EmptyLocation(), U(1), nullptr);
  auto wrapped = std::make_shared<Not>(EmptyLocation(), equal);
  wrapped->Print(nested);
  EXPECT_EQ(nested.output,
            "Not(\n"
            "  arg: Equal(\n"
            "    left: UnsignedInteger(value: 1),\n"
            "    right: null,\n"
            "  ),\n"
            ")");
  // Each nested level must undo its own increment; a leftover depth would indent whatever the same
  // printer writes next.
  EXPECT_EQ(nested.depth, 0u);
}

TEST(PrettyPrinterTest, ConstantTexts) {
  // In the string row the newline becomes one dot and the bytes C3 A9 become two, one per byte,
  // while the double quote stays as it is.
  const struct {
    ExprPtr node;
    const char* text;
  } cases[] = {
      {tktest::B(true), "Boolean(value: true)"},
      {tktest::D(2.5), "Double(value: 2.500000)"},
      {tktest::S(-12), "SignedInteger(value: -12)"},
      {tktest::U(18446744073709551615ull), "UnsignedInteger(value: 18446744073709551615)"},
      {tktest::Str("x\n\"q\xC3\xA9"), "String(value: \"\"\"x.\"q..\"\"\")"},
  };
  for (const auto& c : cases) {
    PrettyPrinter printer;
    c.node->Print(printer);
    EXPECT_EQ(printer.output, c.text);
  }
  // The default form names the class with its namespaces.
  PrettyPrinter printer;
  tktest::Nul()->Print(printer);
  EXPECT_EQ(printer.output, "TyqLib::Ast::Null()");
}

TEST(NodeTest, NamesAndEquality) {
  EXPECT_EQ(std::make_shared<Equal>(EmptyLocation(), U(1), U(2))->GetName(), "Equal");
  EXPECT_EQ(std::make_shared<IsNullTest>(EmptyLocation(), U(1))->GetName(),
            "NullToBoolean<42, 44>");

  auto a =
      std::make_shared<Equal>(EmptyLocation(), tktest::Field("x", Types::UnsignedInteger), U(1));
  auto b =
      std::make_shared<Equal>(EmptyLocation(), tktest::Field("x", Types::UnsignedInteger), U(1));
  auto c =
      std::make_shared<Equal>(EmptyLocation(), tktest::Field("x", Types::UnsignedInteger), U(2));
  EXPECT_TRUE(NodesEqual(a.get(), *b));
  EXPECT_FALSE(NodesEqual(a.get(), *c));
  EXPECT_FALSE(NodesEqual(tktest::Nul().get(), *tktest::B(false)));
  EXPECT_FALSE(NodesEqual(nullptr, *a));
  auto paren = std::make_shared<ParenthesizedNull>(EmptyLocation());
  EXPECT_FALSE(NodesEqual(tktest::Nul().get(), *paren));
  EXPECT_TRUE(NodesEqual(tktest::Nul().get(), *tktest::Nul()));
  // The same node stands on both sides, yet its value is still compared, and NaN differs from
  // itself. For the same reason 0.0 and -0.0 are equal.
  auto nan = tktest::D(std::nan(""));
  EXPECT_FALSE(NodesEqual(nan.get(), *nan));
  EXPECT_TRUE(NodesEqual(tktest::D(0.0).get(), *tktest::D(-0.0)));
}

TEST(NodeTest, FormatError) {
  Location second;
  // Lines and columns count from 0 and are printed plus 1. The second line starts at index 11,
  // after ten characters and the newline, and index 16 is its last character.
  second.source = std::make_shared<std::string>("a == 1 and\nb == 1");
  second.startLine = 1;
  second.startColumn = 0;
  second.startIndex = 11;
  second.endIndex = 16;
  std::string text;
  Node::FormatError(second, text, "bad");
  EXPECT_EQ(text, "Error at line:2,column:1\nbad\nb == 1");

  Location beyond;
  // The source has 6 characters, so an endIndex of 99 is cut at its end. The text shown begins at
  // the start of the line, not at index 5.
  beyond.source = std::make_shared<std::string>("x == 1");
  beyond.startColumn = 5;
  beyond.startIndex = 5;
  beyond.endIndex = 99;
  Node::FormatError(beyond, text, "m");
  EXPECT_EQ(text, "Error at line:1,column:6\nm\nx == 1");

  Node::FormatError(EmptyLocation(), text, "m");
  EXPECT_EQ(text, "Error at line:1,column:1\nm\n");
}

}  // namespace
}  // namespace TyqLib::Ast
