/*
 * Holds program starts in watched directories until a callback has judged them, using fanotify
 * permission events. Start opens the group, marks the directories and launches one reader thread;
 * Run takes events off the group and passes each usable one to Handle, which gathers the facts,
 * asks decide_ and writes the verdict back. The exec stays blocked in the kernel all that time,
 * which is why ExecArguments can still read its arguments from the caller's memory. Events are
 * judged one after another on that thread, so a slow decision also delays the execs queued behind
 * it.
 */
#include "Kernel/Host/exec_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "Kernel/KernelEmu/kernel_services.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/command_line.h"

namespace driverhost {

using namespace kernelemu;

namespace {

// Resolves a descriptor of this process through its /proc link. readlink adds no NUL, so the
// string is built from the returned length; a failed read gives an empty path.
std::string FdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The program name in the stat line may itself hold spaces and parentheses, so the search starts
// from the last ')'. In "42 (a) b) S 7 1", the 7 stands four characters after it. An unreadable or
// short line gives 0.
uint64_t ParentOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return 0;
  // ") S ppid ..."
  return std::strtoull(text.c_str() + close + 4, nullptr, 10);
}

std::string ReadProcText(int pid, const char* name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

// A NUL ends an argument rather than separating two: "ls\0-l\0" gives "ls" and "-l" with no empty
// third entry, while an empty argument in the middle is kept.
std::vector<std::string> SplitAtNul(const std::string& data) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find('\0', at);
    if (end == std::string::npos) end = data.size();
    parts.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Reads a NUL-ended pointer array and the strings it points to from the
// memory behind `mem` (at most 4096 strings of at most 128 KiB in all).
bool ReadStringVector(int mem, uint64_t address, std::vector<std::string>* out) {
  constexpr size_t kLimit = 4096;
  constexpr size_t kBytes = 128 * 1024;
  size_t total = 0;
  for (size_t i = 0; i < kLimit; ++i) {
    uint64_t pointer = 0;
    if (pread(mem, &pointer, sizeof pointer, static_cast<off_t>(address + i * 8)) !=
        static_cast<ssize_t>(sizeof pointer)) {
      return false;
    }
    if (pointer == 0) return true;
    std::string text;
    char chunk[256];
    for (;;) {
      // Resumes after the bytes already gathered, so a string longer than one chunk, or a short
      // read, continues where it stopped.
      const ssize_t n = pread(mem, chunk, sizeof chunk, static_cast<off_t>(pointer + text.size()));
      if (n <= 0) return false;
      const char* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<size_t>(n)));
      text.append(chunk,
                  end != nullptr ? static_cast<size_t>(end - chunk) : static_cast<size_t>(n));
      if (end != nullptr) break;
      if (total + text.size() > kBytes) return false;
    }
    total += text.size();
    out->push_back(std::move(text));
  }
  // An array with no null pointer among its first 4096 entries still counts as read, cut to those
  // strings.
  return true;
}

}  // namespace

std::vector<std::string> ExecArguments(int pid) {
  // The exec waits inside the system call, before the new image replaces
  // the old one: /proc/<pid>/cmdline still shows the caller's arguments,
  // while the call's own arguments are still in the caller's memory.
  std::vector<std::string> arguments;
  const std::string call = ReadProcText(pid, "syscall");
  unsigned long long number = 0;
  unsigned long long args[6] = {};
  // Seven conversions mean a call number and its six arguments. A task shown as "running", or one
  // outside a system call (-1 and two addresses), yields fewer and falls through to cmdline.
  if (std::sscanf(call.c_str(), "%llu %llx %llx %llx %llx %llx %llx", &number, &args[0], &args[1],
                  &args[2], &args[3], &args[4], &args[5]) == 7) {
    uint64_t argv = 0;
    // execve takes the path first and argv second; execveat has a directory descriptor in front,
    // which moves argv to third.
    if (number == SYS_execve) argv = args[1];
    if (number == SYS_execveat) argv = args[2];
    if (argv != 0) {
      const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
      if (mem >= 0) {
        // A partly read list is dropped, so that a truncated command line is not taken for the
        // whole one.
        if (!ReadStringVector(mem, argv, &arguments)) arguments.clear();
        close(mem);
      }
      if (!arguments.empty()) return arguments;
    }
  }
  // Not inside an exec call (or its memory cannot be read): what the
  // process shows of itself.
  return SplitAtNul(ReadProcText(pid, "cmdline"));
}

