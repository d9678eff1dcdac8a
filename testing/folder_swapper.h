// tktest::FolderSwapper and tktest::InPrivateTmpfs: what a local user does
// to make root act on a path the user controls, for the tests of the code
// that acts as root in folders users own. A FolderSwapper is a forked child
// that drops to an unprivileged user and exchanges two names of its own
// folder (renameat2 RENAME_EXCHANGE) in a loop until it is stopped: one a
// real folder, the other a link to a folder of root's, so a name looked up
// twice leads to the user's file once and to root's the next time.
// InPrivateTmpfs runs a body in a forked child with a mount namespace of its
// own and a tmpfs mounted on a folder, so nothing the test does reaches the
// host's file systems. Confined to the test's thread.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "testing/forked_child.h"
#include "testing/wait_for.h"

namespace tktest {

// The user the tests act as: nobody, whom no file of the test belongs to
// unless the test gives it.
inline constexpr uid_t kUnprivilegedUid = 65534;

// Drops this process to `uid` (groups too); false when it cannot.
inline bool BecomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

class FolderSwapper {
 public:
  // Starts the child: as `uid`, it makes `link` a symbolic link to
  // `link_target` (when `link_target` is not empty) and then exchanges
  // `folder` and `link` until stopped.
  FolderSwapper(const std::string& folder, const std::string& link, const std::string& link_target,
                uid_t uid = kUnprivilegedUid)
      : shared_(MapShared()), child_(Start(shared_, folder, link, link_target, uid)) {}
  ~FolderSwapper() {
    Stop();
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
  }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Whether the child is exchanging the names (it made the link and swapped
  // at least once).
  bool WaitUntilSwapping() {
    return shared_ != nullptr && child_.pid() > 0 &&
           WaitFor([&] { return shared_->exchanges.load() > 0 || ChildEnded(); }) &&
           shared_->exchanges.load() > 0;
  }
  uint64_t exchanges() const { return shared_ == nullptr ? 0 : shared_->exchanges.load(); }

  // Stops the loop and waits for the child: true when it ran and ended well
  // (the folder is under its own name again).
  bool Stop() {
    if (shared_ == nullptr || child_.pid() <= 0) return stopped_well_;
    shared_->stop.store(true);
    const std::optional<int> status = child_.WaitForExit();
    stopped_well_ = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return stopped_well_;
  }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> exchanges{0};
  };
  static Shared* MapShared() {
    void* shared =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return shared == MAP_FAILED ? nullptr : new (shared) Shared;
  }
  static ForkedChild Start(Shared* state, const std::string& folder, const std::string& link,
                           const std::string& link_target, uid_t uid) {
    if (state == nullptr) return ForkedChild(-1);
    return ForkedChild::Fork([&] {
      if (!BecomeUser(uid)) ::_exit(20);
      if (!link_target.empty() && ::symlink(link_target.c_str(), link.c_str()) != 0) ::_exit(21);
      // A name the code under test took away meanwhile (set aside, say)
      // fails an exchange; the loop goes on with what is there.
      while (!state->stop.load()) {
        if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
          state->exchanges.fetch_add(1);
        }
      }
      // Left as found: the folder under its own name.
      if (state->exchanges.load() % 2 != 0) {
        (void)::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      }
    });
  }
  bool ChildEnded() {
    int status = 0;
    return ::waitpid(child_.pid(), &status, WNOHANG | WNOWAIT) == child_.pid();
  }

  Shared* shared_;
  ForkedChild child_;
  bool stopped_well_ = false;
};

// Runs `body` (returning 0 for success, or a code of the step that failed)
// in a forked child with a private mount namespace and a tmpfs of mode 0755
// on `mount_point`. The child's exit code; 125 when the namespace or the
// mount cannot be made here (the caller skips then), 124 when the child did
// not end.
template <typename Body>
int InPrivateTmpfs(const std::string& mount_point, Body&& body) {
  ForkedChild child = ForkedChild::Fork([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") !=
            0) {
      ::_exit(125);
    }
    const int code = body();
    (void)::umount2(mount_point.c_str(), MNT_DETACH);
    ::_exit(code);
  });
  const std::optional<int> status = child.WaitForExit(std::chrono::minutes(3));
  if (!status) return 124;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

}  // namespace tktest
