// Tests of the nesting limit of the recursive walks: trees as deep as the
// JSON reader accepts (128 levels of maps and vectors) are cloned, compared
// and written; one level more, or a container that holds itself through a
// shared body, is refused with a status instead of recursing without end.
#include <gtest/gtest.h>

#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

constexpr NimboStatus kOk = kStatusSuccess;

// A tree `levels` deep whose outermost container is a map (level 1). With
// vectors, every even level is a vector holding the next level.
QuorvelMap Deep(uint32_t levels, bool vectors = false) {
  auto is_vector = [vectors](uint32_t level) { return vectors && level % 2 == 0; };
  QuorvelValue current;
  if (is_vector(levels)) {
    auto vector = std::make_shared<QuorvelVector>();
    vector->Append(MakeU64(1));
    current = vector;
  } else {
    QuorvelMap leaf;
    (void)leaf.SetU64("leaf", 1);
    current = MakeMap(std::move(leaf));
  }
  for (uint32_t level = levels - 1; level >= 1; --level) {
    if (is_vector(level)) {
      auto vector = std::make_shared<QuorvelVector>();
      vector->Append(current);
      current = vector;
    } else {
      QuorvelMap map;
      (void)map.SetValue("d", current);
      current = MakeMap(std::move(map));
    }
  }
  QuorvelMap top;
  top.MoveAssign(static_cast<QuorvelMap&>(*current));
  return top;
}

struct Walks {
  NimboStatus clone;
  NimboStatus json;
  NimboStatus msgpack;
  NimboStatus compare;
  NimboStatus copy;
  NimboStatus merge;
  NimboStatus merge_missing;
  NimboStatus redact;
};

int IgnoreBytes(void*, const char*, size_t) { return 0; }

Walks RunWalks(const QuorvelMap& map) {
  Walks walks{};
  QuorvelValue clone;
  walks.clone = map.Clone(clone);
  EXPECT_EQ(clone == nullptr, walks.clone != kOk);
  std::string json;
  walks.json = map.SerializeJson(json);
  MsgpackWriter writer{nullptr, &IgnoreBytes};
  walks.msgpack = map.SerializeMsgpack(&writer);
  int order = 9;
  walks.compare = map.CompareChecked(map, order);
  EXPECT_EQ(order, 0);
  QuorvelMap copy;
  walks.copy = copy.CopyFrom(map);
  QuorvelMap merged;
  walks.merge = merged.Merge(map);
  QuorvelMap missing;
  walks.merge_missing = missing.MergeMissing(map);
  QuorvelValue redacted;
  walks.redact = map.CloneRedacted(
      redacted, [](std::string_view) { return false; }, "");
  EXPECT_EQ(NestingGuard::CurrentDepth(), 0u);
  return walks;
}

void ExpectAll(const Walks& walks, NimboStatus status) {
  EXPECT_EQ(walks.clone, status);
  EXPECT_EQ(walks.json, status);
  EXPECT_EQ(walks.msgpack, status);
  EXPECT_EQ(walks.compare, status);
  EXPECT_EQ(walks.copy, status);
  EXPECT_EQ(walks.merge, status);
  EXPECT_EQ(walks.merge_missing, status);
  EXPECT_EQ(walks.redact, status);
}

TEST(QuorvelNesting, TreesAtTheReaderLimitAreWalked) {
  for (bool vectors : {false, true}) {
    SCOPED_TRACE(vectors);
    const QuorvelMap map = Deep(kMaxNestingDepth, vectors);
    ExpectAll(RunWalks(map), kOk);
    // Maps only: 127 keys "d", then "leaf" and its number; with vectors the
    // 64 maps hold "d" and the innermost vector a number.
    EXPECT_EQ(map.DataSize(), vectors ? 64u + 8u : 127u + 4u + 8u);
  }
}

TEST(QuorvelNesting, OneLevelMoreIsRefusedWithTooDeep) {
  tktest::LogCapture log(kLogError);
  for (bool vectors : {false, true}) {
    SCOPED_TRACE(vectors);
    const QuorvelMap map = Deep(kMaxNestingDepth + 1, vectors);
    ExpectAll(RunWalks(map), kStatusNestingTooDeep);
    EXPECT_EQ(map.ToJsonString(), "");
  }
  EXPECT_GT(log.Count(kLogError, "exceeds the maximum nesting depth of 128"), 0u);
}

TEST(QuorvelNesting, AMapHoldingItsOwnBodyIsACycle) {
  tktest::LogCapture log(kLogError);
  QuorvelMap map;
  (void)map.SetU64("a", 1);
  ASSERT_EQ(map.SetMapShared("self", map), kOk);
  ExpectAll(RunWalks(map), kStatusNestingCycle);
  EXPECT_GT(log.Count(kLogError, "holds a container inside itself"), 0u);
  EXPECT_GT(map.DataSize(), 0u);  // finite: the refused branch counts nothing

  // Two distinct cyclic maps do not compare equal, in either direction.
  QuorvelMap other;
  (void)other.SetU64("a", 1);
  ASSERT_EQ(other.SetMapShared("self", other), kOk);
  int order = 0;
  EXPECT_EQ(map.CompareChecked(other, order), kStatusNestingCycle);
  EXPECT_NE(order, 0);
  EXPECT_EQ(other.Compare(map), -order);

  // Break the cycles so that the bodies are released.
  (void)map.Remove("self");
  (void)other.Remove("self");
  ExpectAll(RunWalks(map), kOk);
}

TEST(QuorvelNesting, CyclesThroughVectorsAndLongerLoops) {
  auto vector = std::make_shared<QuorvelVector>();
  vector->Append(MakeU64(1));
  vector->Append(vector);
  QuorvelValue clone;
  EXPECT_EQ(vector->Clone(clone), kStatusNestingCycle);
  std::string json;
  EXPECT_EQ(vector->SerializeJson(json), kStatusNestingCycle);
  (void)vector->Clear();  // breaks the cycle so the vector is freed

  // a -> b -> a through two shared bodies.
  QuorvelMap a, b;
  (void)a.SetMapShared("b", b);
  (void)b.SetMapShared("a", a);
  EXPECT_EQ(a.Clone(clone), kStatusNestingCycle);
  (void)b.Clear();
}

TEST(QuorvelNesting, MergeCountsTheTargetsOwnLevel) {
  // Cloned under a target map, a source 128 levels deep would make the
  // target 129 deep: the source's children may be at most 127 deep.
  const QuorvelMap source = Deep(kMaxNestingDepth);
  QuorvelMap target;
  EXPECT_EQ(target.Merge(source), kOk);  // top levels coincide: still 128
  std::string json;
  EXPECT_EQ(target.SerializeJson(json), kOk);
}

}  // namespace
}  // namespace Quorvel
