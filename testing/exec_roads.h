// The roads by which a live test starts a payload: directly, and through the
// wrappers that exec a program without a fork (env; setpriv, which also
// changes the user to nobody), so that the payload's pid first runs the
// wrapper's image. The wrappers are copies in a directory of the test's
// own, which its driver host's exec watch holds as the kernel feature's
// holds /usr/bin. Tests only; root for the user change.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tktest {

struct ExecRoad {
  const char* name;
  // The wrapper and its arguments, before the payload's own words; empty:
  // the payload is started itself.
  std::vector<std::string> through;
};

// Copies env and setpriv into `directory` (made when missing) and gives
// the three roads.
inline std::vector<ExecRoad> ExecRoadsThrough(const std::string& directory) {
  std::filesystem::create_directories(directory);
  for (const char* wrapper : {"env", "setpriv"}) {
    std::filesystem::copy_file(std::string("/usr/bin/") + wrapper, directory + "/" + wrapper,
                               std::filesystem::copy_options::overwrite_existing);
  }
  return {
      {"direct", {}},
      {"env", {directory + "/env"}},
      {"setpriv", {directory + "/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}},
  };
}

}  // namespace tktest
