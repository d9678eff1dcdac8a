// The memory child of the memory-region tests and benchmark: a program of
// our own (memory_child.cc beside this file) that holds known bytes in its
// memory and makes more on request, so that a test reads a real other
// process. MemoryChild starts it with pipes on its standard input and
// output, sends one command a line and reads one answer line, each read
// bounded by a generous deadline (a busy machine only makes it slower). The
// pattern and the known string are shared with the program. Confined to the
// calling thread; tests and benchmarks only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tktest {

// The text the child keeps in its first private allocation.
inline constexpr char kMemoryChildKnownString[] = "memory child known string 7f3a-c41e";
// Where in that 8 KiB allocation it lies.
inline constexpr uint64_t kMemoryChildKnownOffset = 1000;
inline constexpr uint64_t kMemoryChildPrivateSize = 8192;

// The byte at `offset` of an allocation filled with `seed`: no printable
// character (bytes 0x80-0xFF), so the pattern itself yields no strings.
inline uint8_t MemoryChildPatternByte(uint64_t offset, uint32_t seed) {
  const uint64_t mixed = (offset + seed) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint8_t>(0x80 | (mixed >> 57));
}

class MemoryChild {
 public:
  // Starts the program at `path` and reads its ready line: "ready <pid>
  // <private address> <code address> <executable path>".
  explicit MemoryChild(const std::string& path) {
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
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) return;
    std::istringstream ready(ReadLine());
    std::string word;
    ready >> word;
    if (word != "ready") return;
    ready >> pid_check_ >> std::hex >> private_ >> code_ >> std::dec;
    std::getline(ready >> std::ws, executable_);
    ok_ = pid_check_ == pid_;
  }
  ~MemoryChild() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  MemoryChild(const MemoryChild&) = delete;
  MemoryChild& operator=(const MemoryChild&) = delete;

  bool ok() const { return ok_; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // The 8 KiB private allocation holding the known string.
  uint64_t privateAddress() const { return private_; }
  // An address in the code of the child's executable.
  uint64_t codeAddress() const { return code_; }
  // The child's executable as the system names it (/proc/self/exe).
  const std::string& executable() const { return executable_; }

  // A new private allocation of `size` bytes between two inaccessible
  // pages, filled with the pattern of `seed`; 0 on failure.
  uint64_t Allocate(uint64_t size, uint32_t seed) {
    return Address("alloc " + std::to_string(size) + " " + std::to_string(seed));
  }
  // A new private allocation of `size` zero bytes holding `count` different
  // strings of `length` characters, each followed by a zero byte.
  uint64_t AllocateStrings(uint64_t size, uint64_t count, uint64_t length) {
    return Address("strings " + std::to_string(size) + " " + std::to_string(count) + " " +
                   std::to_string(length));
  }
  // A new private allocation of `size` bytes mixing zero pages, binary
  // pages, and pages of one-byte and UTF-16 text (as a heap might).
  uint64_t AllocateMixed(uint64_t size) { return Address("mixed " + std::to_string(size)); }
  // Writes `text` (no blanks) at `address` of the child.
  bool Put(uint64_t address, const std::string& text) {
    return Command("put " + Hex(address) + " " + text) == "ok";
  }
  // An address of a page no mapping of the child covers.
  uint64_t FreeAddress() { return Address("free"); }
  // A new allocation holding the bytes of the file at `path` (a Linux path
  // without blanks); 0 when it cannot be read.
  uint64_t Load(const std::string& path) { return Address("load " + path); }

  // Sends one command and reads its answer line ("" on failure).
  std::string Command(const std::string& line) {
    const std::string text = line + "\n";
    if (to_ < 0 || ::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return "";
    }
    return ReadLine();
  }

 private:
  static std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
  }
  uint64_t Address(const std::string& line) {
    std::istringstream answer(Command(line));
    std::string word;
    uint64_t address = 0;
    answer >> word >> std::hex >> address;
    return word == "addr" ? address : 0;
  }
  std::string ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (from_ < 0 || left.count() <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(from_, buffer, sizeof(buffer));
      if (got <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  pid_t pid_ = -1;
  long pid_check_ = 0;
  int to_ = -1;
  int from_ = -1;
  bool ok_ = false;
  uint64_t private_ = 0;
  uint64_t code_ = 0;
  std::string executable_;
  std::string pending_;
};

}  // namespace tktest
