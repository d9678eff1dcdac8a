// ProcessTree: the parent/child relation of the processes the process
// cache knows, keyed by unique process id (the process's entity id). It
// finds the node of a unique pid, answers the unique pid last inserted for
// a pid, lists the nodes whose process has gone (orphan candidates for the
// cache's pruning) and counts each event for the process and for each of
// its ancestors. Nodes hold weak references to the cache entries, so a
// process that left both maps of the cache leaves an orphaned node until
// the cache prunes it.
//
// Callers: the single ProcessCache owns the single tree and calls
// Insert, Remove and FindNode while holding its own lock (cache lock
// first, tree lock second); CountEvent (from the events queue thread) and
// GetUniquePidByPid run without the cache lock.
// Thread-safety: every operation takes the tree lock itself. Walks over a
// node's children from outside (Children) are only safe while the caller
// holds the process cache's lock exclusively, which is the only lock under
// which the tree's shape changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "events/cache/process_cache_type.h"

namespace Events::Cache {

class ProcessTreeNode {
 public:
  ProcessTreeNode(std::string unique_pid, uint64_t pid, bool is_root);
  ~ProcessTreeNode();
  ProcessTreeNode(const ProcessTreeNode&) = delete;
  ProcessTreeNode& operator=(const ProcessTreeNode&) = delete;

  // The number of nodes that exist in the program, the roots included.
  static uint64_t LiveCount();

  std::shared_ptr<ProcessTreeNode> parent;
  bool alive = true;
  const bool is_root;
  const std::string unique_pid;
  const uint64_t pid;
  // In insertion order. A list, so that a node leaves its parent in
  // constant time however many siblings it has (the root may hold every
  // process whose parent is unknown).
  std::list<std::shared_ptr<ProcessTreeNode>> children;
  std::weak_ptr<ProcessCacheType> process;
  // The node's place in its parent's children, while `attached`.
  std::list<std::shared_ptr<ProcessTreeNode>>::iterator place;
  bool attached = false;
};

using ProcessTreeNodePtr = std::shared_ptr<ProcessTreeNode>;

class ProcessTree {
 public:
  // The most orphan candidates one call reports.
  static constexpr size_t kMaxOrphanCandidates = 10000;

  struct OrphanCandidate {
    uint64_t pid = 0;
    std::string unique_pid;
  };

  ProcessTree();
  // Frees every node (children and parents hold each other).
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Adds the node of a process under the node of its UniqueParentPid (the
  // root when that is absent or unknown); an indexed unique pid only gets
  // its process reference refreshed. kStatusInvalidParameter for an empty entry,
  // kStatusInvalidOrUnpermittedStateEncountered for an entry without Pid.
  [[nodiscard]] NimboStatus Insert(const std::string& unique_pid, const ProcessCachePtr& entry);
  // Takes the unique pid out of the index and detaches its node (a node
  // with children stays as their parent until the last one goes). kStatusNotFound when
  // not indexed.
  [[nodiscard]] NimboStatus Remove(const std::string& unique_pid);
  // kStatusInvalidParameter when `out` is not empty on entry; kStatusNotFound when not indexed.
  [[nodiscard]] NimboStatus FindNode(const std::string& unique_pid, ProcessTreeNodePtr& out) const;
  // Appends the indexed nodes whose process has gone, in unique-pid order,
  // at most kMaxOrphanCandidates; true when more exist.
  bool GetOrphanCandidates(std::vector<OrphanCandidate>& out) const;
  // Counts one event of the type for the process and for each ancestor (as
  // a descendant event), up to the first whose process has gone. kStatusNotFound when
  // not indexed.
  [[nodiscard]] NimboStatus CountEvent(const std::string& unique_pid, int32_t event_type);
  // The unique pid last inserted for the pid; kStatusNotFound when none.
  [[nodiscard]] NimboStatus GetUniquePidByPid(uint64_t pid, std::string& out) const;

  // The number of indexed unique pids.
  size_t IndexSize() const;

 private:
  void DetachNode(const ProcessTreeNodePtr& node);
  // The indexed node of a unique pid, else null; under lock_.
  const ProcessTreeNodePtr* Lookup(std::string_view unique_pid) const;

  mutable Mutex::SrwLock lock_;
  // The nodes hashed by the node's own unique pid: an insert costs no
  // ordered walk of every known process; the orphan walk, once a minute,
  // sorts what it found.
  std::unordered_map<std::string_view, ProcessTreeNodePtr> hashed_;
  const ProcessTreeNodePtr root_;
  std::unordered_map<uint64_t, std::string> pid_index_;
};

}  // namespace Events::Cache
