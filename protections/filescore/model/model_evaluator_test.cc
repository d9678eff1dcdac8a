// The evaluator over models of our own generator: the edge cases of the
// walk, the loader's refusal of models that point outside, and random
// bytes that never make the loader or the scorer read outside the block.
#include "protections/filescore/model/model_evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fileinfo/pe/pe_info.h"
#include "protections/filescore/model/model_builder.h"

namespace Classifier {
namespace {

// Passes the string's own size, so zero bytes inside a model count as data. The returned pointer
// owns the block, and a refused model comes back as null, which is what the refusal tests compare
// with.
ModelPtr Load(const std::string& bytes) {
  return ModelPtr(
      LoadModel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "id", 2, "1.0", 3));
}

// The score starts at -1, outside the [0, 1] range of a real score. EXPECT_EQ does not stop the
// caller, so after a failed call the value compared next cannot pass for a score unless one was
// written.
float ScoreOf(const Model* model, const std::vector<float>& features) {
  float score = -1;
  EXPECT_EQ(Score(model, features.data(), features.size(), &score), kStatusSuccess);
  return score;
}

// Stays in single precision throughout, because the tests compare its result with the scorer's by
// exact equality. A sum of 1 gives about 0.7311, a sum of -1 about 0.2689.
float Logistic(float sum) { return 1.0f / (1.0f + std::exp(-sum)); }

// One split on feature 7 at threshold 0.5 (missing direction as given):
// leaf 1 on the left, leaf -1 on the right.
std::string Split(bool missing_left) {
  // The split is node 0 and the leaves are nodes 1 and 2 in the order they are added, so the child
  // indices 1 and 2 must match that order.
  return ModelBuilder().Tree().Inner(7, 0.5f, 1, 2, missing_left).Leaf(1.0f).Leaf(-1.0f).Bytes();
}

// With no tree the sum stays 0 and 1 / (1 + e^0) is exactly 0.5, whatever the features hold. A
// tree count of zero is thus a valid model, not a refused one.
TEST(ModelEvaluator, NoTreesScoresOneHalf) {
  ModelPtr model = Load(ModelBuilder().Bytes());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->treeCount, 0);
  std::vector<float> features(kFeatureCount, 3.0f);
  EXPECT_EQ(ScoreOf(model.get(), features), 0.5f);
}

TEST(ModelEvaluator, OneLeafGivesTheChosenScore) {
  ModelPtr model = Load(ModelBuilder::OneLeaf(LeafSumFor(0.9f)));
  ASSERT_NE(model, nullptr);
  std::vector<float> features(kFeatureCount, 0.0f);
  // A leaf sum of about 2.1972 gives 0.9. The tolerance allows for rounding on the way to the leaf
  // value and back through the logistic function.
  EXPECT_NEAR(ScoreOf(model.get(), features), 0.9f, 1e-6);
}

TEST(ModelEvaluator, WalkEdgeTable) {
  // NaN compares unequal to zero, so the missing-value bit does not apply to it, and NaN < 0.5 is
  // false, so it ends on the right.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    bool missingLeft;
    float value;
    float leafSum;
  };
  // The zero rows tell the two rules apart: by the threshold alone 0 < 0.5 would go left, yet
  // without bit 31 the walk must go right. Negative zero equals zero in IEEE-754 comparison, so
  // both signs follow the bit.
  const Case cases[] = {
      {"below threshold goes left", false, 0.25f, 1.0f},
      {"at threshold goes right", false, 0.5f, -1.0f},
      {"above threshold goes right", true, 0.75f, -1.0f},
      {"+0 with bit 31 goes left", true, 0.0f, 1.0f},
      {"-0 with bit 31 goes left", true, -0.0f, 1.0f},
      {"+0 without bit 31 goes right", false, 0.0f, -1.0f},
      {"-0 without bit 31 goes right", false, -0.0f, -1.0f},
      {"negative value below threshold goes left", false, -3.0f, 1.0f},
      {"NaN goes right even with bit 31", true, nan, -1.0f},
      {"NaN goes right without bit 31", false, nan, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelPtr model = Load(Split(c.missingLeft));
    ASSERT_NE(model, nullptr);
    // The other features hold 0.25, which would go left. A walk that read the wrong feature would
    // therefore fail the rows that expect the right leaf.
    std::vector<float> features(kFeatureCount, 0.25f);
    features[7] = c.value;
    EXPECT_EQ(ScoreOf(model.get(), features), Logistic(c.leafSum));
  }
}

