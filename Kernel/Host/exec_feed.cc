#include "Kernel/Host/exec_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "Kernel/KernelEmu/kernel_services.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"

namespace driverhost {

using namespace kernelemu;

namespace {

std::string FdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

uint64_t ParentOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return 0;
  // ") S ppid ..."
  return std::strtoull(text.c_str() + close + 4, nullptr, 10);
}

}  // namespace

bool ExecFeed::Start(const std::vector<std::string>& directories, Decide decide,
                     std::string* error) {
  decide_ = std::move(decide);
  fanotify_fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (fanotify_fd_ < 0) {
    *error = std::string("fanotify_init: ") + std::strerror(errno);
    return false;
  }
  for (const std::string& directory : directories) {
    if (fanotify_mark(fanotify_fd_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      directory.c_str()) != 0) {
      *error = "fanotify_mark " + directory + ": " + std::strerror(errno);
      close(fanotify_fd_);
      fanotify_fd_ = -1;
      return false;
    }
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { Run(); });
  return true;
}

void ExecFeed::Stop() {
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  // Closing the group lets every exec still waiting run.
  if (fanotify_fd_ >= 0) close(fanotify_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  fanotify_fd_ = stop_fd_ = -1;
}

void ExecFeed::Run() {
  alignas(fanotify_event_metadata) char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{fanotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = read(fanotify_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    ssize_t left = n;
    while (FAN_EVENT_OK(event, left)) {
      if (event->vers == FANOTIFY_METADATA_VERSION && event->fd >= 0) {
        Handle(event->fd, event->pid);
      }
      event = FAN_EVENT_NEXT(event, left);
    }
  }
}

void ExecFeed::Handle(int fd, int pid) {
  NTSTATUS status = STATUS_SUCCESS;
  if (static_cast<pid_t>(pid) != getpid()) {
    ProcessFacts facts;
    facts.process_id = static_cast<uint64_t>(pid);
    facts.parent_process_id = ParentOf(pid);
    facts.create_time = KeQuerySystemTimePrecise();
    facts.image_path = NtPathOfLinuxPath(FdPath(fd));
    CreateNotice notice;
    notice.parent_process_id = facts.parent_process_id;
    notice.creating_process_id = facts.parent_process_id;
    notice.image_file_name = facts.image_path;
    status = decide_(facts, notice);
  }
  fanotify_response response{fd, NT_SUCCESS(status) ? FAN_ALLOW : FAN_DENY};
  // Fails only while the group closes, which lets the exec go as well.
  (void)!write(fanotify_fd_, &response, sizeof response);
  close(fd);
}

}  // namespace driverhost
