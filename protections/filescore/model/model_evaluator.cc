// The malware model loader and scorer (see model_evaluator.h).
#include "protections/filescore/model/model_evaluator.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/logging/logging.h"

namespace Classifier {
namespace {

static_assert(std::endian::native == std::endian::little,
              "model bytes are copied as they stand: little-endian hosts only");

int32_t ReadInt32(const uint8_t* at) {
  int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The tree records start right after the model head, the nodes right after
// the tree records.
uint64_t TreeArrayOffset() { return sizeof(Model); }
uint64_t NodeAreaOffset(uint64_t trees) { return sizeof(Model) + trees * sizeof(TreeRecord); }

// An inner node's children must be nodes of its tree and its feature one of
// the window; a leaf's other fields are never read.
bool NodeFits(const ModelNode& node, int32_t node_count) {
  if (node.left == -1) return true;
  if (node.left < 0 || node.left >= node_count) return false;
  if (node.right < 0 || node.right >= node_count) return false;
  return (node.feature & kFeatureIndexMask) < kFeatureCount;
}

// The node a walk moves to from an inner node: a value that is not zero
// (NaN included, which compares false) goes left when below the threshold;
// a zero of either sign goes the missing-value direction.
inline const ModelNode* Next(const ModelNode* nodes, const ModelNode* node, const float* window) {
  const float value = window[node->feature & kFeatureIndexMask];
  const bool left = value != 0.0f ? value < node->value : (node->feature & kMissingGoesLeft) != 0;
  return nodes + (left ? node->left : node->right);
}

// The sum of the leaves the window reaches, tree by tree in model order;
// false when a walk visits more nodes than its tree holds. The walks of
// kLanes trees advance side by side, so that the node loads of one tree do
// not wait for those of the tree before it; the sum keeps the tree order.
bool SumLeaves(const Model& model, const float* window, float& sum) {
  constexpr int32_t kLanes = 4;
  const int32_t trees = model.treeCount;
  int32_t t = 0;
  for (; t + kLanes <= trees; t += kLanes) {
    const ModelNode* nodes[kLanes];
    const ModelNode* at[kLanes];
    int32_t budget[kLanes];
    for (int32_t k = 0; k < kLanes; ++k) {
      nodes[k] = model.trees[t + k].nodes;
      at[k] = nodes[k];
      budget[k] = model.trees[t + k].NodeCount();
    }
    bool moving = true;
    while (moving) {
      moving = false;
      for (int32_t k = 0; k < kLanes; ++k) {
        if (at[k]->left == -1) continue;
        if (--budget[k] < 0) return false;
        at[k] = Next(nodes[k], at[k], window);
        moving = true;
      }
    }
    for (int32_t k = 0; k < kLanes; ++k) sum += at[k]->value;
  }
  for (; t < trees; ++t) {
    const ModelNode* nodes = model.trees[t].nodes;
    const ModelNode* at = nodes;
    int32_t budget = model.trees[t].NodeCount();
    while (at->left != -1) {
      if (--budget < 0) return false;
      at = Next(nodes, at, window);
    }
    sum += at->value;
  }
  return true;
}

}  // namespace

NimboStatus MeasureModel(const uint8_t* bytes, uint64_t size, uint64_t* memory_size,
                         uint64_t* consumed) {
  if (bytes == nullptr || size < kModelHeaderSize || memory_size == nullptr ||
      consumed == nullptr) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  const int32_t trees = ReadInt32(bytes);
  if (trees < 0) return TK_FAIL(kStatusInvalidParameter);
  // Offsets are kept in 64 bits: a node count near 2^31 cannot wrap a group's
  // end back inside the bytes.
  uint64_t memory = NodeAreaOffset(static_cast<uint64_t>(trees));
  uint64_t offset = kModelHeaderSize;
  for (int32_t t = 0; t < trees; ++t) {
    if (size - offset < kTreeHeaderSize) return TK_FAIL(kStatusInvalidParameter);
    const int32_t nodes = ReadInt32(bytes + offset + 4);
    if (nodes < 0) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
    // Every walk starts at node 0: a tree without nodes has no root.
    if (nodes == 0) {
      TK_LOG(kLogError, "Model tree %d has no nodes", t);
      return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
    }
    const uint64_t end = offset + kTreeHeaderSize + uint64_t{20} * static_cast<uint64_t>(nodes);
    if (size < end) {
      TK_LOG(kLogError, "Attempted out-of-bounds model access [%llu > %zu]",
             static_cast<unsigned long long>(end), static_cast<size_t>(size));
      return TK_FAIL(kStatusInvalidParameter);
    }
    const uint8_t* node = bytes + offset + kTreeHeaderSize;
    for (int32_t n = 0; n < nodes; ++n, node += sizeof(ModelNode)) {
      ModelNode record;
      std::memcpy(&record, node, sizeof record);
      if (!NodeFits(record, nodes)) {
        TK_LOG(kLogError, "Model node %d of tree %d points outside its tree or the features", n, t);
        return TK_FAIL(kStatusOutOfRange);
      }
    }
    memory += uint64_t{sizeof(ModelNode)} * static_cast<uint64_t>(nodes);
    offset = end;
  }
  *memory_size = memory;
  *consumed = offset;
  return kStatusSuccess;
}

NimboStatus CopyModel(Model* model, const uint8_t* bytes, uint64_t size) {
  if (model == nullptr || bytes == nullptr || size < kModelHeaderSize) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  model->treeCount = ReadInt32(bytes);
  model->header[0] = ReadInt32(bytes + 4);
  model->header[1] = ReadInt32(bytes + 8);
  auto* base = reinterpret_cast<uint8_t*>(model);
  model->trees = reinterpret_cast<TreeRecord*>(base + TreeArrayOffset());
  if (model->treeCount <= 0) return kStatusSuccess;
  auto* next =
      reinterpret_cast<ModelNode*>(base + NodeAreaOffset(static_cast<uint64_t>(model->treeCount)));
  uint64_t offset = kModelHeaderSize;
  for (int32_t t = 0; t < model->treeCount; ++t) {
    if (size - offset < kTreeHeaderSize) return TK_FAIL(kStatusInvalidParameter);
    TreeRecord& tree = model->trees[t];
    std::memcpy(tree.header, bytes + offset, kTreeHeaderSize);
    tree.nodes = next;
    offset += kTreeHeaderSize;
    const uint64_t node_bytes =
        uint64_t{sizeof(ModelNode)} * static_cast<uint32_t>(tree.NodeCount());
    if (tree.NodeCount() < 0 || size - offset < node_bytes) return TK_FAIL(kStatusInvalidParameter);
    std::memcpy(next, bytes + offset, node_bytes);
    next += tree.NodeCount();
    offset += node_bytes;
  }
  return kStatusSuccess;
}

Model* LoadModel(const uint8_t* bytes, uint64_t size, const char* identifier,
                 uint64_t identifier_length, const char* version, uint64_t version_length) {
  if (bytes == nullptr || size == 0 || identifier == nullptr || identifier_length == 0 ||
      version == nullptr || version_length == 0) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return nullptr;
  }
  uint64_t memory = 0;
  uint64_t consumed = 0;
  NimboStatus status = MeasureModel(bytes, size, &memory, &consumed);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return nullptr;
  }
  if (memory == 0 || consumed == 0) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return nullptr;
  }
  if (consumed > size) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return nullptr;
  }
  auto* model =
      static_cast<Model*>(Memory::Allocate(memory + identifier_length + version_length + 4));
  if (model == nullptr) {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
    return nullptr;
  }
  auto* base = reinterpret_cast<char*>(model);
  char* identifier_copy = base + memory;
  char* version_copy = identifier_copy + identifier_length + 2;
  std::memcpy(identifier_copy, identifier, identifier_length);
  std::memcpy(version_copy, version, version_length);
  model->identifier = identifier_copy;
  model->identifierLength = identifier_length;
  model->version = version_copy;
  model->versionLength = version_length;
  model->featureCount = kFeatureCount;
  model->scoreCallback = &ScoreCallback;
  status = CopyModel(model, bytes, size);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    Memory::Free(model);
    return nullptr;
  }
  return model;
}

void FreeModel(Model* model) {
  if (model != nullptr) Memory::Free(model);
}

NimboStatus Score(const Model* model, const float* features, uint64_t count, float* score) {
  if (model == nullptr || features == nullptr || score == nullptr || count == 0) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  // The loader proved every feature index below one window's length; a short
  // final window would let a node read past the caller's values.
  if (count % kFeatureCount != 0) return TK_FAIL(kStatusInvalidParameter);
  float best = 0;
  for (uint64_t start = 0; start < count; start += kFeatureCount) {
    float sum = 0;
    if (!SumLeaves(*model, features + start, sum)) {
      return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
    }
    const float window_score = 1.0f / (1.0f + std::exp(-sum));
    if (window_score > best) best = window_score;
  }
  *score = best;
  return kStatusSuccess;
}

NimboStatus ScoreCallback(const Model* model, const ScoreInput* input, float* score) {
  if (input == nullptr) return TK_FAIL(kStatusInvalidParameter);
  return Score(model, input->features, input->count, score);
}

}  // namespace Classifier
