#include "rules/common_schema/locked_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(LockedStringTest, EmptyRecordReadsEmptyAndOutIsReplaced) {
  Mutex::LockedString text{std::string()};
  std::string out = "left over";
  EXPECT_EQ(&text.Get(out), &out);
  EXPECT_EQ(out, "");
}

TEST(LockedStringTest, ConstructionMovesTheTextIn) {
  std::string source = "agent-0001";
  Mutex::LockedString text{std::move(source)};
  EXPECT_EQ(text.Get(), "agent-0001");
}

// A reader racing a writer sees one whole value or the other, never a mix.
TEST(LockedStringTest, ReaderSeesWholeOldOrWholeNewValue) {
  const std::string a(200, 'a');
  const std::string b(300, 'b');
  Mutex::LockedString text{std::string(a)};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) text.Set(i % 2 == 0 ? b : a);
    stop = true;
  });
  int mixed = 0;
  std::string out;
  while (!stop) {
    text.Get(out);
    if (out != a && out != b) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}

TEST(LockedArtifactIdentifiersTest, SetLeavesExactlyTheSourceIdentifiers) {
  Mutex::LockedArtifactIdentifiers record;
  record.Set({"1.0.1", {{"a", "11"}, {"b", "22"}, {"c", "33"}}});
  record.Set({"1.0.2", {{"b", "44"}}});
  Mutex::ArtifactIdentifiers out;
  record.Get(out);
  EXPECT_EQ(out.version, "1.0.2");
  EXPECT_EQ(out.identifiers, (std::map<std::string, std::string>{{"b", "44"}}));
}

TEST(LockedValueTest, FlagsAndRecordsReadAsCopies) {
  Mutex::Locked<std::vector<std::string>> list;
  list.Set({"10.0.0.1"});
  std::vector<std::string> copy = list.Get();
  copy.push_back("changed only here");
  EXPECT_EQ(list.Get().size(), 1u);
}

}  // namespace
