// Tier-1: physical-memory and live kernel dumps against a physical memory
// backed by a file the test makes. A raw dump writes every range at its
// physical address in sector-aligned chunks and reports with the caller's
// cookie; unreadable pages, short and failed writes, the caller's cancel
// event, a disconnection and the unload end or mark it as the driver
// says; at most two dumps run at once.
#include "Kernel/WinDriver/dumps/memory_dump.h"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "Kernel/KernelEmu/kernel_dumps.h"
#include "Kernel/WinDriver/driver_test_util.h"

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using tktest::DriverFixture;
using windriver::DumpOutcome;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSecondRange = 0x1000000;

class DumpTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ResetHandles();
    ResetLiveDumps();
    ClearWriteFaults();
    // 5 MiB of memory in two ranges: 0..3 MiB and 16 MiB..18 MiB + 8 KiB.
    backing_ = root_ + "/physical.bin";
    std::vector<uint8_t> bytes(kSecondRange + 2 * kMiB + 0x2000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    std::ofstream(backing_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    memory_ = bytes;
    ranges_ = {{0, 3 * kMiB}, {kSecondRange, 2 * kMiB + 0x2000}};
    ASSERT_TRUE(SetPhysicalMemory(backing_, ranges_));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Connect(&sink_), STATUS_SUCCESS);
    dump_path_ = root_ + "/memory.dmp";
  }
  void TearDown() override {
    SetPhysicalCopyHook(nullptr);
    DriverFixture::TearDown();
    ClearPhysicalMemory();
    ResetHandles();
    ClearWriteFaults();
  }

  uint64_t Self() const { return PsGetCurrentProcessId(); }
  uint64_t OpenDumpFile(uint32_t sector = 512, uint32_t access = FILE_WRITE_DATA) {
    return OpenFileHandle(Self(), dump_path_, access, sector);
  }
  NTSTATUS RawDump(uint64_t cookie, uint64_t file, uint64_t event = 0) {
    auto command =
        CommandBuffer(0x52, tktest::PayloadOf(wire::RawMemoryDumpRequest{cookie, file, event}));
    return Command(command);
  }
  struct LiveRequest {
    uint32_t compress = 1, user_pages = 0, fall_back = 0, previous = 0, wait_ms = 0;
    uint64_t event = 0;
  };
  NTSTATUS LiveDump(uint64_t cookie, uint64_t file, const LiveRequest& r) {
    const wire::KernelLiveDumpRequest request{cookie,
                                              file,
                                              r.event,
                                              r.compress,
                                              r.user_pages,
                                              r.fall_back,
                                              static_cast<int32_t>(r.previous),
                                              r.wait_ms,
                                              0};
    auto command = CommandBuffer(0x53, tktest::PayloadOf(request));
    return Command(command);
  }
  // Every dump has ended (and its completion was handed to the port).
  DumpOutcome Finished() {
    windriver::WaitForDumps();
    ExFlushWorkQueue();
    const auto outcomes = windriver::RecentDumpOutcomes();
    EXPECT_FALSE(outcomes.empty());
    return outcomes.empty() ? DumpOutcome{} : outcomes.back();
  }
  std::vector<uint8_t> DumpBytes() {
    std::ifstream in(dump_path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The dump file holds the physical bytes of [from, to) at their addresses.
  bool Holds(const std::vector<uint8_t>& dump, uint64_t from, uint64_t to) {
    if (dump.size() < to) return false;
    return std::equal(memory_.begin() + static_cast<ptrdiff_t>(from),
                      memory_.begin() + static_cast<ptrdiff_t>(to),
                      dump.begin() + static_cast<ptrdiff_t>(from));
  }
  std::vector<FileObject::Write> Writes(uint64_t handle) {
    std::shared_ptr<FileObject> file;
    EXPECT_EQ(ObReferenceFileByHandle(handle, 0, AccessMode::kUser, &file), STATUS_SUCCESS);
    if (!file) return {};
    std::lock_guard guard(file->lock);
    return file->writes;
  }
  uint64_t Total() const { return 5 * kMiB + 0x2000; }

  tktest::ScriptedSink sink_;
  std::string backing_;
  std::string dump_path_;
  std::vector<uint8_t> memory_;
  std::vector<PhysicalRange> ranges_;
};

TEST_F(DumpTest, ChunkSizeFollowsTheSectorSize) {
  struct Case {
    uint32_t sector;
    uint64_t chunk;
  } cases[] = {
      {0, 2 * kMiB},   {512, 2 * kMiB},     {4096, 2 * kMiB},
      {3000, 1536000}, {6144, 170 * 12288}, {4 * 1048576, 2 * kMiB},
  };
  for (const Case& c : cases) EXPECT_EQ(windriver::DumpChunkSize(c.sector), c.chunk) << c.sector;
}

TEST_F(DumpTest, ARawDumpWritesEveryRangeAtItsAddressInAlignedChunks) {
  const uint64_t file = OpenDumpFile(4096);
  ASSERT_EQ(RawDump(0xC00C1E, file), STATUS_SUCCESS);
  const auto messages = sink_.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  wire::RawMemoryDumpCompletedBody body;
  std::memcpy(&body, messages[0].data(), sizeof body);
  const uint32_t type = body.head.type;
  const uint64_t stamp = body.head.time_stamp, cookie = body.request_cookie;
  const int32_t status = body.status;
  const uint64_t total = body.total_bytes, written = body.bytes_written;
  EXPECT_EQ(type, wire::ASYNC_RAW_MEMORY_DUMP_COMPLETED);
  EXPECT_EQ(stamp, 0u) << "no time stamp";
  EXPECT_EQ(cookie, 0xC00C1Eu);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(total, Total());
  EXPECT_EQ(written, Total());
  const auto dump = DumpBytes();
  EXPECT_TRUE(Holds(dump, 0, 3 * kMiB));
  EXPECT_TRUE(Holds(dump, kSecondRange, kSecondRange + 2 * kMiB + 0x2000));
  // 2 MiB chunks, each range's last one shorter; aligned ones non-cached.
  const auto writes = Writes(file);
  ASSERT_EQ(writes.size(), 4u);
  const uint64_t offsets[] = {0, 2 * kMiB, kSecondRange, kSecondRange + 2 * kMiB};
  const uint32_t lengths[] = {2 * kMiB, kMiB, 2 * kMiB, 0x2000};
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].offset, offsets[i]) << i;
    EXPECT_EQ(writes[i].length, lengths[i]) << i;
    EXPECT_TRUE(writes[i].non_cached) << i;
  }
  EXPECT_EQ(windriver::RunningDumps(), 0u);
}

