/*
 * Feeds hand-built and real code windows around a return address to the call-site analysis and
 * compares the whole flag word that comes back, so an extra flag fails a case as surely as a
 * missing one. X86 windows are assembled byte by byte, then taken from this program's own machine
 * code, and aarch64 windows are rebuilt from a disassembly listing. Further tests cover the two
 * readers that fill such windows, one inside the process and one through a process handle, at the
 * border of unreadable memory. The verdict cache is one shared instance, so its test empties it
 * before and after use.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "events/api/api_event_builder.h"
#include "events/api/compiled_calls_test_util.h"
#include "winemu/processes/processes.h"

#ifndef TK_ARM64_DUMP_DIR
#define TK_ARM64_DUMP_DIR ""
#endif

namespace {

using Window = std::vector<uint8_t>;

// The third argument, which ClassifyCallStack fills with its private-image test, stays false here,
// and the flag word starts at zero, so the result holds just what the analysis of these bytes
// added.
uint32_t Analyze(const Window& window, int machine, bool first_frame,
                 bool call_instruction_mode = false) {
  uint32_t flags = 0;
  ApiEventBuilder::AnalyzeCallSite(window, machine, false, call_instruction_mode, first_frame, u"",
                                   0, flags);
  return flags;
}

// A window whose code before the return address ends with `before` (NOPs in
// front of it) and which holds `at` at the return address.
Window X86Window(const std::vector<uint8_t>& before, const std::vector<uint8_t>& at = {0xC3}) {
  // 0x90 is the one-byte NOP, so decoding that starts anywhere in the filler reaches `before` on
  // an instruction boundary.
  Window window(kCallSiteWindow, 0x90);
  // The last byte of `before` lands right in front of the return address: FF D0 takes offsets 62
  // and 63 when the address is at 64. `before` must not be longer than kCallSiteLead, or the
  // unsigned subtraction wraps.
  std::copy(before.begin(), before.end(), window.begin() + (kCallSiteLead - before.size()));
  std::copy(at.begin(), at.end(), window.begin() + kCallSiteLead);
  return window;
}

// Each row sets one instruction directly before the return address. A flag word of 0 means an
// ordinary direct call, or a case in which nothing is reported.
TEST(CallSiteTest, X86CallsEndingAtTheReturnAddress) {
  struct Case {
    const char* what;
    std::vector<uint8_t> before;
    int machine;
    // Decides the system-call rows: 0F 05 before the innermost return address is where the thread
    // entered the kernel, so it is expected there and flagged further up the stack.
    bool firstFrame;
    uint32_t flags;
  };
  // FF 15 calls through a RIP-relative slot, the usual form of an import call, and expects no
  // IndirectCall, unlike calls through a register. CD 2D differs from the system-call interrupt CD
  // 2E in one byte and must count as no call. The last row has the same NOPs as the "nops" row,
  // yet gives 0 because the machine kind is neither x86 nor x64.
  const Case cases[] = {
      {"call rel32", {0xE8, 0x10, 0x20, 0x30, 0x00}, kMachineX64, false, 0},
      {"call rel32 (x86)", {0xE8, 0x10, 0x20, 0x30, 0x00}, kMachineX86, false, 0},
      {"call rax", {0xFF, 0xD0}, kMachineX64, false, IndirectCall},
      {"call eax (x86)", {0xFF, 0xD0}, kMachineX86, false, IndirectCall},
      {"call [rip+disp32]", {0xFF, 0x15, 0x00, 0x10, 0x00, 0x00}, kMachineX64, false, 0},
      {"call [rax+8]", {0xFF, 0x50, 0x08}, kMachineX64, false, IndirectCall},
      {"syscall, first frame", {0x0F, 0x05}, kMachineX64, true, 0},
      {"syscall, later frame", {0x0F, 0x05}, kMachineX64, false, SystemCallBefore},
      {"int 0x2e, later frame", {0xCD, 0x2E}, kMachineX86, false, SystemCallBefore},
      {"int 0x2d, later frame", {0xCD, 0x2D}, kMachineX64, false, NotPrecededByCall},
      {"nops", {}, kMachineX64, false, NotPrecededByCall},
      {"ret", {0xC3}, kMachineX64, false, NotPrecededByCall},
      {"jmp rel32", {0xE9, 0x10, 0x20, 0x30, 0x00}, kMachineX64, false, NotPrecededByCall},
      {"other machine", {}, kMachineOther, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Analyze(X86Window(c.before), c.machine, c.firstFrame), c.flags) << c.what;
  }
}

TEST(CallSiteTest, WindowsThatCannotBeJudged) {
  Window zeros = X86Window({0xE8, 1, 2, 3, 4});
  // Clears offsets 48 to 63, the 16 bytes before the return address, and with them the call that
  // X86Window just placed at 59 to 63.
  std::memset(zeros.data() + 48, 0, 16);
  EXPECT_EQ(Analyze(zeros, kMachineX64, false), NoCodeBytes);
  // Half a window is not judged at all: the same NOPs at full length give NotPrecededByCall, but
  // here the flags stay 0.
  EXPECT_EQ(Analyze(Window(64, 0x90), kMachineX64, false), 0u);
  // A lone prefix and an opcode with a missing ModRM byte do not decode.
  Window truncated(kCallSiteWindow, 0x90);
  // 0x66 is the operand-size prefix, and the second half holds nothing else, so no instruction is
  // ever completed at the return address. The NOPs before it would earn NotPrecededByCall, but a
  // failed decode is reported alone.
  std::memset(truncated.data() + kCallSiteLead, 0x66, kCallSiteLead);
  EXPECT_EQ(Analyze(truncated, kMachineX64, false), DecodeFailed);
  // Call-instruction mode looks at the call at the address instead.
  EXPECT_EQ(Analyze(X86Window({}, {0xFF, 0xD0}), kMachineX64, false, true),
            CallInstructionMode | IndirectCall);
  // The NOPs in front of the address do not matter in this mode, and a direct call adds nothing to
  // the mode's own flag.
  EXPECT_EQ(Analyze(X86Window({}, {0xE8, 1, 2, 3, 4}), kMachineX64, false, true),
            CallInstructionMode);
}

// Real compiled code of this program: return addresses of a direct and an
// indirect call, and the first byte of a function (which no call precedes).
using tkcalls::DirectCall;
using tkcalls::IndirectCallThrough;
using tkcalls::ReturnAddressOfCaller;

Window OwnCode(uintptr_t return_address) {
  Window window(kCallSiteWindow);
  // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value. The window is sized beforehand since the copy writes through a raw pointer.
  EXPECT_TRUE(ApiEventBuilder::GuardedCopy(
      window.data(), reinterpret_cast<const void*>(return_address - kCallSiteLead), window.size()));
  return window;
}

#if defined(__x86_64__)
TEST(CallSiteTest, ReturnAddressesOfThisProgramsOwnCalls) {
  // Judges live machine code, which is why the test is built for x86-64 only: the bytes are
  // decoded as x64 instructions.
  EXPECT_EQ(Analyze(OwnCode(DirectCall()), kMachineX64, false), 0u);
  EXPECT_EQ(Analyze(OwnCode(IndirectCallThrough(&ReturnAddressOfCaller)), kMachineX64, false),
            IndirectCall);
  // A gadget address: a function's first byte follows the end of another.
  const auto entry = reinterpret_cast<uintptr_t>(&IndirectCallThrough);
  EXPECT_EQ(Analyze(OwnCode(entry), kMachineX64, false), NotPrecededByCall);
}
#endif

// A copy that touches an unreadable page must report failure and let the process go on, rather
// than end it with a signal.
TEST(CallSiteTest, GuardedCopyFailsOnUnreadableMemory) {
  const long page = 4096;
  void* mapping =
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(mapping);
  std::memset(bytes, 0xAB, page);
  // Making the neighbour page inaccessible fixes where reading must fail; without it, whatever the
  // system mapped next could be readable.
  ASSERT_EQ(::mprotect(bytes + page, page, PROT_NONE), 0);
  uint8_t out[64] = {};
  // Ends exactly on the last readable byte, so a copy that looked one byte too far would fail
  // here.
  EXPECT_TRUE(ApiEventBuilder::GuardedCopy(out, bytes + page - 64, 64));
  EXPECT_EQ(out[63], 0xAB);
  // Starts 32 bytes before the border: half of the range is readable, and that is not enough for
  // success.
  EXPECT_FALSE(ApiEventBuilder::GuardedCopy(out, bytes + page - 32, 64));
  ::munmap(mapping, 2 * page);
}

// Three private pages with known contents, read back through a handle to the current process. The
// tests change the protection of a page to move the border of readable memory into a window.
class CallSiteBytesTest : public ::testing::Test {
 protected:
  static constexpr size_t kPage = 4096;
  void SetUp() override {
    mapping_ =
        ::mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping_, MAP_FAILED);
    bytes_ = static_cast<uint8_t*>(mapping_);
    // Since 7 is odd, the values repeat only after 256 bytes, so a window read a few bytes off
    // does not compare equal. Byte 0 is 1, byte 1 is 8 and byte 37 is 260 modulo 256, which is 4.
    for (size_t i = 0; i < 3 * kPage; ++i) bytes_[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so the mapping may never have been
    // made.
    if (mapping_ != MAP_FAILED) ::munmap(mapping_, 3 * kPage);
  }
  // Writes the high half of each byte first, so 0xAB becomes "ab". It is kept apart from the code
  // under test, which makes its own hexadecimal texts.
  static std::string Hex(const uint8_t* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
      out.push_back(kDigits[bytes[i] >> 4]);
      out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
  }
  void* mapping_ = MAP_FAILED;
  uint8_t* bytes_ = nullptr;
};

TEST_F(CallSiteBytesTest, AWindowInOneReadableRegion) {
  // ReadCallSiteBytes takes the start of the window, not the return address. From 100 bytes into
  // the middle page, the 128 bytes end well before the next page.
  const uint8_t* start = bytes_ + kPage + 100;
  Window window;
  std::string leading;
  std::string trailing;
  uint32_t flags = 0;
  ASSERT_TRUE(ApiEventBuilder::ReadCallSiteBytes(winemu::GetCurrentProcess(),
                                                 reinterpret_cast<uint64_t>(start), window, leading,
                                                 trailing, flags));
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(window, Window(start, start + kCallSiteWindow));
  EXPECT_EQ(leading, Hex(start, 64));
  EXPECT_EQ(trailing, Hex(start + 64, 64));
}

TEST_F(CallSiteBytesTest, ReservedMemoryBeforeTheCodeReadsAsItsPlaceholder) {
  ASSERT_EQ(::mprotect(bytes_, kPage, PROT_NONE), 0);
  // The window begins 40 bytes before the end of the unreadable page, so 40 bytes are missing and
  // 88 can be read.
  const uint8_t* start = bytes_ + kPage - 40;
  Window window;
  std::string leading;
  std::string trailing;
  uint32_t flags = 0;
  ASSERT_TRUE(ApiEventBuilder::ReadCallSiteBytes(winemu::GetCurrentProcess(),
                                                 reinterpret_cast<uint64_t>(start), window, leading,
                                                 trailing, flags));
  EXPECT_EQ(flags, static_cast<uint32_t>(kCallSiteReserve));
  std::string placeholder = "RESERVE";
  // One half of the window is 64 bytes or 128 hexadecimal digits. The 40 missing bytes take the
  // first 80 characters of that placeholder; the other 48 digits are the first 24 readable bytes,
  // and the trailing half starts at byte 24 of the page.
  placeholder.resize(128, '_');
  EXPECT_EQ(leading.substr(0, 80), placeholder.substr(0, 80));
  EXPECT_EQ(leading.substr(80), Hex(bytes_ + kPage, 24));
  EXPECT_EQ(trailing, Hex(bytes_ + kPage + 24, 64));
  // The raw window holds zeros where the text holds the placeholder, so the offsets of the
  // readable bytes do not shift.
  EXPECT_EQ(Window(window.begin(), window.begin() + 40), Window(40, 0));
  EXPECT_EQ(Window(window.begin() + 40, window.end()), Window(bytes_ + kPage, bytes_ + kPage + 88));
}

TEST_F(CallSiteBytesTest, NoHandleReadsNothing) {
  Window window;
  std::string leading;
  std::string trailing;
  uint32_t flags = 0;
  EXPECT_FALSE(ApiEventBuilder::ReadCallSiteBytes(nullptr, reinterpret_cast<uint64_t>(bytes_),
                                                  window, leading, trailing, flags));
}

// The aarch64 fixture compiled by gcc, read with llvm-objdump's mnemonics.
struct Arm64Text {
  // Both maps get their entries from the same line of the listing and so have the same keys.
  std::map<uint64_t, uint32_t> words;
  std::map<uint64_t, std::string> mnemonics;
};

// Takes lines of the form address, colon, four separate code bytes, mnemonic, and passes over the
// rest, such as headings and labels. A file that cannot be opened gives empty maps, on which the
// caller skips its test.
Arm64Text ReadArm64Dump(const std::string& path) {
  Arm64Text text;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find('\t') == std::string::npos) continue;
    std::istringstream fields(line.substr(0, colon));
    uint64_t address = 0;
    if (!(fields >> std::hex >> address)) continue;
    std::istringstream rest(line.substr(colon + 1));
    unsigned b[4];
    if (!(rest >> std::hex >> b[0] >> b[1] >> b[2] >> b[3])) continue;
    std::string mnemonic;
    rest >> mnemonic;
    // The listing shows bytes in memory order, lowest first: 00 00 00 94 becomes 0x94000000. The
    // unsigned type keeps the shift by 24 well defined.
    text.words[address] = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24);
    text.mnemonics[address] = mnemonic;
  }
  return text;
}

TEST(CallSiteTest, Arm64ReturnAddressesInCompiledCode) {
  const std::string dir = TK_ARM64_DUMP_DIR;
  const Arm64Text text = ReadArm64Dump(dir + "/linux_O0.llvm.dump");
  if (text.words.empty()) GTEST_SKIP() << "no aarch64 disassembly";
  std::map<std::string, int> seen;
  for (const auto& [address, mnemonic] : text.mnemonics) {
    const uint64_t return_address = address + 4;
    // The instruction after this one has to be in the listing too, or there is no code at the
    // return address to decode.
    if (!text.words.count(return_address)) continue;
    Window window(kCallSiteWindow, 0);
    // Rebuilds the window word by word; addresses that the listing lacks stay zero.
    for (uint64_t at = return_address - kCallSiteLead; at < return_address + kCallSiteLead;
         at += 4) {
      auto word = text.words.find(at);
      if (word != text.words.end())
        std::memcpy(&window[at - (return_address - kCallSiteLead)], &word->second, 4);
    }
    const uint32_t later = Analyze(window, kMachineArm64, false);
    // When the word at the return address is not recognised, no second flag may appear beside
    // DecodeFailed. Such an entry is not counted in `seen`.
    if (later & DecodeFailed) {
      EXPECT_EQ(later, DecodeFailed) << std::hex << address;
      continue;
    }
    if (later & NoCodeBytes) continue;
    const uint32_t first = Analyze(window, kMachineArm64, true);
    if (mnemonic == "bl") {
      EXPECT_EQ(later, 0u) << std::hex << address;
    } else if (mnemonic == "blr") {
      EXPECT_EQ(later, IndirectCall) << std::hex << address;
    } else if (mnemonic == "svc") {
      EXPECT_EQ(later, SystemCallBefore) << std::hex << address;
      EXPECT_EQ(first, 0u) << std::hex << address;
    } else {
      // Every other mnemonic must be reported as no call. The `continue` keeps it from being
      // counted again under its own name below.
      EXPECT_EQ(later, NotPrecededByCall) << mnemonic << " " << std::hex << address;
      mnemonic == "ret" ? ++seen["ret"] : ++seen["other"];
      continue;
    }
    ++seen[mnemonic];
  }
  // Without these totals the test would also pass if every window had been skipped above.
  EXPECT_GT(seen["bl"], 0);
  EXPECT_GT(seen["blr"], 0);
  EXPECT_GT(seen["svc"], 0);
  EXPECT_GT(seen["other"], 0);
  // An unrecognised word at the return address is all that is reported.
  Window undecodable(kCallSiteWindow, 0);
  // A bl with offset zero, placed directly before the address. It would count as a good call, yet
  // the undecodable word after it decides the result.
  const uint32_t bl = 0x94000000u;
  std::memcpy(&undecodable[kCallSiteLead - 4], &bl, 4);
  std::memset(&undecodable[kCallSiteLead - 20], 0x1F, 4);
  std::memset(&undecodable[kCallSiteLead], 0xFF, 4);
  EXPECT_EQ(Analyze(undecodable, kMachineArm64, false), DecodeFailed);
}

TEST(ReturnAddressVerdictCacheTest, KeepsTheNewest2048Verdicts) {
  auto& cache = ReturnAddressVerdictCache::Instance();
  cache.ClearForTesting();
  bool verdict = false;
  EXPECT_FALSE(cache.Find(0x1000, verdict));
  cache.Put(0x1000, true);
  ASSERT_TRUE(cache.Find(0x1000, verdict));
  EXPECT_TRUE(verdict);
  // A second Put for the same address replaces the verdict instead of being ignored.
  cache.Put(0x1000, false);
  ASSERT_TRUE(cache.Find(0x1000, verdict));
  EXPECT_FALSE(verdict);
  // The new keys 0x100001 to 0x100800 fill all 2048 places and push out 0x1000, while the first of
  // them must still be there.
  for (uint64_t i = 1; i <= 2048; ++i) cache.Put(0x100000 + i, true);
  EXPECT_FALSE(cache.Find(0x1000, verdict));
  EXPECT_TRUE(cache.Find(0x100001, verdict));
  cache.ClearForTesting();
}

}  // namespace
