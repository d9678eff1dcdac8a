/*
 * Runs TraverseKey against a small registry tree and checks which keys it reports, in what order
 * and with what status. The fixture builds the tree before each test, and its Walk helper turns
 * each visit into a line of text, so that a whole walk compares as one list. Tests that steer the
 * walk, delete keys or return errors pass TraverseKey a visit of their own instead. The expected
 * lists rest on siblings arriving as A, B, Bx, so a key added under TkWalk changes several of them
 * at once.
 */
#include "protections/rollback/registry/key_traversal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "protections/rollback/registry/registry_rollback_test_util.h"

namespace RollbackRegistry {
namespace {

using winemu::HKEY;

// Splits with SplitKeyPath, as the walk expects, so that patterns and keys agree component by
// component: "\Registry\Machine\SOFTWARE\TkWalk\A*" gives five components, the last being "A*".
KeyPatterns Patterns(std::initializer_list<const char16_t*> paths) {
  KeyPatterns out;
  for (const char16_t* p : paths) out.push_back(SplitKeyPath(p));
  return out;
}

// One visit as the walk reported it: "pre:<path>:<included>" or "post:...".
using Visits = std::vector<std::string>;

// The names are chosen for the matching rules: B beside Bx tells an exact component from a prefix,
// A1 and B1 share an ending for "?1", and TkFoo is a sibling that only the walk from
// \Registry\Machine can meet.
class KeyTraversalTest : public tktest::RegistryRollbackFixture {
 protected:
  void SetUp() override {
    RegistryRollbackFixture::SetUp();
    for (const char16_t* key :
         {u"SOFTWARE\\TkWalk\\A\\A1", u"SOFTWARE\\TkWalk\\A\\A2", u"SOFTWARE\\TkWalk\\B\\B1",
          u"SOFTWARE\\TkWalk\\Bx", u"SOFTWARE\\TkFoo\\Sub"}) {
      // Paths here start below \Registry\Machine, while the walks name the same keys in full.
      // TkWalk, A and B are not listed on their own; they come into being as parents of the listed
      // keys.
      CreateKey(key);
    }
  }

