// What the fuzz targets share: the check that turns a broken promise into a
// crash the fuzzer reports, and a scratch directory of the process (made at
// the first use, removed at exit) that can stand in as the C: drive of the
// Windows layer. Header-only; each target is one program, so the state here
// is the program's. The scratch directory is made once, from the thread of
// the first input.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "winemu/files/volumes/volumes.h"

namespace tkfuzz {

// Aborts, naming the line of the broken check, when `condition` is false.
inline void Check(bool condition, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed at %s:%d\n", file, line);
  std::abort();
}

// A fresh directory for this process ("tkf<pid>-XXXXXX" in the temporary
// directory; short, so that the socket paths of the Windows layer's pipes
// under it stay within the length a socket address holds), removed when the
// program exits normally.
inline const std::string& ScratchDirectory() {
  static const std::string directory = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("tkf" + std::to_string(getpid()) + "-XXXXXX"))
            .string();
    Check(mkdtemp(pattern.data()) != nullptr);
    static std::string removed_at_exit;
    removed_at_exit = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed_at_exit, ignored);
    });
    return pattern;
  }();
  return directory;
}

// Installs the scratch directory's "drive" folder as the C: drive.
inline const std::string& ScratchSandbox() {
  static const std::string root = [] {
    const std::string drive = ScratchDirectory() + "/drive";
    std::filesystem::create_directories(drive);
    winemu::SetSandboxRoot(drive);
    return drive;
  }();
  return root;
}

// The number of threads of this process, as the kernel counts them (a
// thread leaves the count only once it has run its exit path whole); with
// `name`, only those of that system name (at most 15 bytes).
inline size_t ThreadCount(const char* name = nullptr) {
  size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    if (name != nullptr) {
      std::FILE* comm = std::fopen((it->path() / "comm").c_str(), "r");
      if (comm == nullptr) continue;  // ended meanwhile
      char text[32] = {};
      const bool read = std::fgets(text, sizeof text, comm) != nullptr;
      std::fclose(comm);
      const std::string got = read ? std::string(text, std::strcspn(text, "\n")) : "";
      if (got != name) continue;
    }
    ++count;
  }
  Check(!error);
  return count;
}

// Waits until `done` holds, looking again every few microseconds; a minute
// without is a target that never gets there, which the check reports.
template <typename Done>
void AwaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    Check(std::chrono::steady_clock::now() < deadline);
    const timespec pause{0, 20 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Waits until the process runs no more than `count` threads (of `name`
// only, when given): the threads that served the input have ended, and
// what they freed on their way out was freed within the input. libFuzzer
// compares an input's allocations with its frees and, when they differ,
// runs it again under the leak check, which does not scan a thread that is
// half-way out; so a target whose server threads outlive the input is both
// slow and reported for leaks it does not have.
inline void AwaitThreadsEnded(size_t count, const char* name = nullptr) {
  AwaitUntil([&] { return ThreadCount(name) <= count; });
}

// Reads the input front to back: bytes and little-endian integers, zero
// once it is used up, so that any input is a valid one.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t left() const { return size_ - at_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { return U32() | (static_cast<uint64_t>(U32()) << 32); }
  // Up to `count` bytes (fewer when the input ends).
  std::string Bytes(size_t count) {
    const size_t taken = count < left() ? count : left();
    std::string out(reinterpret_cast<const char*>(data_ + at_), taken);
    at_ += taken;
    return out;
  }
  std::string Rest() { return Bytes(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace tkfuzz
