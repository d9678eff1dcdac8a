// The behaviour rules `make run` installs, loaded as the feature loads a
// production ruleset and fed process starts shaped as this host's sensor
// reports them: each rule fires on its own behaviour and on nothing else,
// the sequence only for the children of one parent within its 30 seconds,
// and the /dev/shm rule in prevent mode ends a real process.
#include "testing/local_run_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/sync/mutex.h"
#include "eventlib/categoriser/event_updater.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache.h"
#include "rules/engine/engine/engine_services_test_util.h"
#include "rules/engine/engine/evaluation.h"
#include "rules/engine/responses/response_job.h"
#include "rules/engine/responses/response_services_test_util.h"
#include "rules/engine/responses/response_test_util.h"
#include "rules/engine/rules/ruleset_loader.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace RulesEngine {
namespace {

struct Start {
  std::u16string name;
  std::u16string executable;
  std::u16string parentName;
  std::string parent = "parent-1";
};

class LocalRunRulesTest : public ::testing::Test {
 protected:
  void Load(ProtectionMode mode) {
    state_.services = std::make_shared<tktest::TestEngineServices>(
        [this](Quorvel::QuorvelMap& alert) { return Keep(alert, sent_); }, &cache_, pool_.get());
    RulesetResult result;
    result.status = Response::kActionSuccess;
    ASSERT_EQ(
        LoadRuleset(state_, Buffer(tktest::LocalRunRulesArtifact()), Production, mode, result),
        kStatusSuccess);
    EXPECT_EQ(result.status, Response::kActionSuccess) << result.message;
    Mutex::SrwSharedGuard hold(state_.lock);
    EXPECT_EQ(state_.rules.size(), 5u) << result.message;
  }

  void TearDown() override { ResponseActions::StopRuleResponses(*pool_); }

  NimboStatus Keep(Quorvel::QuorvelMap& alert, std::vector<std::string>& into) {
    std::string id;
    EXPECT_EQ(alert.GetStringByPath("rule.id", id), kStatusSuccess);
    std::lock_guard<std::mutex> lock(mutex_);
    into.push_back(id);
    return kStatusSuccess;
  }

  // The rule ids alerted since the last call, sorted.
  std::vector<std::string> TakeSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(sent_);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<Event> StartEvent(const Start& start, uint32_t pid = 0,
                                    const std::string& entity = "", int32_t opcode = 1) {
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetOpcode(opcode);
    event->SetPid(pid != 0 ? pid : ++pid_);
    event->SetUniquePid(entity.empty() ? "child-" + std::to_string(pid_) : entity);
    event->SetProcessName(start.name);
    event->SetProcessPath(start.executable);
    event->SetUniqueParentPid(start.parent);
    event->SetParentProcessName(start.parentName);
    // The categories, types and actions, as the process source's
    // enrichment gives them.
    EventUpdater::UpdateProcessEvent(event.get());
    return event;
  }

  std::unique_ptr<ResponseActions::RuleResponsePool> MakePool() {
    ResponseActions::ResponsePoolOptions options;
    options.threads = 1;
    options.queueCapacity = 4;
    options.services = std::make_shared<tktest::TestResponseServices>(
        cache_, [this](Quorvel::QuorvelMap& alert) { return Keep(alert, responded_); });
    return std::make_unique<ResponseActions::RuleResponsePool>(
        std::make_shared<ResponseActions::ResponseThreadList>(), std::move(options));
  }

