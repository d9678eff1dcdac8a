// As root, over the driver host's live file feed and the real kill: in
// "prevent" mode a process that overwrites files with random bytes and
// renames them is ended by SIGKILL and a "files-encrypted" prevention alert
// is sent; a process that writes the canary the fixture script planted is
// dumped, ended, and its dump archived. With the host's live processes, an
// encryptor started through env or setpriv is ended as a direct one is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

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

// The rig with the host's live processes: the writer's process is the one
// its real exec reported, as the service sees it.
class RansomwareExecLiveTest : public tktest::RansomwarePreventLiveRig {
 protected:
  bool LiveProcesses() const override { return true; }
};

// An encryptor (python3 with a script that writes random bytes over new
// documents and renames them) started by a shell of its own (the agent's
// own children are never held) directly, through env and through setpriv
// (another user): each wrapper execs it without a fork, so the pid's first
// image is the wrapper's, which ends while the encryptor's start may
// already have come. Each is ended as the direct one is.
TEST_F(RansomwareExecLiveTest, AnEncryptorStartedThroughAWrapperIsKilledAsADirectOneIs) {
  if (geteuid() != 0) GTEST_SKIP() << "the live feeds need root";
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3 here";
  // The other user writes and reads where the root-only sandbox lets it.
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(watched_.c_str(), 01777), 0);
  const std::string script = root_ + "/encryptor.py";
  {
    std::ofstream out(script);
    out << "import os, sys, time\n"
           "folder, tag = sys.argv[1], sys.argv[2]\n"
           "for i in range(20000):\n"
           "    path = os.path.join(folder, '%s-%d.docx' % (tag, i))\n"
           "    with open(path, 'wb') as f:\n"
           "        f.write(os.urandom(4096))\n"
           "    os.rename(path, path + '.locked')\n"
           "    time.sleep(0.002)\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0644), 0);
  StartPrevention(false);
  for (const tktest::ExecRoad& c : roads_) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"/bin/sh", "-c", "exec 2>/dev/null; \"$@\"; exit $?", "sh"};
    words.insert(words.end(), c.through.begin(), c.through.end());
    for (const std::string& word :
         {std::string("/usr/bin/python3"), script, watched_, std::string(c.name)}) {
      words.push_back(word);
    }
    const size_t sent = actionHost_->Sent().size();
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const int status = WaitForEnd(shell);
    // The shell says how its child ended: 128 + the signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGKILL) << "the encryptor ran to its end";
    // The alert is this protection's (an agent of another developer on
    // this host may have ended the encryptor first: the outcome is not
    // looked at).
    ASSERT_TRUE(tktest::WaitFor([&] { return actionHost_->Sent().size() > sent; }));
    EXPECT_EQ(SentText("event.action"), "files-encrypted");
    if (!c.through.empty()) {
      EXPECT_NE(SentText("process.executable").find("python3"), std::string::npos)
          << "the encryptor's alert, not its wrapper's";
    }
  }
  StopProtection();
}

}  // namespace
