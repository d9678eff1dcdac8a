// Tier-1: the thread road. New threads whose start address lies outside
// any image, in a modified image page, or at a target that the process's
// Control Flow Guard bitmap refuses (or at a jump gadget where the bitmap
// cannot be used) reach an in-process client as thread messages; threads
// that start at a valid target in a clean image, and every thread while
// reporting is off, send nothing. Also the export lookup in PE files.
#include "Kernel/WinDriver/images/thread_notify.h"

#include <fstream>

#include "Kernel/KernelEmu/kernel_threads.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/process/process_table.h"

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using tktest::DriverFixture;

constexpr uint64_t kPid = 4100;     // the creating process
constexpr uint64_t kOther = 4200;   // a process that gets a remote thread
constexpr uint64_t kThread = 9001;  // the new thread
constexpr uint64_t kCreatorThread = 77;
constexpr uint64_t kMainImage = 0x7FF600000000ull;
constexpr uint64_t kLibrary = 0x7FFB00000000ull;  // the system library
constexpr uint64_t kHeap = 0x0000020000000000ull;
constexpr uint64_t kBitmap = 0x0000010000000000ull;
constexpr uint64_t kBitmapSize = 0x20000000000ull;  // (highest user address + 0x10001) >> 6
constexpr uint32_t kInitBlockRva = 0x3000;
constexpr char16_t kLibraryPath[] = u"\\Device\\HarddiskVolume3\\Windows\\System32\\ntdll.dll";

// Where a kind of process keeps its system library and its bitmap.
struct Layout {
  uint64_t library;
  uint64_t bitmap;
  uint64_t bitmap_size;
  const char16_t* known_dll;
  const char* directory;  // under C:
  const char16_t* path;
};
constexpr Layout kNative = {
    .library = kLibrary,
    .bitmap = kBitmap,
    .bitmap_size = kBitmapSize,
    .known_dll = u"\\KnownDlls\\ntdll.dll",
    .directory = "Windows/System32",
    .path = kLibraryPath,
};
constexpr char16_t kThirtyTwoPath[] = u"\\Device\\HarddiskVolume3\\Windows\\SysWOW64\\ntdll.dll";
constexpr Layout kThirtyTwo = {
    .library = 0x77000000ull,
    .bitmap = 0x01000000ull,
    .bitmap_size = 0x2000000ull,  // 0x4000000 for large-address-aware images
    .known_dll = u"\\KnownDlls32\\ntdll.dll",
    .directory = "Windows/SysWOW64",
    .path = kThirtyTwoPath,
};

MemoryRegion Region(uint64_t base, uint64_t size, uint32_t type) {
  MemoryRegion region;
  region.base = base;
  region.size = size;
  region.allocation_base = base;
  region.type = type;
  if (type == MEM_IMAGE) region.mapped_file = kLibraryPath;
  return region;
}

// A minimal PE32+ file with one section that holds its export directory.
std::vector<uint8_t> PeFile(uint16_t machine, const std::vector<std::string>& names,
                            uint32_t export_rva = 0x1000) {
  std::vector<uint8_t> f(0x400, 0);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
  put16(0, 0x5A4D);
  put32(0x3C, 0x40);
  put32(0x40, 0x00004550);
  put16(0x44, machine);
  put16(0x46, 1);     // one section
  put16(0x54, 0xF0);  // optional header size
  const size_t optional = 0x58;
  put16(optional, 0x20B);
  put32(optional + 108, 16);  // directories
  put32(optional + 112, export_rva);
  put32(optional + 116, 0x200);
  const size_t section = optional + 0xF0;
  put32(section + 8, 0x200);    // virtual size
  put32(section + 12, 0x1000);  // virtual address
  put32(section + 16, 0x200);   // raw size
  put32(section + 20, 0x200);   // raw pointer
  // Export directory at RVA 0x1000 (file 0x200): functions at 0x1040,
  // names at 0x1060, ordinals at 0x1080, name texts from 0x10A0.
  const auto count = static_cast<uint32_t>(names.size());
  put32(0x200 + 20, count);
  put32(0x200 + 24, count);
  put32(0x200 + 28, 0x1040);
  put32(0x200 + 32, 0x1060);
  put32(0x200 + 36, 0x1080);
  uint32_t text = 0x10A0;
  for (uint32_t i = 0; i < count; ++i) {
    put32(0x240 + 4 * i, i == 0 ? kInitBlockRva : 0x5000 + i);
    put32(0x260 + 4 * i, text);
    put16(0x280 + 2 * i, static_cast<uint16_t>(i));
    std::memcpy(&f[text - 0x1000 + 0x200], names[i].data(), names[i].size());
    text += static_cast<uint32_t>(names[i].size()) + 1;
  }
  return f;
}

class ThreadRoadTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ClearInjectedThreads();
    ClearKnownDlls();
    for (uint64_t pid : {kPid, kOther}) {
      ProcessFacts facts;
      facts.process_id = pid;
      facts.parent_process_id = pid == kPid ? 600 : 700;
      facts.session_id = pid == kPid ? 1 : 3;
      facts.create_time = 5000 + pid;
      facts.image_path = u"\\Device\\HarddiskVolume3\\Tools\\app.exe";
      facts.image_base = kMainImage;
      InjectProcess(facts);
    }
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Connect(&sink_), STATUS_SUCCESS);
    Switch(0x17);  // thread events, detect
  }
  void TearDown() override {
    ClearInjectedThreads();
    ClearKnownDlls();
    DriverFixture::TearDown();
  }

  void Switch(uint32_t code) {
    auto command = CommandBuffer(code);
    ASSERT_EQ(Command(command), STATUS_SUCCESS) << code;
  }
  void Guard(uint64_t pid, bool control_flow_guard, bool wow64 = false,
             uint32_t characteristics = 0) {
    ProcessObject process;
    ASSERT_EQ(PsLookupProcessByProcessId(pid, &process), STATUS_SUCCESS);
    ProcessFacts facts = *process;
    facts.control_flow_guard = control_flow_guard;
    facts.wow64 = wow64;
    facts.image_characteristics = characteristics;
    InjectProcess(facts);
  }
  // The creating thread, in a system call with its registers, in a process
  // whose memory holds a private heap and the system library.
  static std::shared_ptr<UserThreadContext> Creator(uint64_t flags = 0,
                                                    const Layout& layout = kNative) {
    auto t = std::make_shared<UserThreadContext>();
    t->syscall.in_syscall = true;
    t->syscall.instruction = SupervisorCall(0xC1);  // NtCreateThreadEx of the library
    t->syscall.x[6] = flags;
    MemoryRegion heap = Region(kHeap, 0x10000, MEM_PRIVATE);
    heap.protection = 0x40;
    t->regions.push_back(heap);
    MemoryRegion section = Region(kHeap + 0x10000, 0x10000, MEM_MAPPED);
    t->regions.push_back(section);
    MemoryRegion library = Region(layout.library, 0x10000, MEM_IMAGE);
    library.mapped_file = layout.path;
    library.bytes.assign(0x10000, 0x90);
    t->regions.push_back(library);
    return t;
  }
  // Raises the creation as the kernel would; gives the messages it sent.
  std::vector<std::vector<uint8_t>> Create(uint64_t start,
                                           std::shared_ptr<UserThreadContext> context,
                                           uint64_t process = kPid, uint64_t creator = kPid,
                                           uint64_t thread = kThread) {
    InjectThread({thread, process, start});
    const size_t before = sink_.WaitForMessages(0).size();
    {
      ScopedCallerProcess caller(creator);
      ScopedCallerThread caller_thread(kCreatorThread);
      if (context) SetProcessMemory(process, context->regions);
      ScopedUserContext user(context);
      Registrations().thread_notify(process, thread, true);
    }
    ExFlushWorkQueue();
    auto all = sink_.WaitForMessages(0);
    return {all.begin() + static_cast<ptrdiff_t>(before), all.end()};
  }
  static wire::ThreadBody AsThread(const std::vector<uint8_t>& message) {
    wire::ThreadBody body;
    EXPECT_EQ(message.size(), sizeof body);
    std::memcpy(&body, message.data(), sizeof body);
    return body;
  }
  static uint32_t KindOf(const std::vector<std::vector<uint8_t>>& messages) {
    if (messages.empty()) return 0;
    EXPECT_EQ(messages.size(), 1u);
    return AsThread(messages[0]).report_kind;
  }
  // Writes the system library into C: and names its base.
  void InstallLibrary(const std::vector<uint8_t>& file, const Layout& layout = kNative) {
    const std::string directory = root_ + "/" + layout.directory;
    std::filesystem::create_directories(directory);
    std::ofstream(directory + "/ntdll.dll", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    SetKnownDllTransferAddress(layout.known_dll, layout.library);
  }
  // A creator whose process has a bitmap: `word` is the bitmap word of
  // `start`; the library's init block points to the bitmap at offset 184.
  std::shared_ptr<UserThreadContext> GuardedCreator(uint64_t start, uint64_t word,
                                                    bool word_page_modified = false,
                                                    const Layout& layout = kNative) {
    auto t = Creator(0, layout);
    MemoryRegion& library = t->regions[2];
    const uint64_t bitmap = layout.bitmap, size = layout.bitmap_size;
    std::memcpy(&library.bytes[kInitBlockRva + 184], &bitmap, 8);
    std::memcpy(&library.bytes[kInitBlockRva + 192], &size, 8);
    const uint64_t word_address = bitmap + (start >> 9) * 8;
    const uint64_t page = word_address & ~uint64_t{0xFFF};
    auto part = [&](uint64_t base, uint64_t length) {
      MemoryRegion r = Region(base, length, MEM_MAPPED);
      r.allocation_base = bitmap;
      r.protection = 0x02;
      return r;
    };
    t->regions.push_back(part(bitmap, page - bitmap));
    MemoryRegion middle = part(page, 0x1000);
    middle.bytes.assign(0x1000, 0);
    std::memcpy(&middle.bytes[word_address - page], &word, 8);
    if (word_page_modified) middle.modified_pages.push_back(page);
    t->regions.push_back(middle);
    t->regions.push_back(part(page + 0x1000, bitmap + size - page - 0x1000));
    return t;
  }

  tktest::ScriptedSink sink_;
};

