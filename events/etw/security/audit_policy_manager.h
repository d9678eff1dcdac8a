// The audit-policy manager: Windows writes a security-log event only while
// the audit subcategory that produces it audits, so the manager works out
// the subcategories the monitored events need, switches on those not
// already set as needed, owns only the ones it changed and puts each back
// to its prior setting when the events are no longer wanted. Before any
// change it writes the prior settings and the settings it is about to own
// to "audit_policy_state.json" in the state directory (write-ahead), and
// the next start restores the machine from that file after a crash. A
// file that cannot be trusted stays on disk (or, when it has another
// schema, is kept aside under another name) and blocks enabling until it
// is gone, so the machine's first settings can still be restored by hand.
//
// Callers: the ETW controller through its audit slots (recovery in every
// configuration pass, enable with the kill switch, restore when auto-
// enabling is off and whenever tracing stops); the events plugin reads the
// default event ids.
// Thread-safety: every entry point holds the manager's mutex for its whole
// run, audit calls and state-file work included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"
#include "winemu/base/wstring.h"
#include "winemu/etw/audit_policy.h"

namespace AuditPolicy {

struct MonitoredEvent {
  uint64_t flag;
  const char* eventId;
  const char* description;
};

struct SubcategoryRequirement {
  winemu::GUID subcategory;
  const char* name;
  std::vector<MonitoredEvent> events;
  bool splitSuccessFailure;
};

// The 12 subcategories and the events each one produces, in scan order.
const std::vector<SubcategoryRequirement>& SubcategoryTable();

struct SubcategorySetting {
  winemu::GUID subcategory;
  uint32_t flags;
};

struct PolicyTracker {
  bool active = false;
  std::vector<winemu::AUDIT_POLICY_INFORMATION> priorPolicies;
  std::vector<SubcategorySetting> applied;
  void Clear();
  void SetApplied(std::vector<SubcategorySetting> settings);
};

struct PolicyDiff {
  std::vector<winemu::AUDIT_POLICY_INFORMATION> nonePass;
  std::vector<winemu::AUDIT_POLICY_INFORMATION> applyPass;
  std::vector<winemu::GUID> added;
  std::vector<winemu::GUID> removed;
};

enum class RecoveryState { NotAttempted = 0, FailedOnce = 1, Done = 2 };

// How the manager reaches its state file.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual NimboStatus Read(Buffer& out) = 0;
  virtual NimboStatus Write(const Buffer& data) = 0;
  virtual void Remove() = 0;
  virtual bool Exists() = 0;
  // Moves an unusable file out of the way under another name, so that it
  // stays for an administrator without being read again.
  virtual void KeepAside() = 0;
};

// The file in the state directory, replaced through a temporary file.
class FileStateStore : public StateStore {
 public:
  NimboStatus Read(Buffer& out) override;
  NimboStatus Write(const Buffer& data) override;
  void Remove() override;
  bool Exists() override;
  void KeepAside() override;
};

// <state directory>audit_policy_state.json.
WString GetStateFilePath();
// The name an unusable state file is kept under.
WString GetKeptAsideStateFilePath();
// 35-character GUID text ("0cce9215-69ae-11d9-bed3505054503030"), and back:
// 0 or kStatusInvalidInput.
std::string GuidToText(const winemu::GUID& guid);
NimboStatus ParseGuid(std::string_view text, winemu::GUID& out);

// The 12 event ids of the default events, in table order.
std::vector<int32_t> GetDefaultSecurityEventIds();
inline constexpr uint64_t kDefaultSecurityEventFlags = 0x20BFF;

// The subcategories the events of `enabled_etw_flags` minus `kill_switch` need,
// with the value each needs, in table order.
std::vector<SubcategorySetting> GetRequiredSubcategories(uint64_t enabled_etw_flags,
                                                         uint64_t kill_switch);
// The passes that take the owned `previous` settings to `required`.
PolicyDiff BuildPolicyDiff(const std::vector<SubcategorySetting>& previous,
                           const std::vector<SubcategorySetting>& required,
                           const PolicyTracker& tracker, uint64_t enabled_etw_flags,
                           uint64_t kill_switch);
// Whether going from `current` to `target` needs a POLICY_AUDIT_EVENT_NONE
// first (bits can only be taken away by NONE).
bool NeedsNoneTransition(uint32_t current, uint32_t target);
// "none", "success|failure", "success", "failure" or "unknown".
std::string AuditingValueText(uint32_t value);

class Manager {
 public:
  Manager();
  explicit Manager(std::unique_ptr<StateStore> store);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The process's one manager.
  static Manager& Instance();
  static NimboStatus RecoverOnStartup();
  static NimboStatus EnableSubcategories(std::optional<uint64_t> flags = std::nullopt,
                                         std::optional<uint64_t> kill_switch = std::nullopt);
  static NimboStatus DisableSubcategories();

  // The same on this manager.
  NimboStatus Recover();
  NimboStatus Enable(std::optional<uint64_t> flags, std::optional<uint64_t> kill_switch);
  NimboStatus Disable();

  // Copies for tests.
  PolicyTracker TrackerForTesting();
  RecoveryState RecoveryStateForTesting();
  bool PreserveStateFileForTesting();

 private:
  using PersistCallback = std::function<NimboStatus()>;

  NimboStatus EnableRequiredPolicies(uint64_t flags, uint64_t kill_switch,
                                     const PersistCallback& persist);
  NimboStatus ApplyPolicyDiff(const std::vector<SubcategorySetting>& required, uint64_t flags,
                              uint64_t kill_switch, const PersistCallback& persist);
  NimboStatus RestoreAllPolicies();
  NimboStatus PersistState();
  NimboStatus RecoverFromStateFile();
  NimboStatus LoadState(const Buffer& data, bool& mismatch);
  void ForgetKeptFileIfGone();
  void SettleStateFile();

  std::mutex mutex_;
  PolicyTracker tracker_;
  RecoveryState recoveryState_ = RecoveryState::NotAttempted;
  std::unique_ptr<StateStore> store_;
  bool preserveStateFile_ = false;
};

}  // namespace AuditPolicy
