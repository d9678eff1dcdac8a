// Stand-ins for programs the code under test starts by name: ScopedPath
// narrows the process's PATH to one directory for a test's scope, and an
// argument recorder is a script that writes the arguments it was started
// with, so a test sees what was started and how. Header-only, for the test
// programs of every folder. Confined to the test's thread (PATH is the
// process's own).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/wait_for.h"

namespace tktest {

// PATH is `directory` (made when missing) until the scope ends, then what
// it was before.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& directory) {
    if (const char* path = std::getenv("PATH")) saved_ = path;
    std::filesystem::create_directories(directory);
    ::setenv("PATH", directory.c_str(), 1);
  }
  ~ScopedPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> saved_;
};

// An executable script at `path` that writes its arguments, one a line,
// then "end", to "<path>.args".
inline void WriteArgumentRecorder(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" end > \"$0.args\"\n";
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// Whether the recorder at `path` was started.
inline bool RecorderStarted(const std::string& path) {
  return std::filesystem::exists(path + ".args");
}

// The arguments the recorder at `path` was started with, once it wrote
// them all (a failed expectation when it never does).
inline std::vector<std::string> RecordedArguments(const std::string& path) {
  std::vector<std::string> lines;
  EXPECT_TRUE(WaitFor([&] {
    lines.clear();
    std::ifstream in(path + ".args");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return !lines.empty() && lines.back() == "end";
  })) << path;
  if (!lines.empty()) lines.pop_back();
  return lines;
}

}  // namespace tktest
