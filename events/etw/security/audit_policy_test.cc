// The audit-policy manager against the emulated system policy of the test's
// own sandbox: the subcategories the events need, ownership of only what it
// changed, NONE before taking bits away, the write-ahead state file, every
// audit call failing in turn, the recovery run after a crash (a child
// process killed after its write-ahead), and the state files it keeps.
#include "winemu/etw/audit_policy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "events/etw/security/audit_policy_manager.h"
#include "platform/install_layout.h"
#include "testing/forked_child.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"

namespace {

using AuditPolicy::Manager;
using AuditPolicy::RecoveryState;
using AuditPolicy::SubcategorySetting;
using winemu::AuditCall;
using winemu::GUID;

// Drives Manager objects against the emulated audit policy and checks the resulting settings,
// tracker and state file. Preset puts a row into a known state, Setting reads it back through the
// query call, and FailAuditCallForTesting arms a failure of the nth query or set. Recovery
// progress is kept per object, so a fresh Manager on the same sandbox plays the next start of the
// process. The AuditPolicyRules tests call only free functions and need no sandbox. Rows are named
// by the first GUID field, since the remaining fields are the same in all of them.
constexpr GUID Sub(uint32_t data1) {
  return GUID{data1, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
}
const GUID kLogon = Sub(0x0CCE9215);
const GUID kLogoff = Sub(0x0CCE9216);
const GUID kOtherSystem = Sub(0x0CCE9214);
const GUID kFileShare = Sub(0x0CCE9224);
// Listed in the order GetRequiredSubcategories returns them, because the first test compares the
// two index by index. The file-share row is left out, as the default flags do not ask for it.
const uint32_t kDefaultRows[] = {0x0CCE9215, 0x0CCE9216, 0x0CCE921B, 0x0CCE921C,
                                 0x0CCE9235, 0x0CCE9227, 0x0CCE9211, 0x0CCE9214};

class AuditPolicyTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    saved_state_dir_ = InstallLib::StateDirectory;
    // This directory appears as "state" under root_, which lets the helpers below reach the same
    // file through plain Linux paths.
    InstallLib::OverrideStateDirectory(u"C:\\state");
  }
  void TearDown() override {
    // Disarms failures that a test armed but never reached, since they could otherwise hit a later
    // test.
    winemu::FailAuditCallForTesting(AuditCall::kQuery, 0, 0);
    winemu::FailAuditCallForTesting(AuditCall::kSet, 0, 0);
    // Covers the manager and the Setting helper alike: each query result has to be handed back
    // through AuditFree, on error paths too.
    EXPECT_EQ(winemu::AuditOutstandingAllocationsForTesting(), 0u) << "a query result leaked";
    InstallLib::OverrideStateDirectory(saved_state_dir_);
    SandboxFixture::TearDown();
  }

  // Uses EXPECT because gtest's fatal ASSERT macros work only in functions returning void. Without
  // a result it returns 99, which none of the expected values equals.
  static uint32_t Setting(const GUID& guid) {
    winemu::AUDIT_POLICY_INFORMATION* out = nullptr;
    EXPECT_TRUE(winemu::AuditQuerySystemPolicy(&guid, 1, &out));
    const uint32_t value = out ? out->AuditingInformation : 99;
    winemu::AuditFree(out);
    return value;
  }
  // Goes through NONE first because a set request only adds bits: going from 3 to 1 directly would
  // leave 3. For 0 the NONE request is already the whole job. A failed ASSERT leaves only this
  // helper, not the calling test.
  static void Preset(const GUID& guid, uint32_t value) {
    const winemu::AUDIT_POLICY_INFORMATION none{guid, winemu::POLICY_AUDIT_EVENT_NONE, {}};
    ASSERT_TRUE(winemu::AuditSetSystemPolicy(&none, 1));
    if (value == 0) return;
    const winemu::AUDIT_POLICY_INFORMATION set{guid, value, {}};
    ASSERT_TRUE(winemu::AuditSetSystemPolicy(&set, 1));
  }
  std::string StateFile() { return ReadLinuxFile("state/audit_policy_state.json"); }
  bool StateFileExists() { return std::ifstream(root_ + "/state/audit_policy_state.json").good(); }
  void WriteStateFile(const std::string& text) {
    std::filesystem::create_directories(root_ + "/state");
    WriteLinuxFile("state/audit_policy_state.json", text);
  }

