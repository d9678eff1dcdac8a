// What the fuzz targets share: the check that turns a broken promise into a
// crash the fuzzer reports, and a scratch directory of the process (made at
// the first use, removed at exit) that can stand in as the C: drive of the
// Windows layer. Header-only; each target is one program, so the state here
// is the program's. The scratch directory is made once, from the thread of
// the first input.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "winemu/files/volumes.h"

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
