// The call-stack fields of an event, and of a process's parent, from the
// stack the driver captured (its record read by the driver link): one frame per return address up
// to the first one in private memory, with its symbol text, protection, private size and call-site
// bytes; the summary of the frames' modules with runs folded; the hardware-breakpoint mark. The
// capture is used up; a missing one, or one whose record gave no frames, sets no stack field.
#include "events/sources/call_stack_fields.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driverlink/kernel_commands.h"
#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "eventlib/stack_frame_nested.h"
#include "events/process_view/module_exports.h"
#include "events/sources/enrichment_test_util.h"
#include "events/sources/mapped_module_test_util.h"
#include "fileinfo/pe/pe_symbolicator.h"
#include "testing/pe_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/processes/child_process_test_util.h"

namespace {

using tktest::FindMapping;
using tktest::kImageFrame;
using tktest::kPrivateFrame;
using tktest::Mapping;
using tktest::MapsOf;
using tktest::RawFrame;

// A return address in a mapped file.
constexpr uint32_t kModuleFrame = wire::kFrameMapped;

uint32_t Protection(uint32_t protection) { return protection << wire::kFrameProtectionShift; }

// Puts a call-site slot (leading bytes all `lead`, trailing all `trail`)
// for frame `frame` into slot `slot` of a raw stack.
void AddCallSite(std::vector<uint8_t>& raw, size_t slot, uint8_t frame, uint8_t lead,
                 uint8_t trail) {
  wire::CallStackRecord record;
  std::memcpy(&record, raw.data(), sizeof record);
  std::memset(record.code_blocks[slot].code, lead, 64);
  std::memset(record.code_blocks[slot].code + 64, trail, 64);
  record.code_blocks[slot].frame_index = frame;
  if (record.code_blocks_used < slot + 1) record.code_blocks_used = static_cast<uint8_t>(slot + 1);
  std::memcpy(raw.data(), &record, sizeof record);
}

TEST(DecodeEventCallStack, FramesStopAtTheFirstUnbackedOneAndRunsOfAModuleFold) {
  struct Case {
    const char* name;
    std::vector<RawFrame> frames;
    std::vector<std::u16string> symbols;
    const char16_t* summary;
    bool unbacked;
  };
  const Case cases[] = {
      {"image frames only",
       {{0x7FF812340000 + 0x1A2B, kImageFrame}, {0x7FF812340000 + 0x2000, kModuleFrame}},
       {u"Unknown+0x1a2b", u"Unknown+0x2000"},
       u"Unknown",
       false},
      {"a private frame ends the stack",
       {{0x7FF812340000 + 0x10, kImageFrame},
        {0x1F0000 + 0x44, kPrivateFrame},
        {0x1F0000 + 0x88, kPrivateFrame},
        {0x7FF812340000 + 0x20, kImageFrame}},
       {u"Unknown+0x10", u"Unbacked+0x44"},
       u"Unknown|Unbacked",
       true},
      {"a module frame at address 0 counts as unbacked",
       {{0x7FF812340000 + 0x10, kImageFrame}, {0, kModuleFrame}, {0x7FF812340000, kImageFrame}},
       {u"Unknown+0x10", u"Unbacked+0x0"},
       u"Unknown|Unbacked",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEvent event;
    event.SetStackCapture(tktest::RawStack(c.frames));
    ASSERT_EQ(EventsUtils::DecodeEventCallStack(event), kStatusSuccess);
    EXPECT_FALSE(event.HasStackCapture());
    ASSERT_TRUE(event.HasCallStack());
    const std::vector<StackFrameNested> frames = event.GetCallStack();
    ASSERT_EQ(frames.size(), c.symbols.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].GetSymbolInfo(), c.symbols[i]) << i;
      EXPECT_FALSE(frames[i].HasInstructionPointer()) << i;
      EXPECT_FALSE(frames[i].HasModulePath()) << i;
    }
    EXPECT_EQ(event.GetCallStackSummary(), c.summary);
    EXPECT_EQ(event.HasCallStackContainsUnbacked(), c.unbacked);
    if (c.unbacked) {
      EXPECT_TRUE(event.GetCallStackContainsUnbacked());
    }
    EXPECT_FALSE(event.HasHardwareBreakpointSet());
  }
}

