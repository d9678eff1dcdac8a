/*
 * Checks the accounting on small trees of one root and its child trackers. Vectors with a tracked
 * allocator exercise the block counts, and events built with a long text exercise the charge
 * table. The tests read the public counters directly after each step, so the order of charges and
 * releases within a test matters.
 */
#include "tyq/mem/memory_tracker.h"

#include <gtest/gtest.h>

#include "tyq/event/data_element.h"

namespace TyqLib::Mem {
namespace {

std::shared_ptr<RuleEvent> EventWithText(const std::string& text) {
  auto event = std::make_shared<RuleEvent>();
  event->root = DataElement::Object({{"f", DataElement(text)}});
  return event;
}

TEST(MemoryTrackerTest, AllocationsReachEveryAncestor) {
  MemoryTracker root;
  MemoryTracker rule(&root);
  {
    TrackedVector<uint64_t> vector{TrackedAllocator<uint64_t>(&rule)};
    vector.reserve(8);
    // Eight elements of 8 bytes make one block of 64 bytes, counted at the rule and again at the
    // root.
    EXPECT_EQ(rule.bytes, 64u);
    EXPECT_EQ(rule.allocations, 1u);
    EXPECT_EQ(root.bytes, 64u);
    EXPECT_EQ(root.allocations, 1u);
  }
  EXPECT_EQ(rule.bytes, 0u);
  EXPECT_EQ(root.allocations, 0u);

  TrackedVector<uint64_t> untracked;
  untracked.reserve(8);
  EXPECT_EQ(root.bytes, 0u);
}

TEST(MemoryTrackerTest, MoveBetweenTrackersKeepsEachBlockOnItsTracker) {
  MemoryTracker a;
  MemoryTracker b;
  TrackedVector<uint64_t> source{TrackedAllocator<uint64_t>(&a)};
  source.assign(4, 1);
  TrackedVector<uint64_t> destination{TrackedAllocator<uint64_t>(&b)};
  // The allocators differ and do not propagate on move assignment, so the four elements move one
  // by one into a new 32-byte block charged to b.
  destination = std::move(source);
  EXPECT_EQ(b.bytes, 32u);
  EXPECT_EQ(a.bytes, 32u);  // the source keeps its storage until it is cleared
  source.clear();
  source.shrink_to_fit();
  EXPECT_EQ(a.bytes, 0u);
}

TEST(MemoryTrackerTest, DocumentsAreChargedOncePerTracker) {
  MemoryTracker root;
  MemoryTracker rule1(&root);
  MemoryTracker rule2(&root);
  auto event = EventWithText(std::string(100, 'x'));
  const uint64_t size = rule1.ChargeDocument(event);
  EXPECT_GT(size, sizeof(RuleEvent));
  EXPECT_NE(event->cachedSize, 0u);
  EXPECT_EQ(rule1.bytes, size);
  EXPECT_EQ(root.bytes, size);
  EXPECT_EQ(rule1.ChargeDocument(event), size);
  EXPECT_EQ(rule1.bytes, size);
  EXPECT_EQ(rule1.allocations, 1u);
  EXPECT_EQ(rule2.ChargeDocument(event), size);
  EXPECT_EQ(root.bytes, size);
  // Two charges through rule1 and one through rule2 give three references at the root, while its
  // bytes hold the event once.
  EXPECT_EQ(root.documents.at(event.get()).references, 3u);

  rule1.ReleaseDocument(event);
  EXPECT_EQ(rule1.bytes, size);
  rule1.ReleaseDocument(event);
  EXPECT_EQ(rule1.bytes, 0u);
  EXPECT_TRUE(rule1.documents.empty());
  EXPECT_EQ(root.bytes, size);  // rule2 still holds it
  rule2.ReleaseDocument(event);
  EXPECT_EQ(root.bytes, 0u);
  EXPECT_TRUE(root.documents.empty());
  EXPECT_EQ(root.ChargeDocument(nullptr), 0u);
}

TEST(MemoryTrackerTest, ReleaseAtATrackerThatNeverChargedChangesNothing) {
  MemoryTracker root;
  MemoryTracker holder(&root);
  MemoryTracker stranger(&root);
  auto event = EventWithText(std::string(100, 'y'));
  const uint64_t size = holder.ChargeDocument(event);
  // The stranger has no entry, so the walk stops there and never reaches the root's entry.
  stranger.ReleaseDocument(event);
  EXPECT_EQ(root.documents.at(event.get()).references, 1u);
  EXPECT_EQ(root.bytes, size);
  holder.ReleaseDocument(event);
  EXPECT_EQ(root.bytes, 0u);
}

TEST(MemoryTrackerTest, EventsWithoutHeapFootprintAreMeasuredEachTime) {
  MemoryTracker root;
  auto event = std::make_shared<RuleEvent>();
  event->root = DataElement(uint64_t{1});
  EXPECT_EQ(root.ChargeDocument(event), sizeof(RuleEvent));
  // An integer root adds no heap bytes, and a cached size of 0 also means "not measured yet".
  EXPECT_EQ(event->cachedSize, 0u);
}

}  // namespace
}  // namespace TyqLib::Mem