  // The visit leaves `deleted` and `action` alone and returns success, so whatever ends up in
  // `status` comes from the walk itself and not from a visit.
  Visits Walk(const char16_t* start, const KeyPatterns& excludes, const KeyPatterns& includes,
              bool post = false, NimboStatus* status = nullptr) {
    Visits visits;
    const WString base = WString(u"\\Registry\\Machine\\SOFTWARE\\");
    const NimboStatus rc = TraverseKey(
        nullptr, start, winemu::KEY_QUERY_VALUE, excludes, includes, post,
        [&](HKEY, const KeyPath& path, const PatternCandidates&, bool is_pre, bool is_included,
            bool&, TTraverseKeyAction&) {
          WString joined = JoinKeyPath(path);
          // The prefix ends with a backslash, so SOFTWARE itself and the keys above it keep their
          // full path, as the last case of the pattern test expects.
          if (joined.compare(0, base.size(), base) == 0) joined = joined.substr(base.size());
          visits.push_back(std::string(is_pre ? "pre:" : "post:") + winemu::Utf16ToUtf8(joined) +
                           (is_included ? ":in" : ":out"));
          return kStatusSuccess;
        });
    if (status) *status = rc;
    return visits;
  }
};

TEST_F(KeyTraversalTest, FollowsIncludeAndExcludePatterns) {
  const char16_t* walk = u"\\Registry\\Machine\\SOFTWARE\\TkWalk";
  struct Case {
    const char* name;
    const char16_t* start;
    KeyPatterns excludes;
    KeyPatterns includes;
    Visits visits;
  } cases[] = {
      {"a pattern ending in a star covers the subtree",
       walk,
       {},
       Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk\\A*"}),
       {"pre:TkWalk:out", "pre:TkWalk\\A:in", "pre:TkWalk\\A\\A1:in", "pre:TkWalk\\A\\A2:in"}},
      {"a lone star covers every key below its parent",
       walk,
       {},
       Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk\\*"}),
       {"pre:TkWalk:out", "pre:TkWalk\\A:in", "pre:TkWalk\\A\\A1:in", "pre:TkWalk\\A\\A2:in",
        "pre:TkWalk\\B:in", "pre:TkWalk\\B\\B1:in", "pre:TkWalk\\Bx:in"}},
      {"a question mark stands for one character and the rest is exact",
       walk,
       {},
       Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk\\?\\?1"}),
       {"pre:TkWalk:out", "pre:TkWalk\\A:out", "pre:TkWalk\\A\\A1:in", "pre:TkWalk\\B:out",
        "pre:TkWalk\\B\\B1:in"}},
      {"an exclude pattern with a star keeps the walk out of the subtree",
       walk,
       Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk\\B*"}),
       Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk\\*"}),
       {"pre:TkWalk:out", "pre:TkWalk\\A:in", "pre:TkWalk\\A\\A1:in", "pre:TkWalk\\A\\A2:in"}},
      {"an exclude pattern without a star excludes the key but not its subkeys",
       walk,
       Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk\\B"}),
       Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk\\*"}),
       {"pre:TkWalk:out", "pre:TkWalk\\A:in", "pre:TkWalk\\A\\A1:in", "pre:TkWalk\\A\\A2:in",
        "pre:TkWalk\\B:out", "pre:TkWalk\\B\\B1:in", "pre:TkWalk\\Bx:in"}},
      {"an exclude pattern equal to the start key still visits it, not included",
       walk,
       Patterns({walk}),
       Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk*"}),
       {"pre:TkWalk:out", "pre:TkWalk\\A:in", "pre:TkWalk\\A\\A1:in", "pre:TkWalk\\A\\A2:in",
        "pre:TkWalk\\B:in", "pre:TkWalk\\B\\B1:in", "pre:TkWalk\\Bx:in"}},
      {"an exclude pattern with a star at the start path visits nothing",
       walk,
       Patterns({u"\\Registry\\Machine\\SOFT*"}),
       Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk\\*"}),
       {}},
      {"a pattern that reaches no key visits nothing",
       walk,
       {},
       Patterns({u"\\Registry\\Machine\\SYSTEM\\*"}),
       {}},
      {"a narrow include opens only the keys on the way to it",
       u"\\Registry\\Machine",
       {},
       Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkFoo"}),
       {"pre:\\Registry\\Machine:out", "pre:\\Registry\\Machine\\SOFTWARE:out", "pre:TkFoo:in"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares order as well as content. In the first case TkWalk has 4 components and the pattern
    // 5, so the key is reached but not covered (":out"); A matches all 5 (":in"); A1 has 6 and is
    // covered through the trailing star; B fails on the fifth and is never visited.
    EXPECT_EQ(Walk(c.start, c.excludes, c.includes), c.visits);
  }
}

TEST_F(KeyTraversalTest, StepsAsTheVisitSays) {
  const KeyPatterns all = Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk*"});
  // SkipSubkeys on A: no subkeys and no post-visit for A; its siblings follow.
  Visits visits;
  // Post-visits are asked for here, so their absence from the list below is the effect of the two
  // actions and not of the call.
  ASSERT_EQ(
      TraverseKey(nullptr, u"\\Registry\\Machine\\SOFTWARE\\TkWalk", winemu::KEY_QUERY_VALUE, {},
                  all, true,
                  [&](HKEY, const KeyPath& path, const PatternCandidates&, bool isPre, bool, bool&,
                      TTraverseKeyAction& action) {
                    visits.push_back((isPre ? "pre:" : "post:") + winemu::Utf16ToUtf8(path.back()));
                    if (isPre && path.back() == u"A") action = SkipSubkeys;
                    if (isPre && path.back() == u"B1") action = Stop;
                    return kStatusSuccess;
                  }),
      kStatusSuccess);
  // Stop at B1 ends the walk there: no post-visits, no Bx.
  EXPECT_EQ(visits, (Visits{"pre:TkWalk", "pre:A", "pre:B", "pre:B1"}));
}

TEST_F(KeyTraversalTest, ReadsTheSameIndexAgainAfterADeletion) {
  const KeyPatterns all = Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk*"});
  Visits visits;
  NimboStatus rc = TraverseKey(
      nullptr, u"\\Registry\\Machine\\SOFTWARE\\TkWalk", winemu::KEY_QUERY_VALUE | 0x10000, {}, all,
      true,
      [&](HKEY key, const KeyPath& path, const PatternCandidates&, bool is_pre, bool, bool& deleted,
          TTraverseKeyAction&) {
        visits.push_back((is_pre ? "pre:" : "post:") + winemu::Utf16ToUtf8(path.back()));
        // Six components are Registry, Machine, SOFTWARE, TkWalk, a parent and a leaf, so this
        // picks A1, A2 and B1. They are deleted in the post-visit, when the walk is done with
        // their subkeys; a key that still has subkeys cannot be deleted.
        if (!is_pre && path.size() == 6) {
          deleted = winemu::NtDeleteKey(key) >= 0;
          EXPECT_TRUE(deleted);
        }
        return kStatusSuccess;
      });
  EXPECT_EQ(rc, kStatusSuccess);
  // Once A1 is gone, A2 moves from index 1 to index 0. Without `deleted` the walk would go on to
  // index 1, find nothing there and miss A2.
  EXPECT_EQ(visits,
            (Visits{"pre:TkWalk", "pre:A", "pre:A1", "post:A1", "pre:A2", "post:A2", "post:A",
                    "pre:B", "pre:B1", "post:B1", "post:B", "pre:Bx", "post:Bx", "post:TkWalk"}));
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\TkWalk\\A\\A2"));
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\TkWalk\\B\\B1"));
}

TEST_F(KeyTraversalTest, KeepsVisitStatusesAndMissingStartIsNotFound) {
  const KeyPatterns all = Patterns({u"\\Registry\\Machine\\SOFTWARE\\TkWalk*"});
  int calls = 0;
  EXPECT_EQ(TraverseKey(nullptr, u"\\Registry\\Machine\\SOFTWARE\\TkWalk", winemu::KEY_QUERY_VALUE,
                        {}, all, false,
                        [&](HKEY, const KeyPath& path, const PatternCandidates&, bool, bool, bool&,
                            TTraverseKeyAction&) {
                          ++calls;
                          // Only A1 fails. The visits after it succeed, and their zero statuses
                          // must not overwrite the one kept from A1.
                          return path.back() == u"A1" ? kStatusNotFound : kStatusSuccess;
                        }),
            kStatusNotFound);
  // The seven are TkWalk, A, A1, A2, B, B1 and Bx.
  EXPECT_EQ(calls, 7);  // the failure did not stop the walk
  NimboStatus status = kStatusSuccess;
  // The include pattern does reach TkNone, so the status stems from the missing key and not from a
  // pattern that matches nothing.
  EXPECT_TRUE(Walk(u"\\Registry\\Machine\\SOFTWARE\\TkNone", {},
                   Patterns({u"\\Registry\\Machine\\SOFTWARE\\*"}), false, &status)
                  .empty());
  EXPECT_EQ(status, kStatusNotFound);
}

TEST_F(KeyTraversalTest, DoesNotVisitKeysDeeperThanTheLimit) {
  // 4 components of "\Registry\Machine\SOFTWARE\Deep", then 509 more.
  std::u16string path = u"SOFTWARE\\Deep";
  // That makes 513 components, one more than kMaxTraverseDepth.
  for (int i = 0; i < 509; ++i) path += u"\\d";
  CreateKey(path);
  size_t deepest = 0;
  // "Deep*" covers the key and its whole subtree, so nothing but the depth limit can end this
  // walk. Reaching the limit is not an error: the status stays success.
  EXPECT_EQ(TraverseKey(nullptr, u"\\Registry\\Machine\\SOFTWARE\\Deep", winemu::KEY_QUERY_VALUE,
                        {}, Patterns({u"\\Registry\\Machine\\SOFTWARE\\Deep*"}), false,
                        [&](HKEY, const KeyPath& p, const PatternCandidates&, bool, bool, bool&,
                            TTraverseKeyAction&) {
                          deepest = std::max(deepest, p.size());
                          return kStatusSuccess;
                        }),
            kStatusSuccess);
  EXPECT_EQ(deepest, kMaxTraverseDepth);
}

}  // namespace
}  // namespace RollbackRegistry
