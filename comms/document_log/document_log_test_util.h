// Helpers of the document log's tests: identifiers in the log's 24-byte
// form, a walk callback that collects them, and the start of this test
// program again as a child for the tests that kill a writer.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/status.h"

namespace tktest {

// "doc-" and n in 20 digits: identifiers that sort as their numbers do.
inline std::string Id(int n) {
  char text[32];
  std::snprintf(text, sizeof(text), "doc-%020d", n);
  return std::string(text, 24);
}

// A walk callback that appends each identifier to the std::vector<std::string>
// it is given.
inline NimboStatus CollectIds(const uint8_t*, uint64_t, const char* id, int*, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(std::string(id, 24));
  return kStatusSuccess;
}

// Starts this test program again as a child that runs only the tests
// `filter` names, with `variable` ("NAME=value") added to its environment.
// A forked copy of this multi-threaded process could inherit a lock held by
// another thread, the allocator's among them: everything the child needs is
// prepared before the fork, and after it only execve runs. The child's pid,
// or -1 when the fork failed.
//
// With `tmpfs_dir`, the child runs in a mount namespace of its own (made
// private, so nothing it mounts reaches the host) with a tmpfs of
// `tmpfs_options` ("size=256k") mounted on `tmpfs_dir`: a small file system
// that the test fills without touching the host's disks. Needs root; a
// child that cannot make it exits with 126.
inline pid_t SpawnTestChild(const std::string& filter, const std::string& variable,
                            const char* tmpfs_dir = nullptr, const char* tmpfs_options = nullptr) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  variables.push_back(variable);
  std::vector<char*> envp;
  for (std::string& text : variables) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string gtest_filter = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), gtest_filter.data(), nullptr};
  const pid_t child = fork();
  if (child == 0) {
    if (tmpfs_dir != nullptr &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount("tmpfs", tmpfs_dir, "tmpfs", MS_NOSUID | MS_NODEV, tmpfs_options) != 0)) {
      _exit(126);
    }
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  return child;
}

}  // namespace tktest
