// The audit-policy manager's passes: what the events need, the diff
// against what it owns, and the NONE-first application and restore.
#include "events/etw/security/audit_policy_manager.h"

#include <cinttypes>
#include <cstring>

#include "core/logging/logging.h"

namespace AuditPolicy {
namespace {

using winemu::AUDIT_POLICY_INFORMATION;
using winemu::GUID;

constexpr uint32_t kNone = winemu::POLICY_AUDIT_EVENT_NONE;

constexpr GUID Sub(uint32_t data1) {
  return GUID{data1, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
}

struct DefaultEvent {
  int32_t id;
  uint64_t flag;
};
constexpr DefaultEvent kDefaultSecurityEvents[] = {
    {4624, 0x1},   {4625, 0x2},   {4634, 0x4},   {4648, 0x8},  {4672, 0x10}, {4697, 0x80},
    {4698, 0x100}, {4702, 0x200}, {4720, 0x800}, {4800, 0x20}, {4801, 0x40}, {5382, 0x20000},
};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

AUDIT_POLICY_INFORMATION Request(const GUID& guid, uint32_t value) {
  AUDIT_POLICY_INFORMATION request{};
  request.AuditSubCategoryGuid = guid;
  request.AuditingInformation = value;
  return request;
}

const AUDIT_POLICY_INFORMATION* FindPrior(const PolicyTracker& tracker, const GUID& guid) {
  for (const AUDIT_POLICY_INFORMATION& prior : tracker.priorPolicies) {
    if (SameGuid(prior.AuditSubCategoryGuid, guid)) return &prior;
  }
  return nullptr;
}

const SubcategorySetting* FindSetting(const std::vector<SubcategorySetting>& list,
                                      const GUID& guid) {
  for (const SubcategorySetting& s : list) {
    if (SameGuid(s.subcategory, guid)) return &s;
  }
  return nullptr;
}

bool Contains(const std::vector<GUID>& list, const GUID& guid) {
  for (const GUID& g : list) {
    if (SameGuid(g, guid)) return true;
  }
  return false;
}

uint64_t RowMask(const SubcategoryRequirement& row) {
  uint64_t mask = 0;
  for (const MonitoredEvent& e : row.events) mask |= e.flag;
  return mask;
}

const SubcategoryRequirement* FindRow(const GUID& guid) {
  for (const SubcategoryRequirement& row : SubcategoryTable()) {
    if (SameGuid(row.subcategory, guid)) return &row;
  }
  return nullptr;
}

void EraseGuids(std::vector<AUDIT_POLICY_INFORMATION>& list, const std::vector<GUID>& guids) {
  std::erase_if(list, [&](const AUDIT_POLICY_INFORMATION& p) {
    return Contains(guids, p.AuditSubCategoryGuid);
  });
}

// The system's answer for `guids`, released on every path.
class Query {
 public:
  explicit Query(const std::vector<GUID>& guids) {
    ok_ = winemu::AuditQuerySystemPolicy(guids.data(), static_cast<winemu::ULONG>(guids.size()),
                                         &records_);
    error_ = winemu::GetLastError();
    if (records_ == nullptr) ok_ = false;
    count_ = guids.size();
  }
  ~Query() { winemu::AuditFree(records_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  bool ok() const { return ok_; }
  unsigned long error() const { return error_; }
  const AUDIT_POLICY_INFORMATION& operator[](size_t i) const { return records_[i]; }
  size_t size() const { return count_; }

 private:
  AUDIT_POLICY_INFORMATION* records_ = nullptr;
  bool ok_ = false;
  unsigned long error_ = 0;
  size_t count_ = 0;
};

bool SetPolicy(const std::vector<AUDIT_POLICY_INFORMATION>& pass, unsigned long& error) {
  const bool ok =
      winemu::AuditSetSystemPolicy(pass.data(), static_cast<winemu::ULONG>(pass.size()));
  error = winemu::GetLastError();
  return ok;
}

NimboStatus Failed(NimboStatus status) {
  TK_TRACE_CLEANUP(status);
  return status;
}

// Puts the subcategories a NONE pass cleared back to what they were.
void RollbackNonePass(const std::vector<AUDIT_POLICY_INFORMATION>& none_pass,
                      const std::vector<SubcategorySetting>* previous,
                      const PolicyTracker& tracker) {
  std::vector<AUDIT_POLICY_INFORMATION> back;
  for (const AUDIT_POLICY_INFORMATION& entry : none_pass) {
    const GUID& guid = entry.AuditSubCategoryGuid;
    const SubcategorySetting* kept = previous ? FindSetting(*previous, guid) : nullptr;
    if (kept != nullptr) {
      back.push_back(Request(guid, kept->flags));
    } else if (const AUDIT_POLICY_INFORMATION* prior = FindPrior(tracker, guid)) {
      back.push_back(Request(guid, prior->AuditingInformation));
    } else {
      TK_LOG(kLogDebug, "Rollback: no record for GUID, leaving at NONE");
    }
  }
  if (back.empty()) return;
  unsigned long error = 0;
  const bool ok = SetPolicy(back, error);
  TK_LOG(kLogWarning, "Rollback of %zu categories after failure: %s", back.size(),
         ok ? "succeeded" : "failed");
}

struct AddedQuery {
  std::vector<GUID> owned;
  std::vector<uint32_t> current;
  std::vector<GUID> atTarget;
};

bool QueryAddedSubcategories(const std::vector<GUID>& added,
                             const std::vector<SubcategorySetting>& required, AddedQuery& out,
                             unsigned long& error) {
  if (added.empty()) return true;
  Query query(added);
  if (!query.ok()) {
    error = query.error();
    return false;
  }
  for (size_t i = 0; i < query.size(); ++i) {
    const GUID& guid = query[i].AuditSubCategoryGuid;
    const SubcategorySetting* wanted = FindSetting(required, guid);
    const uint32_t target = wanted ? wanted->flags : kNone;
    if (query[i].AuditingInformation == target) {
      TK_LOG(kLogDebug,
             "ApplyPolicyDiff: not taking ownership of added category (already at "
             "target)");
      out.atTarget.push_back(guid);
    } else {
      out.owned.push_back(guid);
      out.current.push_back(query[i].AuditingInformation);
    }
  }
  return true;
}

}  // namespace

const std::vector<SubcategoryRequirement>& SubcategoryTable() {
  static const auto* table = new std::vector<SubcategoryRequirement>{
      {Sub(0x0CCE9215),
       "Audit Logon",
       {{0x1, "4624", "Successful logon"},
        {0x2, "4625", "Failed logon"},
        {0x8, "4648", "Explicit logon (RunAs)"}},
       true},
      {Sub(0x0CCE9216), "Audit Logoff", {{0x4, "4634", "User logoff"}}, false},
      {Sub(0x0CCE921B),
       "Audit Special Logon",
       {{0x10, "4672", "Special privileges assigned"}},
       false},
      {Sub(0x0CCE921C),
       "Audit Other Logon/Logoff Events",
       {{0x20, "4800", "Workstation locked"}, {0x40, "4801", "Workstation unlocked"}},
       false},
      {Sub(0x0CCE9235),
       "Audit User Account Management",
       {{0x800, "4720", "User account created"},
        {0x1000, "4798", "User's local group membership enumerated"}},
       false},
      {Sub(0x0CCE9237),
       "Audit Security Group Management",
       {{0x2000, "4799", "Security-enabled local group membership enumerated"}},
       false},
      {Sub(0x0CCE9224),
       "Audit File Share",
       {{0x4000, "5142", "Network share object added"}},
       false},
      {Sub(0x0CCE9244),
       "Audit Detailed File Share",
       {{0x8000, "5145", "Network share object checked"}},
       false},
      {Sub(0x0CCE9227),
       "Audit Other Object Access Events",
       {{0x100, "4698", "Scheduled task created"}, {0x200, "4702", "Scheduled task updated"}},
       false},
      {Sub(0x0CCE924A),
       "Audit Token Right Adjusted",
       {{0x400, "4703", "Token privileges adjusted"}},
       false},
      {Sub(0x0CCE9211),
       "Audit Security System Extension",
       {{0x80, "4697", "Service installed"}},
       false},
      {Sub(0x0CCE9214),
       "Audit Other System Events",
       {{0x10000, "5381", "Vault credentials enumerated"},
        {0x20000, "5382", "Vault credentials read"}},
       false},
  };
  return *table;
}

void PolicyTracker::Clear() {
  priorPolicies.clear();
  applied.clear();
  active = false;
}

void PolicyTracker::SetApplied(std::vector<SubcategorySetting> settings) {
  applied = std::move(settings);
  active = !applied.empty();
}

std::vector<int32_t> GetDefaultSecurityEventIds() {
  std::vector<int32_t> ids;
  ids.reserve(12);
  for (const DefaultEvent& e : kDefaultSecurityEvents) ids.push_back(e.id);
  return ids;
}

bool NeedsNoneTransition(uint32_t current, uint32_t target) {
  if ((current & ~kNone) == 0) return false;
  return (target & ~kNone) == 0 || (current & ~target) != 0;
}

std::string AuditingValueText(uint32_t value) {
  if ((value & ~kNone) == 0) return "none";
  const bool success = (value & 1) != 0;
  const bool failure = (value & 2) != 0;
  if (success && failure) return "success|failure";
  if (success) return "success";
  if (failure) return "failure";
  return "unknown";
}

std::vector<SubcategorySetting> GetRequiredSubcategories(uint64_t enabled_etw_flags,
                                                         uint64_t kill_switch) {
  std::vector<SubcategorySetting> required;
  required.reserve(12);
  TK_LOG(kLogDebug,
         "GetRequiredSubcategories: enabledEtwFlags=0x%" PRIx64 ", kill switch=0x%" PRIx64,
         enabled_etw_flags, kill_switch);
  for (const SubcategoryRequirement& row : SubcategoryTable()) {
    const uint64_t wanted = RowMask(row) & ~kill_switch & enabled_etw_flags;
    if (wanted == 0) continue;
    uint32_t value = 3;
    if (row.splitSuccessFailure) {
      value = ((wanted & 0x9) != 0 ? 1 : 0) | ((wanted & 0x2) != 0 ? 2 : 0);
    }
    required.push_back({row.subcategory, value});
  }
  TK_LOG(kLogDebug, "GetRequiredSubcategories: returning %zu categories", required.size());
  return required;
}

PolicyDiff BuildPolicyDiff(const std::vector<SubcategorySetting>& previous,
                           const std::vector<SubcategorySetting>& required,
                           const PolicyTracker& tracker, uint64_t enabled_etw_flags,
                           uint64_t kill_switch) {
  PolicyDiff diff;
  for (const SubcategorySetting& old : previous) {
    const SubcategorySetting* now = FindSetting(required, old.subcategory);
    if (now != nullptr) {
      if (now->flags == old.flags) continue;
      if (NeedsNoneTransition(old.flags, now->flags)) {
        diff.nonePass.push_back(Request(old.subcategory, kNone));
      }
      diff.applyPass.push_back(Request(old.subcategory, now->flags));
      TK_LOG(kLogDebug, "Diff: updating category %s -> %s", AuditingValueText(old.flags).c_str(),
             AuditingValueText(now->flags).c_str());
      continue;
    }
    if (const SubcategoryRequirement* row = FindRow(old.subcategory)) {
      const uint64_t still = RowMask(*row) & ~kill_switch & enabled_etw_flags;
      if (still != 0) {
        TK_LOG(kLogDebug,
               "Subcategory '%s' still has other monitored events (0x%" PRIx64
               ") after kill switch",
               row->name, still);
        TK_LOG(kLogDebug,
               "Diff: NOT removing category - other monitored events still depend on it");
        continue;
      }
    }
    const AUDIT_POLICY_INFORMATION* prior = FindPrior(tracker, old.subcategory);
    const uint32_t target = prior ? prior->AuditingInformation : kNone;
    if (NeedsNoneTransition(old.flags, target)) {
      diff.nonePass.push_back(Request(old.subcategory, kNone));
    }
    diff.applyPass.push_back(Request(old.subcategory, target));
    diff.removed.push_back(old.subcategory);
    TK_LOG(kLogDebug, "Diff: removing category (no other dependencies), restoring to %s",
           AuditingValueText(target).c_str());
  }
  for (const SubcategorySetting& now : required) {
    if (FindSetting(previous, now.subcategory) != nullptr) continue;
    diff.added.push_back(now.subcategory);
    diff.applyPass.push_back(Request(now.subcategory, now.flags));
    TK_LOG(kLogDebug, "Diff: adding category -> %s", AuditingValueText(now.flags).c_str());
  }
  return diff;
}

Manager::Manager() : store_(std::make_unique<FileStateStore>()) {}
Manager::Manager(std::unique_ptr<StateStore> store) : store_(std::move(store)) {}

Manager& Manager::Instance() {
  static Manager manager;
  return manager;
}

NimboStatus Manager::RecoverOnStartup() { return Instance().Recover(); }
NimboStatus Manager::EnableSubcategories(std::optional<uint64_t> flags,
                                         std::optional<uint64_t> kill_switch) {
  return Instance().Enable(flags, kill_switch);
}
NimboStatus Manager::DisableSubcategories() { return Instance().Disable(); }

NimboStatus Manager::Recover() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (recoveryState_ != RecoveryState::NotAttempted) return kStatusSuccess;
  return RecoverFromStateFile();
}

void Manager::ForgetKeptFileIfGone() {
  if (recoveryState_ != RecoveryState::Done) {
    TK_LOG(kLogDebug, "AuditPolicy: running recovery before mutation (state=%d)",
           static_cast<int>(recoveryState_));
    (void)RecoverFromStateFile();
  } else if (preserveStateFile_ && !store_->Exists()) {
    TK_LOG(kLogDebug, "AuditPolicy: kept state file removed externally, clearing preserve flag");
    preserveStateFile_ = false;
  }
}

void Manager::SettleStateFile() {
  if (tracker_.active) {
    (void)PersistState();
  } else if (!preserveStateFile_) {
    store_->Remove();
  } else {
    TK_LOG(kLogDebug, "AuditPolicy: preserving state file kept by a failed recovery");
  }
}

NimboStatus Manager::Enable(std::optional<uint64_t> flags, std::optional<uint64_t> kill_switch) {
  std::lock_guard<std::mutex> hold(mutex_);
  ForgetKeptFileIfGone();
  if (preserveStateFile_) {
    TK_LOG(kLogError,
           "AuditPolicy: refusing to enable; a kept state file (from prior recovery or a failed "
           "Enable) has not yet been processed. Restart the service or remove the state file to "
           "proceed.");
    return Failed(kStatusInvalidOrUnpermittedStateEncountered);
  }
  const uint64_t effective_flags = flags.value_or(kDefaultSecurityEventFlags);
  const uint64_t effective_kill = kill_switch.value_or(0);
  const PersistCallback persist = [this]() { return PersistState(); };
  NimboStatus status = kStatusSuccess;
  if (tracker_.active) {
    const std::vector<SubcategorySetting> required =
        GetRequiredSubcategories(effective_flags, effective_kill);
    bool same = required.size() == tracker_.applied.size();
    for (size_t i = 0; same && i < required.size(); ++i) {
      same = SameGuid(required[i].subcategory, tracker_.applied[i].subcategory) &&
             required[i].flags == tracker_.applied[i].flags;
    }
    if (same) {
      TK_LOG(kLogDebug, "Audit policies unchanged (flags=0x%" PRIx64 ", killSwitch=0x%" PRIx64 ")",
             effective_flags, effective_kill);
      return kStatusSuccess;
    }
    TK_LOG(kLogDebug,
           "Audit policies differ, applying diff (flags=0x%" PRIx64 ", killSwitch=0x%" PRIx64 ")",
           effective_flags, effective_kill);
    status = ApplyPolicyDiff(required, effective_flags, effective_kill, persist);
  } else {
    status = EnableRequiredPolicies(effective_flags, effective_kill, persist);
    if (status != kStatusSuccess && store_->Exists()) preserveStateFile_ = true;
  }
  SettleStateFile();
  return status;
}

NimboStatus Manager::Disable() {
  std::lock_guard<std::mutex> hold(mutex_);
  ForgetKeptFileIfGone();
  if (tracker_.active) {
    const NimboStatus status = RestoreAllPolicies();
    if (status != kStatusSuccess) return status;
  } else {
    TK_LOG(kLogDebug, "Audit categories already disabled");
  }
  SettleStateFile();
  return kStatusSuccess;
}

NimboStatus Manager::EnableRequiredPolicies(uint64_t flags, uint64_t kill_switch,
                                            const PersistCallback& persist) {
  const std::vector<SubcategorySetting> required = GetRequiredSubcategories(flags, kill_switch);
  if (required.empty()) {
    TK_LOG(kLogDebug, "No audit categories required for ETW flags 0x%" PRIx64, flags);
    tracker_.Clear();
    return kStatusSuccess;
  }
  std::vector<GUID> guids;
  for (const SubcategorySetting& s : required) guids.push_back(s.subcategory);
  std::vector<AUDIT_POLICY_INFORMATION> none_pass;
  std::vector<AUDIT_POLICY_INFORMATION> apply_pass;
  NimboStatus status = kStatusSuccess;
  bool rollback = false;
  {
    Query query(guids);
    if (!query.ok()) {
      TK_LOG(kLogError, "Failed to query current audit policies, err=0x%08lx", query.error());
      status = kStatusFailureInAnExternalSoftwareComponent;
    } else {
      std::vector<SubcategorySetting> applied;
      for (size_t i = 0; i < required.size(); ++i) {
        const uint32_t current = query[i].AuditingInformation;
        const uint32_t target = required[i].flags;
        if (current == target) {
          TK_LOG(kLogDebug,
                 "Category already at target (0x%lx), not taking ownership (admin-configured)",
                 static_cast<unsigned long>(current));
          continue;
        }
        if (FindPrior(tracker_, required[i].subcategory) == nullptr) {
          tracker_.priorPolicies.push_back(query[i]);
        }
        if (NeedsNoneTransition(current, target)) {
          none_pass.push_back(Request(required[i].subcategory, kNone));
        }
        apply_pass.push_back(Request(required[i].subcategory, target));
        applied.push_back({required[i].subcategory, target});
      }
      tracker_.SetApplied(std::move(applied));
    }
  }
  if (status == kStatusSuccess) {
    if (apply_pass.empty()) {
      TK_LOG(kLogDebug, "All required policies already at target (not taking ownership)");
      return kStatusSuccess;
    }
    const NimboStatus persisted = persist();
    if (persisted != kStatusSuccess) {
      TK_LOG(kLogError, "AuditPolicy: write-ahead persist failed (status=%s); aborting Enable",
             NimboStatusToString(persisted));
      status = persisted;
    }
  }
  if (status == kStatusSuccess) {
    unsigned long error = 0;
    if (!none_pass.empty() && !SetPolicy(none_pass, error)) {
      TK_LOG(kLogError, "Failed to enable audit policies (NONE pass), err=0x%08lx", error);
      status = kStatusFailureInAnExternalSoftwareComponent;
      rollback = true;
    } else if (!SetPolicy(apply_pass, error)) {
      TK_LOG(kLogError, "Failed to enable audit policies, err=0x%08lx", error);
      status = kStatusFailureInAnExternalSoftwareComponent;
      rollback = true;
    }
  }
  if (status == kStatusSuccess) {
    TK_LOG(kLogDebug, "Enabled %zu audit categories (%zu NONE transitions)", apply_pass.size(),
           none_pass.size());
    return kStatusSuccess;
  }
  if (rollback && !none_pass.empty()) {
    RollbackNonePass(none_pass, nullptr, tracker_);
    TK_LOG(kLogWarning, "Rolling back cached audit policies due to application failure");
  } else {
    TK_LOG(kLogWarning, "Audit policy enable failed; cleaning up.");
  }
  tracker_.Clear();
  return Failed(status);
}

NimboStatus Manager::ApplyPolicyDiff(const std::vector<SubcategorySetting>& required,
                                     uint64_t flags, uint64_t kill_switch,
                                     const PersistCallback& persist) {
  const std::vector<SubcategorySetting> previous = tracker_.applied;
  PolicyDiff diff = BuildPolicyDiff(previous, required, tracker_, flags, kill_switch);
  if (diff.nonePass.empty() && diff.applyPass.empty()) {
    TK_LOG(kLogDebug, "ApplyPolicyDiff: no changes detected");
    return kStatusSuccess;
  }
  NimboStatus status = kStatusSuccess;
  bool passes_reached = false;
  AddedQuery added;
  unsigned long error = 0;
  if (!QueryAddedSubcategories(diff.added, required, added, error)) {
    TK_LOG(kLogError,
           "ApplyPolicyDiff: failed to query current policies for added GUIDs, "
           "err=0x%08lx",
           error);
    status = kStatusFailureInAnExternalSoftwareComponent;
  }
  if (status == kStatusSuccess && !added.owned.empty()) {
    Query records(added.owned);
    if (!records.ok()) {
      TK_LOG(kLogWarning, "Failed to cache original policies for %zu new categories, err=0x%08lx",
             added.owned.size(), records.error());
      status = kStatusFailureInAnExternalSoftwareComponent;
    } else {
      for (size_t i = 0; i < records.size(); ++i) {
        if (FindPrior(tracker_, records[i].AuditSubCategoryGuid) != nullptr) {
          TK_LOG(kLogDebug, "GUID already cached, skipping");
        } else {
          tracker_.priorPolicies.push_back(records[i]);
        }
      }
      TK_LOG(kLogDebug, "Cached %zu new original policies", added.owned.size());
    }
  }
  if (status == kStatusSuccess) {
    auto at_target = [&](const AUDIT_POLICY_INFORMATION& p) {
      return Contains(added.atTarget, p.AuditSubCategoryGuid);
    };
    std::erase_if(diff.nonePass, at_target);
    std::erase_if(diff.applyPass, at_target);
    std::vector<SubcategorySetting> write_ahead = previous;
    for (size_t i = 0; i < added.owned.size(); ++i) {
      const SubcategorySetting* wanted = FindSetting(required, added.owned[i]);
      const uint32_t target = wanted ? wanted->flags : kNone;
      if (NeedsNoneTransition(added.current[i], target)) {
        diff.nonePass.push_back(Request(added.owned[i], kNone));
      }
      if (wanted != nullptr) write_ahead.push_back(*wanted);
    }
    tracker_.SetApplied(write_ahead);
    const NimboStatus persisted = persist();
    if (persisted != kStatusSuccess) {
      TK_LOG(kLogError, "ApplyPolicyDiff: write-ahead persist failed (status=%s); aborting diff",
             NimboStatusToString(persisted));
      status = persisted;
    }
  }
  if (status == kStatusSuccess) {
    passes_reached = true;
    if (!diff.nonePass.empty() && !SetPolicy(diff.nonePass, error)) {
      TK_LOG(kLogError, "ApplyPolicyDiff: NONE pass failed, err=0x%08lx", error);
      status = kStatusFailureInAnExternalSoftwareComponent;
    } else if (!diff.applyPass.empty() && !SetPolicy(diff.applyPass, error)) {
      TK_LOG(kLogError, "ApplyPolicyDiff: apply pass failed, err=0x%08lx", error);
      status = kStatusFailureInAnExternalSoftwareComponent;
    }
  }
  if (status == kStatusSuccess) {
    std::vector<SubcategorySetting> final_list;
    for (const SubcategorySetting& old : previous) {
      if (Contains(diff.removed, old.subcategory)) continue;
      const SubcategorySetting* now = FindSetting(required, old.subcategory);
      final_list.push_back(now ? *now : old);
    }
    for (const GUID& guid : added.owned) {
      if (const SubcategorySetting* now = FindSetting(required, guid)) final_list.push_back(*now);
    }
    EraseGuids(tracker_.priorPolicies, diff.removed);
    tracker_.SetApplied(std::move(final_list));
    TK_LOG(kLogDebug, "ApplyPolicyDiff: applied %zu changes (%zu NONE transitions)",
           diff.applyPass.size(), diff.nonePass.size());
    return kStatusSuccess;
  }
  if (passes_reached && !diff.nonePass.empty())
    RollbackNonePass(diff.nonePass, &previous, tracker_);
  if (!added.owned.empty()) EraseGuids(tracker_.priorPolicies, added.owned);
  tracker_.SetApplied(previous);
  return Failed(status);
}

NimboStatus Manager::RestoreAllPolicies() {
  const std::vector<SubcategorySetting> applied = tracker_.applied;
  if (applied.empty()) {
    TK_LOG(kLogDebug, "No cached audit policies to restore");
    tracker_.Clear();
    return kStatusSuccess;
  }
  TK_LOG(kLogDebug, "Restoring %zu audit policies (batched)", applied.size());
  std::vector<GUID> guids;
  for (const SubcategorySetting& s : applied) guids.push_back(s.subcategory);
  std::vector<AUDIT_POLICY_INFORMATION> none_batch;
  std::vector<AUDIT_POLICY_INFORMATION> rollback_batch;
  std::vector<AUDIT_POLICY_INFORMATION> restore_batch;
  {
    Query query(guids);
    if (!query.ok()) {
      TK_LOG(kLogError, "RestoreAllPolicies: failed to query current policies, err=0x%08lx",
             query.error());
      return Failed(kStatusFailureInAnExternalSoftwareComponent);
    }
    for (size_t i = 0; i < guids.size(); ++i) {
      const uint32_t current = query[i].AuditingInformation;
      const AUDIT_POLICY_INFORMATION* prior = FindPrior(tracker_, guids[i]);
      const uint32_t target = prior ? prior->AuditingInformation : kNone;
      if (current == target) continue;
      if (NeedsNoneTransition(current, target)) {
        none_batch.push_back(Request(guids[i], kNone));
        rollback_batch.push_back(Request(guids[i], current));
      }
      restore_batch.push_back(Request(guids[i], target));
    }
  }
  if (restore_batch.empty()) {
    TK_LOG(kLogDebug, "RestoreAllPolicies: all categories already at target");
    tracker_.Clear();
    return kStatusSuccess;
  }
  unsigned long error = 0;
  bool ok = true;
  if (!none_batch.empty() && !SetPolicy(none_batch, error)) {
    TK_LOG(kLogError, "RestoreAllPolicies: NONE batch failed, err=0x%08lx", error);
    ok = false;
  } else if (!SetPolicy(restore_batch, error)) {
    TK_LOG(kLogError, "RestoreAllPolicies: restore batch failed, err=0x%08lx", error);
    ok = false;
  }
  if (ok) {
    EraseGuids(tracker_.priorPolicies, guids);
    tracker_.SetApplied({});
    TK_LOG(kLogDebug, "RestoreAllPolicies: restored %zu categories (%zu NONE transitions)",
           restore_batch.size(), none_batch.size());
    return kStatusSuccess;
  }
  if (!rollback_batch.empty() && !SetPolicy(rollback_batch, error)) {
    TK_LOG(kLogError, "RestoreAllPolicies: rollback batch failed, err=0x%08lx", error);
  }
  return Failed(kStatusFailureInAnExternalSoftwareComponent);
}

PolicyTracker Manager::TrackerForTesting() {
  std::lock_guard<std::mutex> hold(mutex_);
  return tracker_;
}

RecoveryState Manager::RecoveryStateForTesting() {
  std::lock_guard<std::mutex> hold(mutex_);
  return recoveryState_;
}

bool Manager::PreserveStateFileForTesting() {
  std::lock_guard<std::mutex> hold(mutex_);
  return preserveStateFile_;
}

}  // namespace AuditPolicy
