// Thread call-stack capture over emulated 64-bit Arm threads: the system
// walker stand-in steps frame records, the code-scanning unwinder takes
// over where it fails, and every path resumes the thread it suspended.
#include "events/arm64/stealth_call_stack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "document/values/quorvel_map.h"
#include "events/arm64/arm64_test_util.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "fileinfo/pe/pe_symbolicator.h"
#include "fileinfo/signature/signed_fixtures_test_util.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/debug/dbghelp.h"
#include "winemu/processes/process_machine.h"

namespace {

using tktest::Arm64TestProcess;
using tktest::EncodeBl;
using tktest::kNop;
using tktest::kRet;

// The regions lie 0x1000000 apart, so the top byte of a 32-bit address tells which one a frame
// belongs to, and a BL instruction can still reach from one to the next.
constexpr uint64_t kNtdll = 0x11000000;
constexpr uint64_t kApp = 0x12000000;
constexpr uint64_t kLib = 0x13000000;
constexpr uint64_t kPrivate = 0x14000000;

// Frame records on the stack: lib's at kFp0 -> app's at kFp1 -> ntdll's
// at kFp2 (the end: return address 0).
constexpr uint64_t kSp0 = Arm64TestProcess::kStackBase - 0x1000;
// A frame record is two 8-byte words: the address of the caller's record at +0 and the return
// address at +8. The records must rise in address without overlapping. kSp0 lies 0x1000 below the
// stack base, which is also the size a snapshot's stack copy must have.
constexpr uint64_t kFp0 = kSp0 + 0x10;
constexpr uint64_t kFp1 = kSp0 + 0x40;
constexpr uint64_t kFp2 = kSp0 + 0x80;

// Gives each test its own emulated process holding a three-deep call chain, ntdll to app to lib,
// in both code and stack. The BL instructions, the return addresses and the frame records have to
// agree, because the walker follows the records while the unwinder reads the code. A change to one
// offset here needs the matching change in the others.
class StealthCallStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(target_.process(), nullptr);
    winemu::ResetSymbolHandlerForTesting();
    // The source knows names inside lib's first 0x1000 bytes and nowhere else. A frame at kLib + 8
    // becomes LibWork at offset 8, while frames in app and ntdll stay without a symbol, so both
    // forms of the symbol text can be tested.
    winemu::SetSymbolSource([](winemu::HANDLE, uint64_t address, WString* name, uint64_t* offset) {
      if (address < kLib || address >= kLib + 0x1000) return false;
      *name = u"LibWork";
      *offset = address - kLib;
      return true;
    });
    // ntdll: the thread start calls app's main at +0x10 (returns to +0x14).
    target_.AddCode(kNtdll, {kNop, kNop, kNop, kNop, EncodeBl(kNtdll + 0x10, kApp), kRet}, 1,
                    u"C:\\Windows\\System32\\ntdll.dll");
    // app.exe: main calls lib at +0x20 (returns to +0x24).
    std::vector<uint32_t> app(16, kNop);
    // Instructions are 4 bytes long, so word 8 sits at +0x20 and the return address is the next
    // word, +0x24. The first frame record stores that same address.
    app[8] = EncodeBl(kApp + 0x20, kLib);
    target_.AddCode(kApp, app, 1, u"C:\\Program Files\\App\\app.exe");
    // lib.dll: the function the thread stands in, its epilog at +0x40.
    std::vector<uint32_t> lib(32, kNop);
    // Word 16 is at +0x40. The thread stands at +0x8 with plain nops in between, so nothing before
    // this epilog moves the stack pointer.
    lib[16] = tktest::kLdpFramePost16;
    lib[17] = kRet;
    target_.AddCode(kLib, lib, 1, u"C:\\Program Files\\App\\lib.dll");
    // Builds the chain the walker steps: lib's record points to app's and returns to app+0x24, and
    // app's record points to ntdll's and returns to ntdll+0x14.
    target_.WriteStack(kFp0, kFp1);
    target_.WriteStack(kFp0 + 8, kApp + 0x24);
    target_.WriteStack(kFp1, kFp2);
    target_.WriteStack(kFp1 + 8, kNtdll + 0x14);
    // A zero link and a zero return address end the walk after ntdll, which leaves three frames in
    // all.
    target_.WriteStack(kFp2, 0);
    target_.WriteStack(kFp2 + 8, 0);
  }
  // The symbol source and the injected faults are set through free functions, not held by the
  // fixture, so they would carry over into the next test if they were not dropped here.
  void TearDown() override {
    winemu::SetSymbolSource(nullptr);
    winemu::ClearApiFaults();
  }
  // Adds a new thread on each call, so its suspend and resume counts start from zero. The default
  // pc is in lib's body, ahead of the epilog.
  uint32_t Thread(uint64_t pc = kLib + 0x8) { return target_.AddThread(pc, kSp0, 0, kFp0); }
  static std::vector<std::string> Paths(const Quorvel::QuorvelMap& document) {
    return tktest::CallStackPaths(document);
  }
  // Checks that suspensions were undone and that symbol handler set-ups were matched by clean-ups.
  // The thread counts add up over its whole life, so a test that captures the same thread twice
  // must pass the total. The handler counts start over in SetUp.
  void ExpectBalanced(uint32_t tid, uint32_t suspends) {
    const auto counts = winemu::EmulatedThreadCountsForTesting(tid);
    EXPECT_EQ(counts.suspends, suspends);
    EXPECT_EQ(counts.resumes, suspends);
    EXPECT_EQ(counts.suspendCount, 0u);
    const auto handler = winemu::SymbolHandlerCountsForTesting();
    EXPECT_EQ(handler.initializes, handler.cleanups);
    EXPECT_EQ(handler.open, 0u);
  }

  Arm64TestProcess target_;
};