TEST(ModelEvaluator, LeafValuesOfAllTreesAreSummed) {
  ModelBuilder builder;
  // The middle tree tests 1.0 < 0.0, goes right and adds 0.25; its leaf of 9 must not count. The
  // sum is 0.5 + 0.25 - 1.5 = -0.75. These values are exact in binary, so rounding plays no part
  // in the result.
  builder.Tree().Leaf(0.5f).Tree().Inner(1, 0.0f, 1, 2).Leaf(9.0f).Leaf(0.25f).Tree().Leaf(-1.5f);
  ModelPtr model = Load(builder.Bytes());
  ASSERT_NE(model, nullptr);
  std::vector<float> features(kFeatureCount, 1.0f);
  EXPECT_EQ(ScoreOf(model.get(), features), Logistic(0.5f + 0.25f - 1.5f));
}

TEST(ModelEvaluator, TheLargerWindowWins) {
  ModelPtr model = Load(Split(false));
  ASSERT_NE(model, nullptr);
  std::vector<float> two(2 * kFeatureCount, 0.75f);  // first window right: -1
  // Index 3433 + 7 = 3440 is feature 7 of the second window. The higher score sits in the last
  // window on purpose, so a scorer that stopped after the first would return about 0.2689 instead
  // of 0.7311.
  two[kFeatureCount + 7] = 0.25f;                    // second window left: +1
  EXPECT_EQ(ScoreOf(model.get(), two), Logistic(1.0f));
  // Scoring the first window alone gives the lower value, which shows that the second window
  // decided the result above.
  std::vector<float> one(two.begin(), two.begin() + kFeatureCount);
  EXPECT_EQ(ScoreOf(model.get(), one), Logistic(-1.0f));
}

TEST(ModelEvaluator, ScoreRefusesBadArguments) {
  ModelPtr model = Load(Split(false));
  ASSERT_NE(model, nullptr);
  // One value more than a window, so the count of 3434 used below is backed by real storage and
  // the refusal rests on the count alone.
  std::vector<float> features(kFeatureCount + 1, 0.25f);
  float score = -1;
  EXPECT_EQ(Score(nullptr, features.data(), kFeatureCount, &score), kStatusInvalidParameter);
  EXPECT_EQ(Score(model.get(), nullptr, kFeatureCount, &score), kStatusInvalidParameter);
  EXPECT_EQ(Score(model.get(), features.data(), kFeatureCount, nullptr), kStatusInvalidParameter);
  EXPECT_EQ(Score(model.get(), features.data(), 0, &score), kStatusInvalidParameter);
  // A short final window would let feature 7 be read past the values given.
  EXPECT_EQ(Score(model.get(), features.data(), kFeatureCount + 1, &score),
            kStatusInvalidParameter);
  // Seven values end at index 6, just before the feature this tree reads.
  EXPECT_EQ(Score(model.get(), features.data(), 7, &score), kStatusInvalidParameter);
  // None of the refusals may write to the output, so the starting value must survive them all.
  EXPECT_EQ(score, -1);
}

// Loads a model followed by extra text, then checks what the block keeps: both texts, the header
// words, the node count and the score entry.
TEST(ModelEvaluator, ModelKeepsTextsAndEntry) {
  const std::string bytes = Split(true) + "trailing bytes are ignored";
  ModelPtr model(LoadModel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "model-x",
                           7, "2024.1", 6));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(std::string(model->identifier, model->identifierLength), "model-x");
  // Built from the pointer without a length, so this relies on the zero bytes that follow the
  // copied version. The next check reads the byte just after the 7 characters of the identifier
  // for the same reason.
  EXPECT_EQ(std::string(model->version), "2024.1");
  EXPECT_EQ(model->identifier[7], '\0');
  EXPECT_EQ(model->header[0], 0x11111111);
  EXPECT_EQ(model->trees[0].header[0], 0x33333333);
  EXPECT_EQ(model->trees[0].NodeCount(), 3);
  EXPECT_EQ(model->featureCount, kFeatureCount);
  std::vector<float> features(kFeatureCount, 0.0f);
  ScoreInput input{features.data(), features.size()};
  float score = -1;
  // Calls through the pointer stored in the model, as a holder of the model alone would. Feature 7
  // is zero and bit 31 is set, so the walk goes left to the leaf of 1.
  EXPECT_EQ(model->scoreCallback(model.get(), &input, &score), kStatusSuccess);
  EXPECT_EQ(score, Logistic(1.0f));
}