  WString saved_state_dir_;
};

TEST(AuditPolicyRules, RequiredSubcategoriesFollowTheFlagsAndTheKillSwitch) {
  const auto defaults = AuditPolicy::GetRequiredSubcategories(0x20BFF, 0);
  ASSERT_EQ(defaults.size(), 8u);
  for (size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_EQ(defaults[i].subcategory.Data1, kDefaultRows[i]);
    EXPECT_EQ(defaults[i].flags, 3u);
  }
  struct Case {
    uint64_t kill;
    int logon;  // -1: not required
  };
  // Killing 0x2 leaves success auditing alone (1), killing 0x1 and 0x8 leaves failure alone (2),
  // and 0xB kills all three, so the logon row disappears and another row comes first.
  for (const Case& c : {Case{0x2, 1}, Case{0x9, 2}, Case{0xB, -1}}) {
    const auto required = AuditPolicy::GetRequiredSubcategories(0x20BFF, c.kill);
    const bool has = required.front().subcategory.Data1 == 0x0CCE9215;
    EXPECT_EQ(has, c.logon >= 0) << c.kill;
    if (has) {
      EXPECT_EQ(required.front().flags, static_cast<uint32_t>(c.logon)) << c.kill;
    }
  }
  EXPECT_EQ(AuditPolicy::GetDefaultSecurityEventIds(),
            (std::vector<int32_t>{4624, 4625, 4634, 4648, 4672, 4697, 4698, 4702, 4720, 4800, 4801,
                                  5382}));
  struct Transition {
    uint32_t from;
    uint32_t to;
    bool none;
  };
  // NONE is needed when the current value has a bit the target lacks: 3 to 1 loses bit 2, while 1
  // to 3 only gains one. For 3 to 4 both low bits go, as 4 contains neither.
  for (const Transition& t :
       {Transition{3, 1, true}, Transition{0, 3, false}, Transition{1, 3, false},
        Transition{3, 3, false}, Transition{3, 0, true}, Transition{3, 4, true}}) {
    EXPECT_EQ(AuditPolicy::NeedsNoneTransition(t.from, t.to), t.none) << t.from << "->" << t.to;
  }
}

TEST(AuditPolicyRules, GuidTextIsThirtyFiveCharactersAndParsesStrictly) {
  EXPECT_EQ(AuditPolicy::GuidToText(kLogon), "0cce9215-69ae-11d9-bed3505054503030");
  GUID parsed{};
  ASSERT_EQ(AuditPolicy::ParseGuid("0CCE9215-69AE-11D9-BED3505054503030", parsed), kStatusSuccess);
  EXPECT_EQ(std::memcmp(&parsed, &kLogon, sizeof parsed), 0);
  // In turn: braces (37 characters), the usual form with a fourth dash (36), one digit short (34),
  // a non-hex last digit at the right length, and a wrong separator at index 8.
  for (const char* bad :
       {"{0cce9215-69ae-11d9-bed3505054503030}", "0cce9215-69ae-11d9-bed3-505054503030",
        "0cce9215-69ae-11d9-bed350505450303", "0cce9215-69ae-11d9-bed350505450303g",
        "0cce9215+69ae-11d9-bed3505054503030"}) {
    EXPECT_EQ(AuditPolicy::ParseGuid(bad, parsed), kStatusInvalidInput) << bad;
  }
}

TEST_F(AuditPolicyTest, EnableOwnsWhatItChangesAndDisablePutsItBack) {
  Preset(kLogoff, 3);  // an administrator's own setting
  Manager manager;
  ASSERT_EQ(manager.Recover(), kStatusSuccess);
  ASSERT_EQ(manager.Enable(std::nullopt, std::nullopt), kStatusSuccess);
  for (uint32_t row : kDefaultRows) EXPECT_EQ(Setting(Sub(row)), 3u) << std::hex << row;
  EXPECT_EQ(Setting(kFileShare), 0u);
  const auto tracker = manager.TrackerForTesting();
  EXPECT_EQ(tracker.applied.size(), 7u);  // not the logoff row
  ASSERT_TRUE(StateFileExists());
  EXPECT_NE(StateFile().find("\"applied_subcategories\""), std::string::npos);
  // The logoff row already had the needed value, so it appears neither among the prior settings
  // nor among the applied ones.
  EXPECT_EQ(StateFile().find("0cce9216"), std::string::npos);

  // The same request again goes through the diff, finds nothing to do and
  // writes no audit setting.
  const uint64_t sets = winemu::AuditCallCountForTesting(AuditCall::kSet);
  ASSERT_EQ(manager.Enable(std::nullopt, std::nullopt), kStatusSuccess);
  EXPECT_EQ(winemu::AuditCallCountForTesting(AuditCall::kSet), sets);

  ASSERT_EQ(manager.Disable(), kStatusSuccess);
  EXPECT_EQ(Setting(kLogon), 0u);
  EXPECT_EQ(Setting(kLogoff), 3u);
  EXPECT_FALSE(StateFileExists());
  EXPECT_FALSE(manager.TrackerForTesting().active);
}