// The pc gives the lib frame, the record at kFp0 gives app+0x24, the one at kFp1 gives ntdll+0x14,
// and the zero return address at kFp2 stops the walk. Frames are written innermost first, so index
// 0 is where the thread stands.
TEST_F(StealthCallStackTest, LiveThreadWalksFrameRecordsToTheThreadStart) {
  const uint32_t tid = Thread();
  Quorvel::QuorvelMap document;
  ASSERT_EQ(StealthCallStack::CaptureCallStack(target_.pid(), tid, document, nullptr),
            kStatusSuccess);
  EXPECT_EQ(Paths(document), (std::vector<std::string>{"c:\\program files\\app\\lib.dll",
                                                       "c:\\program files\\app\\app.exe",
                                                       "c:\\windows\\system32\\ntdll.dll"}));
  Quorvel::QuorvelMap first;
  ASSERT_EQ(document.GetMapAt("call_stack", 0, first), kStatusSuccess);
  std::string text;
  ASSERT_EQ(first.GetString("symbol_info", text), kStatusSuccess);
  // A frame with a symbol is written as path, symbol and displacement: pc 0x13000008 less the base
  // 0x13000000 gives +0x8.
  EXPECT_EQ(text, "c:\\program files\\app\\lib.dll!LibWork+0x8");
  ASSERT_EQ(first.GetString("module_name", text), kStatusSuccess);
  EXPECT_EQ(text, "lib.dll");
  Quorvel::QuorvelMap section;
  ASSERT_EQ(first.GetMap("memory_section", section), kStatusSuccess);
  uint64_t value = 0;
  ASSERT_EQ(section.GetU64("memory_address", value), kStatusSuccess);
  // The section reports the base of the region, 0x13000000, not the frame's own address
  // 0x13000008.
  EXPECT_EQ(value, kLib);
  ASSERT_EQ(section.GetString("protection", text), kStatusSuccess);
  EXPECT_EQ(text, "R-X");
  Quorvel::QuorvelMap second;
  ASSERT_EQ(document.GetMapAt("call_stack", 1, second), kStatusSuccess);
  ASSERT_EQ(second.GetString("symbol_info", text), kStatusSuccess);
  // The symbol source refuses addresses below lib, so this frame falls back to its absolute
  // address, 0x12000000 + 0x24.
  EXPECT_EQ(text, "c:\\program files\\app\\app.exe!0x12000024");
  // The innermost user module is the library (the file cannot be read,
  // so no hash).
  Quorvel::QuorvelMap summary;
  ASSERT_EQ(document.GetMap("call_stack_final_user_module", summary), kStatusSuccess);
  ASSERT_EQ(summary.GetString("name", text), kStatusSuccess);
  EXPECT_EQ(text, "lib.dll");
  ASSERT_EQ(summary.GetString("path", text), kStatusSuccess);
  EXPECT_EQ(text, "c:\\program files\\app\\lib.dll");
  ExpectBalanced(tid, 1);
}

