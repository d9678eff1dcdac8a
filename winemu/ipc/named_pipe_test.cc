// The files of named pipes under C:\pipes: what a server that was killed
// leaves behind is removed by the next server that binds a name, what a
// live server holds stays, and a server that closes takes its files along.
#include "winemu/ipc/named_pipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr char kChildRootEnv[] = "TK_PIPE_CHILD_ROOT";
constexpr char kChildNameEnv[] = "TK_PIPE_CHILD_NAME";
constexpr char kChildReadyEnv[] = "TK_PIPE_CHILD_READY_FD";

constexpr winemu::DWORD kOpenMode =
    winemu::PIPE_ACCESS_DUPLEX | winemu::FILE_FLAG_FIRST_PIPE_INSTANCE;
constexpr winemu::DWORD kPipeMode = winemu::PIPE_TYPE_MESSAGE | winemu::PIPE_REJECT_REMOTE_CLIENTS;

std::u16string PipeName(const std::string& name) {
  return u"\\\\.\\pipe\\" + std::u16string(name.begin(), name.end());
}

winemu::HANDLE CreatePipe(const std::string& name) {
  const std::u16string pipe = PipeName(name);
  return winemu::CreateNamedPipeW(pipe.c_str(), kOpenMode, kPipeMode,
                                  winemu::PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The child half: holds a pipe of the given name until it is killed. Runs
// only when the test program is started with the child variables set.
TEST(NamedPipeChild, HoldPipe) {
  const char* root = std::getenv(kChildRootEnv);
  const char* name = std::getenv(kChildNameEnv);
  const char* ready = std::getenv(kChildReadyEnv);
  if (root == nullptr || name == nullptr || ready == nullptr) {
    GTEST_SKIP() << "only as the pipe-holding child";
  }
  winemu::SetSandboxRoot(root);
  const winemu::HANDLE pipe = CreatePipe(name);
  const char answer = winemu::IsValidHandleValue(pipe) ? '1' : '0';
  (void)!::write(std::atoi(ready), &answer, 1);
  for (;;) ::pause();
}

class NamedPipeFilesTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    tktest::SandboxFixture::TearDown();
  }

  // Starts a child process that holds the pipe `name`; its pid once the
  // pipe exists, -1 when the child could not make it.
  pid_t StartHolder(const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::setenv(kChildRootEnv, root_.c_str(), 1);
      ::setenv(kChildNameEnv, name.c_str(), 1);
      ::setenv(kChildReadyEnv, std::to_string(ready[1]).c_str(), 1);
      ::execl("/proc/self/exe", "winemu_test", "--gtest_filter=NamedPipeChild.HoldPipe",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char answer = 0;
    const ssize_t got = ::read(ready[0], &answer, 1);
    ::close(ready[0]);
    if (child < 0) return -1;
    children_.push_back(child);
    return got == 1 && answer == '1' ? child : -1;
  }

  void Kill(pid_t child) {
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    std::erase(children_, child);
  }

  std::string PipeFile(const std::string& name) { return root_ + "/pipes/" + name; }

  std::vector<pid_t> children_;
};

TEST_F(NamedPipeFilesTest, FilesOfKilledServersGoAndThoseOfLiveOnesStay) {
  // Every bind sweeps, so the servers to be killed all start first.
  const pid_t live = StartHolder("live");
  ASSERT_GT(live, 0);
  const std::vector<std::string> stale = {"stale-a", "stale-b", "stale-c"};
  std::vector<pid_t> doomed;
  for (const std::string& name : stale) {
    doomed.push_back(StartHolder(name));
    ASSERT_GT(doomed.back(), 0) << name;
  }
  for (pid_t child : doomed) Kill(child);
  for (const std::string& name : stale) {
    ASSERT_TRUE(Exists(PipeFile(name))) << name;
    ASSERT_TRUE(Exists(PipeFile(name) + ".lock")) << name;
  }
  const pid_t gone = doomed.back();
  // A bind socket of a process killed before it moved it into place.
  const std::string bind_socket = ".b" + std::to_string(gone) + "-0";
  {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = PipeFile(bind_socket);
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  // A socket whose lock file is gone, and a lock file without a socket.
  ASSERT_EQ(::rename(PipeFile("stale-a").c_str(), PipeFile("stale-orphan").c_str()), 0);

  // The next server to bind a name sweeps.
  const winemu::HANDLE fresh = CreatePipe("fresh");
  ASSERT_TRUE(winemu::IsValidHandleValue(fresh));
  for (const std::string& name : {std::string("stale-a"), std::string("stale-b"),
                                  std::string("stale-c"), std::string("stale-orphan")}) {
    EXPECT_FALSE(Exists(PipeFile(name))) << name;
    EXPECT_FALSE(Exists(PipeFile(name) + ".lock")) << name;
  }
  EXPECT_FALSE(Exists(PipeFile(bind_socket)));
  EXPECT_TRUE(Exists(PipeFile("live")));
  EXPECT_TRUE(Exists(PipeFile("live.lock")));
  EXPECT_TRUE(Exists(PipeFile("fresh")));

  // The live server still owns its name and takes clients.
  const winemu::HANDLE second = CreatePipe("live");
  EXPECT_FALSE(winemu::IsValidHandleValue(second));
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_ACCESS_DENIED);
  char reply[8];
  winemu::DWORD got = 0;
  winemu::PipeWait wait;
  wait.timeout_ms = 200;
  const std::u16string live_name = PipeName("live");
  EXPECT_FALSE(
      winemu::CallNamedPipeWithin(live_name.c_str(), "x", 1, reply, sizeof(reply), &got, wait));
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_TIMEOUT) << "connected, and left unanswered";

  // A server that closes takes its files along; the killed live one leaves
  // its files to the next sweep.
  ASSERT_TRUE(winemu::CloseHandle(fresh));
  EXPECT_FALSE(Exists(PipeFile("fresh")));
  EXPECT_FALSE(Exists(PipeFile("fresh.lock")));
  Kill(live);
  const winemu::HANDLE taken = CreatePipe("live");
  EXPECT_TRUE(winemu::IsValidHandleValue(taken)) << "the name of a killed server is free again";
  ASSERT_TRUE(winemu::CloseHandle(taken));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/pipes")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace

namespace {

class NamedPipeClientTest : public tktest::SandboxFixture {};

// The client end opened on a pipe: no server is a plain error, the server
// is named by its process id, a message larger than the buffer comes in
// pieces, and the server's close ends the reads with a broken pipe.
TEST_F(NamedPipeClientTest, ReadsMessagesUntilTheServerCloses) {
  const std::u16string name = PipeName("client-" + std::to_string(getpid()));
  EXPECT_EQ(winemu::OpenNamedPipeClient(name.c_str()), winemu::INVALID_HANDLE_VALUE);
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(winemu::OpenNamedPipeClient(u"\\\\server\\pipe\\x"), winemu::INVALID_HANDLE_VALUE);
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_BAD_NETPATH);

  winemu::HANDLE server = CreatePipe("client-" + std::to_string(getpid()));
  ASSERT_NE(server, winemu::INVALID_HANDLE_VALUE);
  winemu::HANDLE client = winemu::OpenNamedPipeClient(name.c_str());
  ASSERT_NE(client, winemu::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(winemu::ConnectNamedPipe(server, nullptr) ||
              winemu::GetLastError() == winemu::ERROR_PIPE_CONNECTED);
  winemu::DWORD pid = 0;
  ASSERT_TRUE(winemu::GetNamedPipeServerProcessId(client, &pid));
  EXPECT_EQ(pid, static_cast<winemu::DWORD>(getpid()));
  EXPECT_FALSE(winemu::GetNamedPipeServerProcessId(server, &pid));

  winemu::DWORD written = 0;
  ASSERT_TRUE(winemu::WritePipe(server, "hello world", 11, &written));
  char buffer[8] = {};
  winemu::DWORD got = 0;
  EXPECT_FALSE(winemu::ReadPipe(client, buffer, 5, &got));
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_MORE_DATA);
  EXPECT_EQ(std::string(buffer, got), "hello");
  EXPECT_TRUE(winemu::ReadPipe(client, buffer, sizeof(buffer), &got));
  EXPECT_EQ(std::string(buffer, got), " world");

  // Nothing more within the bound: a time-out, nothing consumed.
  winemu::PipeWait wait;
  wait.timeout_ms = 20;
  EXPECT_FALSE(winemu::ReadPipe(client, buffer, sizeof(buffer), &got, wait));
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_TIMEOUT);

  ASSERT_TRUE(winemu::CloseHandle(server));
  EXPECT_FALSE(winemu::ReadPipe(client, buffer, sizeof(buffer), &got, wait));
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_BROKEN_PIPE);
  ASSERT_TRUE(winemu::CloseHandle(client));
}

}  // namespace
