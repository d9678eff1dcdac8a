// The execute tests' launcher and interpreter: the service's child-process
// launcher installed as the execute runner, and the interpreter image the
// sandbox lacks (an empty executable "cmd.exe", run by the Windows layer's
// stand-in).
// Confined to test programs; the runner may be called from job threads.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/generic_utils.h"
#include "responseactions/command/execute_run.h"
#include "service/child/execute_child.h"
#include "winemu/files/volumes/volumes.h"

namespace tkexec {

inline void InstallLauncher() {
  (void)ResponseActions::Execute::SetChildLauncher(std::make_shared<Exec::ExecuteChildLauncher>());
}

// Places the interpreter image and the temporary directory in the current
// sandbox.
inline void PlaceInterpreter() {
  WString temp;
  ASSERT_EQ(GenericUtils::GetTempDirectory(temp), kStatusSuccess);
  std::string temp_path;
  ASSERT_TRUE(winemu::DosPathToLinux(temp, &temp_path));
  std::filesystem::create_directories(temp_path);
  std::string path;
  ASSERT_TRUE(winemu::DosPathToLinux(
      winemu::ExpandEnvironmentStringsW(ResponseActions::Execute::kInterpreterPath), &path));
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "";
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

}  // namespace tkexec
