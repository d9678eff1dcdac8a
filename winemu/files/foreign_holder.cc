/*
 * Forks children that act as a second process on files. A holder uses two pipes: the child sends
 * its open status through one, then blocks on the other until Release writes a byte and closes it.
 */
#include "winemu/files/foreign_holder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace winemu {
namespace {

// False on an error or when the pipe ends early, as when the child dies before reporting.
bool ReadAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Retries when a signal interrupts the wait; a child killed by a signal gives -1.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ForeignFileHolder::ForeignFileHolder(const WString& path, ACCESS_MASK access, DWORD share_mode,
                                     DWORD disposition) {
  int to_parent[2];
  int to_child[2];
  if (pipe2(to_parent, O_CLOEXEC) != 0) return;
  if (pipe2(to_child, O_CLOEXEC) != 0) {
    close(to_parent[0]);
    close(to_parent[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    HANDLE h = nullptr;
    const NTSTATUS status = NtCreateFile(&h, access, path, nullptr, FILE_ATTRIBUTE_NORMAL,
                                         share_mode, disposition, FILE_SYNCHRONOUS_IO_NONALERT);
    const ssize_t ignored = write(to_parent[1], &status, sizeof(status));
    (void)ignored;
    char c;
    while (read(to_child[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);  // the child's descriptions (and the file) close with it
  }
  // The parent drops its copy of the write end, or the read below could wait forever on a dead
  // child.
  close(to_parent[1]);
  close(to_child[0]);
  to_child_ = to_child[1];
  if (pid_ < 0 || !ReadAll(to_parent[0], &open_status_, sizeof(open_status_))) {
    open_status_ = STATUS_UNSUCCESSFUL;
  }
  close(to_parent[0]);
}

ForeignFileHolder::~ForeignFileHolder() { Release(); }

void ForeignFileHolder::Release() {
  // The child must be told to end before Reap waits for it, or both would block.
  if (to_child_ >= 0) {
    const char c = 1;
    const ssize_t ignored = write(to_child_, &c, 1);
    (void)ignored;
    close(to_child_);
    to_child_ = -1;
  }
  if (pid_ > 0) {
    Reap(pid_);
    pid_ = -1;
  }
}

int RunInChildProcess(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  // Only the low eight bits survive, so a result of 256 comes back as 0.
  if (pid == 0) _exit(body() & 0xFF);
  return Reap(pid);
}

}  // namespace winemu
