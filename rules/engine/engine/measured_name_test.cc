// The name the engine's per-event measurement is recorded under: the
// cached process of the event's pid (path, else name, else none), kept per
// process so that the events of one process look it up once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "eventlib/file_event.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/queue_hooks.h"
#include "events/state/events_plugin_state.h"
#include "rules/engine/engine/evaluation.h"
#include "winemu/base/clock.h"

namespace RulesEngine {
namespace {

// Pids far above any this host hands out, so that no entry names a real
// process.
constexpr uint32_t kPid = 4190001;

WString W(const std::string& text) { return WString(text.begin(), text.end()); }

class MeasuredNameTest : public ::testing::Test {
 protected:
  void SetUp() override { tag_ = "m" + std::to_string(::getpid()); }
  void TearDown() override { Events::RemoveProcessCacheHooks(Events::PluginState()); }

  void Install(Events::Cache::ProcessCache& cache) {
    Events::InstallProcessCacheHooks(Events::PluginState(), cache);
  }

  // Enters a process under `pid`; an empty path or name is left unset.
  void Cache(Events::Cache::ProcessCache& cache, uint32_t pid, const std::string& entity,
             const std::string& path, const std::string& name) {
    Events::CachedProcess process = Events::Cache::ProcessCacheType::Create();
    process->SetPid(pid);
    process->SetUniquePid(entity);
    if (!path.empty()) process->SetProcessPath(W(path));
    if (!name.empty()) process->SetProcessName(W(name));
    ASSERT_EQ(cache.AddProcess(pid, process), kStatusSuccess);
  }

  static std::shared_ptr<FileEvent> EventOf(uint32_t pid, const std::string& entity) {
    auto event = std::make_shared<FileEvent>();
    event->SetPid(pid);
    if (!entity.empty()) event->SetUniquePid(entity);
    event->SetProcessPath(u"C:\\event\\own-path.exe");
    event->SetProcessName(u"own-name.exe");
    return event;
  }

  // Declared first: the process cache reads it.
  winemu::ScopedManualClock clock_;
  Events::Cache::ProcessCache cache_;
  EngineState state_;
  std::string tag_;
};

// Which name a measurement carries: never the event's own path or name.
TEST_F(MeasuredNameTest, TheNameComesFromTheCachedProcess) {
  struct Case {
    const char* what;
    bool installed;
    bool cached;
    std::string path;
    std::string name;
    uint32_t pid;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"path and name", true, true, "C:\\Apps\\tool.exe", "tool.exe", kPid, "C:\\Apps\\tool.exe"},
      {"name only", true, true, "", "tool.exe", kPid, "tool.exe"},
      {"cached process with neither", true, true, "", "", kPid, ""},
      {"no cached process", true, false, "", "", kPid, ""},
      {"no process cache", false, true, "C:\\Apps\\tool.exe", "tool.exe", kPid, ""},
      {"pid 0", true, true, "C:\\Apps\\tool.exe", "tool.exe", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events::Cache::ProcessCache cache;
    EngineState state;
    const std::string entity = tag_ + "-" + c.what;
    if (c.cached) Cache(cache, c.pid == 0 ? kPid : c.pid, entity, c.path, c.name);
    if (c.installed) Install(cache);
    // Asked twice: the kept name must be the name looked up.
    EXPECT_EQ(MeasuredProcessName(state, *EventOf(c.pid, entity)), c.expected);
    EXPECT_EQ(MeasuredProcessName(state, *EventOf(c.pid, entity)), c.expected);
    Events::RemoveProcessCacheHooks(Events::PluginState());
  }
}

// What is kept must never hide a later, different answer of the cache.
TEST_F(MeasuredNameTest, AKeptNameGivesWayToTheCachesNewAnswer) {
  Install(cache_);
  const std::string first = tag_ + "-first";
  const std::string second = tag_ + "-second";

  // Looked up before the process is cached: nothing is kept.
  EXPECT_EQ(MeasuredProcessName(state_, *EventOf(kPid, first)), "");
  Cache(cache_, kPid, first, "C:\\Apps\\first.exe", "first.exe");
  EXPECT_EQ(MeasuredProcessName(state_, *EventOf(kPid, first)), "C:\\Apps\\first.exe");

  // Another process takes the pid: its events get its own path.
  Cache(cache_, kPid, second, "C:\\Apps\\second.exe", "second.exe");
  EXPECT_EQ(MeasuredProcessName(state_, *EventOf(kPid, second)), "C:\\Apps\\second.exe");

  // An event without a unique pid looks up every time.
  const std::string third = tag_ + "-third";
  Cache(cache_, kPid, third, "C:\\Apps\\third.exe", "third.exe");
  EXPECT_EQ(MeasuredProcessName(state_, *EventOf(kPid, "")), "C:\\Apps\\third.exe");

  // Another process cache: the names kept from the first are dropped.
  Events::Cache::ProcessCache other;
  Cache(other, kPid, second, "C:\\Other\\second.exe", "second.exe");
  Install(other);
  EXPECT_EQ(MeasuredProcessName(state_, *EventOf(kPid, second)), "C:\\Other\\second.exe");
}

// Past the bound the kept names are dropped, and each is looked up again.
TEST_F(MeasuredNameTest, TheKeptNamesAreBounded) {
  Install(cache_);
  for (uint32_t i = 0; i <= kMeasuredNameCapacity; ++i) {
    const uint32_t pid = kPid + 1 + i;
    const std::string entity = tag_ + "-" + std::to_string(i);
    Cache(cache_, pid, entity, "C:\\Apps\\p" + std::to_string(i) + ".exe", "");
    ASSERT_EQ(MeasuredProcessName(state_, *EventOf(pid, entity)),
              "C:\\Apps\\p" + std::to_string(i) + ".exe");
    ASSERT_LE(state_.measuredNames.size(), kMeasuredNameCapacity);
  }
}

// The engine records its time for the event under the cached process's
// path.
TEST_F(MeasuredNameTest, EvaluationRecordsUnderTheCachedPath) {
  const std::string path = "C:\\Apps\\" + tag_ + "-evaluated.exe";
  const std::string entity = tag_ + "-evaluated";
  Cache(cache_, kPid, entity, path, "evaluated.exe");
  Install(cache_);
  (void)EvaluateEvent(state_, EventOf(kPid, entity));
  bool found = false;
  for (const auto& record : EventPerformanceMonitor::ExecutableTable().Records()) {
    if (record->name() == path) found = true;
    EXPECT_NE(record->name(), "C:\\event\\own-path.exe");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace RulesEngine
