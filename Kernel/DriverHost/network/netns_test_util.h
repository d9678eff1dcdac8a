// Network namespaces a live test makes for itself (named after the test
// process, so concurrent runs never meet), with loopback up, commands run
// inside them, a veth link between two of them, threads and child
// processes placed in one, and small blocking socket helpers. Needs root
// and the ip and nft tools; Create says plainly what is missing.
// Confined to the test's thread (child processes use only system calls).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tktest {

inline bool RunQuiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Removes the namespaces of test runs that were killed before they could
// remove their own (a name whose process no longer runs); a running test's
// stay.
inline void RemoveStaleTestNetns() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tkh3-", 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + 5, nullptr, 10);
    if (pid <= 0 || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    RunQuiet("ip netns del " + name);
  }
}

class TestNetns {
 public:
  TestNetns() = default;
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;
  ~TestNetns() {
    if (fd_ >= 0) close(fd_);
    if (!name_.empty() && owned_) RunQuiet("ip netns del " + name_);
  }

  // Takes the namespace `name` that another program made (and removes): it
  // is entered and run in as one of this test's, and left in place.
  bool Join(const std::string& name) {
    name_ = name;
    owned_ = false;
    fd_ = open(path().c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
  }

  // False with the reason when the facility is missing.
  bool Create(std::string* reason) {
    static std::atomic<int> counter{0};
    if (geteuid() != 0) {
      *reason = "needs root (network namespaces, conntrack, NFQUEUE)";
      return false;
    }
    if (!RunQuiet("command -v ip") || !RunQuiet("command -v nft")) {
      *reason = "needs the ip and nft tools (scripts/setup.sh installs them)";
      return false;
    }
    static const bool swept = (RemoveStaleTestNetns(), true);
    (void)swept;
    const std::string name =
        "tkh3-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    if (!RunQuiet("ip netns add " + name)) {
      *reason = "cannot make a network namespace";
      return false;
    }
    name_ = name;
    if (!Exec("ip link set lo up")) {
      *reason = "cannot bring loopback up in the namespace";
      return false;
    }
    fd_ = open(path().c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
  }
  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }
  int fd() const { return fd_; }
  bool Exec(const std::string& command) const {
    return RunQuiet("ip netns exec " + name_ + " " + command);
  }
  // Loads an nft script (written to `file` first) into the namespace.
  bool Nft(const std::string& script, const std::string& file) const {
    FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) return false;
    std::fputs(script.c_str(), out);
    std::fclose(out);
    return Exec("nft -f " + file);
  }
  // Moves the calling thread into the namespace.
  bool Enter() const { return setns(fd_, CLONE_NEWNET) == 0; }

 private:
  std::string name_;
  int fd_ = -1;
  bool owned_ = true;
};

// A veth pair from `a` (address a_ip) to `b` (address b_ip), /24.
inline bool LinkNamespaces(const TestNetns& a, const std::string& a_ip, const TestNetns& b,
                           const std::string& b_ip) {
  return RunQuiet("ip link add tka netns " + a.name() + " type veth peer name tkb netns " +
                  b.name()) &&
         a.Exec("ip addr add " + a_ip + "/24 dev tka") && a.Exec("ip link set tka up") &&
         b.Exec("ip addr add " + b_ip + "/24 dev tkb") && b.Exec("ip link set tkb up");
}

inline sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A listening TCP socket on ip, port 0; gives the port.
inline int Listen(const std::string& ip, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(ip, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return fd;
}

inline bool WriteAll(int fd, size_t bytes) {
  char chunk[4096] = {};
  while (bytes > 0) {
    const size_t n = bytes < sizeof chunk ? bytes : sizeof chunk;
    const ssize_t w = write(fd, chunk, n);
    if (w <= 0) return false;
    bytes -= static_cast<size_t>(w);
  }
  return true;
}

inline bool ReadAll(int fd, size_t bytes) {
  char chunk[4096];
  while (bytes > 0) {
    const ssize_t r = read(fd, chunk, bytes < sizeof chunk ? bytes : sizeof chunk);
    if (r <= 0) return false;
    bytes -= static_cast<size_t>(r);
  }
  return true;
}

// Opens `count` connections to 127.0.0.1:port, sending `bytes` on each,
// into fds (system calls only, so a forked child may call it); false at the
// first failure.
inline bool ConnectAll(uint16_t port, int count, size_t bytes, int* fds) {
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = Address("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    fds[i] = fd;
    if (!WriteAll(fd, bytes)) return false;
  }
  return true;
}

// Accepts `count` connections first (their client keeps them all open),
// then drains each to its end and closes it. Stops accepting when the
// listener is shut down.
inline void AcceptThenDrain(int listener, int count) {
  std::vector<int> accepted;
  accepted.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) break;
    accepted.push_back(fd);
  }
  for (int fd : accepted) {
    char buffer[512];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  }
}

// A child process that enters `netns` and runs `body` (system calls only),
// exiting with its result. Gives the child's pid.
template <typename Body>
pid_t ChildIn(const TestNetns& netns, Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    if (!netns.Enter()) _exit(120);
    _exit(body());
  }
  return pid;
}

// Kills and reaps a child when the test leaves its scope, however it ends.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  void Release() { pid_ = -1; }

 private:
  pid_t pid_;
};

// One byte on a pipe, and the wait for it.
inline void Signal(int fd) { (void)!write(fd, "x", 1); }
inline bool AwaitSignal(int fd) {
  char c;
  return read(fd, &c, 1) == 1;
}

}  // namespace tktest
