// Tier-1: the image-load road. Images mapped into processes and the kernel
// reach an in-process client as image-load messages with their facts;
// known images, the agent's own loads and switched-off reporting send
// nothing; recently written drivers are held for a synchronous answer.
#include "Kernel/WinDriver/images/image_notify.h"

#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/process/user_context.h"

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using tktest::DriverFixture;

constexpr uint64_t kPid = 3100;
constexpr uint64_t kMainImageBase = 0x7FF600000000ull;
constexpr uint64_t kDllBase = 0x7FFA00000000ull;
constexpr uint64_t kWritten = 0x01DA000000000000ull;
constexpr char16_t kDevice[] = u"\\Device\\HarddiskVolume3";
constexpr char16_t kDllFile[] = u"\\Windows\\System32\\shell32.dll";
// Device and file name joined, which is the form the callback reports and the one a known-image
// entry must have to match.
constexpr char16_t kDllPath[] = u"\\Device\\HarddiskVolume3\\Windows\\System32\\shell32.dll";

// Each test starts with a running driver, a connected sink, image-load events on and the process
// kPid in session 2.
class ImageLoadTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ProcessFacts facts;
    facts.process_id = kPid;
    facts.parent_process_id = 4;
    facts.session_id = 2;
    facts.create_time = 7000;
    facts.image_path = u"\\Device\\HarddiskVolume3\\Tools\\app.exe";
    facts.image_base = kMainImageBase;
    InjectProcess(facts);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Connect(&sink_), STATUS_SUCCESS);
    Switch(0x19);  // image-load events on
  }

  void Switch(uint32_t code) {
    auto command = CommandBuffer(code);
    ASSERT_EQ(Command(command), STATUS_SUCCESS) << code;
  }
  // Injects the process again with one changed fact; copying the others first keeps its session
  // and main image base.
  void SetProtection(uint8_t protection) {
    ProcessObject process;
    ASSERT_EQ(PsLookupProcessByProcessId(kPid, &process), STATUS_SUCCESS);
    ProcessFacts facts = *process;
    facts.protection = protection;
    InjectProcess(facts);
  }
  // A load that passes the callback's filters. The properties and the presence of the file object
  // stay at their defaults, and single tests take these away. The creation time is 100 units
  // before the last write, so swapped time fields would show.
  static ImageInfo Dll(uint32_t flags = 0) {
    ImageInfo info;
    info.image_base = kDllBase;
    info.file_device_name = kDevice;
    info.file_name = kDllFile;
    info.file_object_flags = flags;
    info.network_open_present = true;
    info.network_open.creation_time = kWritten - 100;
    info.network_open.last_write_time = kWritten;
    info.network_open.end_of_file = 0x12345;
    info.file_identity_present = true;
    info.file_identity[0] = 0xAB;
    return info;
  }
  // Raises a load and gives the messages it produced (all sends done).
  std::vector<std::vector<uint8_t>> Load(uint64_t pid, const std::u16string& name,
                                         const ImageInfo& info) {
    // The sink keeps earlier messages, so only those past this count belong to the load.
    const size_t before = sink_.WaitForMessages(0).size();
    Registrations().image_notify(name.c_str(), pid, &info);
    // Queued reports are sent by the work queue. Without the flush an empty result could mean a
    // late message instead of none.
    ExFlushWorkQueue();
    auto all = sink_.WaitForMessages(0);
    return {all.begin() + static_cast<ptrdiff_t>(before), all.end()};
  }
  static wire::ImageLoadBody AsImageLoad(const std::vector<uint8_t>& message) {
    wire::ImageLoadBody body;
    EXPECT_EQ(message.size(), sizeof body);
    std::memcpy(&body, message.data(), sizeof body);
    return body;
  }
  // Sends the port command with its fixed part followed by the name bytes, without a terminator.
  // An empty name leaves the tail out, which the refusal test needs.
  NTSTATUS KnownImage(uint32_t flags, uint64_t time, const std::u16string& name) {
    const auto length = static_cast<uint16_t>(name.size() * 2);
    std::vector<uint8_t> payload =
        tktest::PayloadOf(wire::KnownImageCommand{flags, 0, time, length}, length);
    if (length != 0) {
      std::memcpy(wire::TailOf<wire::KnownImageCommand>(payload.data(), payload.size()).data(),
                  name.data(), length);
    }
    auto command = CommandBuffer(0x3f, payload);
    return Command(command);
  }

  tktest::ScriptedSink sink_;
};