TEST_F(ThreadRoadTest, StartAddressesAndTheirKinds) {
  Switch(0x2e);  // creation-call tracking on
  struct Case {
    const char* name;
    uint64_t start;
    std::function<void(UserThreadContext&)> change;
    uint32_t kind;
  } cases[] = {
      {"private executable memory", kHeap + 0x80, [](UserThreadContext&) {}, 1},
      {"a mapped view", kHeap + 0x10080, [](UserThreadContext&) {}, 1},
      {"a clean image at a plain target", kLibrary + 0x1000, [](UserThreadContext&) {}, 0},
      {"a modified image page", kLibrary + 0x2010,
       [](UserThreadContext& t) { t.regions[2].modified_pages.push_back(kLibrary + 0x2000); }, 2},
      {"a jump through a register", kLibrary + 0x1000,
       [](UserThreadContext& t) {
         t.regions[2].bytes[0x1000] = 0xFF;
         t.regions[2].bytes[0x1001] = 0xE1;
       },
       3},
      {"a call through a register", kLibrary + 0x1000,
       [](UserThreadContext& t) {
         t.regions[2].bytes[0x1000] = 0xFF;
         t.regions[2].bytes[0x1001] = 0xD1;
       },
       3},
      {"pop and return is no gadget of a native process", kLibrary + 0x1000,
       [](UserThreadContext& t) {
         t.regions[2].bytes[0x1000] = 0x5B;
         t.regions[2].bytes[0x1001] = 0xC3;
       },
       0},
      {"created suspended through the creation call", kLibrary + 0x2010,
       [](UserThreadContext& t) {
         t.regions[2].modified_pages.push_back(kLibrary + 0x2000);
         t.syscall.x[6] = 1;
       },
       0},
      {"other creation flags", kLibrary + 0x2010,
       [](UserThreadContext& t) {
         t.regions[2].modified_pages.push_back(kLibrary + 0x2000);
         t.syscall.x[6] = 4;
       },
       2},
      {"suspended through another call", kLibrary + 0x2010,
       [](UserThreadContext& t) {
         t.regions[2].modified_pages.push_back(kLibrary + 0x2000);
         t.syscall.instruction = SupervisorCall(0x33);
         t.syscall.x[6] = 1;
       },
       2},
      {"no system call to read", kLibrary + 0x2010,
       [](UserThreadContext& t) {
         t.regions[2].modified_pages.push_back(kLibrary + 0x2000);
         t.syscall.in_syscall = false;
       },
       0},
      {"reserved memory", kHeap + 0x80, [](UserThreadContext& t) { t.regions[0].state = 0x2000; },
       0},
      {"no start address", 0, [](UserThreadContext&) {}, 0},
      {"an address in no region", 0x1000, [](UserThreadContext&) {}, 0},
  };
  uint64_t thread = kThread;
  for (const Case& c : cases) {
    auto context = Creator();
    c.change(*context);
    EXPECT_EQ(KindOf(Create(c.start, context, kPid, kPid, ++thread)), c.kind) << c.name;
  }
}