TEST(DecodeEventCallStack, ProtectionPrivateSizeAndCallSiteBytesOfEachFrame) {
  std::vector<uint8_t> raw = tktest::RawRecord({
      {0x7FF812340000 + 0x10, kImageFrame | Protection(0x20)},      // execute-read: no text
      {0x7FF812350000 + 0x20, kImageFrame | Protection(0x40) | 3},  // RWX, three private pages
      {0x7FF812360000 + 0x30, kModuleFrame | Protection(0x104)},    // read-write, guard
  });
  AddCallSite(raw, 0, 1, 0xAB, 0x01);
  AddCallSite(raw, 1, 1, 0xCD, 0x02);  // a second slot of frame 1: ignored
  AddCallSite(raw, 2, 7, 0xEF, 0x03);  // a slot of a frame beyond the count: ignored
  FileEvent event;
  event.SetStackCapture(tktest::Capture(raw));
  ASSERT_EQ(EventsUtils::DecodeEventCallStack(event), kStatusSuccess);
  const std::vector<StackFrameNested> frames = event.GetCallStack();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(frames[0].HasProtection());
  EXPECT_EQ(frames[1].GetProtection(), "RWX");
  EXPECT_EQ(frames[2].GetProtection(), "RW-");
  EXPECT_FALSE(frames[0].HasAllocPrivateBytes());
  EXPECT_EQ(frames[1].GetAllocPrivateBytes(), 3u * 4096u);
  EXPECT_FALSE(frames[0].HasCallsiteLeadingBytes());
  std::string leading;
  std::string trailing;
  for (int i = 0; i < 64; ++i) {
    leading += "ab";
    trailing += "01";
  }
  EXPECT_EQ(frames[1].GetCallsiteLeadingBytes(), leading);
  EXPECT_EQ(frames[1].GetCallsiteTrailingBytes(), trailing);
  EXPECT_FALSE(frames[2].HasCallsiteLeadingBytes());
  EXPECT_EQ(event.GetCallStackSummary(), u"Unknown");
}

// The flag words as the driver's capture writes them (wire.h, the one
// definition both sides use): an image frame whose page is modified, with
// its allocation's modified pages counted, reports them as private bytes;
// the page-modified and counted bits change nothing else; a mapped frame
// is named by its file; a private one ends the stack as unbacked.
TEST(DecodeEventCallStack, TheFlagsTheDriverWritesDecodeAsTheirFrames) {
  const uint32_t counted = wire::kFramePageModified | wire::kFrameCountComputed;
  FileEvent event;
  event.SetStackCapture(tktest::RawStack({
      {0x7FF812340000 + 0x10, wire::kFrameImage | Protection(0x20) | counted | 7},
      {0x7FF812340000 + 0x18, wire::kFrameImage | Protection(0x20) | wire::kFrameCountComputed},
      {0x7FF812350000 + 0x20, wire::kFrameMapped | Protection(0x10)},
      {0x1F0000 + 0x30, wire::kFramePrivate | Protection(0x40)},
  }));
  ASSERT_EQ(EventsUtils::DecodeEventCallStack(event), kStatusSuccess);
  const std::vector<StackFrameNested> frames = event.GetCallStack();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].GetAllocPrivateBytes(), 7u * 4096u);
  EXPECT_FALSE(frames[0].HasProtection()) << "execute-read";
  EXPECT_FALSE(frames[1].HasAllocPrivateBytes());
  EXPECT_EQ(frames[2].GetSymbolInfo(), u"Unknown+0x20");
  EXPECT_EQ(frames[2].GetProtection(), "--X");  // execute only
  EXPECT_EQ(frames[3].GetSymbolInfo(), u"Unbacked+0x30");
  EXPECT_EQ(frames[3].GetProtection(), "RWX");
  EXPECT_TRUE(event.GetCallStackContainsUnbacked());
  EXPECT_EQ(event.GetCallStackSummary(), u"Unknown|Unbacked");
}

