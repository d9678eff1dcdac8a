// The malware model evaluator: the binary form of the downloaded malware
// model (an ensemble of binary decision trees), the loader that turns the
// model artifact's "model_data" bytes into one self-contained block, and the
// scorer that sums the leaves a feature vector reaches and passes the sum
// through the logistic function. The file-score feature loads a model per
// model artifact (malware_model.h) and scores the 3433-value feature vector
// of a file with it; the threshold that turns a score into a verdict is the
// caller's.
//
// Binary form, little-endian, 4-byte values, IEEE-754 single reals: a
// 12-byte header {tree count T, two words kept as they stand}, then T tree
// groups back to back, each a 24-byte tree header {word, node count N, four
// words} followed by N 20-byte nodes {word, left child (-1: leaf), right
// child, feature index in bits 0-30 with the missing-value direction in bit
// 31 (set: a zero feature goes left), threshold or leaf value}. Node 0 is
// each tree's root.
//
// The loader proves the model before anything reads it: every group and node
// lies inside the bytes, every tree has a node, every inner node's children
// are nodes of its own tree and its feature index is below the vector
// length. A model that fails any of these is refused; the scorer walks at
// most N nodes per tree, so a model whose children form a loop fails its
// score instead of spinning.
//
// Thread-safety: a loaded model is immutable; any number of threads may
// score with it at once. Scoring takes no lock and allocates nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"

namespace Classifier {

// The length of one feature vector window.
inline constexpr uint32_t kFeatureCount = 3433;
// Bit 31 of a node's feature word: a feature value of exactly zero goes left.
inline constexpr uint32_t kMissingGoesLeft = 0x80000000u;
inline constexpr uint32_t kFeatureIndexMask = 0x7fffffffu;
inline constexpr uint32_t kModelHeaderSize = 12;
inline constexpr uint32_t kTreeHeaderSize = 24;

// One node record as it stands in the model bytes.
struct ModelNode {
  int32_t reserved;
  int32_t left;  // -1 for a leaf
  int32_t right;
  uint32_t feature;  // bits 0-30 index, bit 31 missing-value direction
  float value;       // threshold of an inner node, value of a leaf
};
static_assert(sizeof(ModelNode) == 20, "a model node is 20 bytes");

// One tree: a copy of its header and where its nodes lie in the block.
struct TreeRecord {
  int32_t header[6];  // header[1] is the node count
  const ModelNode* nodes;

  int32_t NodeCount() const { return header[1]; }
};

struct Model;

// The input the score entry takes: the feature values and their count.
struct ScoreInput {
  const float* features;
  uint64_t count;
};

using ScoreEntry = NimboStatus (*)(const Model* model, const ScoreInput* input, float* score);

// The in-memory model, the head of one zero-filled block from
// Memory::Allocate; the tree records, all nodes, the identifier and the
// version copies (each followed by two zero bytes) follow it in the block.
struct Model {
  int32_t treeCount;
  int32_t header[2];
  TreeRecord* trees;
  // Set by the file-score feature to the artifact's threshold; never read
  // by the evaluator.
  double thresholds[6];
  const char* identifier;
  uint64_t identifierLength;
  const char* version;
  uint64_t versionLength;
  uint32_t featureCount;
  ScoreEntry scoreCallback;
};

// The block size the model bytes need without the two texts, and the bytes
// the model takes up (anything after them is ignored). 0, or
// kStatusInvalidParameter for null or short bytes, a negative tree count or a
// group that reaches past the end ("Attempted out-of-bounds model access
// [%u > %zu]" at error level), kStatusInvalidOrUnpermittedStateEncountered
// for a negative or zero node count, or kStatusOutOfRange for a node whose
// child or feature index points outside its tree or the vector.
[[nodiscard]] NimboStatus MeasureModel(const uint8_t* bytes, uint64_t size, uint64_t* memory_size,
                                       uint64_t* consumed);

// Fills a zeroed block (laid out as LoadModel lays it) from bytes that
// MeasureModel accepted: header words, tree records and nodes.
// kStatusInvalidParameter for null arguments or a part beyond the size.
[[nodiscard]] NimboStatus CopyModel(Model* model, const uint8_t* bytes, uint64_t size);

// A new model from the model bytes, the identifier and the version (none
// may be null or empty), or null when the bytes do not prove out. The
// caller owns the block and frees it with FreeModel.
Model* LoadModel(const uint8_t* bytes, uint64_t size, const char* identifier,
                 uint64_t identifier_length, const char* version, uint64_t version_length);
void FreeModel(Model* model);

struct ModelDeleter {
  void operator()(Model* model) const { FreeModel(model); }
};
using ModelPtr = std::unique_ptr<Model, ModelDeleter>;

// The largest window score of the feature values, taken as consecutive
// windows of 3433 values, into *score (in [0, 1]). kStatusInvalidParameter
// for null arguments, a count of 0 or a count that is not a whole number of
// windows; kStatusInvalidOrUnpermittedStateEncountered when a tree walk
// visits more nodes than its tree holds (the children form a loop).
[[nodiscard]] NimboStatus Score(const Model* model, const float* features, uint64_t count,
                                float* score);

// The entry the model carries: Score over the input's values.
NimboStatus ScoreCallback(const Model* model, const ScoreInput* input, float* score);

}  // namespace Classifier