TEST_F(ThreadRoadTest, ImageStartsNeedTheCreationCallTracking) {
  auto context = Creator();
  context->regions[2].modified_pages.push_back(kLibrary + 0x2000);
  EXPECT_EQ(KindOf(Create(kLibrary + 0x2010, context)), 0u) << "tracking off";
  EXPECT_EQ(KindOf(Create(kHeap + 0x80, Creator())), 1u) << "private memory is reported anyway";
  Switch(0x2e);
  EXPECT_EQ(KindOf(Create(kLibrary + 0x2010, context)), 2u);
  Switch(0x18);  // thread events off clears the tracking too
  Switch(0x17);
  EXPECT_EQ(KindOf(Create(kLibrary + 0x2010, context)), 0u);
}

TEST_F(ThreadRoadTest, TheMessageCarriesBothThreadsAndTheirProcesses) {
  Switch(0x16);  // with the synchronous mark
  const auto first = Create(kHeap + 0x80, Creator());
  ASSERT_EQ(first.size(), 1u);
  const wire::ThreadBody body = AsThread(first[0]);
  const uint32_t type = body.head.type, tid = body.thread_id, pid = body.process_id;
  const uint32_t parent = body.parent_process_id, session = body.session_id;
  const uint32_t ctid = body.creating_thread_id, cpid = body.creating_process_id;
  const uint32_t cparent = body.creating_parent_id, csession = body.creating_session_id;
  const uint32_t mark = body.synchronous, first_thread = body.first_thread;
  const uint32_t kind = body.report_kind, phase = body.phase;
  const uint64_t start = body.start_address, tick = body.tick_ms;
  EXPECT_EQ(type, wire::SYNC_THREAD);
  EXPECT_EQ(tid, kThread);
  EXPECT_EQ(pid, kPid);
  EXPECT_EQ(parent, 600u);
  EXPECT_EQ(session, 1u);
  EXPECT_EQ(ctid, kCreatorThread);
  EXPECT_EQ(cpid, kPid);
  EXPECT_EQ(cparent, 600u);
  EXPECT_EQ(csession, 1u);
  EXPECT_EQ(mark, 1u);
  EXPECT_EQ(first_thread, 1u);
  EXPECT_EQ(kind, 1u);
  EXPECT_EQ(phase, 3u);
  EXPECT_EQ(start, kHeap + 0x80);
  EXPECT_EQ(tick, KeTickCountMs());
  // The process's second own thread is not its first; a remote thread is.
  Switch(0x17);
  const wire::ThreadBody second = AsThread(Create(kHeap + 0x80, Creator(), kPid, kPid, 9002)[0]);
  EXPECT_EQ(second.first_thread, 0u);
  EXPECT_EQ(second.synchronous, 0u);
  const wire::ThreadBody remote = AsThread(Create(kHeap + 0x80, Creator(), kOther, kPid, 9003)[0]);
  const uint32_t remote_pid = remote.process_id, remote_parent = remote.parent_process_id;
  const uint32_t remote_creator = remote.creating_process_id;
  EXPECT_EQ(remote.first_thread, 1u);
  EXPECT_EQ(remote_pid, kOther);
  EXPECT_EQ(remote_parent, 700u);
  EXPECT_EQ(remote_creator, kPid);
  EXPECT_EQ(windriver::g_process_table.TestFlags(kOther, windriver::kProcessSelfThreadReported),
            0u);
}

TEST_F(ThreadRoadTest, ThreadsThatAreNeverExamined) {
  EXPECT_EQ(KindOf(Create(kHeap + 0x80, nullptr)), 0u) << "a system thread creates it";
  auto system = Creator();
  system->system_thread = true;
  EXPECT_EQ(KindOf(Create(kHeap + 0x80, system)), 0u) << "a system thread";
  EXPECT_EQ(KindOf(Create(kHeap + 0x80, Creator(), kPid, PsGetCurrentProcessId())), 0u)
      << "created by the agent";
  ASSERT_EQ(windriver::g_process_table.SetFlags(kPid, windriver::kProcessNoThreadReports), 0);
  EXPECT_EQ(KindOf(Create(kHeap + 0x80, Creator())), 0u) << "silenced creator";
  ASSERT_EQ(windriver::g_process_table.ClearFlags(kPid, windriver::kProcessNoThreadReports), 0);
  {
    ScopedCallerProcess caller(kPid);
    ScopedUserContext user(Creator());
    Registrations().thread_notify(kPid, kThread, false);  // an exit
  }
  Switch(0x18);
  EXPECT_EQ(KindOf(Create(kHeap + 0x80, Creator())), 0u) << "reporting off";
  Switch(0x17);
  EXPECT_EQ(KindOf(Create(kHeap + 0x80, Creator())), 1u) << "on again";
  ExFlushWorkQueue();
  EXPECT_EQ(sink_.WaitForMessages(0).size(), 1u) << "the exit sent nothing";
}

