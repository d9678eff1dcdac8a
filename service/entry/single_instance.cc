#include "service/entry/single_instance.h"

#include <charconv>
#include <string>

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/install_layout.h"
#include "winemu/processes/processes.h"

namespace SingleInstance {
namespace {

constexpr uint64_t kPidFileLimit = 64;

// The pid written in the pid file; 0 when it cannot be read.
uint32_t ReadPid(const WString& path) {
  Buffer contents;
  if (Vantrell::File::ReadWholeFile(path, contents, false, kPidFileLimit) != kStatusSuccess) {
    return 0;
  }
  const std::string_view text = contents.View();
  uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return error == std::errc() && end != text.data() ? pid : 0;
}

}  // namespace

NimboStatus InstanceClaim::Take(uint32_t& running_pid) {
  running_pid = 0;
  const WString state = InstallLib::GetStateDirectory();
  const WString pid_path = PlatformDir::JoinPath(state, kPidFileName);
  Mutex::FileLock::Create(lock_, PlatformDir::JoinPath(state, kLockFileName));
  const NimboStatus locked = lock_->Lock(true, false);
  if (locked == kStatusRequestedResourceIsAlreadyLocked) {
    lock_.reset();
    running_pid = ReadPid(pid_path);
    return kStatusAlreadyRunning;
  }
  if (locked != kStatusSuccess) {
    lock_.reset();
    return locked;
  }
  // The pid file belongs to the holder of the lock: an old one is from a
  // run that ended.
  const std::string pid = std::to_string(winemu::GetCurrentProcessId()) + "\n";
  (void)Vantrell::File::DeleteFile(pid_path);
  const NimboStatus written = Vantrell::File::WriteWholeFile(pid_path, pid.data(), pid.size());
  if (written != kStatusSuccess) {
    TK_LOG(kLogWarning, "Could not write the run's pid to %ws (%s)", pid_path.c_str(),
           NimboStatusToString(written));
  }
  return kStatusSuccess;
}

}  // namespace SingleInstance
