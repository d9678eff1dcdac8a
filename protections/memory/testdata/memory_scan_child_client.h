// The client of memory_scan_child (beside this file): starts it with pipes
// on its standard input and output, sends one command a line and reads the
// answer, each read bounded by a generous deadline. Killing and reaping the
// child is the destructor's. Tests and benchmarks only; one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace tktest {

// The bytes as lower-case hex, for the child's commands.
inline std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// How the child is started: by this process itself, or by a shell of its
// own (a process that is not the agent) through the words of `through`, a
// program that runs the child in its own process (a wrapper such as env,
// which execs it without a fork); empty: the shell starts the child itself.
struct ChildStart {
  bool fromShell = false;
  std::vector<std::string> through;
};

class MemoryScanChild {
 public:
  explicit MemoryScanChild(const std::string& path, const ChildStart& start = {})
      : fromShell_(start.fromShell) {
    std::vector<std::string> words;
    if (fromShell_) words = {"/bin/sh", "-c", "exec 2>/dev/null; \"$@\"; exit $?", "sh"};
    words.insert(words.end(), start.through.begin(), start.through.end());
    words.push_back(path);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) return;
    std::istringstream ready(ReadLine());
    std::string word;
    long pid = 0;
    ready >> word >> pid;
    ok_ = word == "ready" && (fromShell_ ? pid > 0 : pid == pid_);
    child_ = static_cast<uint32_t>(pid);
  }
  ~MemoryScanChild() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      // While its shell is unreaped the child's pid is its own (the shell
      // waits for it), so it is ended first.
      if (fromShell_ && child_ > 0) ::kill(static_cast<pid_t>(child_), SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  MemoryScanChild(const MemoryScanChild&) = delete;
  MemoryScanChild& operator=(const MemoryScanChild&) = delete;

  bool ok() const { return ok_; }
  // The child's own pid (not its shell's).
  uint32_t pid() const { return child_; }

  // The address the command answered, 0 on failure.
  uint64_t Command(const std::string& line) {
    const std::string text = line + "\n";
    if (to_ < 0 || ::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return 0;
    }
    std::istringstream answer(ReadLine());
    std::string word;
    uint64_t address = 0;
    answer >> word >> std::hex >> address;
    return word == "addr" ? address : 0;
  }

  // True once the child has ended by a signal (reaped here, with its shell:
  // the shell's exit status 128 + N says signal N); `signal` gets it.
  bool EndedBySignal(int& signal) {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    if (fromShell_ && WIFEXITED(status) && WEXITSTATUS(status) > 128) {
      signal = WEXITSTATUS(status) - 128;
      return true;
    }
    if (!WIFSIGNALED(status)) return false;
    signal = WTERMSIG(status);
    return true;
  }

 private:
  std::string ReadLine() {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return line;
      if (::read(from_, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }

  const bool fromShell_;
  pid_t pid_ = -1;
  uint32_t child_ = 0;
  int to_ = -1;
  int from_ = -1;
  bool ok_ = false;
};

}  // namespace tktest
