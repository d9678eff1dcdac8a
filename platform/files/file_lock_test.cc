#include "platform/files/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/logging/log_capture_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/handles.h"
#include "winemu/files/volumes/volumes.h"

namespace {

using Mutex::FileLock;

class FileLockTest : public tktest::SandboxFixture {
 protected:
  FileLock::Ptr Make(const WString& path = u"C:\\vault.lock") {
    FileLock::Ptr lock;
    FileLock::Create(lock, path);
    return lock;
  }
};

// Runs `hold` in a child process that signals once it holds its lock and
// lets go when the parent says so.
class LockingChild {
 public:
  explicit LockingChild(bool exclusive) {
    if (pipe(ready_) != 0 || pipe(go_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      FileLock::Ptr lock;
      FileLock::Create(lock, u"C:\\vault.lock");
      char c = lock->Lock(exclusive, false) == kStatusSuccess ? 1 : 0;
      (void)!write(ready_[1], &c, 1);
      (void)!read(go_[0], &c, 1);
      _exit(lock->Unlock() == kStatusSuccess ? 0 : 1);
    }
  }
  bool WaitUntilLocked() {
    char c = 0;
    return read(ready_[0], &c, 1) == 1 && c == 1;
  }
  int Finish() {
    char c = 1;
    (void)!write(go_[1], &c, 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

 private:
  pid_t pid_;
  int ready_[2];
  int go_[2];
};

TEST_F(FileLockTest, LockCreatesTheFileWhichStaysAfterUnlock) {
  auto lock = Make();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/vault.lock"));
  ASSERT_EQ(lock->Lock(true, false), kStatusSuccess);
  EXPECT_TRUE(lock->IsLocked());
  EXPECT_TRUE(std::filesystem::exists(root_ + "/vault.lock"));
  EXPECT_EQ(lock->Unlock(), kStatusSuccess);
  EXPECT_FALSE(lock->IsLocked());
  EXPECT_TRUE(std::filesystem::exists(root_ + "/vault.lock"));
  EXPECT_EQ(lock->Unlock(), kStatusSuccess);  // unlocked: nothing to do
  // The object can be locked again, in the other mode.
  ASSERT_EQ(lock->Lock(false, false), kStatusSuccess);
  EXPECT_EQ(lock->Unlock(), kStatusSuccess);
}

TEST_F(FileLockTest, LockingALockedObjectAnswersAtOnce) {
  auto lock = Make();
  ASSERT_EQ(lock->Lock(false, false), kStatusSuccess);
  // Neither a second lock of this thread nor one of another thread waits.
  EXPECT_EQ(lock->Lock(true, true), kStatusRequestedResourceIsAlreadyLocked);
  NimboStatus other = kStatusSuccess;
  std::thread([&] { other = lock->Lock(false, true); }).join();
  EXPECT_EQ(other, kStatusRequestedResourceIsAlreadyLocked);
  EXPECT_TRUE(lock->IsLocked());
  EXPECT_EQ(lock->Unlock(), kStatusSuccess);
}

TEST_F(FileLockTest, PathsThatCannotBeLocked) {
  std::filesystem::create_directory(root_ + "/dir");
  std::filesystem::create_symlink(root_ + "/target", root_ + "/link");
  struct Case {
    const char16_t* path;
    NimboStatus status;
  } cases[] = {
      {u"", kStatusInvalidFile},
      {u"C:\\dir", kStatusInvalidType},
      {u"C:\\link", kStatusInvalidType},
      {u"C:\\no\\such\\dir\\x.lock", kStatusNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.path));
    auto lock = Make(c.path);
    tktest::LogCapture capture;
    EXPECT_EQ(lock->Lock(true, false), c.status);
    EXPECT_FALSE(lock->IsLocked());
    EXPECT_GE(capture.Count(kLogTrace,
                            std::string("Cleanup status (") + NimboStatusToString(c.status) + ")"),
              1u);
    // The in-process lock was released: the next attempt gets as far again.
    EXPECT_EQ(lock->Lock(false, false), c.status);
  }
}

TEST_F(FileLockTest, ObjectsOnOnePathExcludeEachOtherAsTheirModesSay) {
  auto a = Make();
  auto b = Make();
  struct Case {
    bool first_exclusive;
    bool second_exclusive;
    bool second_ok;
  } cases[] = {
      {false, false, true},
      {false, true, false},
      {true, false, false},
      {true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_exclusive << c.second_exclusive);
    ASSERT_EQ(a->Lock(c.first_exclusive, false), kStatusSuccess);
    EXPECT_EQ(b->Lock(c.second_exclusive, false),
              c.second_ok ? kStatusSuccess : kStatusRequestedResourceIsAlreadyLocked);
    EXPECT_EQ(b->IsLocked(), c.second_ok);
    EXPECT_EQ(b->Unlock(), kStatusSuccess);
    EXPECT_EQ(a->Unlock(), kStatusSuccess);
  }
}

TEST_F(FileLockTest, AWaitingLockIsGrantedWhenTheHolderLetsGo) {
  auto holder = Make();
  ASSERT_EQ(holder->Lock(true, false), kStatusSuccess);
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    auto lock = Make();
    EXPECT_EQ(lock->Lock(true, true), kStatusSuccess);
    granted = true;
    EXPECT_EQ(lock->Unlock(), kStatusSuccess);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(granted);
  EXPECT_EQ(holder->Unlock(), kStatusSuccess);
  waiter.join();
  EXPECT_TRUE(granted);
}

TEST_F(FileLockTest, AnotherProcessHoldingTheByteShared) {
  LockingChild child(false);
  ASSERT_TRUE(child.WaitUntilLocked());
  auto lock = Make();
  EXPECT_EQ(lock->Lock(true, false), kStatusRequestedResourceIsAlreadyLocked);
  EXPECT_FALSE(lock->IsLocked());
  // Shared locks of several processes coexist.
  EXPECT_EQ(lock->Lock(false, false), kStatusSuccess);
  EXPECT_EQ(lock->Unlock(), kStatusSuccess);
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(lock->Lock(true, false), kStatusSuccess);
  EXPECT_EQ(lock->Unlock(), kStatusSuccess);
}

TEST_F(FileLockTest, AnotherProcessHoldingTheByteExclusive) {
  LockingChild child(true);
  ASSERT_TRUE(child.WaitUntilLocked());
  auto lock = Make();
  EXPECT_EQ(lock->Lock(false, false), kStatusRequestedResourceIsAlreadyLocked);
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(lock->Lock(false, false), kStatusSuccess);
}

TEST_F(FileLockTest, ReleasingTheOwnerUnlocks) {
  auto a = Make();
  ASSERT_EQ(a->Lock(true, false), kStatusSuccess);
  a.reset();
  auto b = Make();
  EXPECT_EQ(b->Lock(true, false), kStatusSuccess);
  // Creating into a pointer that holds a locked object destroys it first.
  FileLock::Create(b, u"C:\\vault.lock");
  EXPECT_FALSE(b->IsLocked());
  EXPECT_EQ(b->Lock(true, false), kStatusSuccess);
  FileLock::Destroy(nullptr);
}

}  // namespace
