// The process actions on real children: listing, kill and suspend by pid
// and by entity id, the refusals, and the responses they send.
#include "responseactions/process/process_operation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "events/cache/process_cache.h"
#include "events/cache/process_cache_test_util.h"
#include "platform/process/process_info.h"
#include "platform/process/process_test_util.h"
#include "responseactions/feature_state.h"
#include "responseactions/response_actions_test_util.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/processes.h"

namespace {

namespace Ops = ResponseActions::ProcessOperation;

class ProcessOperationTest : public tkprobe::FeatureFixture {
 protected:
  void TearDown() override {
    SetAgentPid(-1);
    FeatureFixture::TearDown();
  }

  static void SetAgentPid(int32_t pid) {
    ResponseActions::FeatureState& state = ResponseActions::State();
    Mutex::LockGuard hold(state.settingsLock);
    state.agentPid = pid;
  }

  // Runs the action as the intake would and returns the content of its one
  // response.
  Quorvel::QuorvelMap Run(const std::string& command, uint64_t pid,
                          const std::string& entity_id = "", bool tree = false,
                          bool skip_critical = false) {
    const std::string id = "pa-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_);
    Ops::HandleAction(command, "c", id, entity_id, NowSeconds(), pid, tree, skip_critical);
    EXPECT_TRUE(WaitForResponses(id));
    std::vector<Quorvel::QuorvelMap> sent = sent_->For(id);
    Quorvel::QuorvelMap content;
    if (sent.size() == 1) {
      EXPECT_EQ(sent[0].GetMapByPath("EndpointActions.data.output.content", content),
                kStatusSuccess);
      std::string message;
      last_error_ = sent[0].GetStringByPath("error.message", message) == kStatusSuccess
                        ? message
                        : std::string();
    } else {
      ADD_FAILURE() << "responses sent for " << id << ": " << sent.size();
    }
    return content;
  }

  static std::string Code(const Quorvel::QuorvelMap& content) {
    std::string code;
    (void)content.GetString("code", code);
    return code;
  }

  // The listed entry of pid, read through the listing operation.
  static bool FindEntry(uint64_t pid, Ops::RunningProcessEntry& out) {
    Ops::Operations operations;
    std::vector<Ops::RunningProcessEntry> entries;
    if (operations.ListProcesses(entries) != kStatusSuccess) return false;
    for (const Ops::RunningProcessEntry& entry : entries) {
      if (entry.pid == pid) {
        out = entry;
        return true;
      }
    }
    return false;
  }

  // The account the platform names this test's own user by (the children
  // run as the same user).
  static std::string UserName() {
    ProcessInfo info;
    info.pid = static_cast<uint64_t>(::getpid());
    if (PlatformProcesses::GetProcessInfo(info, ProcessInfoPart::User, nullptr) != kStatusSuccess) {
      return "";
    }
    return winemu::Utf16ToUtf8(info.user.account);
  }