// Fails the capture at three points where the thread is already suspended: reading its context,
// querying it, and finding a cycle time of zero with no fault injected. Each must return an error,
// leave the call stack out of the document and still resume the thread once.
TEST_F(StealthCallStackTest, FailuresAfterTheSuspensionStillResume) {
  struct Case {
    const char* call;
    uint64_t cycles;
  };
  for (const Case c :
       {Case{"GetThreadContext", 1000}, Case{"NtQueryInformationThread", 1000}, Case{"", 0}}) {
    winemu::EmulatedThread thread;
    thread.pid = target_.pid();
    thread.context.Pc = kLib + 8;
    thread.context.Sp = kSp0;
    thread.tebAddress = Arm64TestProcess::kTeb;
    thread.cycleTime = c.cycles;
    const uint32_t tid = winemu::AddEmulatedThreadForTesting(thread);
    // Held by pointer because the last case injects nothing. It dies at the end of each pass, so
    // one case's fault cannot reach the next, and the thread id as its key confines it to this
    // thread.
    std::unique_ptr<winemu::ScopedApiFault> fault;
    if (c.call[0] != 0) {
      fault = std::make_unique<winemu::ScopedApiFault>(c.call, std::to_string(tid), 5);
    }
    Quorvel::QuorvelMap document;
    EXPECT_EQ(StealthCallStack::CaptureCallStack(target_.pid(), tid, document, nullptr),
              kStatusExternalFailure)
        << c.call;
    EXPECT_FALSE(document.HasKey("call_stack"));
    ExpectBalanced(tid, 1);
  }
  // A thread that cannot be suspended is not resumed either.
  const uint32_t tid = Thread();
  // ResumeThread lowers the suspend count whoever raised it, so resuming after a failed suspension
  // could undo one made by somebody else. Both counts must therefore stay at zero.
  winemu::ScopedApiFault fault("SuspendThread", std::to_string(tid), 5);
  Quorvel::QuorvelMap document;
  EXPECT_EQ(StealthCallStack::CaptureCallStack(target_.pid(), tid, document, nullptr),
            kStatusExternalFailure);
  ExpectBalanced(tid, 0);
}

// A thread that suspended itself would stop before it could reach its own resume. The refusal goes
// by thread id alone: the id passed here belongs to the test's process, not to the target.
TEST_F(StealthCallStackTest, TheCallingThreadIsRefusedBeforeTheSymbolHandler) {
  Quorvel::QuorvelMap document;
  EXPECT_EQ(StealthCallStack::CaptureCallStack(target_.pid(), winemu::GetCurrentThreadId(),
                                               document, nullptr),
            kStatusInvalidParameter);
  EXPECT_EQ(winemu::SymbolHandlerCountsForTesting().initializes, 0u);
}

TEST_F(StealthCallStackTest, AnX64ProcessIsNotSupported) {
  tktest::ChildProcess plain({"x64-child"}, "/");
  winemu::EmulatedThread thread;
  thread.pid = plain.pid();
  const uint32_t tid = winemu::AddEmulatedThreadForTesting(thread);
  Quorvel::QuorvelMap document;
  EXPECT_EQ(StealthCallStack::CaptureCallStack(plain.pid(), tid, document, nullptr),
            kStatusNotSupported);
  // A capture that fails leaves the caller's document as it was, with neither of the two keys
  // added.
  EXPECT_EQ(document.Size(), 0u);
  winemu::RemoveEmulatedThreadForTesting(tid);
  ExpectBalanced(tid, 0);
}

// Shows that the walk keeps the unbacked frame but goes no further, even though more of the stack
// could be read.
TEST_F(StealthCallStackTest, AnUnbackedFrameIsRecordedAndEndsTheWalk) {
  // The library returns into private executable memory.
  target_.AddCode(kPrivate, {EncodeBl(kPrivate, kLib), kNop});
  // Replaces just the return address. The record still links to app's at kFp1, so a walk that went
  // on would find more frames, and the two-entry list below proves that it stopped.
  target_.WriteStack(kFp0 + 8, kPrivate + 4);
  const uint32_t tid = Thread();
  Quorvel::QuorvelMap document;
  ASSERT_EQ(StealthCallStack::CaptureCallStack(target_.pid(), tid, document, nullptr),
            kStatusSuccess);
  EXPECT_EQ(Paths(document),
            (std::vector<std::string>{"c:\\program files\\app\\lib.dll", "Unbacked"}));
  Quorvel::QuorvelMap last;
  ASSERT_EQ(document.GetMapAt("call_stack", 1, last), kStatusSuccess);
  std::string text;
  ASSERT_EQ(last.GetString("symbol_info", text), kStatusSuccess);
  // No symbol is known here, so the marker takes the place of the path and the address follows in
  // hex: 0x14000000 + 4, the word after the BL.
  EXPECT_EQ(text, "Unbacked!0x14000004");
  ASSERT_EQ(last.GetString("module_name", text), kStatusSuccess);
  EXPECT_EQ(text, "Unbacked");
  ExpectBalanced(tid, 1);
}

