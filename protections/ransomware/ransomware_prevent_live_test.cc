// As root, over the driver host's live file feed and the real kill: in
// "prevent" mode a process that overwrites files with random bytes and
// renames them is ended by SIGKILL and a "files-encrypted" prevention alert
// is sent; a process that writes the canary the fixture script planted is
// dumped, ended, and its dump archived.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>

#include "protections/ransomware/prevent_live_test_util.h"

namespace {

namespace fs = std::filesystem;

using RansomwarePreventLiveTest = tktest::RansomwarePreventLiveRig;

TEST_F(RansomwarePreventLiveTest, AnEncryptingWriterIsKilled) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root";
  StartPrevention(false);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    std::mt19937 random(7);
    char data[4096];
    for (int i = 0; i < 100000; ++i) {
      for (char& c : data) c = static_cast<char>(random());
      const std::string path = watched_ + "/file-" + std::to_string(i) + ".docx";
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data)) _exit(2);
      close(fd);
      (void)rename(path.c_str(), (path + ".locked").c_str());
      usleep(2000);
    }
    _exit(0);
  }
  Enter(writer, u"C:\\Tools\\encryptor.exe");
  const int status = WaitForEnd(writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_TRUE(tktest::WaitFor([&] { return !SentText("event.action").empty(); }));
  EXPECT_EQ(SentText("event.action"), "files-encrypted");
  EXPECT_EQ(SentText("message"), "Ransomware Prevention Alert");
  EXPECT_EQ(SentText("event.outcome"), "success");
  StopProtection();
}

TEST_F(RansomwarePreventLiveTest, WritingTheCanaryDumpsAndKills) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root";
  StartPrevention(true);
  const std::string canary = canary_dir_ + "/quarterly-report.docx";
  ASSERT_TRUE(fs::exists(canary));
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(go[1]);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(3);
    // A small program of its own writes the canary, so the dump is of it.
    execl("/bin/sh", "sh", "-c", "printf gone > \"$0\"; exec sleep 600", canary.c_str(),
          static_cast<char*>(nullptr));
    _exit(4);
  }
  close(go[0]);
  Enter(writer, u"C:\\Tools\\canary-writer.exe");
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  const int status = WaitForEnd(writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_TRUE(tktest::WaitFor([&] { return !SentText("event.action").empty(); }));
  EXPECT_EQ(SentText("event.action"), "canary-activity");
  ASSERT_TRUE(tktest::WaitFor([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ + "/dumps", ec)) {
      if (entry.path().extension() == ".zip") return true;
    }
    return false;
  }));
  StopProtection();
  // The rewritten canary is not the protection's to delete.
  EXPECT_TRUE(fs::exists(canary));
}

}  // namespace