TEST_F(AuditPolicyTest, TakingBitsAwayGoesThroughNoneAndTheDiffRestoresRemovedRows) {
  Preset(kLogon, 2);
  Manager manager;
  // Successes only (failed logons killed): 2 -> 1 needs NONE first, as set
  // requests only add bits.
  ASSERT_EQ(manager.Enable(std::nullopt, 0x2), kStatusSuccess);
  EXPECT_EQ(Setting(kLogon), 1u);
  // Now the vault events are killed too: their subcategory goes back to its
  // prior setting, the others stay owned.
  ASSERT_EQ(manager.Enable(std::nullopt, 0x2 | 0x20000), kStatusSuccess);
  EXPECT_EQ(Setting(kOtherSystem), 0u);
  EXPECT_EQ(manager.TrackerForTesting().applied.size(), 7u);
  // And the file-share events are asked for: a new subcategory is owned.
  ASSERT_EQ(manager.Enable(0x20BFF | 0x4000, 0x2 | 0x20000), kStatusSuccess);
  EXPECT_EQ(Setting(kFileShare), 3u);
  ASSERT_EQ(manager.Disable(), kStatusSuccess);
  // The row goes back to 2, its value before the first enable, not to the 1 it held in between, so
  // the prior setting must outlive each diff.
  EXPECT_EQ(Setting(kLogon), 2u);
  EXPECT_EQ(Setting(kFileShare), 0u);
  EXPECT_FALSE(StateFileExists());
}