TEST_F(DumpTest, OddSectorsAndUnknownSectorsWriteCached) {
  struct Case {
    uint32_t sector;
    bool last_non_cached;
  } cases[] = {{0, false}, {3000, false}, {512, true}};
  uint64_t cookie = 1;
  for (const Case& c : cases) {
    std::filesystem::remove(dump_path_);
    const uint64_t file = OpenDumpFile(c.sector);
    ASSERT_EQ(RawDump(cookie++, file), STATUS_SUCCESS);
    const DumpOutcome outcome = Finished();
    EXPECT_EQ(outcome.status, STATUS_SUCCESS) << c.sector;
    EXPECT_EQ(outcome.bytes_written, Total()) << c.sector;
    const auto writes = Writes(file);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().non_cached, c.last_non_cached) << c.sector;
    for (const auto& w : writes) {
      EXPECT_LE(w.length, windriver::DumpChunkSize(c.sector)) << c.sector;
      if (w.non_cached) {
        EXPECT_EQ(w.offset % c.sector, 0u) << c.sector;
      }
    }
    EXPECT_TRUE(Holds(DumpBytes(), 0, 3 * kMiB)) << c.sector;
  }
}

TEST_F(DumpTest, AnUnreadablePageIsSkippedAndReported) {
  const uint64_t bad = kMiB + 5 * 4096;
  ASSERT_TRUE(SetPhysicalMemory(backing_, ranges_, {bad}));
  ASSERT_EQ(RawDump(7, OpenDumpFile()), STATUS_SUCCESS);
  const DumpOutcome outcome = Finished();
  EXPECT_EQ(outcome.status, STATUS_PHYSICAL_COPY_FAILED);
  EXPECT_EQ(outcome.bytes_written, Total() - 4096) << "only the failing page is missing";
  const auto dump = DumpBytes();
  EXPECT_TRUE(Holds(dump, 0, bad));
  EXPECT_TRUE(Holds(dump, bad + 4096, 3 * kMiB));
  EXPECT_TRUE(std::all_of(dump.begin() + static_cast<ptrdiff_t>(bad),
                          dump.begin() + static_cast<ptrdiff_t>(bad + 4096),
                          [](uint8_t b) { return b == 0; }));
}

