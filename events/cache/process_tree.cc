#include "events/cache/process_tree.h"

#include <algorithm>
#include <utility>

#include "core/logging/logging.h"

namespace Events::Cache {

namespace {
std::atomic<uint64_t> g_node_count{0};

bool ProcessGone(const ProcessTreeNode& node) { return node.process.expired(); }
}  // namespace

ProcessTreeNode::ProcessTreeNode(std::string unique_pid_in, uint64_t pid_in, bool root)
    : is_root(root), unique_pid(std::move(unique_pid_in)), pid(pid_in) {
  g_node_count.fetch_add(1);
}

ProcessTreeNode::~ProcessTreeNode() { g_node_count.fetch_sub(1); }

uint64_t ProcessTreeNode::LiveCount() { return g_node_count.load(); }

ProcessTree::ProcessTree() : root_(std::make_shared<ProcessTreeNode>(std::string(), 0, true)) {}

ProcessTree::~ProcessTree() {
  // Children and parents hold each other: break every link, one node at a
  // time, so that neither a cycle nor a deep chain of releases is left.
  std::vector<ProcessTreeNodePtr> nodes{root_};
  for (const auto& [unique_pid, node] : hashed_) nodes.push_back(node);
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (auto& child : nodes[i]->children) nodes.push_back(std::move(child));
    nodes[i]->children.clear();
  }
  for (auto& node : nodes) node->parent.reset();
  hashed_.clear();
}

const ProcessTreeNodePtr* ProcessTree::Lookup(std::string_view unique_pid) const {
  const auto found = hashed_.find(unique_pid);
  return found == hashed_.end() ? nullptr : &found->second;
}

NimboStatus ProcessTree::Insert(const std::string& unique_pid, const ProcessCachePtr& entry) {
  if (!entry) return TK_FAIL(kStatusInvalidParameter);
  if (!entry->HasPid()) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  const uint64_t pid = entry->GetPid();
  const std::string parent_unique = entry->HasUniqueParentPid() ? entry->GetUniqueParentPid() : "";
  Mutex::SrwExclusiveGuard hold(lock_);
  if (const ProcessTreeNodePtr* const indexed = Lookup(unique_pid)) {
    (*indexed)->process = entry;
    return kStatusSuccess;
  }
  auto node = std::make_shared<ProcessTreeNode>(unique_pid, pid, false);
  node->process = entry;
  ProcessTreeNodePtr parent = root_;
  if (!parent_unique.empty()) {
    if (const ProcessTreeNodePtr* const found = Lookup(parent_unique)) parent = *found;
  }
  node->parent = parent;
  node->place = parent->children.insert(parent->children.end(), node);
  node->attached = true;
  hashed_.emplace(node->unique_pid, node);
  pid_index_[pid] = unique_pid;
  return kStatusSuccess;
}

void ProcessTree::DetachNode(const ProcessTreeNodePtr& start) {
  ProcessTreeNodePtr node = start;
  if (node->is_root) return;
  node->alive = false;
  while (node && !node->is_root && node->children.empty() && !node->alive) {
    ProcessTreeNodePtr parent = node->parent;
    if (!parent) break;
    if (node->attached) {
      node->attached = false;
      parent->children.erase(node->place);
    }
    node = std::move(parent);
  }
}

NimboStatus ProcessTree::Remove(const std::string& unique_pid) {
  Mutex::SrwExclusiveGuard hold(lock_);
  const auto indexed = hashed_.find(unique_pid);
  if (indexed == hashed_.end()) return TK_FAIL(kStatusNotFound);
  // The key views the node's own unique pid: the node is held until the
  // key is gone.
  ProcessTreeNodePtr node = indexed->second;
  hashed_.erase(indexed);
  DetachNode(node);
  const auto by_pid = pid_index_.find(node->pid);
  if (by_pid != pid_index_.end() && by_pid->second == unique_pid) pid_index_.erase(by_pid);
  return kStatusSuccess;
}

NimboStatus ProcessTree::FindNode(const std::string& unique_pid, ProcessTreeNodePtr& out) const {
  if (out) return TK_FAIL(kStatusInvalidParameter);
  Mutex::SrwSharedGuard hold(lock_);
  const ProcessTreeNodePtr* const indexed = Lookup(unique_pid);
  if (indexed == nullptr) return TK_FAIL(kStatusNotFound);
  out = *indexed;
  return kStatusSuccess;
}

bool ProcessTree::GetOrphanCandidates(std::vector<OrphanCandidate>& out) const {
  std::vector<const ProcessTreeNode*> gone;
  Mutex::SrwSharedGuard hold(lock_);
  for (const auto& [unique_pid, node] : hashed_) {
    if (ProcessGone(*node)) gone.push_back(node.get());
  }
  const bool more = gone.size() > kMaxOrphanCandidates;
  const auto by_unique_pid = [](const ProcessTreeNode* a, const ProcessTreeNode* b) {
    return a->unique_pid < b->unique_pid;
  };
  const auto kept =
      gone.begin() + static_cast<std::ptrdiff_t>(std::min(gone.size(), kMaxOrphanCandidates));
  std::partial_sort(gone.begin(), kept, gone.end(), by_unique_pid);
  out.reserve(out.size() + static_cast<size_t>(kept - gone.begin()));
  for (auto at = gone.begin(); at != kept; ++at) out.push_back({(*at)->pid, (*at)->unique_pid});
  return more;
}

NimboStatus ProcessTree::CountEvent(const std::string& unique_pid, int32_t event_type) {
  // The walk reads the tree's shape alone, which changes only under the
  // exclusive lock; each entry's counts have a lock of their own. Shared,
  // the count never holds up the kernel-message thread's inserts behind
  // another reader, nor a reader behind the count.
  Mutex::SrwSharedGuard hold(lock_);
  const ProcessTreeNodePtr* const indexed = Lookup(unique_pid);
  if (indexed == nullptr) return TK_FAIL(kStatusNotFound);
  bool first = true;
  for (const ProcessTreeNode* node = indexed->get(); node != nullptr && !node->is_root;
       node = node->parent.get()) {
    const ProcessCachePtr entry = node->process.lock();
    if (!entry) break;
    Mutex::SrwExclusiveGuard counts(entry->EventCountsLock);
    ++entry->EventCountsByType[event_type];
    ++entry->TotalEventCount;
    if (!first) ++entry->DescendantEventCount;
    first = false;
  }
  return kStatusSuccess;
}

NimboStatus ProcessTree::GetUniquePidByPid(uint64_t pid, std::string& out) const {
  Mutex::SrwSharedGuard hold(lock_);
  const auto found = pid_index_.find(pid);
  if (found == pid_index_.end()) return TK_FAIL(kStatusNotFound);
  out = found->second;
  return kStatusSuccess;
}

size_t ProcessTree::IndexSize() const {
  Mutex::SrwSharedGuard hold(lock_);
  return hashed_.size();
}

}  // namespace Events::Cache