bool ExecFeed::Start(const std::vector<std::string>& directories, Decide decide,
                     std::string* error) {
  decide_ = std::move(decide);
  // Permission events need a group of a content class; a plain notification group could only
  // report the exec, not hold it.
  fanotify_fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (fanotify_fd_ < 0) {
    *error = std::string("fanotify_init: ") + std::strerror(errno);
    return false;
  }
  for (const std::string& directory : directories) {
    // The mark covers files directly inside the directory; those in its subdirectories need a mark
    // of their own.
    if (fanotify_mark(fanotify_fd_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      directory.c_str()) != 0) {
      *error = "fanotify_mark " + directory + ": " + std::strerror(errno);
      close(fanotify_fd_);
      fanotify_fd_ = -1;
      return false;
    }
  }
  if (!stop_.Open(error)) {
    Stop();
    return false;
  }
  // Started last: the thread uses decide_, the group and the stop descriptor without a lock, so
  // all three must be set by now.
  reader_ = std::thread([this] { Run(); });
  return true;
}

void ExecFeed::Stop() {
  stop_.Signal();
  // The reader must be gone before the group closes, since it still polls, reads and answers on
  // that descriptor.
  if (reader_.joinable()) reader_.join();
  // Closing the group lets every exec still waiting run.
  if (fanotify_fd_ >= 0) close(fanotify_fd_);
  fanotify_fd_ = -1;
  stop_.Close();
}

void ExecFeed::Run() {
  alignas(fanotify_event_metadata) char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{fanotify_fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the group is read, so a stop leaves queued events unanswered; closing the
    // group releases them.
    if (fds[1].revents != 0) return;
    const ssize_t n = read(fanotify_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    ssize_t left = n;
    while (FAN_EVENT_OK(event, left)) {
      // An event without a file, such as a queue overflow, carries a negative descriptor and has
      // nothing to answer.
      if (event->vers == FANOTIFY_METADATA_VERSION && event->fd >= 0) {
        Handle(event->fd, event->pid);
      }
      event = FAN_EVENT_NEXT(event, left);
    }
  }
}

void ExecFeed::Handle(int fd, int pid) {
  NTSTATUS status = STATUS_SUCCESS;
  // The host's own execs skip the decision and keep the initial success status, so they are
  // allowed.
  if (static_cast<pid_t>(pid) != getpid()) {
    ProcessFacts facts;
    facts.process_id = static_cast<uint64_t>(pid);
    facts.parent_process_id = ParentOf(pid);
    // The time at which the event is handled, not the time the process was forked.
    facts.create_time = KeQuerySystemTimePrecise();
    facts.image_path = NtPathOfLinuxPath(FdPath(fd));
    CreateNotice notice;
    notice.parent_process_id = facts.parent_process_id;
    notice.creating_process_id = facts.parent_process_id;
    notice.image_file_name = facts.image_path;
    // Has to be read before the response is written: once allowed, the exec replaces the memory
    // that holds these arguments.
    notice.command_line = winemu::BuildWindowsCommandLine(ExecArguments(pid));
    status = decide_(facts, notice);
  }
  fanotify_response response{static_cast<__s32>(fd),
                             static_cast<__u32>(NT_SUCCESS(status) ? FAN_ALLOW : FAN_DENY)};
  // Fails only while the group closes, which lets the exec go as well.
  (void)!write(fanotify_fd_, &response, sizeof response);
  // The event's descriptor belongs to this process and also identifies the event in the response,
  // so it is closed only after the write.
  close(fd);
}

}  // namespace driverhost
