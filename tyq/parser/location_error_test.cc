// The message of an error recorded at a syntax-tree location.
#include "tyq/parser/location_error.h"

#include <gtest/gtest.h>

#include <memory>

namespace TyqLib::Parser {
namespace {

TEST(LocationError, ExcerptCoversTheLinesOfTheLocation) {
  const auto two_lines = std::make_shared<const std::string>("a == 1 and\nb == 1");
  Ast::Location location;
  location.source = two_lines;
  location.startLine = location.endLine = 1;
  location.startIndex = 11;
  location.endIndex = 16;
  location.endColumn = 5;
  EXPECT_EQ(FormatLocationError(location, "msg"), "Error at line:2,column:1\nmsg\nb == 1");
  // An end past the text prints to its end; a start on the first line of a
  // range that spans two lines prints both.
  location.startLine = 0;
  location.startColumn = 2;
  location.startIndex = 2;
  location.endIndex = 99;
  EXPECT_EQ(FormatLocationError(location, "m"), "Error at line:1,column:3\nm\n" + *two_lines);
  location.source = std::make_shared<const std::string>("");
  EXPECT_EQ(FormatLocationError(location, "m"), "Error at line:1,column:3\nm\n");
  location.source = nullptr;
  EXPECT_EQ(FormatLocationError(location, "m"), "Error at line:1,column:3\nm\n");
}

// Indexes count characters after a byte-order mark, which the excerpt leaves
// out; a multi-byte character before the error does not shift the excerpt.
TEST(LocationError, IndexesCountCharacters) {
  Ast::Location location;
  location.source =
      std::make_shared<const std::string>("\xEF\xBB\xBF\xC3\xA9\xC3\xA9\xC3\xA9\nxy\nz");
  location.startLine = location.endLine = 1;
  location.startColumn = 1;
  location.startIndex = location.endIndex = 5;
  EXPECT_EQ(FormatLocationError(location, "m"), "Error at line:2,column:2\nm\nxy");
  location.startLine = location.endLine = 0;
  location.startIndex = location.endIndex = 0;
  EXPECT_EQ(FormatLocationError(location, "m"),
            "Error at line:1,column:2\nm\n\xC3\xA9\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace TyqLib::Parser