TEST_F(DumpTest, WriteFailuresEndOrMarkTheDump) {
  struct Case {
    const char* name;
    NTSTATUS fault;
    NTSTATUS status;
    uint64_t written;
  } cases[] = {
      {"the instance goes away", STATUS_FLT_DELETING_OBJECT, STATUS_SHUTDOWN_IN_PROGRESS, 2 * kMiB},
      {"the file was closed", STATUS_FILE_CLOSED, STATUS_CANCELLED, 2 * kMiB},
      {"a short write", STATUS_PARTIAL_COPY, STATUS_PARTIAL_COPY, Total() - kMiB / 2},
      {"a full disk is recorded and the dump goes on", static_cast<NTSTATUS>(0xC000007F),
       static_cast<NTSTATUS>(0xC000007F), Total() - kMiB},
  };
  uint64_t cookie = 100;
  for (const Case& c : cases) {
    std::filesystem::remove(dump_path_);
    ClearWriteFaults();
    InjectWriteFault(2 * kMiB, c.fault);  // the second chunk of the first range
    ASSERT_EQ(RawDump(cookie, OpenDumpFile()), STATUS_SUCCESS) << c.name;
    const DumpOutcome outcome = Finished();
    EXPECT_EQ(outcome.cookie, cookie++) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.bytes_written, c.written) << c.name;
  }
}

TEST_F(DumpTest, TheCallersEventCancelsAtTheNextPoll) {
  const uint64_t event = CreateEventHandle(Self(), SYNCHRONIZE | EVENT_MODIFY_STATE);
  // Set during the third chunk: without time passing it is not looked at
  // again; once 10 ms passed it is.
  for (bool time_passes : {false, true}) {
    std::filesystem::remove(dump_path_);
    SetPhysicalCopyHook([&, time_passes](uint64_t address) {
      if (address != kSecondRange) return;
      SetEventByHandle(Self(), event);
      if (time_passes) clock_->Advance(windriver::kDumpPollMs);
    });
    ASSERT_EQ(RawDump(5, OpenDumpFile(), event), STATUS_SUCCESS);
    const DumpOutcome outcome = Finished();
    if (time_passes) {
      EXPECT_EQ(outcome.status, STATUS_CANCELLED);
      EXPECT_EQ(outcome.bytes_written, 5 * kMiB) << "the chunks written so far";
    } else {
      EXPECT_EQ(outcome.status, STATUS_SUCCESS);
      EXPECT_EQ(outcome.bytes_written, Total());
    }
    std::shared_ptr<EventObject> object;
    ASSERT_EQ(ObReferenceEventByHandle(event, 0, AccessMode::kUser, &object), STATUS_SUCCESS);
    object->event.Reset();
  }
  // Set before the start: the first chunk is never written.
  SetPhysicalCopyHook(nullptr);
  SetEventByHandle(Self(), event);
  ASSERT_EQ(RawDump(6, OpenDumpFile(), event), STATUS_SUCCESS);
  const DumpOutcome outcome = Finished();
  EXPECT_EQ(outcome.status, STATUS_CANCELLED);
  EXPECT_EQ(outcome.bytes_written, 0u);
}

TEST_F(DumpTest, ClosingTheFileOrDisconnectingEndsTheDump) {
  const uint64_t file = OpenDumpFile();
  SetPhysicalCopyHook([&](uint64_t address) {
    if (address == 2 * kMiB) CloseHandleOf(Self(), file);
  });
  ASSERT_EQ(RawDump(1, file), STATUS_SUCCESS);
  DumpOutcome outcome = Finished();
  EXPECT_EQ(outcome.status, STATUS_CANCELLED) << "the service closed its file";
  EXPECT_EQ(outcome.bytes_written, 2 * kMiB);

  ClientPort* client = client_;
  SetPhysicalCopyHook([&, client](uint64_t address) {
    if (address == 2 * kMiB) PortDisconnect(windriver::kPortName, client);
  });
  ASSERT_EQ(RawDump(2, OpenDumpFile()), STATUS_SUCCESS);
  outcome = Finished();
  client_ = nullptr;
  EXPECT_EQ(outcome.status, STATUS_SHUTDOWN_IN_PROGRESS) << "the service went away";
  EXPECT_EQ(outcome.bytes_written, 3 * kMiB) << "the chunk being copied was still written";
  EXPECT_EQ(sink_.WaitForMessages(0).size(), 1u) << "no client for the second completion";
}