TEST_F(ImageLoadTest, AnImageLoadCarriesItsFacts) {
  Switch(0x33);  // file identities on
  // The name passed in differs from the file object's path, so the path check below shows which of
  // the two is reported.
  const auto messages = Load(kPid, u"\\SystemRoot\\System32\\shell32.dll", Dll(0x9));
  ASSERT_EQ(messages.size(), 1u);
  const wire::ImageLoadBody body = AsImageLoad(messages[0]);
  const uint32_t type = body.head.type, pid = body.process_id, session = body.session_id;
  const uint32_t kernel = body.kernel_image, flags = body.file_object_flags;
  const uint64_t created = body.file_creation_time, written = body.file_last_write_time;
  const uint64_t size = body.file_end_of_file;
  EXPECT_EQ(type, wire::ASYNC_IMAGE_LOAD);
  EXPECT_EQ(pid, kPid);
  EXPECT_EQ(session, 2u);
  EXPECT_EQ(kernel, 0u);
  EXPECT_EQ(flags, 0x9u);
  EXPECT_EQ(created, kWritten - 100);
  EXPECT_EQ(written, kWritten);
  EXPECT_EQ(size, 0x12345u);
  EXPECT_EQ(body.file_identity.file_id[0], 0xAB);
  EXPECT_EQ(std::u16string(body.image_path), kDllPath) << "the normalized name of the file";
  const uint32_t truncated = body.image_path_truncated;
  EXPECT_EQ(truncated, 0u);
}

TEST_F(ImageLoadTest, LoadsThatAreNotReported) {
  struct Case {
    const char* name;
    uint64_t pid;
    std::u16string full_name;
    // Spoils one condition and leaves the rest as Dll() made it, so the silence has a single
    // cause. The last case changes nothing in the image: there the process id alone, the agent's,
    // has to stop the report.
    std::function<void(ImageInfo&)> change;
  } cases[] = {
      {"no name", kPid, u"", [](ImageInfo&) {}},
      {"no extended information", kPid, u"x.dll",
       [](ImageInfo& i) { i.properties &= ~kImagePropertyExtendedInfo; }},
      {"no file object", kPid, u"x.dll", [](ImageInfo& i) { i.file_object_present = false; }},
      {"a file object without a device", kPid, u"x.dll",
       [](ImageInfo& i) { i.file_device_name.clear(); }},
      {"no file name to normalize", kPid, u"x.dll", [](ImageInfo& i) { i.file_name.clear(); }},
      {"the agent's own load", PsGetCurrentProcessId(), u"x.dll", [](ImageInfo&) {}},
  };
  for (const Case& c : cases) {
    ImageInfo info = Dll();
    c.change(info);
    EXPECT_TRUE(Load(c.pid, c.full_name, info).empty()) << c.name;
  }
  // A process the service silenced for image loads, and reporting off.
  ASSERT_EQ(windriver::g_process_table.SetFlags(kPid, windriver::kProcessNoImageReports), 0);
  EXPECT_TRUE(Load(kPid, u"x.dll", Dll()).empty()) << "silenced process";
  ASSERT_EQ(windriver::g_process_table.ClearFlags(kPid, windriver::kProcessNoImageReports), 0);
  Switch(0x1a);
  EXPECT_TRUE(Load(kPid, u"x.dll", Dll()).empty()) << "reporting off";
  Switch(0x19);
  // The final load proves that the silence came from the switch and not from a driver that had
  // stopped reporting altogether.
  EXPECT_EQ(Load(kPid, u"x.dll", Dll()).size(), 1u) << "on again";
}