// The sizes of a record the driver link refuses outright are its own test's
// (call_stacks_test); here what reaches a source.
TEST(DecodeEventCallStack, AMissingOrUnreadableCaptureSetsNoStackField) {
  std::vector<uint8_t> overlong = tktest::RawRecord({{0x20000, kPrivateFrame}});
  overlong[offsetof(wire::CallStackRecord, frame_count)] = 65;
  overlong[offsetof(wire::CallStackRecord, capture_flags)] = 1;
  std::vector<uint8_t> too_many_sites = tktest::RawRecord({{0x20000, kPrivateFrame}});
  too_many_sites[offsetof(wire::CallStackRecord, code_blocks_used)] = 4;
  // A frame neither in a module nor unbacked fails the whole stack; the
  // breakpoint mark, read before the frames, stays.
  std::vector<uint8_t> unclassified =
      tktest::RawRecord({{0x7FF812340000, kImageFrame}, {0x7FF812340000 + 0x8, 0}});
  unclassified[offsetof(wire::CallStackRecord, capture_flags)] = 1;
  struct Case {
    const char* name;
    bool present;
    std::vector<uint8_t> raw;
    NimboStatus status;
    bool breakpoint;
  };
  const Case cases[] = {
      {"no capture", false, {}, kStatusNotFound, false},
      {"more frames than the record holds", true, overlong, kStatusInvalidValue, true},
      {"more call sites than the record holds", true, too_many_sites, kStatusInvalidValue, false},
      {"a frame of no kind", true, unclassified, kStatusUnexpectedFailure, true},
      {"no frame captured", true, tktest::RawRecord({}), kStatusSuccess, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEvent event;
    if (c.present) event.SetStackCapture(tktest::Capture(c.raw));
    EXPECT_EQ(EventsUtils::DecodeEventCallStack(event), c.status);
    EXPECT_FALSE(event.HasCallStack());
    EXPECT_FALSE(event.HasCallStackSummary());
    EXPECT_FALSE(event.HasCallStackContainsUnbacked());
    EXPECT_FALSE(event.HasStackCapture());  // used up, whatever came of it
    EXPECT_EQ(event.HasHardwareBreakpointSet(), c.breakpoint);
  }
}

TEST(DecodeParentCallStack, TheCreatingThreadsStackFillsTheParentFields) {
  CapturedCallStack stack = tktest::MixedStack();
  stack.hardwareBreakpoint = true;
  ProcessEvent event(false);
  event.SetParentStackCaptureMove(std::move(stack));
  ASSERT_EQ(EventsUtils::DecodeParentCallStack(event), kStatusSuccess);
  EXPECT_FALSE(event.HasParentStackCapture());
  ASSERT_TRUE(event.HasParentCallStack());
  EXPECT_EQ(event.GetParentCallStack().size(), 2u);
  EXPECT_EQ(event.GetParentCallStackSummary(), u"Unknown|Unbacked");
  EXPECT_TRUE(event.HasParentCallStackContainsUnbacked() &&
              event.GetParentCallStackContainsUnbacked());
  EXPECT_TRUE(event.HasParentHardwareBreakpointSet() && event.GetParentHardwareBreakpointSet());
  // The event's own stack fields are not the parent's.
  EXPECT_FALSE(event.HasCallStack());
  EXPECT_FALSE(event.HasHardwareBreakpointSet());

  ProcessEvent without(false);
  EXPECT_EQ(EventsUtils::DecodeParentCallStack(without), kStatusNotFound);
  EXPECT_FALSE(without.HasParentCallStack());
}

TEST(NetworkImagePath, OnlyTheMultipleUncProviderDeviceIsANetworkShare) {
  struct Case {
    const char16_t* path;
    bool network;
  } cases[] = {
      {u"\\Device\\Mup\\server\\share\\tool.dll", true},
      {u"\\device\\mup\\server\\share\\tool.dll", true},
      {u"\\DEVICE\\MUP\\x", true},
      {u"\\Device\\Mup", false},
      {u"\\Device\\HarddiskVolume1\\Windows\\tool.dll", false},
      {u"\\Device\\Mupx\\server\\tool.dll", false},
      {u"C:\\Windows\\tool.dll", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EventsUtils::IsNetworkImagePath(c.path), c.network)
        << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
  }
}

TEST(PageProtectionToLetters, TheFirstAccessBitSetChoosesTheLetters) {
  const struct {
    uint32_t protection;
    const char* letters;
  } cases[] = {{0x1, "---"},   {0x2, "R--"},  {0x4, "RW-"},   {0x8, "RC-"},
               {0x10, "--X"},  {0x20, "R-X"}, {0x40, "RWX"},  {0x80, "RCX"},
               {0x104, "RW-"}, {0x22, "R--"}, {0x100, "   "}, {0, "   "}};
  for (const auto& c : cases) {
    EXPECT_EQ(EventsUtils::PageProtectionToLetters(c.protection), c.letters) << c.protection;
  }
}

// The maps of a child once its loader has mapped libc's code (the child
// reports itself running as soon as it has executed, before its libraries
// are in); empty when that does not happen within a minute.
std::vector<Mapping> LoadedMapsOf(uint32_t pid) {
  for (int i = 0; i < 60000; ++i) {
    std::vector<Mapping> maps = MapsOf(pid);
    if (FindMapping(maps, "/libc", true) != nullptr) return maps;
    ::usleep(1000);
  }
  return {};
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string FileNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A one-frame stack in an image at `address`, of process `pid` when given.
CapturedCallStack ImageStack(uint64_t address, uint32_t pid = 0, uint64_t stamp = 0) {
  std::vector<uint8_t> raw = tktest::RawRecord({{address, kImageFrame | kModuleFrame}});
  wire::CallStackRecord record;
  std::memcpy(&record, raw.data(), sizeof record);
  record.process_id = pid;
  record.process_create_time = stamp;
  std::memcpy(raw.data(), &record, sizeof record);
  return tktest::Capture(raw);
}

TEST(CallStackModules, FramesOfALiveProcessAreNamedByTheImageAtTheirAddress) {
  tktest::ChildProcess child({"sh"}, "");
  ASSERT_GT(child.pid(), 0u);
  const std::vector<Mapping> maps = LoadedMapsOf(child.pid());
  const Mapping* libc = FindMapping(maps, "/libc", true);
  ASSERT_NE(libc, nullptr);
  // The shell's own image: the first executable mapping of a file that
  // is not a library.
  const Mapping* shell = nullptr;
  for (const Mapping& m : maps) {
    if (!m.path.empty() && m.path[0] == '/' && m.perms.find('x') != std::string::npos &&
        m.path.find(".so") == std::string::npos) {
      shell = &m;
      break;
    }
  }
  ASSERT_NE(shell, nullptr);
  const Mapping* shell_header = FindMapping(maps, shell->path, false);
  const Mapping* stack = nullptr;
  const Mapping* anonymous = nullptr;
  for (const Mapping& m : maps) {
    if (m.path == "[stack]") stack = &m;
    if (m.path.empty() && anonymous == nullptr) anonymous = &m;
  }
  ASSERT_NE(stack, nullptr);

  struct Case {
    const char* name;
    uint64_t address;
    std::string module;  // empty: no image there
  };
  std::vector<Case> cases = {
      {"code of the shell", shell->start + 0x10, FileNameOf(shell->path)},
      {"the shell's first (header) mapping", shell_header->start + 0x8, FileNameOf(shell->path)},
      {"code in the middle of libc", libc->start + (libc->end - libc->start) / 2,
       FileNameOf(libc->path)},
      {"last byte of libc's code", libc->end - 1, FileNameOf(libc->path)},
      {"the thread stack", stack->start + 0x100, ""},
      {"an unmapped page", 0x1000, ""},
  };
  if (anonymous != nullptr) cases.push_back({"anonymous memory", anonymous->start, ""});

  EventsUtils::ClearModulePathCacheForTesting();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CapturedCallStack raw = ImageStack(c.address);
    const EventsUtils::StackProcess process = EventsUtils::StackProcessOf(raw, child.pid());
    ASSERT_EQ(process.pid, child.pid());
    ASSERT_NE(process.stamp, 0u);
    WString summary;
    std::vector<StackFrameNested> frames;
    bool unbacked = false;
    ASSERT_EQ(EventsUtils::DecodeCapturedStack(raw, process, summary, frames, unbacked),
              kStatusSuccess);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(unbacked);
    const std::u16string symbol = frames[0].GetSymbolInfo();
    if (c.module.empty()) {
      EXPECT_EQ(summary, u"Unknown");
      EXPECT_EQ(symbol.rfind(u"Unknown+0x", 0), 0u) << std::string(symbol.begin(), symbol.end());
    } else {
      EXPECT_EQ(summary, Wide(c.module));
      // The drive-letter path of the file, then the offset.
      const std::u16string tail = u"\\" + Wide(c.module) + u"+0x";
      EXPECT_NE(symbol.find(tail), std::u16string::npos)
          << std::string(symbol.begin(), symbol.end());
      EXPECT_EQ(symbol.find(u"\\Device\\"), std::u16string::npos);
      EXPECT_EQ(symbol.size() > 2 && symbol[1] == u':', true)
          << std::string(symbol.begin(), symbol.end());
    }
  }
}

TEST(CallStackModules, TheEventsProcessNamesTheFramesWhenTheRecordNamesNone) {
  tktest::ChildProcess child({"sh"}, "");
  const std::vector<Mapping> maps = LoadedMapsOf(child.pid());
  const Mapping* libc = FindMapping(maps, "/libc", true);
  ASSERT_NE(libc, nullptr);
  const std::u16string name = Wide(FileNameOf(libc->path));
  EventsUtils::ClearModulePathCacheForTesting();

  FileEvent by_pid;
  by_pid.SetPid(child.pid());
  by_pid.SetStackCapture(ImageStack(libc->start + 0x40));
  ASSERT_EQ(EventsUtils::DecodeEventCallStack(by_pid), kStatusSuccess);
  EXPECT_EQ(by_pid.GetCallStackSummary(), name);

  // The process the driver wrote into the record comes first.
  FileEvent by_record;
  by_record.SetStackCapture(ImageStack(libc->start + 0x40, child.pid(), 77));
  ASSERT_EQ(EventsUtils::DecodeEventCallStack(by_record), kStatusSuccess);
  EXPECT_EQ(by_record.GetCallStackSummary(), name);

  // A creation's parent stack is the creating (parent) process's.
  ProcessEvent creation(false);
  creation.SetPpid(child.pid());
  creation.SetParentStackCaptureMove(ImageStack(libc->start + 0x40));
  ASSERT_EQ(EventsUtils::DecodeParentCallStack(creation), kStatusSuccess);
  EXPECT_EQ(creation.GetParentCallStackSummary(), name);

  // Without any process the frame stays unnamed.
  FileEvent nobody;
  nobody.SetStackCapture(ImageStack(libc->start + 0x40));
  ASSERT_EQ(EventsUtils::DecodeEventCallStack(nobody), kStatusSuccess);
  EXPECT_EQ(nobody.GetCallStackSummary(), u"Unknown");
}

TEST(CallStackModules, CachedPathsBelongToOneProcessAndAddress) {
  tktest::ChildProcess first({"sh"}, "");
  tktest::ChildProcess second({"sh"}, "");
  const std::vector<Mapping> first_maps = LoadedMapsOf(first.pid());
  const std::vector<Mapping> second_maps = LoadedMapsOf(second.pid());
  ASSERT_FALSE(first_maps.empty());
  ASSERT_FALSE(second_maps.empty());
  // An address of an image of the first process that the second does not
  // have the same file at (address space randomisation sees to it).
  uint64_t address = 0;
  std::string path;
  for (const Mapping& m : first_maps) {
    if (m.path.empty() || m.path[0] != '/' || m.perms.find('x') == std::string::npos) continue;
    const uint64_t candidate = m.start + 0x20;
    bool same = false;
    for (const Mapping& o : second_maps) {
      if (o.start <= candidate && candidate < o.end && o.path == m.path) same = true;
    }
    if (!same) {
      address = candidate;
      path = m.path;
      break;
    }
  }
  if (address == 0) GTEST_SKIP() << "both processes map their images alike (no randomisation)";

  EventsUtils::ClearModulePathCacheForTesting();
  const EventsUtils::StackProcess one = EventsUtils::StackProcessOf(ImageStack(0), first.pid());
  const EventsUtils::StackProcess two = EventsUtils::StackProcessOf(ImageStack(0), second.pid());
  WString found;
  ASSERT_EQ(EventsUtils::FrameModulePath(one, address, found), kStatusSuccess);
  const std::u16string tail = u"\\" + Wide(FileNameOf(path));
  ASSERT_GE(found.size(), tail.size());
  EXPECT_EQ(found.compare(found.size() - tail.size(), tail.size(), tail), 0);

  // The same process and address again: from the cache, the image is not
  // asked for.
  uint64_t asked = KernelComms::ImagePathQueriesMade();
  WString again;
  ASSERT_EQ(EventsUtils::FrameModulePath(one, address, again), kStatusSuccess);
  EXPECT_EQ(again, found);
  EXPECT_EQ(KernelComms::ImagePathQueriesMade(), asked);

  // Another process at the same address is asked for, and never gets the
  // first one's library.
  WString other;
  const NimboStatus other_status = EventsUtils::FrameModulePath(two, address, other);
  EXPECT_EQ(KernelComms::ImagePathQueriesMade(), asked + 1);
  if (other_status == kStatusSuccess) {
    EXPECT_NE(other, found);
  }

  // The same pid with another stamp is another process: asked anew.
  asked = KernelComms::ImagePathQueriesMade();
  const EventsUtils::StackProcess successor{one.pid, one.stamp + 1};
  WString fresh;
  ASSERT_EQ(EventsUtils::FrameModulePath(successor, address, fresh), kStatusSuccess);
  EXPECT_EQ(KernelComms::ImagePathQueriesMade(), asked + 1);
  EXPECT_EQ(fresh, found);
}

}  // namespace