TEST_F(DumpTest, AtMostTwoDumpsRunAtOnce) {
  std::mutex lock;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  SetPhysicalCopyHook([&](uint64_t address) {
    if (address != 0) return;
    std::unique_lock guard(lock);
    ++inside;
    cv.notify_all();
    cv.wait_for(guard, std::chrono::seconds(30), [&] { return release; });
  });
  ASSERT_EQ(RawDump(1, OpenDumpFile()), STATUS_SUCCESS);
  ASSERT_EQ(LiveDump(2, OpenDumpFile(), {}), STATUS_SUCCESS);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(30), [&] { return inside == 2; }));
  }
  EXPECT_EQ(windriver::RunningDumps(), 2u);
  EXPECT_EQ(RawDump(3, OpenDumpFile()), STATUS_DEVICE_BUSY);
  EXPECT_EQ(LiveDump(4, OpenDumpFile(), {}), STATUS_DEVICE_BUSY);
  {
    std::lock_guard guard(lock);
    release = true;
  }
  cv.notify_all();
  Finished();
  EXPECT_EQ(sink_.WaitForMessages(2).size(), 2u);
  ASSERT_EQ(RawDump(5, OpenDumpFile()), STATUS_SUCCESS) << "room again";
  EXPECT_EQ(Finished().cookie, 5u);
}