TEST_F(StealthCallStackTest, WhereTheWalkerFailsTheUnwinderStepsTheFrame) {
  // The walker fails on its second call (the step out of lib); the
  // epilog "ldp x29, x30, [sp], #16; ret" at lib+0x40 gives the caller from
  // the pair at the stack pointer, then the walker goes on from app's
  // record.
  const uint32_t tid = target_.AddThread(kLib + 0x8, kFp0, 0, kFp0);
  winemu::ScopedApiFault fault("StackWalk64", "1", 5, 1);
  Quorvel::QuorvelMap document;
  ASSERT_EQ(StealthCallStack::CaptureCallStack(target_.pid(), tid, document, nullptr),
            kStatusSuccess);
  EXPECT_EQ(Paths(document), (std::vector<std::string>{"c:\\program files\\app\\lib.dll",
                                                       "c:\\program files\\app\\app.exe",
                                                       "c:\\windows\\system32\\ntdll.dll"}));
  ExpectBalanced(tid, 1);
}

TEST_F(StealthCallStackTest, ASnapshotIsWalkedInsteadOfTheLiveStack) {
  const uint32_t tid = Thread();
  std::shared_ptr<CachedThreadStack> snapshot = CachedThreadStack::Capture(target_.pid(), tid);
  ASSERT_TRUE(snapshot);
  // The copy runs from the stack pointer up to the stack base, here 0x1000 bytes. Taking it costs
  // the thread its one suspension.
  EXPECT_EQ(snapshot->copyBase(), kSp0);
  EXPECT_EQ(snapshot->copy().size(), 0x1000u);
  ExpectBalanced(tid, 1);
  // The live stack moves on; the walk still sees the frozen one.
  target_.WriteStack(kFp0 + 8, 0);
  Quorvel::QuorvelMap document;
  ASSERT_EQ(StealthCallStack::CaptureCallStack(target_.pid(), tid, document, snapshot),
            kStatusSuccess);
  // With the live slot now zero, a walk of the live stack would end after lib. Three frames can
  // come only from the copy.
  EXPECT_EQ(Paths(document).size(), 3u);
  ExpectBalanced(tid, 1);  // a snapshot is never suspended again
}

// Pins down how a read is served for a handle that owns a snapshot: from the copy when it lies
// wholly inside, refused when it touches the stack below the copy, and live when it lies outside
// the stack.
TEST_F(StealthCallStackTest, SnapshotReadsComeFromTheCopyOrAreRefused) {
  const uint32_t tid = Thread();
  auto snapshot = CachedThreadStack::Capture(target_.pid(), tid);
  ASSERT_TRUE(snapshot);
  // This is the stack base, so the 16-byte read below ends exactly at the last copied byte.
  const uint64_t end = snapshot->copyBase() + snapshot->copy().size();
  uint8_t buffer[32];
  uint32_t got = 0;
  EXPECT_TRUE(CachedThreadStack::ReadMemory(snapshot->process(), end - 16, buffer, 16, &got));
  EXPECT_EQ(got, 16u);
  // One byte more, below the copy but inside the stack: refused.
  const uint64_t base = snapshot->copyBase();
  EXPECT_TRUE(CachedThreadStack::ReadMemory(snapshot->process(), base, buffer, 16, &got));
  // Of these 17 bytes, 16 are in the copy and one is not. The read fails as a whole and does not
  // mix frozen bytes with live ones.
  EXPECT_FALSE(CachedThreadStack::ReadMemory(snapshot->process(), base - 1, buffer, 17, &got));
  // Below the stack limit: a live read (the code region).
  EXPECT_TRUE(CachedThreadStack::ReadMemory(snapshot->process(), kLib, buffer, 4, &got));
  // Another handle of the same process has no snapshot: live.
  winemu::HANDLE other = winemu::OpenProcess(0x410, false, target_.pid());
  ASSERT_NE(other, nullptr);
  // The same read that was refused above succeeds here, which shows that the copy is found by the
  // handle's value and not by the process id.
  EXPECT_TRUE(CachedThreadStack::ReadMemory(other, base - 1, buffer, 17, &got));
  // The value is kept for the comparison below, since the next line destroys the snapshot that
  // hands it out.
  const winemu::HANDLE handle = snapshot->process();
  snapshot.reset();
  (void)winemu::CloseHandle(other);
  // The entry is gone with the snapshot (the handle value may be reused).
  winemu::HANDLE again = winemu::OpenProcess(0x410, false, target_.pid());
  // The check means something only if the system gives out the same handle value again. A leftover
  // entry would then refuse this read, while a removed one lets it go live.
  if (again == handle) {
    EXPECT_TRUE(CachedThreadStack::ReadMemory(again, base - 1, buffer, 17, &got));
  }
  if (again != nullptr) (void)winemu::CloseHandle(again);
}

