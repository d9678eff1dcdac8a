// A loop device for the live tests that run as root: an ext4 image in the
// test's own directory, attached with losetup and mounted there; unmounted
// and detached whatever happens. Also the shell runner those tests use.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tktest {

// Runs a shell command; its exit status.
inline int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when the tools a loop device needs are there.
inline bool LoopToolsPresent() {
  return Shell("command -v losetup >/dev/null && command -v mkfs.ext4 >/dev/null") == 0;
}

class LoopVolume {
 public:
  explicit LoopVolume(const std::string& dir) : image_(dir + "/disk.img"), mount_(dir + "/mnt") {
    std::filesystem::create_directories(mount_);
    if (Shell("truncate -s 8M '" + image_ + "' && mkfs.ext4 -q -F '" + image_ +
              "' >/dev/null 2>&1") != 0) {
      return;
    }
    FILE* out = popen(("losetup --find --show '" + image_ + "' 2>/dev/null").c_str(), "r");
    char line[256] = {};
    if (out != nullptr) {
      if (fgets(line, sizeof line, out) != nullptr) device_ = line;
      pclose(out);
    }
    while (!device_.empty() && std::isspace(static_cast<unsigned char>(device_.back()))) {
      device_.pop_back();
    }
  }
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;
  bool Mount() {
    mounted_ = !device_.empty() && mount(device_.c_str(), mount_.c_str(), "ext4", 0, nullptr) == 0;
    return mounted_;
  }
  void Unmount() {
    if (mounted_) (void)umount2(mount_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  ~LoopVolume() {
    Unmount();
    if (!device_.empty()) (void)Shell("losetup -d '" + device_ + "'");
  }
  // Empty when no loop device could be attached.
  const std::string& device() const { return device_; }
  const std::string& mount_point() const { return mount_; }
  uint32_t device_minor() const {
    struct stat st {};
    return stat(device_.c_str(), &st) == 0 ? ::minor(st.st_rdev) : 0;
  }

 private:
  std::string image_, mount_, device_;
  bool mounted_ = false;
};

}  // namespace tktest