TEST_F(ImageLoadTest, KnownImagesAreSilentUntilTheirFileChanges) {
  ASSERT_EQ(KnownImage(0, kWritten, kDllPath), STATUS_SUCCESS);
  struct Case {
    const char* name;
    // Tested against kImageChangedMask: 0x1 | 0x8 has no bit in it, so the list is asked, while
    // 0x2, 0x10 and 0x400 bypass the list and the load is reported.
    uint32_t flags;
    uint64_t written;
    size_t reports;
  } cases[] = {
      {"known", 0, kWritten, 0},
      {"read and shared read do not matter", 0x1 | 0x8, kWritten, 0},
      {"write access", 0x2, kWritten, 1},
      {"shared write", 0x10, kWritten, 1},
      {"modified", 0x400, kWritten, 1},
      {"written again since", 0, kWritten + 1, 1},
  };
  for (const Case& c : cases) {
    ImageInfo info = Dll(c.flags);
    // One unit more is enough for a report: the list compares the time for equality, not for
    // newer.
    info.network_open.last_write_time = c.written;
    EXPECT_EQ(Load(kPid, u"shell32.dll", info).size(), c.reports) << c.name;
  }
  // Without the file-information routine nothing is compared.
  SetRoutineMissing("FsRtlQueryInformationFile", true);
  // A restart empties the known list, so the image is declared again below; the report that
  // follows is then due to the missing routine alone.
  Stop();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ASSERT_EQ(Connect(&sink_), STATUS_SUCCESS);
  Switch(0x19);
  ASSERT_EQ(KnownImage(0, kWritten, kDllPath), STATUS_SUCCESS);
  const auto messages = Load(kPid, u"shell32.dll", Dll());
  ASSERT_EQ(messages.size(), 1u);
  const uint64_t written = AsImageLoad(messages[0]).file_last_write_time;
  EXPECT_EQ(written, 0u) << "no file information";
  // Clearing the list reports the image again.
  SetRoutineMissing("FsRtlQueryInformationFile", false);
  Stop();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ASSERT_EQ(Connect(&sink_), STATUS_SUCCESS);
  Switch(0x19);
  ASSERT_EQ(KnownImage(0, kWritten, kDllPath), STATUS_SUCCESS);
  EXPECT_TRUE(Load(kPid, u"shell32.dll", Dll()).empty());
  // Flag 1 clears the list instead of adding. An addition with a zero time would be refused, so
  // the success shows that the entry's own values do not matter here.
  ASSERT_EQ(KnownImage(1, 0, u"x"), STATUS_SUCCESS);
  EXPECT_EQ(Load(kPid, u"shell32.dll", Dll()).size(), 1u);
}

TEST_F(ImageLoadTest, TheKnownImageListRefusesBadEntriesAndHoldsAThousand) {
  // Taken before any addition: a stored name is one pool block, so the later difference counts the
  // entries.
  const size_t blocks = PoolBlocksInUse(windriver::kDriverTag);
  EXPECT_EQ(KnownImage(0, 0, kDllPath), STATUS_INVALID_PARAMETER) << "no time";
  EXPECT_EQ(KnownImage(0, kWritten, u""), STATUS_INVALID_PARAMETER) << "no name";
  // The command announces 64 bytes of name but ends after its fixed part.
  auto overlong = CommandBuffer(0x3f, tktest::PayloadOf(wire::KnownImageCommand{0, 0, 1, 64}),
                                sizeof(wire::KnownImageCommand));
  EXPECT_EQ(Command(overlong), STATUS_INVALID_PARAMETER) << "a name past the payload";
  for (uint32_t i = 0; i < windriver::kMaxKnownImages; ++i) {
    ASSERT_EQ(KnownImage(0, kWritten + i, kDllPath), STATUS_SUCCESS) << i;
  }
  // This repeats the first entry: the list refuses by count alone and does not look for an equal
  // one.
  EXPECT_EQ(KnownImage(0, kWritten, kDllPath), static_cast<NTSTATUS>(0xC0E70026)) << "full";
  EXPECT_EQ(windriver::CommandStateSnapshot().known_images.size(), windriver::kMaxKnownImages);
  EXPECT_EQ(PoolBlocksInUse(windriver::kDriverTag), blocks + windriver::kMaxKnownImages);
  Stop();
  // At most, not equal, because stopping may also free blocks that were counted at the beginning.
  EXPECT_LE(PoolBlocksInUse(windriver::kDriverTag), blocks) << "unload frees every name";
}