TEST(ModelEvaluator, LastGroupEndingAtTheEndLoadsOneByteShortIsRefused) {
  // This model takes 12 + 24 + 3 * 20 = 96 bytes. With 95, the value of the last node lacks its
  // final byte, so the whole group must be refused.
  const std::string bytes = Split(false);
  EXPECT_NE(Load(bytes), nullptr);
  EXPECT_EQ(Load(bytes.substr(0, bytes.size() - 1)), nullptr);
  uint64_t memory = 0;
  uint64_t consumed = 0;
  EXPECT_EQ(MeasureModel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() - 1, &memory,
                         &consumed),
            kStatusInvalidParameter);
  ASSERT_EQ(MeasureModel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &memory,
                         &consumed),
            kStatusSuccess);
  EXPECT_EQ(consumed, bytes.size());
  // The measured size covers the model head, one tree record and three nodes. The identifier and
  // version are not part of it.
  EXPECT_EQ(memory, sizeof(Model) + sizeof(TreeRecord) + 3 * sizeof(ModelNode));
}

// Models that point outside what they hold are refused before anything reads
// them.
TEST(ModelEvaluator, ModelsPointingOutsideAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Overwrites the counts of a valid one-leaf model and leaves its length at 12 + 24 + 20 = 56
  // bytes. The tree count is at offset 0; the first tree's node count is the second word after the
  // 12-byte header, at offset 16.
  auto with_count = [](int32_t trees, int32_t nodes) {
    std::string bytes = ModelBuilder::OneLeaf(1.0f);
    std::memcpy(bytes.data(), &trees, 4);
    std::memcpy(bytes.data() + 12 + 4, &nodes, 4);
    return bytes;
  };
  // A three-node tree allows child indices 0 to 2, so 3 is the first bad one, and only -1 marks a
  // leaf. In the next-tree row the first tree holds two nodes, so child 2 would land in its
  // neighbour. Feature 3433 is one past the last index, 3432. The wrapping row needs 214748365 *
  // 20 = 4294967300 bytes, which is 2^32 + 4: cut to 32 bits it would look like 4 bytes and seem
  // to fit.
  const Case cases[] = {
      {"left child past the tree",
       ModelBuilder().Tree().Inner(1, 0.5f, 3, 2).Leaf(1).Leaf(2).Bytes()},
      {"right child past the tree",
       ModelBuilder().Tree().Inner(1, 0.5f, 1, 3).Leaf(1).Leaf(2).Bytes()},
      {"negative right child", ModelBuilder().Tree().Inner(1, 0.5f, 1, -1).Leaf(1).Leaf(2).Bytes()},
      {"left child -2", ModelBuilder().Tree().Inner(1, 0.5f, -2, 1).Leaf(1).Bytes()},
      {"feature past the window",
       ModelBuilder().Tree().Inner(kFeatureCount, 0.5f, 1, 2).Leaf(1).Leaf(2).Bytes()},
      {"child into the next tree",
       ModelBuilder().Tree().Inner(1, 0.5f, 1, 2).Leaf(1).Tree().Leaf(1).Leaf(2).Bytes()},
      {"tree without nodes", with_count(1, 0)},
      {"negative node count", with_count(1, -1)},
      {"negative tree count", with_count(-1, 1)},
      {"more trees than bytes", with_count(2, 1)},
      {"node count past the bytes", with_count(1, 2)},
      {"node count near 2^31", with_count(1, 0x7fffffff)},
      {"node count whose bytes wrap 32 bits", with_count(1, 214748365)},
      {"header only, one tree", std::string("\x01\0\0\0\0\0\0\0\0\0\0\0", 12)},
      {"eleven bytes", std::string(11, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Load(c.bytes), nullptr);
  }
  EXPECT_EQ(LoadModel(nullptr, 12, "id", 2, "v", 1), nullptr);
  const std::string good = ModelBuilder::OneLeaf(1.0f);
  const auto* bytes = reinterpret_cast<const uint8_t*>(good.data());
  EXPECT_EQ(LoadModel(bytes, good.size(), "", 0, "v", 1), nullptr);
  EXPECT_EQ(LoadModel(bytes, good.size(), "id", 2, nullptr, 1), nullptr);
  // The same bytes with valid texts must load, so the refusals just above come from the bad
  // argument and not from the model. The temporary owner frees the block.
  EXPECT_NE(ModelPtr(LoadModel(bytes, good.size(), "id", 2, "v", 1)), nullptr) << "control";
}

TEST(ModelEvaluator, ChildrenInALoopFailTheScore) {
  // Both sides of node 0 lead to node 1 and both sides of node 1 lead back, so no feature value
  // can leave the loop. Each index is in range, so the loader accepts the model, and the walk 0,
  // 1, 0 exceeds the two nodes at its third visit.
  ModelPtr model = Load(ModelBuilder().Tree().Inner(1, 0.5f, 1, 1).Inner(2, 0.5f, 0, 0).Bytes());
  ASSERT_NE(model, nullptr);
  std::vector<float> features(kFeatureCount, 1.0f);
  float score = -1;
  EXPECT_EQ(Score(model.get(), features.data(), features.size(), &score),
            kStatusInvalidOrUnpermittedStateEncountered);
}

// The walk written out plainly, tree after tree, from the model bytes.
float ReferenceScore(const std::string& bytes, const float* window) {
  auto word = [&bytes](size_t at) {
    int32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
  };
  float sum = 0;
  size_t offset = 12;
  for (int32_t t = 0; t < word(0); ++t) {
    const int32_t count = word(offset + 4);
    const size_t first = offset + 24;
    int32_t n = 0;
    for (;;) {
      const size_t at = first + 20 * static_cast<size_t>(n);
      float value;
      std::memcpy(&value, bytes.data() + at + 16, 4);
      if (word(at + 4) == -1) {
        sum += value;
        break;
      }
      const uint32_t feature = static_cast<uint32_t>(word(at + 12));
      const float x = window[feature & kFeatureIndexMask];
      // The zero test comes first, so a zero feature never reaches the threshold comparison.
      const bool left = x != 0.0f ? x < value : (feature & kMissingGoesLeft) != 0;
      n = left ? word(at + 4) : word(at + 8);
    }
    // Skips all nodes of the tree, visited or not. For a first tree of three nodes that is 36 + 60
    // = 96.
    offset = first + 20 * static_cast<size_t>(count);
  }
  return Logistic(sum);
}

// Trees of unequal depth, more than a multiple of the walks the scorer runs
// side by side: the same score as the plain walk, bit for bit.
TEST(ModelEvaluator, ScoreMatchesThePlainWalk) {
  // A fixed seed repeats the same models and features on every run, so a failure can be
  // reproduced.
  std::mt19937_64 random(7);
  for (uint32_t trees : {1u, 4u, 5u, 7u, 9u, 64u}) {
    // Chains of unequal length: inner node 2k sends one side to the leaf
    // 2k + 1 and the other on to 2k + 2; the last node is a leaf.
    ModelBuilder builder;
    for (uint32_t t = 0; t < trees; ++t) {
      builder.Tree();
      // A chain of depth d has 2d + 1 nodes. Depth 2 gives a split at 0, a leaf at 1, a split at 2
      // and leaves at 3 and 4; depth 0 gives a lone leaf as the root.
      const int32_t depth = static_cast<int32_t>(random() % 6);
      for (int32_t k = 0; k < depth; ++k) {
        const uint32_t feature = static_cast<uint32_t>(random() % kFeatureCount);
        const bool leaf_left = (random() & 1) != 0;
        builder.Inner(feature, 0.5f, leaf_left ? 2 * k + 1 : 2 * k + 2,
                      leaf_left ? 2 * k + 2 : 2 * k + 1, (random() & 1) != 0);
        // Leaf values run from -1 to 0.98 in steps of 0.02, and few are exact in binary. Adding
        // them in another order can round differently, so exact equality also ties the scorer to
        // summing in tree order.
        builder.Leaf(static_cast<float>(random() % 100) / 50.0f - 1.0f);
      }
      builder.Leaf(static_cast<float>(random() % 100) / 50.0f - 1.0f);
    }
    const std::string chains = builder.Bytes();
    const std::string full = ModelBuilder::Random(trees, 1 + trees % 5, trees);
    for (const std::string& bytes : {chains, full}) {
      ModelPtr model = Load(bytes);
      ASSERT_NE(model, nullptr) << trees;
      std::vector<float> features(kFeatureCount);
      // About a third of the features are exactly zero, so the missing-value direction decides
      // many of the steps.
      for (float& f : features)
        f = (random() % 3 == 0) ? 0.0f : static_cast<float>(random() % 100) / 100;
      EXPECT_EQ(ScoreOf(model.get(), features), ReferenceScore(bytes, features.data())) << trees;
    }
  }
}

TEST(ModelEvaluator, ALoopInAnyTreeFailsTheScore) {
  // Moves the one looping tree through all six places. A loop must fail the whole score even when
  // the trees around it reach their leaves.
  for (int loop_at = 0; loop_at < 6; ++loop_at) {
    ModelBuilder builder;
    for (int t = 0; t < 6; ++t) {
      if (t == loop_at) {
        builder.Tree().Inner(1, 0.5f, 1, 1).Inner(2, 0.5f, 0, 0);
      } else {
        builder.Tree().Inner(1, 0.5f, 1, 2).Leaf(1).Leaf(2);
      }
    }
    ModelPtr model = Load(builder.Bytes());
    ASSERT_NE(model, nullptr);
    std::vector<float> features(kFeatureCount, 1.0f);
    float score = -1;
    EXPECT_EQ(Score(model.get(), features.data(), features.size(), &score),
              kStatusInvalidOrUnpermittedStateEncountered)
        << loop_at;
  }
}

// Random and mutated model bytes: whatever loads scores without reading
// outside the block or the values (run under the sanitizer build).
TEST(ModelEvaluator, RandomBytesNeverReadOutside) {
  std::mt19937_64 random(85);
  const std::string seed = ModelBuilder::Random(4, 3, 1);
  std::vector<float> features(2 * kFeatureCount);
  for (float& f : features) f = static_cast<float>(random() % 3);
  int loaded = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string bytes = seed;
    // One round in four uses fresh random bytes; the others damage a valid model, which gets
    // deeper into the loader's checks.
    if (round % 4 == 0) {
      bytes.resize(random() % 200);
      for (char& b : bytes) b = static_cast<char>(random());
      // Holds the tree count to 0, 1 or 2, since a random 32-bit count would nearly always be
      // refused at once. A count of 0 over at least 12 bytes loads.
      if (bytes.size() >= 4) bytes[0] = static_cast<char>(random() % 3);
      for (size_t i = 1; i < 4 && i < bytes.size(); ++i) bytes[i] = 0;
    } else {
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int f = 0; f < flips; ++f) bytes[random() % bytes.size()] = static_cast<char>(random());
      if (random() % 3 == 0) bytes.resize(random() % bytes.size());
    }
    ModelPtr model = Load(bytes);
    if (model == nullptr) continue;
    ++loaded;
    float score = -1;
    const NimboStatus status = Score(model.get(), features.data(), features.size(), &score);
    // A damaged child index may close a loop, so a failing status is accepted here and only a
    // reported score is checked for its range.
    if (status == kStatusSuccess) {
      EXPECT_GE(score, 0.0f);
      EXPECT_LE(score, 1.0f);
    }
  }
  // Guards the test itself: if nearly everything were refused, the scorer would hardly run and the
  // loop would still pass.
  EXPECT_GT(loaded, 100);
}