// The two ends of the stack are treated differently: a stack pointer equal to the base is
// accepted, one equal to the limit is refused.
TEST_F(StealthCallStackTest, SnapshotStackPointerBounds) {
  // At the stack base: an empty copy and a valid snapshot.
  const uint32_t at_base = target_.AddThread(kLib, Arm64TestProcess::kStackBase);
  auto snapshot = CachedThreadStack::Capture(target_.pid(), at_base);
  ASSERT_TRUE(snapshot);
  // With the stack pointer at the base there are no bytes to copy. Callers must therefore test the
  // snapshot pointer for failure and not take an empty copy as one.
  EXPECT_TRUE(snapshot->copy().empty());
  ExpectBalanced(at_base, 1);
  // At the stack limit: refused, and resumed.
  const uint32_t at_limit = target_.AddThread(kLib, Arm64TestProcess::kStackLimit);
  EXPECT_FALSE(CachedThreadStack::Capture(target_.pid(), at_limit));
  ExpectBalanced(at_limit, 1);
  // A context that cannot be read: refused, and resumed.
  const uint32_t broken = Thread();
  winemu::ScopedApiFault fault("GetThreadContext", std::to_string(broken), 5);
  // The context is read after the suspension, so this failure has a thread to resume, as the count
  // of one below confirms.
  EXPECT_FALSE(CachedThreadStack::Capture(target_.pid(), broken));
  ExpectBalanced(broken, 1);
}

}  // namespace

namespace {

// Builds a frame without a symbol, so the document shows its address instead. The default region
// spans 0x7000 to 0x7FFF and holds the addresses the tests pass; a region_base of 0 stands for a
// frame with no known region.
StackFrame Frame(const char16_t* path, uint64_t address, uint64_t region_base = 0x7000) {
  StackFrame frame;
  frame.modulePath = path;
  frame.address = address;
  frame.region.baseAddress = region_base;
  frame.region.regionSize = 0x1000;
  frame.region.protect = 0x20;
  return frame;
}

// Neither modules under system32 nor an unbacked frame count as a user module, so the summary key
// is left out altogether and not written empty.
TEST(CallStackDocument, SystemOnlyStacksHaveNoFinalUserModule) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(StealthCallStack::WriteCallStackDocument(
                document, {Frame(u"c:\\windows\\system32\\ntdll.dll", 0x7010),
                           Frame(u"c:\\windows\\system32\\kernelbase.dll", 0x7020, 0),
                           Frame(u"Unbacked", 0x7ABC)}),
            kStatusSuccess);
  EXPECT_FALSE(document.HasKey("call_stack_final_user_module"));
  Quorvel::QuorvelMap second;
  ASSERT_EQ(document.GetMapAt("call_stack", 1, second), kStatusSuccess);
  EXPECT_FALSE(second.HasKey("memory_section"));  // region base 0
  Quorvel::QuorvelMap third;
  ASSERT_EQ(document.GetMapAt("call_stack", 2, third), kStatusSuccess);
  std::string text;
  ASSERT_EQ(third.GetString("symbol_info", text), kStatusSuccess);
  // The address is printed with upper-case hex digits and without padding.
  EXPECT_EQ(text, "Unbacked!0x7ABC");
}

// The frames are searched from the innermost outwards: ntdll is passed over, app.exe is taken, and
// lib.dll, although also a user module, comes too late to replace it.
TEST(CallStackDocument, OnlyTheInnermostUserModuleIsSummarised) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(StealthCallStack::WriteCallStackDocument(
                document, {Frame(u"c:\\windows\\system32\\ntdll.dll", 0x7010),
                           Frame(u"c:\\program files\\app\\app.exe", 0x7020),
                           Frame(u"c:\\program files\\app\\lib.dll", 0x7030)}),
            kStatusSuccess);
  Quorvel::QuorvelMap summary;
  ASSERT_EQ(document.GetMap("call_stack_final_user_module", summary), kStatusSuccess);
  std::string name;
  ASSERT_EQ(summary.GetString("name", name), kStatusSuccess);
  EXPECT_EQ(name, "app.exe");
  // The size check proves that an executable gets no path, hash or signature entry, unlike a
  // library.
  EXPECT_EQ(summary.Size(), 1u);  // an executable gets its name only
}

}  // namespace