TEST_F(AuditPolicyTest, EveryFailingAuditCallOfAFirstEnableLeavesAStateThatRecovers) {
  Preset(kLogon, 2);
  // Query 1 is the first enable's; set 1 is its NONE pass (logon 2 -> 3
  // needs none, so the apply pass is set 1), set 2 does not exist.
  struct Case {
    const char* name;
    AuditCall call;
    int nth;
    bool fileKept;
  };
  const Case cases[] = {
      {"the query", AuditCall::kQuery, 1, false},
      {"the apply pass", AuditCall::kSet, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager manager;
    ASSERT_EQ(manager.Recover(), kStatusSuccess);
    winemu::FailAuditCallForTesting(c.call, c.nth, 5);
    EXPECT_EQ(manager.Enable(std::nullopt, std::nullopt),
              kStatusFailureInAnExternalSoftwareComponent);
    EXPECT_FALSE(manager.TrackerForTesting().active);
    // The query runs before the write-ahead, so its failure leaves no file. The apply pass runs
    // after it, so the file must survive as the record of the prior settings.
    EXPECT_EQ(StateFileExists(), c.fileKept);
    EXPECT_EQ(manager.PreserveStateFileForTesting(), c.fileKept);
    EXPECT_EQ(Setting(kLogon), 2u);
    if (c.fileKept) {
      EXPECT_EQ(manager.Enable(std::nullopt, std::nullopt),
                kStatusInvalidOrUnpermittedStateEncountered);
      // The next start restores the first settings and removes the file.
      Manager next;
      // A second manager is needed: the first one's recovery is already Done, so another Recover
      // on it would return without reading the file.
      ASSERT_EQ(next.Recover(), kStatusSuccess);
      EXPECT_FALSE(StateFileExists());
      EXPECT_EQ(Setting(kLogon), 2u);
      EXPECT_EQ(Setting(kLogoff), 0u);
    }
  }
}

TEST_F(AuditPolicyTest, ANonePassFollowedByAFailedApplyPassIsRolledBack) {
  Preset(kLogon, 3);
  Manager manager;
  winemu::FailAuditCallForTesting(AuditCall::kSet, 2, 5);  // the apply pass after NONE
  EXPECT_EQ(manager.Enable(std::nullopt, 0x2), kStatusFailureInAnExternalSoftwareComponent);
  // NONE had already cleared this row when the apply pass failed, so reading 3 shows that the
  // rollback wrote it back.
  EXPECT_EQ(Setting(kLogon), 3u);
  EXPECT_EQ(Setting(kLogoff), 0u);
}

TEST_F(AuditPolicyTest, AFailedDiffOrRestoreKeepsWhatIsOwnedForTheNextCall) {
  Manager manager;
  ASSERT_EQ(manager.Enable(std::nullopt, std::nullopt), kStatusSuccess);
  const auto before = manager.TrackerForTesting();
  // The count starts when the failure is armed: the enable above has made set calls already, yet 1
  // means the next one. Each armed failure fires once, which is why the last Disable below
  // succeeds.
  winemu::FailAuditCallForTesting(AuditCall::kSet, 1, 5);
  EXPECT_EQ(manager.Enable(std::nullopt, 0x4), kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(manager.TrackerForTesting().applied.size(), before.applied.size());
  EXPECT_EQ(Setting(kLogoff), 3u);
  // Disable also depends on a query, so it is made to fail there first and then at a set call.
  // Both times the tracker stays active, so the next call can try again.
  winemu::FailAuditCallForTesting(AuditCall::kQuery, 1, 5);
  EXPECT_EQ(manager.Disable(), kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_TRUE(manager.TrackerForTesting().active);
  EXPECT_TRUE(StateFileExists());
  winemu::FailAuditCallForTesting(AuditCall::kSet, 1, 5);
  EXPECT_EQ(manager.Disable(), kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_TRUE(manager.TrackerForTesting().active);
  ASSERT_EQ(manager.Disable(), kStatusSuccess);
  for (uint32_t row : kDefaultRows) EXPECT_EQ(Setting(Sub(row)), 0u) << std::hex << row;
  EXPECT_FALSE(StateFileExists());
}

// A store that ends the process right after the write-ahead is on disk,
// before any audit setting is changed.
class CrashAfterWrite : public AuditPolicy::FileStateStore {
 public:
  NimboStatus Write(const Buffer& data) override {
    // The base class finishes its rename first, so the next start finds a complete file. SIGKILL
    // cannot be caught, so no destructor or cleanup runs and the return is never reached.
    const NimboStatus status = FileStateStore::Write(data);
    ::kill(::getpid(), SIGKILL);
    return status;
  }
};

TEST_F(AuditPolicyTest, AProcessKilledAfterItsWriteAheadIsUndoneAtTheNextStart) {
  Preset(kLogon, 1);
  for (bool killed_mid_way : {true, false}) {
    SCOPED_TRACE(killed_mid_way ? "killed between write-ahead and set" : "killed after enable");
    // The pipe tells the two cases apart: a child that finishes enabling sends its status, one
    // that dies first closes the pipe without a byte.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    tktest::ForkedChild child = tktest::ForkedChild::Fork([&] {
      ::close(ready[0]);
      // The explicit base-class pointer gives both arms of the conditional a common type.
      Manager manager(killed_mid_way ? std::unique_ptr<AuditPolicy::StateStore>(new CrashAfterWrite)
                                     : std::make_unique<AuditPolicy::FileStateStore>());
      const NimboStatus status = manager.Enable(std::nullopt, std::nullopt);
      const int32_t code = status;
      (void)::write(ready[1], &code, sizeof code);
      ::pause();  // until the parent kills it
    });
    ASSERT_GT(child.pid(), 0);
    ::close(ready[1]);
    int32_t code = 1;
    // The parent has closed its own write end by now. Were it still open, read would not report
    // end of file after the child's death and would block here.
    const ssize_t got = ::read(ready[0], &code, sizeof code);
    ::close(ready[0]);
    if (!killed_mid_way) {
      ASSERT_EQ(got, static_cast<ssize_t>(sizeof code));
      EXPECT_EQ(code, kStatusSuccess);
      EXPECT_EQ(Setting(kLogon), 3u);
      ::kill(child.pid(), SIGKILL);
    } else {
      EXPECT_EQ(got, 0);  // it died before answering
    }
    const std::optional<int> status = child.WaitForExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status));
    ASSERT_TRUE(StateFileExists());
    Manager next;
    ASSERT_EQ(next.Recover(), kStatusSuccess);
    EXPECT_EQ(next.RecoveryStateForTesting(), RecoveryState::Done);
    EXPECT_FALSE(StateFileExists());
    // Holds for both runs: after the early kill the row never left 1, after the late one it goes
    // from 3 back to 1. So the second pass starts from the Preset value again.
    EXPECT_EQ(Setting(kLogon), 1u);
    EXPECT_EQ(Setting(kLogoff), 0u);
  }
}

