// Helpers of the process cache tests: entries built from their identity
// facts, and a real child process that a test starts and ends, so that the
// cache opens real handles and the sweep sees a real exit.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "events/cache/process_cache_type.h"

extern char** environ;

namespace tktest {

struct EntryFacts {
  // Written as {pid, unique pid[, parent unique pid[, start key[, creation
  // time]]]}; what is left out is none.
  EntryFacts(uint32_t pid_ = 0, std::string unique_pid_ = {}, std::string parent_unique_pid_ = {},
             int64_t start_key_ = 0, uint64_t creation_time_ = 0)
      : pid(pid_),
        unique_pid(std::move(unique_pid_)),
        parent_unique_pid(std::move(parent_unique_pid_)),
        start_key(start_key_),
        creation_time(creation_time_) {}
  uint32_t pid;
  std::string unique_pid;
  std::string parent_unique_pid;  // none when empty
  int64_t start_key;              // none when 0
  uint64_t creation_time;         // none when 0
};

inline Events::Cache::ProcessCachePtr MakeEntry(const EntryFacts& facts) {
  auto entry = Events::Cache::ProcessCacheType::Create();
  entry->SetPid(facts.pid);
  if (!facts.unique_pid.empty()) entry->SetUniquePid(facts.unique_pid);
  if (!facts.parent_unique_pid.empty()) entry->SetUniqueParentPid(facts.parent_unique_pid);
  if (facts.start_key != 0) entry->SetProcessStartKey(facts.start_key);
  if (facts.creation_time != 0) entry->SetCreationTime(facts.creation_time);
  return entry;
}

// A sleeping child process, ended and reaped by End or the destructor.
class SpawnedSleeper {
 public:
  SpawnedSleeper() {
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "1000";
    char* argv[] = {sleep_path, seconds, nullptr};
    if (posix_spawn(&pid_, sleep_path, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~SpawnedSleeper() { End(); }
  SpawnedSleeper(const SpawnedSleeper&) = delete;
  SpawnedSleeper& operator=(const SpawnedSleeper&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  bool started() const { return pid_ > 0; }
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tktest
