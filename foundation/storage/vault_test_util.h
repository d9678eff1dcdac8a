// Helpers for the tests of the vault and the configuration store: a pump
// that moves the manual clock forward while an operation sleeps through its
// retries, a rename hook that fails on demand, and byte access to the
// vault's files through their Linux paths. Confined to the test's thread,
// except the pump's own thread, which only advances the clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/internal/test_support.h"
#include "foundation/storage/vault_lib.h"
#include "platform/files/whole_file_test_util.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace tktest {

// The rename hook: the first `failures` renames fail (a negative count:
// every rename), the others go to the system. Counts every call.
inline std::atomic<int> g_move_failures{0};
inline std::atomic<int> g_move_calls{0};
inline bool FlakyMove(const char16_t* from, const char16_t* to, uint32_t flags) {
  g_move_calls.fetch_add(1);
  const int left = g_move_failures.load();
  if (left < 0) return false;
  if (left > 0) {
    g_move_failures.fetch_sub(1);
    return false;
  }
  return winemu::MoveFileExW(from, to, flags);
}
inline void FailRenames(int failures) {
  g_move_calls.store(0);
  g_move_failures.store(failures);
  Vault::SetMoveFunctionForTesting(&FlakyMove);
}
inline void RestoreRenames() { Vault::SetMoveFunctionForTesting(nullptr); }

inline std::string LinuxPath(const WString& dos_path) {
  std::string out;
  EXPECT_TRUE(winemu::DosPathToLinux(dos_path, &out));
  return out;
}

inline std::string ReadBytes(const std::string& linux_path) {
  return tktest::ReadWholeLinuxFile(linux_path);
}

inline void WriteBytes(const std::string& linux_path, const std::string& bytes) {
  std::ofstream(linux_path, std::ios::binary | std::ios::trunc) << bytes;
}

// The names in the vault directory that end in "-vault.tmp".
inline std::vector<std::string> TempFiles(const Vault& vault) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(LinuxPath(vault.directory()))) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 10 && name.ends_with("-vault.tmp")) names.push_back(name);
  }
  return names;
}

}  // namespace tktest
