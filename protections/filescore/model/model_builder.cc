// Writes model bytes (see model_builder.h).
#include "protections/filescore/model/model_builder.h"

#include <cmath>
#include <cstring>

namespace Classifier {
namespace {

// Copies the host's byte order as it stands, which matches what the evaluator reads because it
// builds only for little-endian hosts.
void Append32(std::string& out, uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  out.append(bytes, sizeof bytes);
}

}  // namespace

ModelBuilder& ModelBuilder::Tree() {
  trees_.emplace_back();
  return *this;
}

ModelBuilder& ModelBuilder::Inner(uint32_t feature, float threshold, int32_t left, int32_t right,
                                  bool missing_left) {
  return Raw(
      ModelNode{0, left, right, feature | (missing_left ? kMissingGoesLeft : 0u), threshold});
}

// A left child of -1 is what ends a walk; the value slot then holds the leaf's score, where an
// inner node keeps its threshold.
ModelBuilder& ModelBuilder::Leaf(float value) { return Raw(ModelNode{0, -1, -1, 0, value}); }

ModelBuilder& ModelBuilder::Raw(const ModelNode& node) {
  // A node added before the first Tree() call opens a tree itself, since back() on an empty vector
  // is undefined.
  if (trees_.empty()) trees_.emplace_back();
  trees_.back().push_back(node);
  return *this;
}

std::string ModelBuilder::Bytes() const {
  std::string out;
  Append32(out, static_cast<uint32_t>(trees_.size()));
  Append32(out, 0x11111111u);
  Append32(out, 0x22222222u);
  for (const auto& tree : trees_) {
    Append32(out, 0x33333333u);
    // The node count sits at byte 4 of the tree header, where MeasureModel reads it.
    Append32(out, static_cast<uint32_t>(tree.size()));
    for (int i = 0; i < 4; ++i) Append32(out, 0x44444444u);
    for (const ModelNode& node : tree) {
      char bytes[sizeof(ModelNode)];
      std::memcpy(bytes, &node, sizeof bytes);
      out.append(bytes, sizeof bytes);
    }
  }
  return out;
}

std::string ModelBuilder::OneLeaf(float value) { return ModelBuilder().Tree().Leaf(value).Bytes(); }

std::string ModelBuilder::Random(uint32_t trees, uint32_t depth, uint64_t seed) {
  // The + 1 gives seed 0 a nonzero state; from zero the shifts would yield only zeros.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  ModelBuilder builder;
  // Nodes lie in heap order: depth 2 gives 3 inner nodes (0 to 2) and 7 in total, so node 1 has
  // children 3 and 4.
  const int32_t inner = (1 << depth) - 1;
  const int32_t total = (1 << (depth + 1)) - 1;
  for (uint32_t t = 0; t < trees; ++t) {
    builder.Tree();
    for (int32_t n = 0; n < total; ++n) {
      if (n < inner) {
        const uint32_t feature = static_cast<uint32_t>(next() % kFeatureCount);
        const float threshold = static_cast<float>(next() % 1000) / 1000.0f;
        builder.Inner(feature, threshold, 2 * n + 1, 2 * n + 2, (next() & 1) != 0);
      } else {
        // The cast comes before the subtraction so that small draws go negative instead of
        // wrapping; leaves span -0.01 to 0.01.
        builder.Leaf((static_cast<float>(next() % 2001) - 1000.0f) / 100000.0f);
      }
    }
  }
  return builder.Bytes();
}

// A score of 0.5 gives 0 and 0.9 about 2.197; 0 and 1 give infinities.
float LeafSumFor(float score) { return std::log(score / (1.0f - score)); }

}  // namespace Classifier