TEST(MeanBlockEntropy, EdgeTable) {
  std::vector<uint8_t> mixed(2048, 7);
  // The first 1024-byte block holds each of the 256 byte values four times, which is 8 bits, and
  // the second holds only the value 7, which is 0 bits. Their mean is 4.
  for (int i = 0; i < 1024; ++i) mixed[i] = static_cast<uint8_t>(i / 4);
  EXPECT_EQ(SlidingEntropy::MeanBlockEntropy(std::vector<uint8_t>(1024, 0x41)), 0.0);
  EXPECT_DOUBLE_EQ(SlidingEntropy::MeanBlockEntropy(mixed), 4.0);
  EXPECT_EQ(SlidingEntropy::MeanBlockEntropy(std::vector<uint8_t>(1, 9)), 0.0);
  // Empty input gives -1, which keeps it apart from the 0 of uniform data.
  EXPECT_EQ(SlidingEntropy::MeanBlockEntropy({}), -1.0);
  // A short final block counts at its own length: two values, one bit.
  std::vector<uint8_t> tail(1026, 0);
  // The last two bytes, 0 and 1, form a block of their own with 1 bit. Each block weighs the same
  // whatever its length, so the mean is (0 + 1) / 2 = 0.5.
  tail[1025] = 1;
  EXPECT_DOUBLE_EQ(SlidingEntropy::MeanBlockEntropy(tail), 0.5);
}

}  // namespace
}  // namespace Classifier
