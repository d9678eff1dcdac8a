// Helpers of the response tests: sleeping child processes entered into a
// private process cache as the process event source would record them,
// alerts whose "Events" name those processes, and parsed action entries.
// Test-only; every helper is confined to the calling thread except where
// noted.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "platform/process/process_test_util.h"
#include "rules/engine/responses/rule_action.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"

namespace tktest {

// The creation time of a process in 100-ns units since 1601, as the process
// event source records it.
inline uint64_t CreationTime(uint32_t pid) {
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  uint64_t creation = 0;
  EXPECT_TRUE(winemu::GetProcessTimes(process, &creation, nullptr, nullptr, nullptr));
  winemu::CloseHandle(process);
  return creation;
}

inline bool Running(const SleepingChild& child) {
  const char state = child.State();
  return state != 'Z' && state != '?';
}

// Sleeping children in a cache, with entity ids unique to this process and
// tag. The children are ended and reaped with the object.
class CachedChildren {
 public:
  CachedChildren(Events::Cache::ProcessCache& cache, std::string tag)
      : cache_(cache), tag_(std::move(tag)) {}

  // Starts a child and enters it (pid, unique pid, parent unique pid when
  // given, creation time, name "sleep"); its entity id is left in `id`.
  tktest::SleepingChild& Spawn(std::string& id, const std::string& parent = {}) {
    children_.push_back(std::make_unique<tktest::SleepingChild>());
    tktest::SleepingChild& child = *children_.back();
    id = NewId(child.pid());
    Events::Cache::ProcessCachePtr record = Events::Cache::ProcessCacheType::Create();
    record->SetPid(child.pid());
    record->SetUniquePid(id);
    if (!parent.empty()) record->SetUniqueParentPid(parent);
    record->SetProcessName(u"sleep");
    record->SetCreationTime(CreationTime(child.pid()));
    EXPECT_EQ(cache_.AddProcess(child.pid(), record), kStatusSuccess);
    return child;
  }

  std::string NewId(uint32_t pid) {
    return tag_ + "-" + std::to_string(::getpid()) + "-" + std::to_string(pid) + "-" +
           std::to_string(++ids_);
  }

 private:
  Events::Cache::ProcessCache& cache_;
  const std::string tag_;
  std::vector<std::unique_ptr<tktest::SleepingChild>> children_;
  uint64_t ids_ = 0;
};

// An alert whose "Events" name the processes, in order, under
// "process.entity_id".
inline std::shared_ptr<Quorvel::QuorvelMap> AlertNaming(const std::vector<std::string>& ids) {
  std::string json = R"({"Events":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    json += (i == 0 ? "" : ",") + std::string(R"({"process":{"entity_id":")") + ids[i] + "\"}}";
  }
  json += "]}";
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  EXPECT_EQ(alert->FromJson(json, 0), kStatusSuccess) << json;
  return alert;
}

// A parsed entry: "kill_process" (with "tree" when asked) or "rollback",
// naming the event at `state` by "process.entity_id".
inline std::shared_ptr<ResponseActions::RuleAction> MakeAction(const std::string& name,
                                                               uint32_t state = 0,
                                                               bool tree = false) {
  auto entry = std::make_shared<Quorvel::QuorvelMap>();
  const std::string json = R"({"action":")" + name + R"(","tree":)" + (tree ? "true" : "false") +
                           R"(,"state":)" + std::to_string(state) +
                           R"(,"field":"process.entity_id"})";
  EXPECT_EQ(entry->FromJson(json, 0), kStatusSuccess);
  auto action = std::make_shared<ResponseActions::RuleAction>();
  EXPECT_EQ(ResponseActions::ParseRuleAction(*action, entry), kStatusSuccess) << json;
  return action;
}

}  // namespace tktest
