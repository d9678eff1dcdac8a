// The score cache: merged flags under case-blind keys, the needs a lookup
// asks for, and the least recently used path leaving first.
#include "protections/filescore/score_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace FileScore {
namespace {

WString Path(const std::string& text) { return WString(text.begin(), text.end()); }

TEST(FileScoreCache, PutsOfOnePathInAnyCaseMergeTheirFlags) {
  FileScoreCache cache;
  ASSERT_EQ(cache.Put(Path("C:\\Tools\\App.EXE"), true, false), kStatusSuccess);
  EXPECT_FALSE(cache.IsKnownClean(Path("c:\\tools\\app.exe"), true, true));
  ASSERT_EQ(cache.Put(Path("c:\\tools\\app.exe"), false, true), kStatusSuccess);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.IsKnownClean(Path("C:\\TOOLS\\APP.exe"), true, true));
  // A later put with no flags clears nothing.
  ASSERT_EQ(cache.Put(Path("C:\\tools\\app.exe"), false, false), kStatusSuccess);
  EXPECT_TRUE(cache.IsKnownClean(Path("c:\\tools\\app.exe"), true, true));
}

TEST(FileScoreCache, NeedsTable) {
  FileScoreCache cache;
  ASSERT_EQ(cache.Put(Path("p"), true, false), kStatusSuccess);
  struct Case {
    const char* path;
    bool needProduction;
    bool needDiagnostic;
    bool clean;
  } const cases[] = {
      {"p", false, false, true}, {"p", true, false, true},   {"p", false, true, false},
      {"p", true, true, false},  {"q", false, false, false}, {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.needProduction ? " production" : "") +
                 (c.needDiagnostic ? " diagnostic" : ""));
    EXPECT_EQ(cache.IsKnownClean(Path(c.path), c.needProduction, c.needDiagnostic), c.clean);
  }
  EXPECT_EQ(cache.Put(WString(), true, true), kStatusInvalidInput);
  EXPECT_EQ(cache.Remove(WString()), kStatusInvalidInput);
}

TEST(FileScoreCache, RemoveAndClear) {
  FileScoreCache cache;
  EXPECT_EQ(cache.Remove(Path("absent")), kStatusSuccess);
  ASSERT_EQ(cache.Put(Path("A"), true, true), kStatusSuccess);
  ASSERT_EQ(cache.Put(Path("b"), true, true), kStatusSuccess);
  EXPECT_EQ(cache.Remove(Path("a")), kStatusSuccess);
  EXPECT_FALSE(cache.IsKnownClean(Path("a"), false, false));
  EXPECT_TRUE(cache.IsKnownClean(Path("b"), false, false));
  // A removed path starts again without its old flags.
  ASSERT_EQ(cache.Put(Path("a"), false, true), kStatusSuccess);
  EXPECT_FALSE(cache.IsKnownClean(Path("a"), true, false));
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.hits(), 0);
  EXPECT_FALSE(cache.IsKnownClean(Path("b"), false, false));
}

TEST(FileScoreCache, TheLeastRecentlyUsedPathLeavesFirst) {
  FileScoreCache cache;
  EXPECT_EQ(cache.capacity(), 65536u);
  for (int i = 0; i < 65536; ++i)
    ASSERT_EQ(cache.Put(Path("f" + std::to_string(i)), true, false), 0);
  // A lookup makes the second path recent; the next puts evict the first and third.
  EXPECT_TRUE(cache.IsKnownClean(Path("F1"), false, false));
  ASSERT_EQ(cache.Put(Path("new-1"), true, false), kStatusSuccess);
  ASSERT_EQ(cache.Put(Path("new-2"), true, false), kStatusSuccess);
  EXPECT_EQ(cache.size(), 65536u);
  EXPECT_FALSE(cache.IsKnownClean(Path("f0"), false, false));
  EXPECT_TRUE(cache.IsKnownClean(Path("f1"), false, false));
  EXPECT_FALSE(cache.IsKnownClean(Path("f2"), false, false));
  EXPECT_TRUE(cache.IsKnownClean(Path("f3"), false, false));
  EXPECT_TRUE(cache.IsKnownClean(Path("new-2"), true, false));
}

}  // namespace
}  // namespace FileScore