// The frames of one stack that run through several regions of one process,
// back and forth: each is named by its own region, never by the one the
// frame before it was found in.
TEST(CallStackModules, EachFrameOfOneStackIsNamedByItsOwnRegion) {
  tktest::ChildProcess child({"sh"}, "");
  const std::vector<Mapping> maps = LoadedMapsOf(child.pid());
  const Mapping* libc = FindMapping(maps, "/libc", true);
  ASSERT_NE(libc, nullptr);
  const Mapping* shell = nullptr;
  const Mapping* stack = nullptr;
  for (const Mapping& m : maps) {
    if (shell == nullptr && !m.path.empty() && m.path[0] == '/' &&
        m.perms.find('x') != std::string::npos && m.path.find(".so") == std::string::npos) {
      shell = &m;
    }
    if (m.path == "[stack]") stack = &m;
  }
  ASSERT_NE(shell, nullptr);
  ASSERT_NE(stack, nullptr);
  const Mapping* shell_header = FindMapping(maps, shell->path, false);
  const std::string libc_name = FileNameOf(libc->path);
  const std::string shell_name = FileNameOf(shell->path);

  struct Frame {
    uint64_t address;
    std::string module;  // empty: no image there
  };
  const std::vector<Frame> table = {
      {libc->start + (libc->end - libc->start) / 2, libc_name},
      {shell->start + 0x10, shell_name},
      {libc->end - 1, libc_name},
      {stack->start + 0x100, ""},
      {0x1000, ""},
      {shell_header->start + 0x8, shell_name},
      {libc->start + 0x40, libc_name},
      {stack->start + 0x200, ""},
  };
  std::vector<RawFrame> raw;
  std::u16string summary_wanted;
  std::u16string previous;
  for (const Frame& f : table) {
    raw.push_back({f.address, kImageFrame | kModuleFrame});
    const std::u16string module = f.module.empty() ? u"Unknown" : Wide(f.module);
    if (module != previous) {
      if (!summary_wanted.empty()) summary_wanted += u'|';
      summary_wanted += module;
      previous = module;
    }
  }

  // Twice: once asked of the process, once with the found paths cached.
  EventsUtils::ClearModulePathCacheForTesting();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const CapturedCallStack captured = tktest::RawStack(raw);
    const EventsUtils::StackProcess process = EventsUtils::StackProcessOf(captured, child.pid());
    WString summary;
    std::vector<StackFrameNested> frames;
    bool unbacked = false;
    ASSERT_EQ(EventsUtils::DecodeCapturedStack(captured, process, summary, frames, unbacked),
              kStatusSuccess);
    ASSERT_EQ(frames.size(), table.size());
    EXPECT_EQ(summary, summary_wanted);
    for (size_t i = 0; i < table.size(); ++i) {
      SCOPED_TRACE(i);
      const std::u16string symbol = frames[i].GetSymbolInfo();
      const std::u16string head =
          table[i].module.empty() ? u"Unknown+0x" : u"\\" + Wide(table[i].module) + u"+0x";
      if (table[i].module.empty()) {
        EXPECT_EQ(symbol.rfind(head, 0), 0u) << std::string(symbol.begin(), symbol.end());
      } else {
        EXPECT_NE(symbol.find(head), std::u16string::npos)
            << std::string(symbol.begin(), symbol.end());
      }
    }
  }
}

