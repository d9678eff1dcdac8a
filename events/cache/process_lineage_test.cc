#include "events/cache/process_lineage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlib/process_event.h"
#include "events/cache/process_cache_test_util.h"
#include "events/etw/decoding/etw_callback.h"
#include "policy/lists/filter_list_test_util.h"
#include "winemu/base/clock.h"

namespace {

using Events::Cache::ProcessCache;
using Events::Cache::ProcessCachePtr;
using Strings = std::vector<std::string>;
using tktest::MakeEntry;

TEST(ProcessLineageTest, AncestryIsTheParentThenItsNearestAncestorsUpToTheLength) {
  struct Case {
    const char* name;
    uint32_t length;
    bool parent_unique;
    Strings parent_ancestry;
    Strings expected;  // the child's ancestry; {"untouched"} when unchanged
  };
  const Strings six{"a1", "a2", "a3", "a4", "a5", "a6"};
  const Case cases[] = {
      {"length 5, six ancestors", 5, true, six, {"p", "a1", "a2", "a3", "a4"}},
      {"length 1", 1, true, six, {"p"}},
      {"length 0 still names the parent", 0, true, six, {"p"}},
      {"a parent without ancestry", 5, true, {}, {"p"}},
      {"a parent without unique pid", 5, false, six, {"untouched"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessEvent parent(true);
    if (c.parent_unique) parent.SetUniquePid("p");
    if (!c.parent_ancestry.empty()) parent.SetProcessAncestry(c.parent_ancestry);
    ProcessEvent child(true);
    child.SetProcessAncestry({"untouched"});
    Events::Internal::FillAncestryFromParent(&child, &parent, c.length);
    EXPECT_EQ(child.GetProcessAncestry(), c.expected);
  }
  Events::Internal::FillAncestryFromParent(nullptr, nullptr, 5);  // traced, no crash
}

class DescendantMatchesTest : public ::testing::Test {
 protected:
  DescendantMatchesTest() : cache_(16) {}

  std::shared_ptr<ProcessEvent> Child(int32_t opcode, const std::string& unique) {
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(20);
    event->SetPpid(10);
    event->SetUniquePid(unique);
    event->SetCreationTime(200);
    event->SetOpcode(opcode);
    return event;
  }

  winemu::ScopedManualClock clock_;
  ProcessCache cache_;
};

TEST_F(DescendantMatchesTest, AChildInheritsTheSortedUnionOfItsParentsMatches) {
  auto parent = MakeEntry({10, "parent", "", 0, 100});
  parent->SetDescendentOfDirectMatches({"b", "a"});
  parent->SetDescendentOfInherited({"a", "c"});
  ASSERT_EQ(cache_.AddProcess(10, parent), kStatusSuccess);
  auto own = MakeEntry({20, "child", "parent", 0, 200});
  ASSERT_EQ(cache_.AddProcess(20, own), kStatusSuccess);

  std::string filter_name;
  ASSERT_EQ(cache_.AddDescendantFilter(
                *tktest::ListFromJson("{\"entries\":[{\"id\":\"f\",\"field\":\"process.entity_"
                                      "id\",\"value\":\"child\"}]}"),
                filter_name),
            kStatusSuccess);
  auto event = Child(1, "child");
  Quorvel::QuorvelMap document;
  ASSERT_EQ(event->GetDocument(document, false, false, false), kStatusSuccess);
  Events::Internal::InheritDescendantMatches(cache_, *event, document);
  EXPECT_EQ(event->GetDescendentOfInherited(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(own->GetDescendentOfInherited(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(event->GetDescendentOfDirectMatches(), (Strings{filter_name}));
  EXPECT_EQ(own->GetDescendentOfDirectMatches(), (Strings{filter_name}));
}

TEST_F(DescendantMatchesTest, OnlyStartsGetMatchesAndOnlyTheirOwnCachedProcessIsWritten) {
  auto parent = MakeEntry({10, "parent", "", 0, 100});
  parent->SetDescendentOfDirectMatches({"a"});
  ASSERT_EQ(cache_.AddProcess(10, parent), kStatusSuccess);
  // An ended process under the child's pid, not the child.
  auto stranger = MakeEntry({20, "earlier-process", "", 0, 50});
  ASSERT_EQ(cache_.AddProcess(20, stranger), kStatusSuccess);
  Quorvel::QuorvelMap document;

  auto termination = Child(2, "child");
  Events::Internal::InheritDescendantMatches(cache_, *termination, document);
  EXPECT_FALSE(termination->HasDescendentOfInherited());

  auto running = Child(3, "child");
  Events::Internal::InheritDescendantMatches(cache_, *running, document);
  EXPECT_EQ(running->GetDescendentOfInherited(), (Strings{"a"}));
  EXPECT_FALSE(stranger->HasDescendentOfInherited());

  auto no_opcode = std::make_shared<ProcessEvent>(true);
  Events::Internal::InheritDescendantMatches(cache_, *no_opcode, document);  // traced only
  EXPECT_FALSE(no_opcode->HasDescendentOfInherited());
}

TEST_F(DescendantMatchesTest, OnlyStartsReadTheirDocumentAndOnlyWhileAFilterIsStored) {
  struct Case {
    int32_t opcode;
    bool withoutFilter;
    bool withFilter;
  } cases[] = {{1, false, true}, {3, false, true}, {2, false, false}, {12, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    EXPECT_EQ(Events::Internal::DescendantMatchesReadDocument(cache_, *Child(c.opcode, "child")),
              c.withoutFilter);
  }
  EXPECT_FALSE(Events::Internal::DescendantMatchesReadDocument(cache_, ProcessEvent(true)));
  std::string filter_name;
  ASSERT_EQ(cache_.AddDescendantFilter(
                *tktest::ListFromJson("{\"entries\":[{\"id\":\"f\",\"field\":\"process.entity_"
                                      "id\",\"value\":\"child\"}]}"),
                filter_name),
            kStatusSuccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    EXPECT_EQ(Events::Internal::DescendantMatchesReadDocument(cache_, *Child(c.opcode, "child")),
              c.withFilter);
  }

  // A document that was not built matches no filter; the parent's matches
  // are inherited all the same.
  auto parent = MakeEntry({10, "parent", "", 0, 100});
  parent->SetDescendentOfDirectMatches({"a"});
  ASSERT_EQ(cache_.AddProcess(10, parent), kStatusSuccess);
  auto event = Child(1, "child");
  Events::Internal::InheritDescendantMatches(cache_, *event, Quorvel::QuorvelMap());
  EXPECT_EQ(event->GetDescendentOfInherited(), (Strings{"a"}));
  EXPECT_FALSE(event->HasDescendentOfDirectMatches());
}

TEST(ProcessTrustMarkTest, UntrustingRemovesTheFieldAndTheEtwMirrorFollows) {
  static constexpr uint32_t kPid = 7;
  const auto etw_trusted = [] {
    bool trusted = false;
    return ETW::TrustedPids().Get(kPid, trusted) == kStatusSuccess && trusted;
  };
  ETW::RemoveTrustedPid(kPid);
  ProcessCache cache(4);
  ProcessEvent record(true);
  record.SetPid(kPid);

  // A cache that does not mirror leaves the ETW filter alone.
  Events::Internal::SetProcessTrusted(cache, record, true, false);
  EXPECT_TRUE(record.GetTrusted());
  EXPECT_FALSE(etw_trusted());
  Events::Internal::SetProcessTrusted(cache, record, false, false);
  EXPECT_FALSE(etw_trusted());

  cache.SetMirrorsTrustedPids(true);
  Events::Internal::SetProcessTrusted(cache, record, true, false);
  EXPECT_TRUE(etw_trusted());
  Events::Internal::SetProcessTrusted(cache, record, false, true);
  EXPECT_FALSE(record.HasTrusted());
  EXPECT_TRUE(etw_trusted()) << "kept unchanged";
  Events::Internal::SetProcessTrusted(cache, record, false, false);
  EXPECT_FALSE(etw_trusted());
  ETW::RemoveTrustedPid(kPid);
}

}  // namespace