TEST_F(ImageLoadTest, RecentDriversWaitForTheServiceOlderOnesAreQueued) {
  Switch(0x48);  // synchronous driver loads on
  // 600000000 units of 100 ns are 60 seconds, so the window of 36000000000 units is 60 of these.
  constexpr uint64_t kMinute = 600000000ull;
  const uint64_t now = KeQuerySystemTimePrecise();
  struct Case {
    const char* name;
    uint64_t written;
    bool synchronous;
  } cases[] = {
      {"written five minutes ago", now - 5 * kMinute, true},
      {"written just an hour ago", now - 60 * kMinute, true},
      {"written two hours ago", now - 120 * kMinute, false},
      {"written in the future", now + kMinute, false},
  };
  for (const Case& c : cases) {
    ImageInfo info = Dll();
    info.file_name = u"\\Windows\\System32\\drivers\\new.sys";
    info.network_open.last_write_time = c.written;
    // Process id 0 marks a kernel image, which the body reports as process 4.
    const auto messages = Load(0, u"\\SystemRoot\\System32\\drivers\\new.sys", info);
    ASSERT_EQ(messages.size(), 1u) << c.name;
    if (c.synchronous) {
      wire::ProcessBody body;
      std::memcpy(&body, messages[0].data(), sizeof body);
      const uint32_t type = body.head.type, pid = body.process_id, subkind = body.image_subkind;
      const uint64_t written = body.image_last_write_time;
      EXPECT_EQ(type, wire::SYNC_PROCESS) << c.name;
      EXPECT_EQ(body.image_variant, 1) << c.name;
      EXPECT_EQ(subkind, windriver::kImageSubkindDriver) << c.name;
      EXPECT_EQ(pid, 4u) << c.name;
      EXPECT_EQ(written, c.written) << c.name;
      EXPECT_EQ(std::u16string(body.image_path),
                u"\\Device\\HarddiskVolume3\\Windows\\System32\\drivers\\new.sys");
    } else {
      const wire::ImageLoadBody body = AsImageLoad(messages[0]);
      const uint32_t type = body.head.type, pid = body.process_id, kernel = body.kernel_image;
      EXPECT_EQ(type, wire::ASYNC_IMAGE_LOAD) << c.name;
      EXPECT_EQ(pid, 4u) << c.name;
      EXPECT_EQ(kernel, 1u) << c.name;
    }
  }
  Switch(0x49);
  ImageInfo info = Dll();
  // Well inside the window, so only the switched-off setting can send this load down the queued
  // road.
  info.network_open.last_write_time = now - kMinute;
  const auto messages = Load(0, u"new.sys", info);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(AsImageLoad(messages[0]).head.type, wire::ASYNC_IMAGE_LOAD) << "synchronous off";
}

