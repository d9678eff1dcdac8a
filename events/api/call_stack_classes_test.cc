/*
 * Runs ClassifyCallStack on invented stacks whose addresses point at real machine code and checks
 * the frames, summary and behaviours it writes to the event. One fixture copies this program's own
 * functions into the address range of system modules and into a private block, and describes both
 * to the memory map, so the code under test reads true call sites in its own process. The other
 * builds an image from a PE file and changes one byte of it in memory. The verdict cache, the
 * symbolizer and the plugin settings are shared by the whole process, so the fixtures reset or
 * restore them, and each test takes a new process start key.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "document/text/text_conversion.h"
#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/api/compiled_calls_test_util.h"
#include "events/arm64/start_address_analysis.h"
#include "events/cache/process_cache_type.h"
#include "events/etw/etw_context.h"
#include "events/process_view/process_address_map.h"
#include "events/state/events_plugin_state.h"
#include "testing/pe_fixture.h"
#include "testing/sandbox_fixture.h"
#include "winemu/processes/modules/modules.h"

namespace {

#if defined(__x86_64__)

// Regions and machine kinds are kept by start key, so a fresh number for each test keeps one
// test's entries out of the next.
std::atomic<int64_t> g_nextKey{0x00AC000000002000};

// Real compiled code of this program: the return address of a direct
// call, and a system call instruction.
using tkcalls::DirectCall;
// Must stay a function of its own, since the tests use its first byte as a false return address
// and search its body for the system call.
__attribute__((noinline)) long RawGetPid() {
  long result = 39;  // getpid
  // The kernel overwrites rcx and r11 on a system call, so the compiler has to know that they are
  // lost.
  asm volatile("syscall" : "+a"(result) : : "rcx", "r11", "memory");
  return result;
}

// The address just after the first "syscall" (0F 05) of a function.
uintptr_t AfterSystemCall(const void* function) {
  const auto* code = static_cast<const uint8_t*>(function);
  // Searches bytes, not decoded instructions, and gives up after 256. The result skips both opcode
  // bytes, as a return address would; 0 means not found, which SetUp treats as an error.
  for (size_t i = 0; i < 256; ++i) {
    if (code[i] == 0x0F && code[i + 1] == 0x05) return reinterpret_cast<uintptr_t>(code + i + 2);
  }
  return 0;
}

// This program's code around the functions above, copied to a fixed
// address in the shared-module range (as a system module lies) and to a
// private block (as injected code does), with the memory map describing
// both; the emulated ntdll is described too, at the layer's address.
class ClassifyCallStackTest : public ::testing::Test {
 protected:
  // Has to lie inside the ranges that InSystemImageRange accepts. The classifier reads such
  // addresses from its own process, which here is the test, so it finds the copy.
  static constexpr uint64_t kSystemCopy = 0x7FF9A0000000ull;
  // The copies span the functions (a few pages in an optimised build, more
  // in a debug one), at most this much.
  static constexpr size_t kLargestCopy = 4u << 20;

  void SetUp() override {
    ASSERT_EQ(ETW::FillCachedSystemInfo(), kStatusSuccess);
    // Verdicts are kept by address, and the system copy has the same address in each test, so old
    // verdicts would answer for new code.
    ReturnAddressVerdictCache::Instance().ClearForTesting();
    key_ = g_nextKey.fetch_add(1);
    direct_ = DirectCall();
    const uintptr_t entry = reinterpret_cast<uintptr_t>(&DirectCall);
    syscallReturn_ = AfterSystemCall(reinterpret_cast<const void*>(&RawGetPid));
    ASSERT_NE(syscallReturn_, 0u);
    // Rounds the lowest address down to its page and goes one page further, so the 64 bytes before
    // each address are part of the copy. A lowest address of 0x401234 gives 0x400000.
    source_ = (std::min({direct_, entry, syscallReturn_}) & ~uintptr_t{0xFFF}) - 0x1000;
    const uintptr_t highest = std::max({direct_, entry, syscallReturn_});
    // Leaves room for the bytes after the highest address and rounds up to whole pages. With a
    // source of 0x400000 and a highest address of 0x402345, 0x2445 becomes 0x3000.
    copySize_ = ((highest + 0x100 - source_) + 0xFFF) & ~size_t{0xFFF};
    ASSERT_LE(copySize_, kLargestCopy) << "the functions lie too far apart";

    void* fixed = ::mmap(reinterpret_cast<void*>(kSystemCopy), copySize_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // MAP_FIXED_NOREPLACE refuses a range in use instead of replacing what is there. A kernel that
    // does not know the flag takes the address as a hint and may map elsewhere, so the result is
    // compared with the address and not just with MAP_FAILED.
    ASSERT_EQ(fixed, reinterpret_cast<void*>(kSystemCopy)) << "the system range is taken";
    systemCopy_ = static_cast<uint8_t*>(fixed);
    // The copies are mapped without execute permission: they are only read, never run.
    std::memcpy(systemCopy_, reinterpret_cast<const void*>(source_), copySize_);
    void* block =
        ::mmap(nullptr, copySize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    privateCopy_ = static_cast<uint8_t*>(block);
    std::memcpy(privateCopy_, reinterpret_cast<const void*>(source_), copySize_);

    MemoryMap::SetSymbolizerForTesting(
        [](const WString& path, uint32_t offset, bool, WString& out) {
          // Makes the symbol text predictable from path and offset. The offset is written in
          // decimal digits after "+0x", and the tests build their expected texts the same way.
          out = path + u"+0x" + winemu::Utf8ToUtf16(std::to_string(offset));
          return kStatusSuccess;
        });
    // The protections given here are what the classifier goes by. They need not agree with the
    // real mappings, which are readable and writable.
    AddRegion(kSystemCopy, copySize_, u"kernel32.dll", u"c:\\windows\\system32\\kernel32.dll", true,
              "R-X");
    // The same code as above, but described as memory that belongs to no file and is writable and
    // executable.
    AddRegion(reinterpret_cast<uint64_t>(privateCopy_), copySize_, MemoryMap::kUnbacked,
              MemoryMap::kUnbacked, false, "RWX");
    AddRegion(winemu::kEmulatedNtdllBase, winemu::kEmulatedNtdllSize, u"ntdll.dll",
              u"c:\\windows\\system32\\ntdll.dll", true, "R-X");
  }
  void TearDown() override {
    MemoryMap::SetSymbolizerForTesting(nullptr);
    // The pointers are set only after their mappings have been checked, so null means that SetUp
    // stopped earlier and there is nothing to release.
    if (systemCopy_ != nullptr) ::munmap(systemCopy_, copySize_);
    if (privateCopy_ != nullptr) ::munmap(privateCopy_, copySize_);
  }

  size_t copySize_ = 0;

  // A fatal assertion in here leaves this helper but not the SetUp that called it.
  void AddRegion(uint64_t base, uint64_t size, const WString& name, const WString& path, bool image,
                 const std::string& protection) {
    auto region = std::make_shared<MemoryRegion>();
    region->Base = base;
    region->Size = size;
    region->Name = name;
    region->Path = path;
    region->IsImage = image;
    region->Protection = protection;
    // Takes no arguments and works from the region itself, so it comes after the fields and before
    // the region is handed to the map.
    region->SetGroupFlags();
    ASSERT_EQ(MemoryMap::AddRegion(static_cast<uint64_t>(key_), region), kStatusSuccess);
  }

  // The same place of the code in each copy.
  uint64_t InSystem(uintptr_t address) const { return kSystemCopy + (address - source_); }
  uint64_t InPrivate(uintptr_t address) const {
    return reinterpret_cast<uint64_t>(privateCopy_) + (address - source_);
  }
  static uint64_t Ntdll(uint64_t offset) { return winemu::kEmulatedNtdllBase + offset; }

  // Fills just what the classifier needs to get past its early returns. Without an acting address
  // no frame is the acting one, and with this process's pid a handle opened for the event leads
  // back to the test's own memory.
  std::unique_ptr<ApiEvent> Event(const std::vector<uint64_t>& stack) const {
    auto event = std::make_unique<ApiEvent>();
    event->SetPid(static_cast<uint32_t>(::getpid()));
    event->SetProcessStartKey(key_);
    event->SetCallStackFinalUserModuleName(u"app.exe");
    event->SetEtwCallStack(stack);
    return event;
  }
  // A list that was never set is returned as an empty one, so a case can expect "no behaviours"
  // with a plain comparison.
  static std::vector<std::string> Visible(const ApiEvent& event) {
    return event.HasApiBehaviors() ? event.GetApiBehaviors() : std::vector<std::string>();
  }
  static std::vector<std::string> Hidden(const ApiEvent& event) {
    return event.HasHiddenApiBehaviors() ? event.GetHiddenApiBehaviors()
                                         : std::vector<std::string>();
  }

  int64_t key_ = 0;
  uintptr_t source_ = 0;
  uintptr_t direct_ = 0;
  uintptr_t syscallReturn_ = 0;
  uint8_t* systemCopy_ = nullptr;
  uint8_t* privateCopy_ = nullptr;
  // Null unless a test sets it. The classifier then asks the system for the machine kind and opens
  // the process itself.
  ProcessCachePtr acting_;
};

TEST_F(ClassifyCallStackTest, ReturnAddressesInASystemModule) {
  // The first byte of a function serves as the false return address: what lies before it is the
  // end of other code or padding, not a call.
  const uint64_t gadget = InSystem(reinterpret_cast<uintptr_t>(&DirectCall));
  const uint64_t second_gadget = InSystem(reinterpret_cast<uintptr_t>(&RawGetPid));
  struct Case {
    const char* what;
    std::vector<uint64_t> stack;
    std::vector<std::string> visible;
    std::vector<std::string> hidden;
  };
  // An ntdll frame comes first in each row, so the frame of interest is a later one. That matters
  // for the last row, because a system call before the first frame is not reported.
  const Case cases[] = {
      {"after a call", {Ntdll(0x100), InSystem(direct_)}, {}, {}},
      {"ROP gadget", {Ntdll(0x100), gadget, second_gadget}, {"image_rop"}, {}},
      {"after a system call", {Ntdll(0x100), InSystem(syscallReturn_)}, {}, {"usermode_callback"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row must analyse the bytes anew instead of taking a verdict left by the row before.
    ReturnAddressVerdictCache::Instance().ClearForTesting();
    auto event = Event(c.stack);
    ASSERT_EQ(ApiEventBuilder::ClassifyCallStack(event.get(), acting_), kStatusSuccess);
    EXPECT_EQ(Visible(*event), c.visible);
    EXPECT_EQ(Hidden(*event), c.hidden);
    // In these rows only image_rop is a visible name, and it also asks for the scan;
    // usermode_callback does neither.
    EXPECT_EQ(event->HasForceMemoryScan(), !c.visible.empty());
    const auto frames = event->GetCallStack();
    ASSERT_EQ(frames.size(), c.stack.size());
    // One summary fits all rows: the second gadget lies in the same module as the first and adds
    // no name.
    EXPECT_EQ(event->GetCallStackSummary(), u"ntdll.dll|kernel32.dll");
    EXPECT_EQ(frames[1].HasCallsiteLeadingBytes(), !c.visible.empty());
    if (c.visible.empty()) continue;
    // The first gadget ended the test for the rest of the stack.
    bool verdict = false;
    EXPECT_TRUE(ReturnAddressVerdictCache::Instance().Find(gadget, verdict));
    EXPECT_TRUE(verdict);
    // A missing verdict shows that the second gadget was never looked up, since the flag set by
    // the first had already closed the test.
    EXPECT_FALSE(ReturnAddressVerdictCache::Instance().Find(second_gadget, verdict));
  }
  // The gadget's bytes are those of the code there.
  auto again = Event({gadget});
  // The last row emptied the cache and did not touch the gadget, so its bytes are copied and
  // analysed again, this time as the first frame of a stack.
  ASSERT_EQ(ApiEventBuilder::ClassifyCallStack(again.get(), acting_), kStatusSuccess);
  const StackFrameNested frame = again->GetCallStack().front();
  std::string leading;
  // The leading half is the 64 bytes that end right before the address.
  ASSERT_EQ(StringLib::BytesToHex(reinterpret_cast<const void*>(gadget - 64), 64, leading),
            kStatusSuccess);
  EXPECT_EQ(frame.GetCallsiteLeadingBytes(), leading);
}

TEST_F(ClassifyCallStackTest, ActingFrameInUnbackedWritableCode) {
  // The same place after a real call, but in the private block. Code without a module is not
  // analysed for calls, so the protection is the single finding.
  const uint64_t acting = InPrivate(direct_);
  auto event = Event({Ntdll(0x100), InSystem(direct_), acting});
  event->SetActingAddress(acting);
  ASSERT_EQ(ApiEventBuilder::ClassifyCallStack(event.get(), acting_), kStatusSuccess);
  // The finding comes from the RWX text in the region's description, which the classifier looks at
  // for the acting frame.
  EXPECT_EQ(Visible(*event), std::vector<std::string>{"unbacked_rwx"});
  EXPECT_TRUE(event->GetCallStackContainsUnbacked());
  EXPECT_EQ(event->GetCallStackSummary(), u"ntdll.dll|kernel32.dll|Unbacked");
  EXPECT_EQ(event->GetCallStackFinalUserModuleProtection(), "RWX");
  const auto frames = event->GetCallStack();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].GetProtection(), "RWX");
  std::string trailing;
  ASSERT_EQ(StringLib::BytesToHex(reinterpret_cast<const void*>(acting), 64, trailing),
            kStatusSuccess);
  // The acting frame takes the way through a process handle. The bytes are recorded although the
  // analysis was not run, because unbacked code has them attached whenever they can be read.
  EXPECT_EQ(frames[2].GetCallsiteTrailingBytes(), trailing) << "read out of the process";
  EXPECT_FALSE(frames[1].HasProtection()) << "R-X is not written";

  // The same writable code that is not the acting frame is not looked at.
  auto passive = Event({Ntdll(0x100), acting});
  ASSERT_EQ(ApiEventBuilder::ClassifyCallStack(passive.get(), acting_), kStatusSuccess);
  // Without an acting address this frame is neither acting nor an image, so both examinations pass
  // it by. That the stack contains unbacked memory is noted for every frame all the same.
  EXPECT_TRUE(Visible(*passive).empty());
  EXPECT_TRUE(passive->GetCallStackContainsUnbacked());
}

TEST_F(ClassifyCallStackTest, AModuleReplacedAtTheSameAddressIsNamedAnew) {
  // Frames of a module whose symbol texts are kept; then another module is
  // loaded at the same address: its frames take its own name and texts.
  auto place = [this](const WString& name, const WString& path) {
    // Each call makes a new region with the same base and size but an empty symbol cache. If the
    // map went on using the old region, the old module's name and texts would show up in the
    // checks below.
    auto region = std::make_shared<MemoryRegion>();
    region->Base = kSystemCopy;
    region->Size = copySize_;
    region->Name = name;
    region->Path = path;
    region->IsImage = true;
    region->Protection = "R-X";
    region->SymbolCache = std::make_shared<MemoryRegion::SymbolCacheType>(16);
    region->SetGroupFlags();
    ASSERT_EQ(MemoryMap::AddRegion(static_cast<uint64_t>(key_), region), kStatusSuccess);
  };
  // The same address appears twice, so the second look-up of one stack can already be answered
  // from the cache.
  const std::vector<uint64_t> stack = {Ntdll(0x100), InSystem(direct_), InSystem(direct_)};
  // InSystem maps an address to kSystemCopy plus its distance from source_, and this distance is
  // the offset the symbolizer gets to see.
  const WString offset = winemu::Utf8ToUtf16(std::to_string(direct_ - source_));
  const struct {
    const char16_t* name;
    const char16_t* path;
  } modules[] = {
      {u"kernel32.dll", u"c:\\windows\\system32\\kernel32.dll"},
      {u"user32.dll", u"c:\\windows\\system32\\user32.dll"},
  };
  for (const auto& module : modules) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(module.name));
    place(module.name, module.path);
    // Both rounds must give identical texts, whether these are made or taken from the cache.
    for (int round = 0; round < 2; ++round) {  // the second from the kept texts
      auto event = Event(stack);
      ASSERT_EQ(ApiEventBuilder::ClassifyCallStack(event.get(), acting_), kStatusSuccess);
      EXPECT_EQ(event->GetCallStackSummary(), u"ntdll.dll|" + WString(module.name));
      const auto frames = event->GetCallStack();
      ASSERT_EQ(frames.size(), 3u);
      EXPECT_EQ(frames[1].GetSymbolInfo(), WString(module.path) + u"+0x" + offset);
      EXPECT_EQ(frames[2].GetSymbolInfo(), frames[1].GetSymbolInfo());
    }
  }
}

TEST_F(ClassifyCallStackTest, DispatcherFrames) {
  struct Case {
    const char* what;
    std::vector<uint64_t> stack;
    std::vector<std::string> hidden;
  };
  // The rows sit on the edges of the dispatcher ranges. The first byte and offset 64 of a 64-byte
  // span are outside, offset 90 is inside because the raise dispatcher has 96, and with two
  // dispatchers in one stack the first frame wins.
  const Case cases[] = {
      {"inside the APC dispatcher", {Ntdll(winemu::kKiUserApcDispatcherOffset + 10)}, {"user_apc"}},
      {"at its first byte", {Ntdll(winemu::kKiUserApcDispatcherOffset)}, {}},
      {"callback, then loader",
       {Ntdll(winemu::kKiUserCallbackDispatcherOffset + 4),
        Ntdll(winemu::kLdrInitializeThunkOffset + 4)},
       {"user32_callback"}},
      {"raised exception, 90 bytes in",
       {Ntdll(winemu::kKiRaiseUserExceptionDispatcherOffset + 90)},
       {"exception_handler"}},
      {"exception dispatcher, 64 bytes in",
       {Ntdll(winemu::kKiUserExceptionDispatcherOffset + 64)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto event = Event(c.stack);
    ASSERT_EQ(ApiEventBuilder::ClassifyCallStack(event.get(), acting_), kStatusSuccess);
    EXPECT_EQ(Hidden(*event), c.hidden);
    EXPECT_EQ(event->GetCallStackSummary(), u"ntdll.dll");
  }

  // A WOW64 process: by the symbol text, never by address.
  MemoryMap::SetSymbolizerForTesting([](const WString&, uint32_t, bool, WString& out) {
    // Replaces the fixture's symbolizer for the rest of this test; TearDown removes it. Each frame
    // now carries the text of a 32-bit ntdll.
    out = u"c:\\windows\\syswow64\\ntdll.dll!KiUserApcDispatcher+0x10";
    return kStatusSuccess;
  });
  acting_ = Events::Cache::ProcessCacheType::Create();
  // Below 0x80000000, so the classifier takes the process for a 32-bit one.
  acting_->SetPebBaseAddress(0x7E000000);
  // Offset 0x100 matches no native dispatcher, as earlier tests show by their empty hidden lists,
  // so user_apc can only come from the symbol text.
  auto wow64 = Event({Ntdll(0x100)});
  ASSERT_EQ(ApiEventBuilder::ClassifyCallStack(wow64.get(), acting_), kStatusSuccess);
  EXPECT_EQ(Hidden(*wow64), (std::vector<std::string>{"wow64", "user_apc"}));
}

// Tells two outcomes apart: a missing start key is an accepted event that gets no frames, while an
// empty stack or a missing module name is an error of the caller.
TEST_F(ClassifyCallStackTest, WhatIsNotClassified) {
  auto keyless = Event({InSystem(direct_)});
  keyless->ClearProcessStartKey();
  EXPECT_EQ(ApiEventBuilder::ClassifyCallStack(keyless.get(), acting_), kStatusSuccess);
  EXPECT_FALSE(keyless->HasCallStack());
  auto empty = Event({});
  EXPECT_EQ(ApiEventBuilder::ClassifyCallStack(empty.get(), acting_), kStatusUnexpectedFailure);
  auto unnamed = Event({InSystem(direct_)});
  unnamed->ClearCallStackFinalUserModuleName();
  EXPECT_EQ(ApiEventBuilder::ClassifyCallStack(unnamed.get(), acting_), kStatusUnexpectedFailure);
}

// A module whose code in memory is compared with its file: a compiled
// image's call instruction as the file holds it, then with a byte after
// the call changed in memory.
class HookedCodeTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    // Has to run first, because the sandbox directory root_ is used below.
    tktest::SandboxFixture::SetUp();
    ASSERT_EQ(ETW::FillCachedSystemInfo(), kStatusSuccess);
    const std::string fixture = tktest::PeFixture("fixture_x64.dll").string();
    if (fixture.empty() || !std::filesystem::exists(fixture)) GTEST_SKIP() << "no PE fixtures";
    std::filesystem::copy_file(fixture, root_ + "/hooked.dll");
    // The comparison follows the policy's diagnostic fields as the events
    // plugin publishes them.
    kept_diagnostics_ = ETW::EventsState().settings.emitDiagnosticFields.exchange(true);
    key_ = g_nextKey.fetch_add(1);
  }
  void TearDown() override {
    // The setting is shared with other tests in this process, so the value found in SetUp is put
    // back.
    ETW::EventsState().settings.emitDiagnosticFields.store(kept_diagnostics_);
    if (image_ != nullptr) ::munmap(image_, imageSize_);
    tktest::SandboxFixture::TearDown();
  }
  // The first call through a RIP-relative pointer (FF 15, six bytes) of
  // the file's code section: its RVA and the file bytes from it on.
  bool FindCall(uint32_t& call_rva, std::string& bytes) {
    PeHeaderFacts facts;
    if (StealthPEInfo::ReadFromFile(facts, kPath, 0) != kStatusSuccess) return false;
    // Rounded up to whole pages, 0x1000 bytes each, since this is also the size that is mapped and
    // later released.
    imageSize_ = (facts.imageSize + 0xFFF) & ~0xFFFu;
    // Walks the code section in steps of 16 bytes, reading the file anew at each step. The margin
    // of 64 keeps the reads away from the end of the section.
    for (uint32_t rva = facts.codeSectionRva;
         rva + 64 < facts.codeSectionRva + facts.codeSectionSize; rva += 16) {
      PeHeaderFacts at;
      if (StealthPEInfo::ReadFromFile(at, kPath, rva) != kStatusSuccess) return false;
      for (size_t i = 0; i < 16 && i < at.startBytes.size(); ++i) {
        // Both opcode bytes must be present in the bytes that were read, so an FF in the last
        // place is passed over instead of being compared past the end.
        if (i + 1 >= at.startBytes.size() || static_cast<uint8_t>(at.startBytes[i]) != 0xFF ||
            static_cast<uint8_t>(at.startBytes[i + 1]) != 0x15) {
          continue;
        }
        PeHeaderFacts call;
        // Reads again from the call itself, so the returned bytes start with its first opcode
        // byte. At least 16 are required because the test changes the one at offset 8, and a
        // candidate whose mask has a star in it is passed over.
        if (StealthPEInfo::ReadFromFile(call, kPath, rva + static_cast<uint32_t>(i)) !=
                kStatusSuccess ||
            call.startBytes.size() < 16 || call.startMask.find('*') != std::string::npos) {
          continue;
        }
        call_rva = rva + static_cast<uint32_t>(i);
        bytes = call.startBytes;
        return true;
      }
    }
    return false;
  }
  // Names the file that SetUp copied into the sandbox, as the code under test sees it.
  static constexpr const char16_t* kPath = u"C:\\hooked.dll";
  bool kept_diagnostics_ = false;
  int64_t key_ = 0;
  uint8_t* image_ = nullptr;
  size_t imageSize_ = 0;
};

TEST_F(HookedCodeTest, PatchedCodeAfterACallDiffersFromTheFile) {
  uint32_t call_rva = 0;
  std::string file_bytes;
  ASSERT_TRUE(FindCall(call_rva, file_bytes)) << "no call in the fixture's code";
  void* mapping =
      ::mmap(nullptr, imageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  image_ = static_cast<uint8_t*>(mapping);
  // Only the bytes around the call are taken from the file; the remainder of the image is NOPs.
  std::memset(image_, 0x90, imageSize_);
  std::memcpy(image_ + call_rva, file_bytes.data(), file_bytes.size());
  const uint64_t base = reinterpret_cast<uint64_t>(image_);
  // FF 15 with its four-byte displacement is six bytes long, so the call returns to offset 6.
  const uint64_t return_address = base + call_rva + 6;

  auto module = std::make_shared<MemoryRegion>();
  module->Base = base;
  module->Size = imageSize_;
  module->Name = u"hooked.dll";
  module->Path = kPath;
  module->IsImage = true;
  module->Protection = "R-X";
  // The map holds the module's own record (split by the patched page) and
  // the patched page, whose container is the whole module.
  ASSERT_EQ(
      MemoryMap::AddRegion(static_cast<uint64_t>(key_), std::make_shared<MemoryRegion>(*module)),
      kStatusSuccess);
  auto patched = std::make_shared<MemoryRegion>(*module);
  // The page that holds the return address: clearing the low 12 bits turns base + 0x1106 into base
  // + 0x1000.
  patched->Base = return_address & ~uint64_t{0xFFF};
  patched->Size = 0x1000;
  // Gives the classifier the module's true base. Without it the offset would count from the
  // patched page, and the comparison would read the wrong place in the file.
  patched->ContainingModule = module;
  patched->Protection = "RW-";
  // Added after the module, so that a look-up of the return address finds this page and not the
  // module's own record.
  ASSERT_EQ(MemoryMap::AddRegion(static_cast<uint64_t>(key_), patched), kStatusSuccess);

  auto classify = [&] {
    auto event = std::make_unique<ApiEvent>();
    event->SetPid(static_cast<uint32_t>(::getpid()));
    event->SetProcessStartKey(key_);
    event->SetCallStackFinalUserModuleName(u"hooked.dll");
    // The first address lies far outside both regions and merely makes the examined frame the
    // second one. No acting address is set, so that frame is examined closely for its modified
    // bytes alone.
    event->SetEtwCallStack({return_address + 0x100000000000ull, return_address});
    ProcessCachePtr none;
    EXPECT_EQ(ApiEventBuilder::ClassifyCallStack(event.get(), none), kStatusSuccess);
    return event;
  };
  auto intact = classify();
  EXPECT_FALSE(intact->HasHiddenApiBehaviors());
  EXPECT_FALSE(intact->HasForceMemoryScan());
  ASSERT_EQ(intact->GetCallStack().size(), 2u);
  // The whole page counts as modified although its code still equals the file. Modified bytes lead
  // to the comparison but are not a finding in themselves.
  EXPECT_EQ(intact->GetCallStack()[1].GetAllocPrivateBytes(), 0x1000u);
  EXPECT_FALSE(intact->GetCallStack()[1].HasCallsiteLeadingBytes()) << "nothing found";

  // The return address is at offset 6 from the call, so offset 8 is code that runs after the call
  // has returned. Flipping all bits makes sure that the value differs.
  image_[call_rva + 8] ^= 0xFF;  // two bytes after the return address
  auto hooked = classify();
  // The name goes to the hidden list, and this finding also asks for a memory scan.
  EXPECT_EQ(hooked->GetHiddenApiBehaviors(), std::vector<std::string>{"image_hooked"});
  EXPECT_TRUE(hooked->GetForceMemoryScan());
  EXPECT_TRUE(hooked->GetCallStack()[1].HasCallsiteLeadingBytes());

  // Without diagnostic fields the module file is not read.
  ETW::EventsState().settings.emitDiagnosticFields.store(false);
  // The changed byte is still in place, so the missing name is due to the setting alone.
  auto unchecked = classify();
  EXPECT_FALSE(unchecked->HasHiddenApiBehaviors());
}

#endif  // __x86_64__

}  // namespace
