// A test fixture that gives each test its own C: drive: SetUp makes a fresh
// temporary directory and installs it as the sandbox root; TearDown checks
// that no Windows-layer handle was left open, restores the previous root
// and removes the directory. Header-only, for the test programs of every
// folder. Confined to the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/wait_for.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/files/volumes/volumes.h"

namespace tktest {

class SandboxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tk-sandbox-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    previous_root_ = winemu::SandboxRoot();
    winemu::SetSandboxRoot(root_);
    handles_before_ = winemu::OpenHandleCount();
  }

  void TearDown() override {
    EXPECT_EQ(winemu::OpenHandleCount(), handles_before_) << "a handle leaked";
    winemu::SetSandboxRoot(previous_root_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Writes and reads files under the sandbox with Linux paths relative to it.
  void WriteLinuxFile(const std::string& relative, const std::string& text) {
    std::ofstream(root_ + "/" + relative, std::ios::binary) << text;
  }
  std::string ReadLinuxFile(const std::string& relative) {
    std::ifstream in(root_ + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // An open without sharing of a file the test wrote is refused while any
  // other program holds the file, and programs on this host do hold new
  // files under the temporary directory for a moment (a live agent reads
  // what is written on the host's file systems). `open` (a call that gives
  // a HANDLE and sets the last error) is tried again while it fails with a
  // sharing violation; its last handle and last error are what it returns.
  template <typename Open>
  static winemu::HANDLE OpenWhileHeldElsewhere(Open open) {
    winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
    (void)WaitFor([&] {
      handle = open();
      return handle != winemu::INVALID_HANDLE_VALUE ||
             winemu::GetLastError() != winemu::ERROR_SHARING_VIOLATION;
    });
    return handle;
  }

  std::string root_;  // the Linux directory of C:

 private:
  std::string previous_root_;
  size_t handles_before_ = 0;
};

}  // namespace tktest