TEST_F(ImageLoadTest, DoubtfulImagesInProtectedProcessesAreMarked) {
  // The level lies in bits 12-15 and the type in bits 16-18, as the callback takes them apart:
  // kLevel6 | kTypeEmbedded is 0x16000 and kLevel8 | kTypeEmbedded is 0x18000.
  constexpr uint32_t kLevel6 = 6u << 12, kLevel8 = 8u << 12, kTypeEmbedded = 1u << 16;
  struct Case {
    const char* name;
    // Low three bits type, high four signer: 0x61 is type 1 with signer 6 and is checked, 0x11
    // drops out on signer 1 and 0x32 on type 2.
    uint8_t protection;
    uint32_t signature;
    uint64_t base;
    bool marked;
  } cases[] = {
      {"anti-malware light, unsigned", 0x31, 0, kDllBase, true},
      {"anti-malware light, level 6", 0x31, kLevel6 | kTypeEmbedded, kDllBase, true},
      {"anti-malware light, level 8", 0x31, kLevel8 | kTypeEmbedded, kDllBase, false},
      {"anti-malware light, level 8 of no type", 0x31, kLevel8, kDllBase, true},
      {"Windows TCB light", 0x61, 0, kDllBase, true},
      {"authenticode light (signer 1)", 0x11, 0, kDllBase, false},
      {"full protection", 0x32, 0, kDllBase, false},
      {"unprotected", 0x00, 0, kDllBase, false},
      {"the main image", 0x31, 0, kMainImageBase, false},
  };
  for (const Case& c : cases) {
    SetProtection(c.protection);
    ImageInfo info = Dll();
    // Added to the default properties, whose extended-information bit must stay or the load would
    // be dropped unreported.
    info.properties |= c.signature;
    info.image_base = c.base;
    const auto messages = Load(kPid, u"x.dll", info);
    ASSERT_EQ(messages.size(), 1u) << c.name;
    const uint32_t flags = AsImageLoad(messages[0]).file_object_flags;
    EXPECT_EQ((flags & windriver::kImageDoubtfulInProtected) != 0, c.marked) << c.name;
  }
  // A marked image is never taken for a known one.
  ASSERT_EQ(KnownImage(0, kWritten, kDllPath), STATUS_SUCCESS);
  // With protection 0x31 and no signature bits the image is marked, and the mark is part of
  // kImageChangedMask; the matching entry just added is therefore not consulted.
  SetProtection(0x31);
  EXPECT_EQ(Load(kPid, u"x.dll", Dll()).size(), 1u);
}

TEST_F(ImageLoadTest, TheSystemLibraryMappedByTheDriverItselfIsNotReported) {
  // In this process the unsigned image would be marked under another name, so the absent mark at
  // the end is due to the name.
  SetProtection(0x31);
  {
    // Makes this thread count as the driver's own worker until the block ends. The capital letters
    // check that the name is compared without regard to case.
    windriver::ScopedSyscallResolutionWorker worker;
    EXPECT_TRUE(Load(kPid, u"\\SystemRoot\\System32\\NTDLL.DLL", Dll()).empty());
  }
  const auto messages = Load(kPid, u"\\SystemRoot\\System32\\ntdll.dll", Dll());
  ASSERT_EQ(messages.size(), 1u) << "any other thread's mapping";
  const uint32_t flags = AsImageLoad(messages[0]).file_object_flags;
  EXPECT_EQ(flags & windriver::kImageDoubtfulInProtected, 0u) << "the system library is not marked";
}