TEST_F(AuditPolicyTest, StateFilesThatCannotBeTrustedAreKept) {
  const std::string prior =
      "{\"subcategory_guid\":\"0cce9215-69ae-11d9-bed3505054503030\",\"category_guid\":"
      "\"69979249-797a-11d9-bed3505054503030\",\"auditing_information\":0}";
  const std::string applied = "{\"guid\":\"0cce9215-69ae-11d9-bed3505054503030\",\"flags\":3}";
  struct Case {
    const char* name;
    std::string text;
    NimboStatus status;
    bool stays;      // in place, blocking enable
    bool keptAside;  // moved to the ".rejected" name
  };
  // A newer schema, text that does not parse and an applied entry without its prior one are
  // errors, and the file stays. Other errors of form count as a mismatch and move the file aside,
  // 4294967296 among them, as it does not fit 32 bits. An empty applied set ends in removal.
  const Case cases[] = {
      {"a newer schema", "{\"schema_version\":2,\"applied_subcategories\":[" + applied + "]}",
       kStatusInvalidInput, true, false},
      {"not JSON", "not json at all", kStatusInvalidInput, true, false},
      {"an applied entry without its prior setting",
       "{\"schema_version\":1,\"applied_subcategories\":[" + applied + "]}", kStatusInvalidInput,
       true, false},
      {"schema 0", "{\"schema_version\":0}", kStatusSuccess, false, true},
      {"no schema", "{\"original_policies\":[" + prior + "]}", kStatusSuccess, false, true},
      {"schema beyond 32 bits", "{\"schema_version\":4294967296}", kStatusSuccess, false, true},
      {"a braced GUID",
       "{\"schema_version\":1,\"original_policies\":[" + prior +
           "],\"applied_subcategories\":[{\"guid\":\"{0cce9215-69ae-11d9-bed3505054503030}\","
           "\"flags\":3}]}",
       kStatusSuccess, false, true},
      {"an empty applied set",
       "{\"schema_version\":1,\"original_policies\":[" + prior + "],\"applied_subcategories\":[]}",
       kStatusSuccess, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ + "/state/audit_policy_state.json.rejected");
    WriteStateFile(c.text);
    Manager manager;
    EXPECT_EQ(manager.Recover(), c.status);
    EXPECT_EQ(StateFileExists(), c.stays);
    EXPECT_EQ(std::ifstream(root_ + "/state/audit_policy_state.json.rejected").good(), c.keptAside);
    EXPECT_EQ(manager.PreserveStateFileForTesting(), c.stays);
    if (c.stays) {
      EXPECT_EQ(manager.RecoveryStateForTesting(), RecoveryState::FailedOnce);
      EXPECT_EQ(manager.Enable(std::nullopt, std::nullopt),
                kStatusInvalidOrUnpermittedStateEncountered);
      // Removed from outside: the next call enables normally.
      std::filesystem::remove(root_ + "/state/audit_policy_state.json");
      EXPECT_EQ(manager.Enable(std::nullopt, std::nullopt), kStatusSuccess);
      EXPECT_EQ(manager.Disable(), kStatusSuccess);
    } else {
      EXPECT_EQ(manager.RecoveryStateForTesting(), RecoveryState::Done);
    }
  }
}

TEST_F(AuditPolicyTest, AStaleTemporaryFileDoesNotStopTheWrite) {
  std::filesystem::create_directories(root_ + "/state");
  WriteLinuxFile("state/audit_policy_state.json.tmp", "left by a crash");
  Manager manager;
  ASSERT_EQ(manager.Enable(std::nullopt, std::nullopt), kStatusSuccess);
  EXPECT_TRUE(StateFileExists());
  // The stale file was deleted and the new temporary one renamed away, so no file of that name may
  // remain.
  EXPECT_FALSE(std::ifstream(root_ + "/state/audit_policy_state.json.tmp").good());
  ASSERT_EQ(manager.Disable(), kStatusSuccess);
}

}  // namespace