TEST_F(DumpTest, RequestsThatStartNothing) {
  const uint64_t event = CreateEventHandle(Self(), SYNCHRONIZE);
  const uint64_t read_only = OpenDumpFile(512, 0);
  const uint64_t others = OpenFileHandle(Self() + 1, dump_path_, FILE_WRITE_DATA, 512);
  const uint64_t file = OpenDumpFile();
  struct Case {
    const char* name;
    uint64_t file;
    uint64_t event;
    NTSTATUS status;
  } cases[] = {
      {"no such handle", 0x9990, 0, STATUS_INVALID_HANDLE},
      {"an event for the file", event, 0, STATUS_OBJECT_TYPE_MISMATCH},
      {"a file without write access", read_only, 0, STATUS_ACCESS_DENIED},
      {"another process's handle", others, 0, STATUS_INVALID_HANDLE},
      {"a file for the event", file, file, STATUS_OBJECT_TYPE_MISMATCH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RawDump(1, c.file, c.event), c.status) << c.name;
    LiveRequest live;
    live.event = c.event;
    EXPECT_EQ(LiveDump(1, c.file, live), c.status) << c.name;
  }
  LiveRequest failed_before;
  failed_before.previous = static_cast<uint32_t>(STATUS_UNSUCCESSFUL);
  EXPECT_EQ(LiveDump(1, file, failed_before), STATUS_UNSUCCESSFUL) << "a failed attempt ends it";
  auto wrong_size = CommandBuffer(0x52, std::vector<uint8_t>(16));
  EXPECT_EQ(Command(wrong_size), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(windriver::RunningDumps(), 0u);
  ExFlushWorkQueue();
  EXPECT_TRUE(sink_.WaitForMessages(0).empty());
  // Systems without the routines.
  Stop();
  SetRoutineMissing("MmCopyMemory", true);
  SetRoutineMissing("ZwSystemDebugControl", true);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ASSERT_EQ(Connect(&sink_), STATUS_SUCCESS);
  EXPECT_EQ(RawDump(1, file), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(LiveDump(1, file, {}), STATUS_NOT_SUPPORTED);
}

TEST_F(DumpTest, LiveDumpsAskForUserPagesAndFallBack) {
  struct Case {
    const char* name;
    bool supported;
    uint32_t user_pages, fall_back, previous;
    std::vector<uint32_t> calls;
    NTSTATUS status;
    bool included;
  } cases[] = {
      {"kernel pages", true, 0, 0, 0, {kLiveDumpCompressPages}, STATUS_SUCCESS, false},
      {"with user pages",
       true,
       1,
       0,
       0,
       {kLiveDumpCompressPages | kLiveDumpIncludeUserPages},
       STATUS_SUCCESS,
       true},
      {"user pages refused, falling back",
       false,
       1,
       1,
       0,
       {kLiveDumpCompressPages | kLiveDumpIncludeUserPages, kLiveDumpCompressPages},
       STATUS_SUCCESS,
       false},
      {"user pages refused, no fall-back",
       false,
       1,
       0,
       0,
       {kLiveDumpCompressPages | kLiveDumpIncludeUserPages},
       STATUS_NOT_SUPPORTED,
       true},
      {"a retry falls back at once",
       true,
       1,
       1,
       static_cast<uint32_t>(STATUS_RETRY),
       {kLiveDumpCompressPages},
       STATUS_SUCCESS,
       false},
      {"a retry without fall-back does nothing",
       true,
       1,
       0,
       static_cast<uint32_t>(STATUS_RETRY),
       {},
       STATUS_NOT_SUPPORTED,
       false},
  };
  uint64_t cookie = 40;
  for (const Case& c : cases) {
    ResetLiveDumps();
    SetLiveDumpUserPagesSupported(c.supported);
    std::filesystem::remove(dump_path_);
    LiveRequest request;
    request.user_pages = c.user_pages;
    request.fall_back = c.fall_back;
    request.previous = c.previous;
    const size_t before = sink_.WaitForMessages(0).size();  // before a quick failure sends
    ASSERT_EQ(LiveDump(cookie, OpenDumpFile(), request), STATUS_SUCCESS) << c.name;
    const DumpOutcome outcome = Finished();
    EXPECT_TRUE(outcome.live) << c.name;
    EXPECT_EQ(LiveDumpCalls(), c.calls) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name;
    const auto messages = sink_.WaitForMessages(before + 1);
    ASSERT_EQ(messages.size(), before + 1) << c.name;
    wire::KernelLiveDumpCompletedBody body;
    std::memcpy(&body, messages.back().data(), sizeof body);
    const uint32_t type = body.head.type, included = body.included_user_pages;
    const uint64_t got_cookie = body.request_cookie;
    const int32_t status = body.status;
    EXPECT_EQ(type, wire::ASYNC_KERNEL_LIVE_DUMP_COMPLETED) << c.name;
    EXPECT_EQ(got_cookie, cookie++) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(included, c.included ? 1u : 0u) << c.name;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(DumpBytes().size(), Total()) << c.name;
    }
    EXPECT_EQ(OpenHandleCount(0), 0u) << c.name << ": the kernel handles are closed";
  }
}

TEST_F(DumpTest, ALiveDumpEndsWithTheCallersEventOrTheServiceGone) {
  const uint64_t event = CreateEventHandle(Self(), SYNCHRONIZE | EVENT_MODIFY_STATE);
  SetEventByHandle(Self(), event);
  LiveRequest request;
  request.event = event;
  request.wait_ms = 50;
  ASSERT_EQ(LiveDump(1, OpenDumpFile(), request), STATUS_SUCCESS);
  EXPECT_EQ(Finished().status, STATUS_CANCELLED);

  ClientPort* client = client_;
  SetPhysicalCopyHook([&, client](uint64_t address) {
    if (address == 0) PortDisconnect(windriver::kPortName, client);
  });
  ASSERT_EQ(LiveDump(2, OpenDumpFile(), {}), STATUS_SUCCESS);
  EXPECT_EQ(Finished().status, STATUS_SHUTDOWN_IN_PROGRESS);
  client_ = nullptr;
}

TEST_F(DumpTest, UnloadWaitsForTheDumpsWhichEndAsShutDown) {
  std::mutex lock;
  std::condition_variable cv;
  bool inside = false;
  SetPhysicalCopyHook([&](uint64_t address) {
    if (address != 0) return;
    {
      std::lock_guard guard(lock);
      inside = true;
    }
    cv.notify_all();
    // Holds the dump until the unload has begun.
    for (int i = 0; i < 30000 && windriver::g_driver.driver_started; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_EQ(RawDump(9, OpenDumpFile()), STATUS_SUCCESS);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(30), [&] { return inside; }));
  }
  Stop();
  EXPECT_EQ(windriver::RunningDumps(), 0u);
  const auto outcomes = windriver::RecentDumpOutcomes();
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.back().cookie, 9u);
  EXPECT_EQ(outcomes.back().status, STATUS_SHUTDOWN_IN_PROGRESS);
  EXPECT_EQ(outcomes.back().bytes_written, 2 * kMiB) << "the chunk in hand";
}

}  // namespace
