/*
 * Keeps the process sets behind the lineage checks current, one event at a time. Each Update first
 * drops the process whose end came before, then applies the lifecycle change to the sets, and last
 * runs the subquery, adding the process when it matches. That order matters: a process that
 * matches on its own start event does not become its own child or descendant. The condition that
 * asks about the process runs after Update and reads `related`.
 */
#include "tyq/vm/ancestry_checkers.h"

#include "core/logging/unit_trace.h"
#include "tyq/vm/machine.h"

namespace TyqLib::VM {
namespace {

constexpr const char* kUnit = "VM_Ancestry";

}  // namespace

bool SubqueryChecker::Begin(const RuleEvent& event) {
  if (event.pid == 0) return false;
  // The removal waits one event so that the end event itself is still judged with its process in
  // the sets.
  if (pendingPid != 0) {
    matched.erase(pendingPid);
    related.erase(pendingPid);
    pendingPid = 0;
  }
  return true;
}

NimboStatus SubqueryChecker::Matches(const RuleEvent& event, bool& result) const {
  result = false;
  // An ancestry check inside the subquery follows the same events as this
  // one, and before the subquery judges the event by its sets.
  TK_UNIT_RETURN_IF_ERROR(kUnit, UpdateCheckers(subquery.program, event));
  if ((event.typeBit & subquery.eventMask) == 0) return kStatusSuccess;
  TK_UNIT_RETURN_IF_ERROR(kUnit, EvaluateCondition(subquery.program, &event, result));
  return kStatusSuccess;
}

NimboStatus ChildOf::Update(const RuleEvent& event) {
  if (!Begin(event)) return kStatusSuccess;
  const uint64_t pid = event.pid;
  switch (event.processKind) {
    case kProcessStart:
      // A process id can be used again, so what was known under it goes first.
      matched.erase(pid);
      related.erase(pid);
      // Just matched parents count: if 10 matches, 20 started by 10 is related, but 30 started by
      // 20 is not unless 20 matches too.
      if (matched.count(event.ppid) != 0) related.insert(pid);
      break;
    case kProcessFork:
      matched.erase(pid);
      related.erase(pid);
      // A fork runs the same program as its parent and so takes over both of the parent's states.
      if (matched.count(event.ppid) != 0) matched.insert(pid);
      if (related.count(event.ppid) != 0) related.insert(pid);
      break;
    case kProcessExec:
      related.erase(pid);
      // The new program counts as a child of the matched one it replaces, and must match anew to
      // have children of its own.
      if (matched.count(pid) != 0) {
        related.insert(pid);
        matched.erase(pid);
      }
      break;
    case kProcessEnd:
      pendingPid = pid;
      break;
    case kProcessAlreadyRunning:
    case kProcessOther:
      break;
  }
  bool result = false;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Matches(event, result));
  if (result) matched.insert(pid);
  return kStatusSuccess;
}

NimboStatus DescendantOf::Update(const RuleEvent& event) {
  if (!Begin(event)) return kStatusSuccess;
  const uint64_t pid = event.pid;
  switch (event.processKind) {
    case kProcessStart:
    case kProcessAlreadyRunning:
      matched.erase(pid);
      related.erase(pid);
      // A related parent is enough, so with 10 matched, 20 and then 30 below it are both related,
      // and stay so after 10 ends.
      if (matched.count(event.ppid) != 0 || related.count(event.ppid) != 0) related.insert(pid);
      break;
    case kProcessFork:
      matched.erase(pid);
      related.erase(pid);
      if (matched.count(event.ppid) != 0) matched.insert(pid);
      if (related.count(event.ppid) != 0) related.insert(pid);
      break;
    case kProcessExec:
      if (matched.count(pid) != 0) related.insert(pid);
      break;
    case kProcessEnd:
      pendingPid = pid;
      break;
    case kProcessOther:
      break;
  }
  bool result = false;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Matches(event, result));
  if (result) matched.insert(pid);
  return kStatusSuccess;
}

NimboStatus EventOf::Update(const RuleEvent& event) {
  if (!Begin(event)) return kStatusSuccess;
  const uint64_t pid = event.pid;
  switch (event.processKind) {
    case kProcessStart:
    case kProcessFork:
    case kProcessExec:
    case kProcessAlreadyRunning:
      // A new program under this id starts unmarked; the subquery below may mark it again on this
      // same event.
      related.erase(pid);
      break;
    case kProcessEnd:
      pendingPid = pid;
      break;
    case kProcessOther:
      break;
  }
  bool result = false;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Matches(event, result));
  if (result) related.insert(pid);
  return kStatusSuccess;
}

}  // namespace TyqLib::VM