  int serial_ = 0;
  std::string last_error_;
};

TEST_F(ProcessOperationTest, ParsingNeedsParametersAndAPidOrAnEntityId) {
  struct Case {
    const char* command;
    const char* json;  // the "parameters" map, null for none
    NimboStatus status;
    uint64_t pid;
    const char* entity;
    bool tree;
    bool skip;
  };
  const Case cases[] = {
      {"running-processes", nullptr, kStatusSuccess, 0, "", false, false},
      {"kill-process", nullptr, kStatusExternalFailure, 0, "", false, false},
      {"kill-process", "", kStatusExternalFailure, 0, "", false, false},
      {"suspend-process", "pid", kStatusSuccess, 42, "", false, false},
      {"kill-process", "entity", kStatusSuccess, 0, "abc", false, false},
      {"kill-process", "both flags", kStatusSuccess, 42, "abc", true, true},
      {"kill-process", "flags not boolean", kStatusSuccess, 42, "", false, false},
      {"get-file", "pid", kStatusExternalFailure, 0, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + (c.json ? c.json : "(none)"));
    Quorvel::QuorvelMap document;
    if (c.json != nullptr) {
      Quorvel::QuorvelMap parameters;
      const std::string shape = c.json;
      if (shape == "pid" || shape == "both flags" || shape == "flags not boolean") {
        (void)parameters.SetU64("pid", 42);
      }
      if (shape == "entity" || shape == "both flags")
        (void)parameters.SetString("entity_id", "abc");
      if (shape == "both flags") {
        (void)parameters.SetBool("tree", true);
        (void)parameters.SetBool("skip_critical_process", true);
      }
      if (shape == "flags not boolean") {
        (void)parameters.SetString("tree", "yes-please");
        (void)parameters.SetU64("skip_critical_process", 7);
      }
      (void)document.SetMap("parameters", parameters);
    }
    std::string entity;
    uint64_t pid = 0;
    bool tree = false;
    bool skip = false;
    EXPECT_EQ(Ops::ParseAction(document, c.command, entity, pid, tree, skip), c.status);
    if (c.status != kStatusSuccess) continue;
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(entity, c.entity);
    EXPECT_EQ(tree, c.tree);
    EXPECT_EQ(skip, c.skip);
  }
}

TEST_F(ProcessOperationTest, ResultCodesFollowTheStatus) {
  struct Case {
    const char* command;
    NimboStatus status;
    bool noAction;
    const char* code;
  };
  const Case cases[] = {
      {"running-processes", kStatusSuccess, false, "ra_running-processes_success_done"},
      {"running-processes", kStatusNotFound, false, "ra_running-processes_error_failure"},
      {"running-processes", kStatusNotPermitted, false, "ra_running-processes_error_failure"},
      {"kill-process", kStatusSuccess, true, "ra_kill-process_success_no-action"},
      {"kill-process", kStatusSuccess, false, "ra_kill-process_success_done"},
      {"kill-process", kStatusNotSupported, false, "ra_kill-process_error_not-supported"},
      {"kill-process", kStatusNotPermitted, false, "ra_kill-process_error_not-permitted"},
      {"kill-process", kStatusNotFound, false, "ra_kill-process_error_not-found"},
      {"kill-process", kStatusInvalidInput, false, "ra_kill-process_error_invalid-input"},
      {"kill-process", kStatusTimestampMismatch, false, "ra_kill-process_error_failure"},
      {"suspend-process", kStatusSuccess, true, "ra_suspend-process_success_no-action"},
      {"suspend-process", kStatusNotFound, false, "ra_suspend-process_error_not-found"},
      {"suspend-process", kStatusNotImplemented, false, "ra_suspend-process_error_failure"},
      {"other", kStatusSuccess, false, "ra_other_error_failure"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ops::ResultCode(c.command, "id", c.status, c.noAction), c.code)
        << c.command << " " << c.status;
  }
}

TEST_F(ProcessOperationTest, TheListShowsChildrenWithEntityIdsUsersAndSuspendedState) {
  tktest::SleepingChild running;
  tktest::SleepingChild stopped;
  ASSERT_EQ(::kill(static_cast<pid_t>(stopped.pid()), SIGSTOP), 0);
  ASSERT_TRUE(stopped.WaitForState('T'));

  const Quorvel::QuorvelMap content = Run("running-processes", 0);
  EXPECT_EQ(Code(content), "ra_running-processes_success_done");
  EXPECT_TRUE(last_error_.empty());
  uint64_t count = 0;
  ASSERT_EQ(content.GetVectorSize("entries", count), kStatusSuccess);
  int seen = 0;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    ASSERT_EQ(content.GetMapAt("entries", i, entry), kStatusSuccess);
    uint64_t pid = 0;
    ASSERT_EQ(entry.GetU64("pid", pid), kStatusSuccess);
    if (pid != running.pid() && pid != stopped.pid()) continue;
    ++seen;
    std::string entity, user, command, state;
    EXPECT_EQ(entry.GetString("entity_id", entity), kStatusSuccess);
    EXPECT_EQ(entity.size(), 22u);
    EXPECT_EQ(entry.GetString("user", user), kStatusSuccess);
    EXPECT_FALSE(user.empty());
    EXPECT_EQ(user, UserName());
    EXPECT_EQ(entry.GetString("command", command), kStatusSuccess);
    EXPECT_NE(command.find("sleep"), std::string::npos) << command;
    const bool has_state = entry.GetString("state", state) == kStatusSuccess;
    if (pid == stopped.pid()) {
      EXPECT_TRUE(has_state);
      EXPECT_EQ(state, "suspended");
    } else {
      EXPECT_FALSE(has_state) << state;
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(ProcessOperationTest, KillByPidEndsTheChildAndNamesIt) {
  tktest::SleepingChild child;
  const Quorvel::QuorvelMap content = Run("kill-process", child.pid());
  EXPECT_EQ(Code(content), "ra_kill-process_success_done");
  EXPECT_TRUE(child.WaitForState('Z'));  // ended, not yet reaped
  uint64_t pid = 0;
  EXPECT_EQ(content.GetU64("pid", pid), kStatusSuccess);
  EXPECT_EQ(pid, child.pid());
  std::string command;
  EXPECT_EQ(content.GetString("command", command), kStatusSuccess);
  EXPECT_NE(command.find("sleep"), std::string::npos) << command;
  EXPECT_FALSE(content.HasKey("entity_id"));
}

TEST_F(ProcessOperationTest, KillByEntityIdResolvesThePidAndReportsIt) {
  tktest::SleepingChild child;
  Ops::RunningProcessEntry entry;
  ASSERT_TRUE(FindEntry(child.pid(), entry));
  ASSERT_FALSE(entry.entityId.empty());
  const Quorvel::QuorvelMap content = Run("kill-process", 0, entry.entityId);
  EXPECT_EQ(Code(content), "ra_kill-process_success_done");
  EXPECT_TRUE(child.WaitForState('Z'));  // ended, not yet reaped
  std::string entity;
  EXPECT_EQ(content.GetString("entity_id", entity), kStatusSuccess);
  EXPECT_EQ(entity, entry.entityId);
  uint64_t pid = 0;
  EXPECT_EQ(content.GetU64("pid", pid), kStatusSuccess);
  EXPECT_EQ(pid, child.pid());
  EXPECT_TRUE(content.HasKey("command"));
}

TEST_F(ProcessOperationTest, AnUnknownEntityIdIsNotFoundAndCarriesNoPid) {
  for (const char* command : {"kill-process", "suspend-process"}) {
    const Quorvel::QuorvelMap content = Run(command, 0, "AAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(Code(content), std::string("ra_") + command + "_error_not-found");
    EXPECT_FALSE(content.HasKey("pid"));
    EXPECT_EQ(last_error_, "Action failed. Check Vodazere logs for details");
  }
}

TEST_F(ProcessOperationTest, AReusedPidIsNeitherKilledNorSuspended) {
  tktest::SleepingChild child;
  Ops::RunningProcessEntry entry;
  ASSERT_TRUE(FindEntry(child.pid(), entry));
  // The creation time of an earlier process under the same pid.
  const uint64_t earlier = entry.creationTime - 60ull * 10000000ull;
  Ops::Operations operations;
  WString command;
  bool no_action = true;
  EXPECT_EQ(operations.KillProcess(child.pid(), false, false, command, no_action, earlier),
            kStatusTimestampMismatch);
  EXPECT_FALSE(no_action);
  EXPECT_EQ(Ops::ResultCode("kill-process", "id", kStatusTimestampMismatch, false),
            "ra_kill-process_error_failure");
  EXPECT_EQ(operations.SuspendProcess(child.pid(), false, false, command, no_action, earlier),
            kStatusNotFound);
  // With the critical check too the resolved time is kept and compared.
  EXPECT_EQ(operations.SuspendProcess(child.pid(), false, true, command, no_action, earlier),
            kStatusNotFound);
  EXPECT_EQ(child.State(), 'S');
  // Before 1970 is no creation time at all.
  EXPECT_EQ(operations.KillProcess(child.pid(), false, false, command, no_action, 12345),
            kStatusInvalidParameter);
  EXPECT_EQ(child.State(), 'S');
  // The right time does act.
  EXPECT_EQ(
      operations.KillProcess(child.pid(), false, false, command, no_action, entry.creationTime),
      kStatusSuccess);
  EXPECT_TRUE(child.WaitForState('Z'));  // ended, not yet reaped
}

TEST_F(ProcessOperationTest, TheAgentItselfAndTheManagementAgentAreRefused) {
  tktest::SleepingChild agent;
  SetAgentPid(static_cast<int32_t>(agent.pid()));
  for (const char* command : {"kill-process", "suspend-process"}) {
    for (const uint64_t pid : {static_cast<uint64_t>(::getpid()), uint64_t{agent.pid()}}) {
      const Quorvel::QuorvelMap content = Run(command, pid);
      EXPECT_EQ(Code(content), std::string("ra_") + command + "_error_not-permitted") << pid;
    }
  }
  EXPECT_EQ(agent.State(), 'S');
}

TEST_F(ProcessOperationTest, SuspendLeavesTheChildStoppedAndASecondSuspendDoesNothing) {
  tktest::SleepingChild child;
  Quorvel::QuorvelMap content = Run("suspend-process", child.pid());
  EXPECT_EQ(Code(content), "ra_suspend-process_success_done");
  EXPECT_TRUE(child.WaitForState('T'));
  content = Run("suspend-process", child.pid());
  EXPECT_EQ(Code(content), "ra_suspend-process_success_no-action");
  EXPECT_EQ(child.State(), 'T');
}

TEST_F(ProcessOperationTest, SuspendByEntityIdStopsTheChild) {
  tktest::SleepingChild child;
  Ops::RunningProcessEntry entry;
  ASSERT_TRUE(FindEntry(child.pid(), entry));
  const Quorvel::QuorvelMap content = Run("suspend-process", 0, entry.entityId, false, true);
  EXPECT_EQ(Code(content), "ra_suspend-process_success_done");
  EXPECT_TRUE(child.WaitForState('T'));
}

TEST_F(ProcessOperationTest, AGoneProcessIsNoActionForKillAndNotFoundForSuspend) {
  tktest::SleepingChild child;
  child.Kill();  // a zombie: the pid runs no process and cannot be reused yet
  for (const uint64_t pid : {uint64_t{child.pid()}, uint64_t{0}}) {
    EXPECT_EQ(Code(Run("kill-process", pid)), "ra_kill-process_success_no-action") << pid;
    EXPECT_EQ(Code(Run("suspend-process", pid)), "ra_suspend-process_error_not-found") << pid;
  }
}

TEST_F(ProcessOperationTest, ATreeIsRefusedOnceTheProcessIsKnown) {
  tktest::SleepingChild child;
  for (const char* command : {"kill-process", "suspend-process"}) {
    EXPECT_EQ(Code(Run(command, child.pid(), "", true)),
              std::string("ra_") + command + "_error_failure");
  }
  EXPECT_EQ(child.State(), 'S');
}

TEST_F(ProcessOperationTest, AnEntityIdFromTheProcessCacheCarriesItsCreationTime) {
  Events::Cache::ProcessCache& cache = Events::Cache::ProcessCache::Instance();
  tktest::SleepingChild reused;
  tktest::SleepingChild plain;
  Ops::RunningProcessEntry entry;
  ASSERT_TRUE(FindEntry(reused.pid(), entry));
  static int run = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++run);
  // The cached process ran under the pid a minute before the child took it.
  const std::string old_entity = "pa-old-" + tag;
  ASSERT_EQ(
      cache.AddProcess(reused.pid(), tktest::MakeEntry({reused.pid(), old_entity, "", 0,
                                                        entry.creationTime - 60ull * 10000000ull})),
      kStatusSuccess);
  Quorvel::QuorvelMap content = Run("kill-process", 0, old_entity);
  EXPECT_EQ(Code(content), "ra_kill-process_error_failure");
  uint64_t pid = 0;
  EXPECT_EQ(content.GetU64("pid", pid), kStatusSuccess);
  EXPECT_EQ(pid, reused.pid());
  EXPECT_EQ(Code(Run("suspend-process", 0, old_entity)), "ra_suspend-process_error_not-found");
  EXPECT_EQ(reused.State(), 'S');
  (void)cache.RetireProcess(reused.pid());

  // A cached record without a creation time acts without the check.
  const std::string bare_entity = "pa-bare-" + tag;
  ASSERT_EQ(cache.AddProcess(plain.pid(), tktest::MakeEntry({plain.pid(), bare_entity})),
            kStatusSuccess);
  EXPECT_EQ(Code(Run("kill-process", 0, bare_entity)), "ra_kill-process_success_done");
  EXPECT_TRUE(plain.WaitForState('Z'));  // ended, not yet reaped
  (void)cache.RetireProcess(plain.pid());
}

}  // namespace
