#include "events/cache/process_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "events/cache/process_cache_test_util.h"

namespace {

using Events::Cache::ProcessCachePtr;
using Events::Cache::ProcessTree;
using Events::Cache::ProcessTreeNode;
using Events::Cache::ProcessTreeNodePtr;
using tktest::MakeEntry;

class ProcessTreeTest : public ::testing::Test {
 protected:
  ProcessCachePtr Add(uint32_t pid, const std::string& unique, const std::string& parent = "") {
    auto entry = MakeEntry({pid, unique, parent});
    EXPECT_EQ(tree_.Insert(unique, entry), kStatusSuccess);
    held_.push_back(entry);
    return entry;
  }
  ProcessTreeNodePtr Node(const std::string& unique) {
    ProcessTreeNodePtr node;
    return tree_.FindNode(unique, node) == kStatusSuccess ? node : nullptr;
  }

  ProcessTree tree_;
  std::vector<ProcessCachePtr> held_;
};

TEST_F(ProcessTreeTest, InsertPlacesANodeUnderItsKnownParentOrTheRoot) {
  Add(10, "a");
  Add(11, "b", "a");
  Add(12, "c", "unknown");
  Add(13, "d");
  ASSERT_TRUE(Node("b") && Node("c"));
  EXPECT_EQ(Node("b")->parent, Node("a"));
  EXPECT_TRUE(Node("c")->parent->is_root);
  EXPECT_TRUE(Node("d")->parent->is_root);

  // An indexed unique pid only refreshes its process reference.
  auto replacement = MakeEntry({99, "b", ""});
  ASSERT_EQ(tree_.Insert("b", replacement), kStatusSuccess);
  EXPECT_EQ(Node("b")->parent, Node("a"));
  EXPECT_EQ(Node("b")->pid, 11u);
  EXPECT_EQ(Node("b")->process.lock(), replacement);

  EXPECT_EQ(tree_.Insert("x", nullptr), kStatusInvalidParameter);
  auto no_pid = Events::Cache::ProcessCacheType::Create();
  EXPECT_EQ(tree_.Insert("x", no_pid), kStatusInvalidOrUnpermittedStateEncountered);
  ProcessTreeNodePtr held = Node("a");
  EXPECT_EQ(tree_.FindNode("a", held), kStatusInvalidParameter);
  EXPECT_EQ(tree_.IndexSize(), 4u);
}

TEST_F(ProcessTreeTest, ARemovedParentStaysUntilItsLastChildGoes) {
  const uint64_t before = ProcessTreeNode::LiveCount();
  Add(10, "parent");
  Add(11, "child", "parent");
  std::weak_ptr<ProcessTreeNode> parent_node = Node("parent");
  ASSERT_EQ(tree_.Remove("parent"), kStatusSuccess);
  EXPECT_EQ(Node("parent"), nullptr);
  ASSERT_FALSE(parent_node.expired());
  EXPECT_FALSE(parent_node.lock()->alive);
  EXPECT_EQ(Node("child")->parent, parent_node.lock());

  ASSERT_EQ(tree_.Remove("child"), kStatusSuccess);
  EXPECT_TRUE(parent_node.expired());
  EXPECT_EQ(ProcessTreeNode::LiveCount(), before);
  EXPECT_EQ(tree_.Remove("child"), kStatusNotFound);
}

// A unique pid that left and came back is found as its new node, with
// its new parent, by every lookup, and the old node is not reached again.
TEST_F(ProcessTreeTest, AUniquePidEnteredAgainIsFoundAsItsNewNode) {
  Add(10, "first-parent");
  Add(20, "second-parent");
  Add(30, "child", "first-parent");
  std::weak_ptr<ProcessTreeNode> old_node = Node("child");
  ASSERT_EQ(tree_.Remove("child"), kStatusSuccess);
  EXPECT_TRUE(old_node.expired());
  const ProcessCachePtr again = Add(31, "child", "second-parent");
  ASSERT_NE(Node("child"), nullptr);
  EXPECT_EQ(Node("child")->pid, 31u);
  EXPECT_EQ(Node("child")->parent, Node("second-parent"));
  ASSERT_EQ(tree_.CountEvent("child", 2), kStatusSuccess);
  EXPECT_EQ(again->GetTotalEventCount(), 1u);
  EXPECT_EQ(held_[0]->GetDescendantEventCount(), 0u);
  EXPECT_EQ(held_[1]->GetDescendantEventCount(), 1u);
  // A child entered under it finds it as its parent.
  Add(40, "grandchild", "child");
  EXPECT_EQ(Node("grandchild")->parent, Node("child"));
  EXPECT_EQ(tree_.IndexSize(), 4u);
}

TEST_F(ProcessTreeTest, PidIndexKeepsTheNewestUniquePidOfAPid) {
  Add(7, "old");
  Add(7, "new");
  std::string unique;
  ASSERT_EQ(tree_.GetUniquePidByPid(7, unique), kStatusSuccess);
  EXPECT_EQ(unique, "new");
  ASSERT_EQ(tree_.Remove("old"), kStatusSuccess);
  ASSERT_EQ(tree_.GetUniquePidByPid(7, unique), kStatusSuccess);
  EXPECT_EQ(unique, "new");
  ASSERT_EQ(tree_.Remove("new"), kStatusSuccess);
  EXPECT_EQ(tree_.GetUniquePidByPid(7, unique), kStatusNotFound);
}

TEST_F(ProcessTreeTest, CountEventStopsAtTheFirstAncestorThatHasGone) {
  auto grand = Add(1, "g");
  auto parent = Add(2, "p", "g");
  auto child = Add(3, "c", "p");
  ASSERT_EQ(tree_.CountEvent("c", 2), kStatusSuccess);
  ASSERT_EQ(tree_.CountEvent("p", 3), kStatusSuccess);
  EXPECT_EQ(child->GetTotalEventCount(), 1u);
  EXPECT_EQ(child->GetDescendantEventCount(), 0u);
  EXPECT_EQ(parent->GetTotalEventCount(), 2u);
  EXPECT_EQ(parent->GetDescendantEventCount(), 1u);
  EXPECT_EQ(grand->GetTotalEventCount(), 2u);
  EXPECT_EQ(grand->GetDescendantEventCount(), 2u);
  EXPECT_EQ(grand->GetEventCountOfType(2), 1u);
  EXPECT_EQ(grand->GetEventCountOfType(3), 1u);

  // The parent's entry is gone: only the child counts, the grandparent
  // above the gap is not reached.
  held_.erase(held_.begin() + 1);
  parent.reset();
  ASSERT_EQ(tree_.CountEvent("c", 2), kStatusSuccess);
  EXPECT_EQ(child->GetTotalEventCount(), 2u);
  EXPECT_EQ(grand->GetTotalEventCount(), 2u);
  EXPECT_EQ(tree_.CountEvent("nobody", 2), kStatusNotFound);
}

TEST_F(ProcessTreeTest, OrphanCandidatesAreCappedAndNeverTheRoot) {
  struct Case {
    size_t orphans;
    size_t reported;
    bool capped;
  };
  for (const Case& c :
       {Case{0, 0, false},
        Case{ProcessTree::kMaxOrphanCandidates, ProcessTree::kMaxOrphanCandidates, false},
        Case{ProcessTree::kMaxOrphanCandidates + 1, ProcessTree::kMaxOrphanCandidates, true}}) {
    SCOPED_TRACE(c.orphans);
    ProcessTree tree;
    auto kept = MakeEntry({1, "kept", ""});
    ASSERT_EQ(tree.Insert("kept", kept), kStatusSuccess);
    for (size_t i = 0; i < c.orphans; ++i) {
      // The entry goes at once: its node is an orphan.
      ASSERT_EQ(tree.Insert("o" + std::to_string(i), MakeEntry({uint32_t(i + 2), "o", ""})),
                kStatusSuccess);
    }
    std::vector<ProcessTree::OrphanCandidate> out;
    EXPECT_EQ(tree.GetOrphanCandidates(out), c.capped);
    EXPECT_EQ(out.size(), c.reported);
    for (const auto& candidate : out) EXPECT_NE(candidate.unique_pid, "kept");
    // In unique-pid order, the first ones where capped: the greatest name
    // is the one left out.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.unique_pid < b.unique_pid;
    }));
    if (c.capped) {
      for (const auto& candidate : out) EXPECT_NE(candidate.unique_pid, "o9999");
    }
  }
}

TEST(ProcessTreeLifetime, DestroyingATreeFreesEveryNode) {
  const uint64_t before = ProcessTreeNode::LiveCount();
  {
    ProcessTree tree;
    std::vector<ProcessCachePtr> held;
    std::string parent;
    for (uint32_t i = 0; i < 20000; ++i) {  // one long chain
      const std::string unique = "n" + std::to_string(i);
      held.push_back(MakeEntry({i + 1, unique, parent}));
      ASSERT_EQ(tree.Insert(unique, held.back()), kStatusSuccess);
      parent = unique;
    }
    ASSERT_EQ(tree.Remove("n5"), kStatusSuccess);  // detached, still a parent
  }
  EXPECT_EQ(ProcessTreeNode::LiveCount(), before);
}

}  // namespace
