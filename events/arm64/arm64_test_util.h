// A 64-bit Arm process for the call-stack tests: a live child process (so
// process handles, queries and reads are real calls) over which emulated
// regions of code and stack are laid, with emulated threads whose contexts
// the test sets. Code is written as instruction words at chosen addresses.
// Each test builds its own; the destructor removes the emulation and ends
// the child. Confined to the test's thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"
#include "events/arm64/cached_thread_stack.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace tktest {

// The "module_path" of each frame of a document's "call_stack", in order.
inline std::vector<std::string> CallStackPaths(const Quorvel::QuorvelMap& document) {
  std::vector<std::string> paths;
  uint64_t count = 0;
  if (document.GetVectorSize("call_stack", count) != kStatusSuccess) return paths;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap frame;
    std::string path;
    if (document.GetMapAt("call_stack", i, frame) == kStatusSuccess &&
        frame.GetString("module_path", path) == kStatusSuccess) {
      paths.push_back(path);
    }
  }
  return paths;
}

class Arm64TestProcess {
 public:
  static constexpr uint64_t kStackBase = 0x20010000;
  static constexpr uint64_t kStackLimit = 0x20000000;
  static constexpr uint64_t kTeb = 0x30000000;

  Arm64TestProcess() : child_({"arm64-test"}, "/") {
    pid_ = child_.pid();
    // The stack: 64 KiB of read-write private memory.
    winemu::EmulatedRegion stack;
    stack.base = kStackLimit;
    stack.bytes.assign(kStackBase - kStackLimit, 0);
    stack.protect = winemu::PAGE_READWRITE;
    winemu::AddEmulatedRegionForTesting(pid_, stack);
    ThreadInformationBlock tib;
    tib.stackBase = kStackBase;
    tib.stackLimit = kStackLimit;
    tib.self = kTeb;
    winemu::EmulatedRegion teb;
    teb.base = kTeb;
    teb.bytes.resize(sizeof(tib));
    std::memcpy(teb.bytes.data(), &tib, sizeof(tib));
    teb.protect = winemu::PAGE_READWRITE;
    winemu::AddEmulatedRegionForTesting(pid_, teb);
    process_ = winemu::OpenProcess(0x410, false, pid_);
  }
  ~Arm64TestProcess() {
    if (process_ != nullptr) (void)winemu::CloseHandle(process_);
    winemu::ClearEmulatedProcessForTesting(pid_);
  }
  Arm64TestProcess(const Arm64TestProcess&) = delete;
  Arm64TestProcess& operator=(const Arm64TestProcess&) = delete;

  uint32_t pid() const { return pid_; }
  winemu::HANDLE process() const { return process_; }

  // A code region of instruction words at `base` (whole pages), image
  // memory of the file `dos_path` when one is given, else private.
  void AddCode(uint64_t base, const std::vector<uint32_t>& words, size_t pages = 1,
               const std::u16string& dos_path = u"", uint32_t protect = 0x20) {
    winemu::EmulatedRegion code;
    code.base = base;
    code.bytes.assign(pages * 4096, 0);
    std::memcpy(code.bytes.data(), words.data(), words.size() * 4);
    code.protect = protect;
    if (!dos_path.empty()) {
      code.type = winemu::MEM_IMAGE;
      winemu::DosPathToDevicePath(dos_path, &code.mappedName);
    }
    winemu::AddEmulatedRegionForTesting(pid_, code);
  }
  void Write(uint64_t address, const std::vector<uint32_t>& words) {
    winemu::WriteEmulatedMemoryForTesting(pid_, address, words.data(), words.size() * 4);
  }
  void WriteStack(uint64_t address, uint64_t value) {
    winemu::WriteEmulatedMemoryForTesting(pid_, address, &value, 8);
  }
  // An emulated thread of the process with the given registers.
  uint32_t AddThread(uint64_t pc, uint64_t sp, uint64_t lr = 0, uint64_t fp = 0) {
    winemu::EmulatedThread thread;
    thread.pid = pid_;
    thread.context.Pc = pc;
    thread.context.Sp = sp;
    thread.context.Lr = lr;
    thread.context.Fp = fp;
    thread.tebAddress = kTeb;
    thread.cycleTime = 1000;
    return winemu::AddEmulatedThreadForTesting(thread);
  }
  static winemu::SYSTEM_INFO SystemInfo() {
    winemu::SYSTEM_INFO info;
    winemu::GetSystemInfo(&info);
    return info;
  }

 private:
  ChildProcess child_;
  uint32_t pid_ = 0;
  winemu::HANDLE process_ = nullptr;
};

// Encodings the tests assemble with.
inline uint32_t EncodeBl(uint64_t from, uint64_t to) {
  return 0x94000000u | ((static_cast<uint32_t>((to - from) >> 2)) & 0x3FFFFFF);
}
inline uint32_t EncodeB(uint64_t from, uint64_t to) {
  return 0x14000000u | ((static_cast<uint32_t>((to - from) >> 2)) & 0x3FFFFFF);
}
inline constexpr uint32_t kNop = 0xD503201F;
inline constexpr uint32_t kRet = 0xD65F03C0;
inline constexpr uint32_t kStpFramePre16 = 0xA9BF7BFD;   // stp x29, x30, [sp, #-16]!
inline constexpr uint32_t kLdpFramePost16 = 0xA8C17BFD;  // ldp x29, x30, [sp], #16
inline constexpr uint32_t kMovFp = 0x910003FD;           // mov x29, sp

}  // namespace tktest