TEST_F(ImageLoadTest, CallStacksAndLongNamesOnRequest) {
  wire::CallStackConfigCommand stacks{};
  stacks.words[wire::kCallStackFlagsWord] = wire::kStackInImageBodies;
  const std::vector<uint8_t> config = tktest::PayloadOf(stacks);
  auto command = CommandBuffer(0x38, config);
  ASSERT_EQ(Command(command), STATUS_SUCCESS);
  auto thread = std::make_shared<UserThreadContext>();
  // The one frame lies 0x10 bytes into the region described next, which is backed by a mapped
  // file.
  thread->frames = {kDllBase + 0x10};
  MemoryRegion image;
  image.base = kDllBase;
  image.size = 0x10000;
  image.allocation_base = kDllBase;
  image.mapped_file = kDllPath;
  thread->regions.push_back(image);
  ImageInfo info = Dll();
  // This name has 1505 characters, and with the 23 of the device 1528, more than the path field
  // holds. The full length is therefore expected as 3056 bytes.
  info.file_name = u"\\" + std::u16string(1500, u'd') + u".dll";
  std::vector<std::vector<uint8_t>> messages;
  {
    // The stack is captured on the thread that runs the callback, so the load is raised as a
    // thread of kPid with the prepared context.
    ScopedCallerProcess caller(kPid);
    ScopedUserContext context(thread);
    messages = Load(kPid, u"long.dll", info);
  }
  ASSERT_EQ(messages.size(), 1u);
  const wire::ImageLoadBody body = AsImageLoad(messages[0]);
  EXPECT_EQ(body.call_stack.frame_count, 1);
  const uint32_t truncated = body.image_path_truncated, full = body.image_path_full_length;
  const uint64_t key = body.image_path_key;
  EXPECT_EQ(truncated, 1u);
  EXPECT_EQ(full, (info.file_device_name.size() + info.file_name.size()) * 2);
  EXPECT_NE(key, 0u);
}

}  // namespace

namespace {

using namespace kernelemu;

class ImageBuilderTest : public tktest::DriverFixture {};

TEST_F(ImageBuilderTest, BuildersRefuseWithoutTheirSettingOrAClient) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  windriver::ImageReport report;
  report.process_id = 4;
  report.file_name = u"\\Device\\HarddiskVolume3\\x.sys";
  wire::VerdictReply reply{};
  uint32_t length = sizeof reply;
  // No client yet: the asynchronous body is built and its send fails.
  windriver::g_settings.AsyncImageLoadEvents = 1;
  EXPECT_EQ(windriver::QueueImageLoad(report), STATUS_SUCCESS);
  ExFlushWorkQueue();  // its send has failed before a client comes
  // The setting has to be on here, because it is tested before the client; otherwise the answer
  // would be STATUS_SERVER_DISABLED.
  windriver::g_settings.SyncDriverLoadEvents = 1;
  EXPECT_EQ(windriver::SendImageVariant(report, windriver::kImageSubkindDriver, &reply, &length),
            STATUS_PORT_NOT_SET);
  tktest::ScriptedSink sink;
  ASSERT_EQ(Connect(&sink), STATUS_SUCCESS);
  // A client is now connected, so the refusals that follow come from the settings alone.
  windriver::g_settings.AsyncImageLoadEvents = 0;
  windriver::g_settings.SyncDriverLoadEvents = 0;
  windriver::g_settings.SyncImageLoadEvents = 0;
  EXPECT_EQ(windriver::QueueImageLoad(report), STATUS_SUCCESS) << "off: nothing, and no error";
  EXPECT_EQ(windriver::SendImageVariant(report, windriver::kImageSubkindDriver, &reply, &length),
            STATUS_SERVER_DISABLED);
  EXPECT_EQ(windriver::SendImageVariant(report, windriver::kImageSubkindImage, &reply, &length),
            STATUS_SERVER_DISABLED);
  // The driver setting stays off, so the success below shows that the subkind picks its own
  // setting.
  windriver::g_settings.SyncImageLoadEvents = 1;
  // The null reply is refused before a body is allocated, so nothing reaches the sink.
  EXPECT_EQ(windriver::SendImageVariant(report, windriver::kImageSubkindImage, nullptr, &length),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(windriver::SendImageVariant(report, windriver::kImageSubkindImage, &reply, &length),
            STATUS_SUCCESS);
  ExFlushWorkQueue();
  // One message in all: the report queued before the client came is not delivered late.
  const auto messages = sink.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << "only the image variant was sent";
  wire::ProcessBody body;
  std::memcpy(&body, messages[0].data(), sizeof body);
  const uint32_t subkind = body.image_subkind;
  EXPECT_EQ(subkind, windriver::kImageSubkindImage);
}

}  // namespace