// Memory that held no image when one stack was decoded and holds one when
// the next is: the next names it (the first's answer is not kept).
TEST(CallStackModules, AFrameWithoutAnImageIsAskedAgainByTheNextStack) {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* area = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  const auto address = reinterpret_cast<uint64_t>(area) + 0x10;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  EventsUtils::ClearModulePathCacheForTesting();

  FileEvent before;
  before.SetStackCapture(ImageStack(address, 0, 0));
  before.SetPid(self);
  ASSERT_EQ(EventsUtils::DecodeEventCallStack(before), kStatusSuccess);
  EXPECT_EQ(before.GetCallStackSummary(), u"Unknown");

  // A program's first page mapped executable over the same address.
  const int fd = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* image = ::mmap(area, static_cast<size_t>(page), PROT_READ | PROT_EXEC,
                       MAP_PRIVATE | MAP_FIXED, fd, 0);
  ::close(fd);
  ASSERT_EQ(image, area);
  char resolved[4096];
  ASSERT_NE(::realpath("/bin/true", resolved), nullptr);

  FileEvent after;
  after.SetStackCapture(ImageStack(address, 0, 0));
  after.SetPid(self);
  ASSERT_EQ(EventsUtils::DecodeEventCallStack(after), kStatusSuccess);
  EXPECT_EQ(after.GetCallStackSummary(), Wide(FileNameOf(resolved)));
  ::munmap(area, static_cast<size_t>(page));
}