namespace {

TEST(CallStackDocument, ALibraryIsSummarisedWithItsPathAndHash) {
  FileObjectInMemoryCache::SetCapacity(64);
  // A lower-case directory of this run: module paths are lower case.
  const std::string dir = "/tmp/tk-callstack-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string file = dir + "/lib.dll";
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // fputs writes no terminator, so the file is exactly three bytes long, and the digest expected
  // below is taken over those three.
  std::fputs("abc", out);
  std::fclose(out);
  WString dos;
  // The document code is given drive paths, so the file's Linux path has to be turned into one
  // before it can stand as a module path.
  ASSERT_TRUE(winemu::LinuxPathToDos(file, &dos));
  // Lowers ASCII letters only, for example A (65) to a (97), which gives the path the form that
  // captured frames carry.
  for (char16_t& c : dos) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  Quorvel::QuorvelMap document;
  ASSERT_EQ(StealthCallStack::WriteCallStackDocument(document, {Frame(dos.c_str(), 0x7010)}),
            kStatusSuccess);
  Quorvel::QuorvelMap summary;
  ASSERT_EQ(document.GetMap("call_stack_final_user_module", summary), kStatusSuccess);
  std::string text;
  ASSERT_EQ(summary.GetString("path", text), kStatusSuccess);
  EXPECT_EQ(text, winemu::Utf16ToUtf8(dos));
  ASSERT_EQ(summary.GetString("name", text), kStatusSuccess);
  EXPECT_EQ(text, "lib.dll");
  Quorvel::QuorvelMap hash;
  ASSERT_EQ(summary.GetMap("hash", hash), kStatusSuccess);
  ASSERT_EQ(hash.GetString("sha256", text), kStatusSuccess);
  // This is the digest of the text written above; changing that text means changing this value as
  // well.
  EXPECT_EQ(text, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The file carries no signature: the signer list says so in one entry.
  uint64_t signers = 0;
  ASSERT_EQ(summary.GetVectorSize("code_signature", signers), kStatusSuccess);
  EXPECT_EQ(signers, 1u);
  Quorvel::QuorvelMap signature;
  ASSERT_EQ(summary.GetMapAt("code_signature", 0, signature), kStatusSuccess);
  // Starts as true so that the check below can pass only if the document really supplied false.
  bool exists = true;
  ASSERT_EQ(signature.GetBool("exists", exists), kStatusSuccess);
  EXPECT_FALSE(exists);
  EXPECT_FALSE(signature.HasKey("subject_name"));
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace

namespace {

// An x86 thread under WOW64 stopped in a system-call stub: the stub's
// caller comes from the 32-bit stack.
class Wow64Stub : public ::testing::Test {
 protected:
  // The stub's region is 0x1000 bytes from here, so it ends where app32's region begins at
  // 0x402000. The bytes under test are laid 0x100 into it.
  static constexpr uint64_t kStub = 0x00401000;
  // Points 0x10 into app32's 64 bytes of code. A return address has to lie in committed executable
  // memory to be accepted as a frame.
  static constexpr uint64_t kCaller = 0x00402010;
  // Leaves room above for a second slot at +4. The address must fit in 32 bits, because it is
  // narrowed when it is stored as the thread's Esp.
  static constexpr uint64_t kEsp = Arm64TestProcess::kStackBase - 0x100;

  void SetUp() override {
    ASSERT_NE(target_.process(), nullptr);
    winemu::ResetSymbolHandlerForTesting();
    // The override makes the process count as x86, which sends the capture down the WOW64 path. It
    // is tied to the process id, so TearDown removes it again.
    winemu::SetProcessMachineForTesting(target_.pid(), winemu::IMAGE_FILE_MACHINE_I386);
    std::vector<uint32_t> caller(16, 0x90909090);
    target_.AddCode(0x00402000, caller, 1, u"C:\\App\\app32.exe");
  }
  void TearDown() override { winemu::SetProcessMachineForTesting(target_.pid(), std::nullopt); }
  // Lays the stub's bytes at kStub + offset; the thread stands at kStub + at.
  uint32_t Thread(const std::vector<uint8_t>& bytes, uint64_t at) {
    // 1024 words fill the whole 0x1000-byte region. The stub goes in at +0x100, so the 12 bytes
    // looked at before the pc are inside the same region. bytes must hold no more than 0xF00
    // bytes, since the copy is not bounded.
    std::vector<uint32_t> words(1024, 0xCCCCCCCC);
    std::memcpy(reinterpret_cast<uint8_t*>(words.data()) + 0x100, bytes.data(), bytes.size());
    target_.AddCode(kStub, words, 1, u"C:\\Windows\\SysWOW64\\ntdll.dll");
    winemu::EmulatedThread thread;
    thread.pid = target_.pid();
    thread.tebAddress = Arm64TestProcess::kTeb;
    thread.wow64X86 = true;
    // With at = 12 the pc is 0x40110C, and the 16 bytes examined run from 0x401100 to 0x40110F,
    // starting exactly at the stub's first byte.
    thread.wow64Context.Eip = static_cast<uint32_t>(kStub + 0x100 + at);
    thread.wow64Context.Esp = static_cast<uint32_t>(kEsp);
    return winemu::AddEmulatedThreadForTesting(thread);
  }
  // Uses EXPECT because gtest's fatal ASSERT cannot be used in a function that returns a value. If
  // the list is missing, count stays 0 and the empty result fails the caller's comparison.
  std::vector<std::string> Capture(uint32_t tid) {
    Quorvel::QuorvelMap document;
    EXPECT_EQ(StealthCallStack::CaptureCallStack(target_.pid(), tid, document, nullptr),
              kStatusSuccess);
    std::vector<std::string> paths;
    uint64_t count = 0;
    (void)document.GetVectorSize("call_stack", count);
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap frame;
      std::string path;
      (void)document.GetMapAt("call_stack", i, frame);
      (void)frame.GetString("module_path", path);
      paths.push_back(path);
    }
    const auto counts = winemu::EmulatedThreadCountsForTesting(tid);
    // Holds because each test captures its thread once; a second call with the same thread would
    // find two.
    EXPECT_EQ(counts.suspends, 1u);
    EXPECT_EQ(counts.resumes, 1u);
    return paths;
  }

  Arm64TestProcess target_;
};

TEST_F(Wow64Stub, ARetAfterCallEdxGainsTheCallerAtEsp) {
  // mov eax, 1; mov edx, 0; call edx; ret
  const uint32_t tid = Thread({0xB8, 1, 0, 0, 0, 0xBA, 0, 0, 0, 0, 0xFF, 0xD2, 0xC3}, 12);
  target_.WriteStack(kEsp, kCaller);
  EXPECT_EQ(Capture(tid),
            (std::vector<std::string>{"c:\\windows\\syswow64\\ntdll.dll", "c:\\app\\app32.exe"}));
}

TEST_F(Wow64Stub, AnAddEsp4VariantTakesTheSlotAbove) {
  // mov eax, 1; call dword ptr fs:[0xC0]; add esp, 4; ret
  const uint32_t tid =
      Thread({0xB8, 1, 0, 0, 0, 0x64, 0xFF, 0x15, 0xC0, 0, 0, 0, 0x83, 0xC4, 0x04, 0xC3}, 12);
  target_.WriteStack(kEsp, 0x12345678);  // not code: would end the walk
  target_.WriteStack(kEsp + 4, kCaller);
  EXPECT_EQ(Capture(tid),
            (std::vector<std::string>{"c:\\windows\\syswow64\\ntdll.dll", "c:\\app\\app32.exe"}));
}

TEST_F(Wow64Stub, OtherCodeGainsNothing) {
  const uint32_t tid =
      Thread({0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xC3}, 12);
  // The slot holds a perfectly usable caller, so the missing second frame is due to the code bytes
  // alone and not to the stack.
  target_.WriteStack(kEsp, kCaller);
  EXPECT_EQ(Capture(tid), (std::vector<std::string>{"c:\\windows\\syswow64\\ntdll.dll"}));
}

TEST(KernelSymbols, OnlyTheHighSystemRangeIsLookedUp) {
  // The checks below compare absolute counts, so set-ups made by earlier tests have to be cleared
  // first.
  winemu::ResetSymbolHandlerForTesting();
  WString text;
  // One below the lowest accepted address. It is turned away before the symbol handler is set up,
  // hence the zero count that follows.
  EXPECT_EQ(StealthCallStack::SymbolizeKernelAddress(u"ntoskrnl.exe", 0x7FF7FFFFFFFF, text),
            kStatusNotFound);
  EXPECT_EQ(winemu::SymbolHandlerCountsForTesting().initializes, 0u);
  // Names any address and takes the low byte as the displacement: 0x7FF800000010 gives 0x10, and
  // 0x7FF800000000 gives 0, for which the suffix is left out.
  winemu::SetSymbolSource([](winemu::HANDLE, uint64_t address, WString* name, uint64_t* offset) {
    *name = u"KiSystemCall";
    *offset = address & 0xFF;
    return true;
  });
  ASSERT_EQ(StealthCallStack::SymbolizeKernelAddress(u"ntoskrnl.exe", 0x7FF800000010, text),
            kStatusSuccess);
  EXPECT_EQ(text, u"ntoskrnl.exe!KiSystemCall+0x10");
  ASSERT_EQ(StealthCallStack::SymbolizeKernelAddress(u"ntoskrnl.exe", 0x7FF800000000, text),
            kStatusSuccess);
  EXPECT_EQ(text, u"ntoskrnl.exe!KiSystemCall");
  winemu::SetSymbolSource(nullptr);
  EXPECT_EQ(StealthCallStack::SymbolizeKernelAddress(u"ntoskrnl.exe", 0x7FF800000000, text),
            kStatusNotFound);
  const auto counts = winemu::SymbolHandlerCountsForTesting();
  // The two successful lookups and the one without a symbol source each set the handler up. None
  // may stay open, not even after the failed lookup.
  EXPECT_EQ(counts.initializes, 3u);
  EXPECT_EQ(counts.open, 0u);
}

#ifdef TK_PE_FIXTURE_DIR
TEST(ExportSymbolSource, FramesAreNamedByTheExportsOfTheirImage) {
  const std::string fixture = std::string(TK_PE_FIXTURE_DIR) + "/fixture_arm64.dll";
  std::ifstream in(fixture, std::ios::binary);
  if (!in) GTEST_SKIP() << "no PE fixtures were built";
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  // The expected position of Alpha is read from the fixture itself, so a rebuilt fixture with
  // another layout does not break the test.
  PeSymbolicator reference;
  ASSERT_EQ(reference.Load(bytes.data(), bytes.size()), kStatusSuccess);
  uint32_t alpha = 0;
  for (const auto& symbol : reference.Symbols) {
    if (symbol.name == "Alpha") alpha = symbol.rva;
  }
  // Zero means that the export was not found; without this stop the frame below would point at the
  // image header.
  ASSERT_NE(alpha, 0u);
  Arm64TestProcess target;
  WString dos;
  ASSERT_TRUE(winemu::LinuxPathToDos(fixture, &dos));
  winemu::EmulatedRegion image;
  image.base = 0x40000000;
  // The mapped bytes are all zero, so a name cannot come from the region's contents and must come
  // from the file the region is mapped from.
  image.bytes.assign(0x10000, 0);
  image.protect = 0x20;
  image.type = winemu::MEM_IMAGE;
  // A mapped image is known by its device path, so the drive path is converted before it is
  // attached to the region.
  ASSERT_TRUE(winemu::DosPathToDevicePath(dos, &image.mappedName));
  winemu::AddEmulatedRegionForTesting(target.pid(), image);
  StealthCallStack::UseExportSymbols();
  // SymbolizeFrame is called directly here, so the test does the set-up and the clean-up that
  // CaptureCallStack would otherwise do around it.
  ASSERT_EQ(StealthCallStack::InitializeSymbols(target.process()), kStatusSuccess);
  StackFrame frame;
  // The base plus the export's offset plus 4 must come back as Alpha with a displacement of 4.
  frame.address = 0x40000000 + alpha + 4;
  ASSERT_EQ(StealthCallStack::SymbolizeFrame(target.process(), frame), kStatusSuccess);
  EXPECT_EQ(frame.symbol, u"Alpha");
  EXPECT_EQ(frame.displacement, 4u);
  ASSERT_EQ(StealthCallStack::CleanupSymbols(target.process()), kStatusSuccess);
  winemu::SetSymbolSource(nullptr);
}
#endif

}  // namespace

namespace {

// A signed library: the summary carries the signer the file's signature
// names, through the test trust anchors of the code-signature fixtures.
class SignedCallStackDocument : public codesig_test::CodeSignatureTest {};

TEST_F(SignedCallStackDocument, ASignedLibraryCarriesItsSigner) {
  FileObjectInMemoryCache::SetCapacity(64);
  const std::string dir = "/tmp/tk-callstack-signed-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string file = dir + "/trusted.dll";
  // The library is copied into a lower-case directory because the whole path is lowered below and
  // must still open on a case-sensitive file system.
  std::filesystem::copy_file(codesig_test::SignedFixtures::Get().File("trusted.dll"), file);
  WString dos;
  ASSERT_TRUE(winemu::LinuxPathToDos(file, &dos));
  for (char16_t& c : dos) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  Quorvel::QuorvelMap document;
  ASSERT_EQ(StealthCallStack::WriteCallStackDocument(document, {Frame(dos.c_str(), 0x7010)}),
            kStatusSuccess);
  Quorvel::QuorvelMap summary;
  ASSERT_EQ(document.GetMap("call_stack_final_user_module", summary), kStatusSuccess);
  Quorvel::QuorvelMap signer;
  // The summary is printed when this fails, which shows whether the signature list is missing or
  // merely different.
  ASSERT_EQ(summary.GetMapAt("code_signature", 0, signer), kStatusSuccess)
      << summary.ToJsonString();
  std::string text;
  ASSERT_EQ(signer.GetString("subject_name", text), kStatusSuccess);
  EXPECT_EQ(text, "Tarnvik Test Publisher");
  bool flag = false;
  ASSERT_EQ(signer.GetBool("trusted", flag), kStatusSuccess);
  EXPECT_TRUE(flag);
  ASSERT_EQ(signer.GetBool("exists", flag), kStatusSuccess);
  EXPECT_TRUE(flag);
  ASSERT_EQ(summary.GetString("name", text), kStatusSuccess);
  EXPECT_EQ(text, "trusted.dll");
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