TEST_F(ThreadRoadTest, TheControlFlowGuardBitmapDecidesForSystemLibraryStarts) {
  Switch(0x2e);
  InstallLibrary(PeFile(0xAA64, {"LdrSystemDllInitBlock", "RtlSomethingElse"}));
  Guard(kPid, true);
  const uint64_t start = kLibrary + 0x1230;  // 16-byte aligned; its bits are 6 and 7
  ASSERT_EQ((start >> 3) & 0x3E, 6u);
  struct Case {
    const char* name;
    uint64_t start;
    uint64_t word;
    bool modified_word_page;
    uint32_t kind;
  } cases[] = {
      {"a valid call target", start, 1ull << 6, false, 0},
      {"both bits set", start, 3ull << 6, false, 0},
      {"no bit of the target", start, ~(3ull << 6), false, 3},
      {"a bitmap page that was written", start, 1ull << 6, true, 3},
      {"an unaligned start takes the gadget check", start + 2, 0, false, 0},
  };
  uint64_t thread = kThread;
  for (const Case& c : cases) {
    EXPECT_EQ(KindOf(Create(c.start, GuardedCreator(c.start, c.word, c.modified_word_page), kPid,
                            kPid, ++thread)),
              c.kind)
        << c.name;
  }
}

TEST_F(ThreadRoadTest, ABitmapThatCannotBeFoundLeavesTheGadgetCheck) {
  Switch(0x2e);
  // An init block without the expected size: the facts are not resolved,
  // and never tried again.
  InstallLibrary(PeFile(0xAA64, {"LdrSystemDllInitBlock"}));
  Guard(kPid, true);
  const uint64_t start = kLibrary + 0x1230;
  auto wrong_size = GuardedCreator(start, 0);
  std::memset(&wrong_size->regions[2].bytes[kInitBlockRva + 192], 0, 8);
  EXPECT_EQ(KindOf(Create(start, wrong_size)), 0u) << "plain bytes, no bitmap";
  auto gadget = GuardedCreator(start, 1ull << 6);
  gadget->regions[2].bytes[0x1230] = 0xFF;
  gadget->regions[2].bytes[0x1231] = 0xE1;
  EXPECT_EQ(KindOf(Create(start, gadget, kPid, kPid, 9100)), 3u)
      << "a valid bitmap word, but the location stays unknown";
}

TEST_F(ThreadRoadTest, ThirtyTwoBitProcessesHaveTheirOwnBitmapAndItsSize) {
  Switch(0x2e);
  InstallLibrary(PeFile(0x14C, {"LdrSystemDllInitBlock"}), kThirtyTwo);
  const uint64_t start = kThirtyTwo.library + 0x1230;  // bits 6 and 7 of its word
  constexpr uint32_t kLargeAddressAware = 0x20;
  Layout large = kThirtyTwo;
  large.bitmap_size = 0x4000000;
  struct Case {
    const char* name;
    uint32_t characteristics;
    const Layout& layout;
    uint64_t word;
    uint32_t kind;
  } cases[] = {
      {"a valid target", 0, kThirtyTwo, 1ull << 6, 0},
      {"no bit of the target", 0, kThirtyTwo, 0, 3},
      {"large address aware, the larger bitmap", kLargeAddressAware, large, 0, 3},
      {"large address aware, a valid target", kLargeAddressAware, large, 3ull << 6, 0},
      {"large address aware, the smaller bitmap is not it", kLargeAddressAware, kThirtyTwo, 0, 0},
      {"the smaller size, the larger bitmap is not it", 0, large, 0, 0},
  };
  uint64_t thread = kThread;
  for (const Case& c : cases) {
    windriver::ResetControlFlowGuardFacts();  // the size is looked for at the first thread
    Guard(kPid, true, true, c.characteristics);
    EXPECT_EQ(
        KindOf(Create(start, GuardedCreator(start, c.word, false, c.layout), kPid, kPid, ++thread)),
        c.kind)
        << c.name;
  }
  // The native facts are looked for apart: a native process still finds
  // its bitmap after the 32-bit one was not found.
  InstallLibrary(PeFile(0xAA64, {"LdrSystemDllInitBlock"}));
  Guard(kPid, true);
  const uint64_t native_start = kLibrary + 0x1230;
  EXPECT_EQ(KindOf(Create(native_start, GuardedCreator(native_start, 0), kPid, kPid, ++thread)),
            3u);
}