namespace {

const std::filesystem::path kExportFixture = tktest::PeFixture("fixture_x64.dll");

// The process part of the document (call stacks emitted) of a file event
// whose stack is `frames`, of process `pid` with creation time `stamp`.
std::string StackDocument(const std::vector<RawFrame>& frames, uint32_t pid, uint64_t stamp) {
  FileEvent event;
  std::vector<uint8_t> raw = tktest::RawRecord(frames);
  wire::CallStackRecord record;
  std::memcpy(&record, raw.data(), sizeof record);
  record.process_id = pid;
  record.process_create_time = stamp;
  std::memcpy(raw.data(), &record, sizeof record);
  event.SetStackCapture(tktest::Capture(raw));
  if (EventsUtils::DecodeEventCallStack(event) != kStatusSuccess) return "not decoded";
  Quorvel::QuorvelMap document;
  std::string json;
  if (event.GetDocument(document, false, false, true) != kStatusSuccess ||
      document.ToJson(json) != kStatusSuccess) {
    return "no document";
  }
  // The stack's part (the event's own id before it differs).
  const size_t process = json.find("\"process\":");
  return process == std::string::npos ? json : json.substr(process);
}

}  // namespace

// A stack decoded once is kept with its process and frames: the same stack
// again reads as a fresh decoding does, and the kept texts end when the
// frames, the process or the module's export table they were named by
// change (the table as the export cache holds it: a minute, then its file's
// write time is looked at).
TEST(CallStackModules, AKeptDecodingReadsAsAFreshOneUntilItsInputChanges) {
  if (kExportFixture.empty() || !std::filesystem::exists(kExportFixture)) {
    GTEST_SKIP() << "no PE fixtures were built";
  }
  PeSymbolicator reference;
  {
    std::ifstream in(kExportFixture, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    ASSERT_EQ(reference.Load(bytes.data(), bytes.size()), kStatusSuccess);
  }
  uint32_t alpha = 0;
  for (const auto& symbol : reference.Symbols) {
    if (symbol.name == "Alpha") alpha = symbol.rva;
  }
  ASSERT_NE(alpha, 0u);
  ASSERT_LT(alpha + 0x10, 0x10000u);

  winemu::ScopedManualClock clock;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tk-kept-stacks-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "module.dll";
  std::filesystem::copy_file(kExportFixture, file);
  tktest::MappedModule module(file);
  ASSERT_NE(module.base(), 0u);
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const uint64_t stamp = 91;
  const std::vector<RawFrame> stack = {{module.base() + alpha + 0x10, kImageFrame},
                                       {module.base() + alpha, kImageFrame | Protection(0x40)}};

  // What a decoding without any kept answer gives.
  const auto fresh = [&](const std::vector<RawFrame>& frames, uint64_t of) {
    EventsUtils::ClearModulePathCacheForTesting();
    EventsUtils::ClearExportSymbolCacheForTesting();
    return StackDocument(frames, self, of);
  };
  const std::string first = fresh(stack, stamp);
  ASSERT_NE(first.find("module.dll!Alpha+0x10"), std::string::npos) << first;
  ASSERT_NE(first.find("\"protection\":\"RWX\",\"symbol_info\":\"Z:"), std::string::npos) << first;

  // The same stack again: the kept decoding, the same texts.
  EXPECT_EQ(StackDocument(stack, self, stamp), first);

  // Another frame or another process (the same pid with another stamp):
  // decoded for itself.
  const std::vector<RawFrame> moved = {{module.base() + alpha + 0x4, kImageFrame},
                                       {module.base() + alpha, kImageFrame | Protection(0x40)}};
  const std::string moved_text = StackDocument(moved, self, stamp);
  EXPECT_NE(moved_text, first);
  EXPECT_EQ(StackDocument(stack, self, stamp + 1), first);
  EXPECT_EQ(moved_text, fresh(moved, stamp));
  EXPECT_EQ(StackDocument(stack, self, stamp), first);

  // The module replaced by a file that is no image, of a later write time:
  // within the minute the table is held, the kept texts are those a fresh
  // decoding with the held table gives; past it, the frame is named by
  // path and offset, kept or not.
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4096, 'x'); }
  std::filesystem::last_write_time(file,
                                   std::filesystem::last_write_time(file) + std::chrono::hours(1));
  clock->Advance(59000);
  EXPECT_EQ(StackDocument(stack, self, stamp), first);
  clock->Advance(1001);
  const std::string replaced = StackDocument(stack, self, stamp);
  EXPECT_EQ(replaced.find("!Alpha"), std::string::npos) << replaced;
  EXPECT_NE(replaced.find("module.dll+0x"), std::string::npos) << replaced;
  EXPECT_EQ(replaced, fresh(stack, stamp));
  std::filesystem::remove_all(dir);
}
