// The image tools and another program's lock on the image: an agent that
// opens a file just written holds the share-mode locks of its handle while
// it reads, and the tools' whole-file lock fails meanwhile.
#include "testing/ntfs_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/forked_child.h"
#include "testing/wait_for.h"

namespace {

class NtfsImageLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tk-ntfs-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    const std::string made = image_.Make(dir_ + "/ntfs.img", 8 << 20);
    if (!made.empty()) GTEST_SKIP() << made;
    std::ofstream(dir_ + "/a.txt") << "a";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  tktest::NtfsImage image_;
};

// A copy refused while another program reads the image (a share-mode
// byte lock, as winemu's handles take) is made once that program lets go.
TEST_F(NtfsImageLockTest, ACopyRefusedByAnotherProgramsLockIsMadeOnceTheLockIsGone) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const std::string path = image_.path();
  tktest::ForkedChild reader = tktest::ForkedChild::Fork([&] {
    close(ready[0]);
    close(release[1]);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock share = {};
    share.l_type = F_RDLCK;
    share.l_whence = SEEK_SET;
    share.l_start = off_t{1} << 40;
    share.l_len = 1;
    const char held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &share) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &held, 1);
    char byte;
    (void)!read(release[0], &byte, 1);  // until the test closes its end
    _exit(0);
  });
  close(ready[1]);
  close(release[0]);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  ASSERT_EQ(held, 'y');

  const uint64_t runs = tktest::NtfsToolRunsForTesting();
  std::string result = "not run";
  std::thread copier([&] { result = image_.Copy(dir_ + "/a.txt", "/a.txt"); });
  // The first attempt ends refused while the lock is held.
  const bool refused = tktest::WaitFor([&] { return tktest::NtfsToolRunsForTesting() > runs; });
  close(release[1]);
  copier.join();
  ASSERT_TRUE(refused);
  EXPECT_EQ(result, "");
  EXPECT_EQ(tktest::NtfsToolRunsForTesting(), runs + 2);
  uint64_t record = 0;
  uint16_t sequence = 0;
  EXPECT_EQ(image_.Lookup("/a.txt", &record, &sequence), "");
}

// A failure of any other kind is the tool's answer at once.
TEST_F(NtfsImageLockTest, AnotherFailureIsNotRunAgain) {
  const uint64_t runs = tktest::NtfsToolRunsForTesting();
  EXPECT_NE(image_.Copy(dir_ + "/a.txt", "/no/such/dir/a.txt"), "");
  EXPECT_EQ(tktest::NtfsToolRunsForTesting(), runs + 1);
}

}  // namespace