  winemu::ScopedManualClock clock_;
  Events::Cache::ProcessCache cache_;
  tktest::CachedChildren children_{cache_, "lr"};
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::string> responded_;
  std::unique_ptr<ResponseActions::RuleResponsePool> pool_ = MakePool();
  EngineState state_;
  uint32_t pid_ = 5000;
};

TEST_F(LocalRunRulesTest, EachStartRaisesExactlyItsRules) {
  Load(1);
  const std::string tmp = tktest::kRuleTmpProgram;
  const std::string shell = tktest::kRuleNetworkShell;
  const std::string shm = tktest::kRuleShmProgramKilled;
  struct Case {
    const char* what;
    Start start;
    std::vector<std::string> rules;
  };
  const Case cases[] = {
      {"program in /tmp", {u"dropper", u"Z:\\tmp\\dropper", u"bash"}, {tmp}},
      {"program in /tmp, any case", {u"Dropper", u"z:\\TMP\\Dropper", u"bash"}, {tmp}},
      {"program in /dev/shm", {u"x", u"Z:\\dev\\shm\\x", u"bash"}, {tmp, shm}},
      {"shell under socat", {u"sh", u"Z:\\usr\\bin\\sh", u"socat"}, {shell}},
      {"bash under sshd", {u"bash", u"Z:\\usr\\bin\\bash", u"sshd"}, {shell}},
      {"shell under a shell", {u"sh", u"Z:\\usr\\bin\\sh", u"bash"}, {}},
      {"socat itself", {u"socat", u"Z:\\usr\\bin\\socat", u"bash"}, {}},
      {"/tmp's neighbour", {u"tool", u"Z:\\tmpfiles\\tool", u"bash"}, {}},
      {"system program", {u"true", u"Z:\\usr\\bin\\true", u"bash"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start start = c.start;
    start.parent = std::string("p-") + c.what;  // no sequence across cases
    ASSERT_EQ(EvaluateEvent(state_, StartEvent(start)), kStatusSuccess);
    std::vector<std::string> expected = c.rules;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(TakeSent(), expected);
  }
}

TEST_F(LocalRunRulesTest, EndOfAProcessInTmpIsNoNewBehaviour) {
  Load(1);
  auto end = StartEvent({u"dropper", u"Z:\\tmp\\dropper", u"bash"}, 0, "", 2);
  ASSERT_EQ(EvaluateEvent(state_, end), kStatusSuccess);
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(LocalRunRulesTest, DownloadChmodExecOfOneParentWithinThirtySeconds) {
  Load(1);
  const std::string sequence = tktest::kRuleDownloadChmodExec;
  const std::string tmp = tktest::kRuleTmpProgram;
  // Event times in 100-ns units, one second apart unless a step says.
  uint64_t now = 134000000000000000ull;
  auto feed = [&](const Start& start, uint64_t after_seconds = 1) {
    now += after_seconds * 10000000ull;
    auto event = StartEvent(start);
    event->SetTimestamp(now);
    ASSERT_EQ(EvaluateEvent(state_, event), kStatusSuccess);
  };
  // One parent, in order: the sequence fires with the exec.
  feed({u"curl", u"Z:\\usr\\bin\\curl", u"bash", "shell-a"});
  feed({u"chmod", u"Z:\\usr\\bin\\chmod", u"bash", "shell-a"});
  EXPECT_TRUE(TakeSent().empty());
  feed({u"payload", u"Z:\\tmp\\payload", u"bash", "shell-a"});
  EXPECT_EQ(TakeSent(), (std::vector<std::string>{tmp, sequence}));

  // The steps split over two parents: no sequence.
  feed({u"wget", u"Z:\\usr\\bin\\wget", u"bash", "shell-b"});
  feed({u"chmod", u"Z:\\usr\\bin\\chmod", u"bash", "shell-c"});
  feed({u"payload", u"Z:\\tmp\\payload", u"bash", "shell-b"});
  EXPECT_EQ(TakeSent(), (std::vector<std::string>{tmp}));

  // Out of order: the exec before the chmod ends nothing.
  feed({u"wget", u"Z:\\usr\\bin\\wget", u"bash", "shell-d"});
  feed({u"payload", u"Z:\\tmp\\payload", u"bash", "shell-d"});
  EXPECT_EQ(TakeSent(), (std::vector<std::string>{tmp}));

  // The exec 31 s after the download is too late; 29 s is in time.
  feed({u"curl", u"Z:\\usr\\bin\\curl", u"bash", "shell-e"});
  feed({u"chmod", u"Z:\\usr\\bin\\chmod", u"bash", "shell-e"}, 10);
  feed({u"payload", u"Z:\\tmp\\payload", u"bash", "shell-e"}, 21);
  EXPECT_EQ(TakeSent(), (std::vector<std::string>{tmp}));
  feed({u"curl", u"Z:\\usr\\bin\\curl", u"bash", "shell-f"});
  feed({u"chmod", u"Z:\\usr\\bin\\chmod", u"bash", "shell-f"}, 10);
  feed({u"payload", u"Z:\\tmp\\payload", u"bash", "shell-f"}, 19);
  EXPECT_EQ(TakeSent(), (std::vector<std::string>{tmp, sequence}));
}

TEST_F(LocalRunRulesTest, ShmProgramInPreventModeIsEnded) {
  Load(2);
  std::string entity;
  tktest::SleepingChild& child = children_.Spawn(entity);
  ASSERT_EQ(EvaluateEvent(state_, StartEvent({u"sleep", u"Z:\\dev\\shm\\sleep", u"bash"},
                                             child.pid(), entity)),
            kStatusSuccess);
  EXPECT_TRUE(child.WaitForState('Z'));
  // In prevent mode both matches go out from response jobs: the /tmp rule's
  // with nothing to do, the /dev/shm rule's after its kill.
  ASSERT_TRUE(tktest::WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return responded_.size() == 2;
  }));
  std::lock_guard<std::mutex> lock(mutex_);
  std::sort(responded_.begin(), responded_.end());
  EXPECT_EQ(responded_,
            (std::vector<std::string>{tktest::kRuleTmpProgram, tktest::kRuleShmProgramKilled}));
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace RulesEngine
