// ModelBuilder: writes malware model bytes in the evaluator's binary form
// (model_evaluator.h) from trees given node by node. The tests, the
// benchmarks and the fuzz seeds make their models with it; `make run` and
// the artifact tests wrap its bytes in a model artifact.
// Thread-safety: a builder belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protections/filescore/model/model_evaluator.h"

namespace Classifier {

class ModelBuilder {
 public:
  // Starts a new tree; nodes added after it belong to it (node 0 first).
  ModelBuilder& Tree();
  // An inner node on feature `feature` (bit 31 not included): values below
  // `threshold` go to `left`, the rest to `right`; a zero value goes left
  // when `missing_left`.
  ModelBuilder& Inner(uint32_t feature, float threshold, int32_t left, int32_t right,
                      bool missing_left = false);
  ModelBuilder& Leaf(float value);
  // A node record written as it stands (for malformed models).
  ModelBuilder& Raw(const ModelNode& node);

  // The model bytes: header, then each tree's header and nodes.
  std::string Bytes() const;

  // A model of one tree that is a single leaf: every vector scores
  // 1 / (1 + e^-value).
  static std::string OneLeaf(float value);
  // A model of `trees` full trees of `depth` levels of inner nodes over
  // features chosen from `seed`, each leaf a small value.
  static std::string Random(uint32_t trees, uint32_t depth, uint64_t seed);

 private:
  std::vector<std::vector<ModelNode>> trees_;
};

// The leaf sum that gives `score` (the inverse of the logistic function).
float LeafSumFor(float score);

}  // namespace Classifier