TEST_F(ThreadRoadTest, ThirtyTwoBitProcessesKnowThePopReturnGadget) {
  Switch(0x2e);
  Guard(kPid, false, true);
  auto context = Creator();
  context->regions[2].bytes[0x1000] = 0x5F;
  context->regions[2].bytes[0x1001] = 0xC3;
  EXPECT_EQ(KindOf(Create(kLibrary + 0x1000, context)), 3u);
}

TEST_F(ThreadRoadTest, ExportsOfPeFiles) {
  std::filesystem::create_directories(root_ + "/lib");
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(root_ + "/lib/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return u"\\Device\\HarddiskVolume3\\lib\\" + std::u16string(name.begin(), name.end());
  };
  std::vector<uint8_t> not_pe = PeFile(0xAA64, {"A"});
  not_pe[0] = 'X';
  std::vector<uint8_t> cut = PeFile(0xAA64, {"A"});
  cut.resize(0x210);  // inside its export directory
  const std::string long_name(80, 'L');
  struct Case {
    const char* name;
    std::u16string path;
    std::string export_name;
    NTSTATUS status;
    uint32_t rva;
  } cases[] = {
      {"the first export", write("a.dll", PeFile(0xAA64, {"LdrSystemDllInitBlock", "B"})),
       "LdrSystemDllInitBlock", STATUS_SUCCESS, kInitBlockRva},
      {"the second export", write("b.dll", PeFile(0xAA64, {"A", "Second"})), "Second",
       STATUS_SUCCESS, 0x5001},
      {"x86 images too", write("c.dll", PeFile(0x14C, {"A"})), "A", STATUS_SUCCESS, kInitBlockRva},
      {"names compare over 64 characters", write("d.dll", PeFile(0xAA64, {long_name})),
       long_name.substr(0, 64) + "different", STATUS_SUCCESS, kInitBlockRva},
      {"no such export", write("e.dll", PeFile(0xAA64, {"A"})), "B", STATUS_PROCEDURE_NOT_FOUND, 0},
      {"another machine", write("f.dll", PeFile(0x8664, {"A"})), "A", STATUS_NOT_SUPPORTED, 0},
      {"not a PE file", write("g.dll", not_pe), "A", STATUS_INVALID_IMAGE_FORMAT, 0},
      {"cut inside its export directory", write("h.dll", cut), "A", STATUS_EXPORT_OUTSIDE_IMAGE, 0},
      {"an export directory outside the file", write("i.dll", PeFile(0xAA64, {"A"}, 0x9000)), "A",
       STATUS_EXPORT_OUTSIDE_IMAGE, 0},
      {"no such file", u"\\Device\\HarddiskVolume3\\lib\\none.dll", "A",
       STATUS_OBJECT_NAME_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    uint32_t rva = 0;
    EXPECT_EQ(windriver::ResolveExport(c.path, c.export_name, &rva), c.status) << c.name;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(rva, c.rva) << c.name;
    }
  }
}

TEST_F(ThreadRoadTest, TheBuilderNeedsAClientAndQueuesWithoutAReplyBuffer) {
  windriver::ThreadReport report;
  report.thread_id = 5;
  report.kind = windriver::kThreadOutsideImage;
  EXPECT_EQ(windriver::SendThreadReport(report, nullptr, nullptr), STATUS_SUCCESS);
  ExFlushWorkQueue();
  const auto messages = sink_.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(AsThread(messages[0]).head.type, wire::ASYNC_THREAD);
  PortDisconnect(windriver::kPortName, client_);
  client_ = nullptr;
  uint8_t reply = 0;
  uint32_t length = 1;
  EXPECT_EQ(windriver::SendThreadReport(report, &reply, &length), STATUS_PORT_NOT_SET);
  EXPECT_EQ(windriver::SendThreadReport(report, nullptr, nullptr), STATUS_PORT_NOT_SET);
}

}  // namespace
