// Tier-2: the image-load, thread and dump roads through the host's
// sockets. Image loads and thread starts given on the injection socket run
// the driver's callbacks and reach a scripted service over the real port
// with their bodies; a dump started by a port command reads the physical
// memory the injection named and writes the file behind an injected handle
// of the service, then reports on the port. Malformed frames are refused
// with their reason and the connection stays.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/KernelEmu/kernel_dumps.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "testing/forked_child.h"
#include "winemu/base/clock.h"

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using tktest::InjectionClient;
using tktest::ScriptedService;

// Runs a host with a scripted service already on its device and port, and an injection client
// beside it. A test first sends the port commands its scenario needs, then injects an event and
// compares the message the service receives with the facts it gave. Events that wait for a verdict
// are injected from a second thread, because the test thread has to read the message and reply
// before the injection returns. Dumps work the other way round: the service asks by command, and
// the injected memory and handles supply what the dump reads and where it writes. The emulated
// kernel's state is shared by the process, so it is cleared around each test.
class RoadsInjectionTest : public tktest::SandboxFixture {
 protected:
  // Leftover state is cleared before the host starts, so its driver begins with no injected
  // processes, threads or handles. The sockets can be reached only after Start, and the service
  // opens the device and completes the handshake before it connects the port. The connect context
  // is left at its defaults; tests that expect image or thread messages send their commands
  // through Switch.
  void SetUp() override {
    SandboxFixture::SetUp();
    ResetKernelState();
    ClearInjectedProcesses();
    ClearInjectedThreads();
    ResetHandles();
    SetLiveProcessesVisible(false);
    driverhost::HostOptions options;
    options.run_directory = root_;
    ASSERT_EQ(host_.Start(options), STATUS_SUCCESS);
    ASSERT_TRUE(client_.Connect(host_.InjectionSocketPath()));
    ASSERT_TRUE(service_.OpenDevice(host_.DeviceSocketPath()));
    ASSERT_EQ(service_.Handshake(), 0);
    ASSERT_EQ(service_.ConnectPort(host_.PortSocketPath(), wire::PortConnectContext{}), 0);
  }
  // The service leaves before the host stops, and the shared state is cleared only once the host
  // no longer runs on it. Live processes are made visible again because SetUp hid them for the
  // whole process, and the sandbox goes last because the host's run directory lies in it.
  void TearDown() override {
    service_.Disconnect();
    host_.Stop();
    ClearPhysicalMemory();
    ResetHandles();
    ClearInjectedThreads();
    SetLiveProcessesVisible(true);
    SandboxFixture::TearDown();
  }
  // Raises the thread creation and takes the thread message it brings
  // (false when none came or it is not a thread report); the injection's
  // answer waits in `result` for the reply.
  bool RaiseThread(const driverhost::ThreadCreateRequest& request,
                   std::future<InjectionClient::Result>& result, wire::ThreadBody& body,
                   uint64_t& id) {
    // The lambda holds its own copy of the payload, since the call is still running when this
    // function returns.
    const auto payload = driverhost::EncodeThreadCreate(request);
    result = std::async(std::launch::async, [this, payload] {
      return client_.Call(wire::kInjectThreadCreate, payload);
    });
    auto message = service_.NextMessage();
    // Only the size tells a thread report from another message here; callers check the type
    // themselves.
    if (!message.has_value() || message->body.size() != sizeof body) return false;
    std::memcpy(&body, message->body.data(), sizeof body);
    // The caller needs this id to reply, and until it does the injection stays pending.
    id = message->id;
    return true;
  }
  // Sends a command that consists of its code alone. It returns void because ASSERT_EQ can only be
  // used in such a function.
  void Switch(uint32_t code) {
    auto command = CommandBuffer(code);
    ASSERT_EQ(service_.Command(command), 0) << code;
  }
  // Opens an object in the handle table of the test's own pid, which is also the service's, so the
  // number returned can be passed in the service's commands. A refused open records a failure and
  // gives 0, because only an eight-byte answer is taken as a handle.
  uint64_t OpenHandle(uint32_t kind, const std::string& path, uint32_t access) {
    driverhost::OpenHandleRequest request;
    request.process_id = static_cast<uint64_t>(getpid());  // the service's own table
    request.object_kind = kind;
    request.access = access;
    request.sector_size = 512;
    request.path = path;
    const auto result =
        client_.Call(wire::kInjectOpenHandle, driverhost::EncodeOpenHandle(request));
    EXPECT_EQ(result.status, STATUS_SUCCESS) << result.text();
    uint64_t handle = 0;
    if (result.bytes.size() == 8) std::memcpy(&handle, result.bytes.data(), 8);
    return handle;
  }

  // Members are destroyed in reverse order, so the manual clock outlives the host, the service and
  // the client.
  winemu::ScopedManualClock clock_;
  driverhost::DriverHost host_;
  ScriptedService service_;
  InjectionClient client_;
};

// Covers both ways an image load reaches the service: a library is reported after the fact, a
// fresh driver is held for a verdict.
TEST_F(RoadsInjectionTest, AnInjectedImageLoadBecomesTheImageLoadMessage) {
  Switch(0x19);
  driverhost::ImageLoadRequest request;
  request.process_id = 5100;
  // This name differs on purpose from the device and file names below: the message must carry
  // those two joined, not this one.
  request.full_name = u"\\SystemRoot\\System32\\version.dll";
  request.info.image_base = 0x7FFA10000000ull;
  request.info.file_device_name = u"\\Device\\HarddiskVolume3";
  request.info.file_name = u"\\Windows\\System32\\version.dll";
  request.info.file_object_flags = 0x9;
  request.info.network_open_present = true;
  request.info.network_open.last_write_time = 0x01DA000000000000ull;
  request.info.network_open.end_of_file = 4096;
  // The library load is only reported, so the call finishes before the message is read.
  ASSERT_EQ(client_.Call(wire::kInjectImageLoad, driverhost::EncodeImageLoad(request)).status,
            STATUS_SUCCESS);
  auto message = service_.NextMessage();
  ASSERT_TRUE(message.has_value());
  wire::ImageLoadBody body;
  ASSERT_EQ(message->body.size(), sizeof body);
  std::memcpy(&body, message->body.data(), sizeof body);
  const uint32_t type = body.head.type, pid = body.process_id, flags = body.file_object_flags;
  const uint64_t written = body.file_last_write_time, size = body.file_end_of_file;
  EXPECT_EQ(type, wire::ASYNC_IMAGE_LOAD);
  EXPECT_EQ(pid, 5100u);
  EXPECT_EQ(flags, 0x9u);
  EXPECT_EQ(written, 0x01DA000000000000ull);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(std::u16string(body.image_path),
            u"\\Device\\HarddiskVolume3\\Windows\\System32\\version.dll");

  // A driver written a minute ago waits for the service's answer.
  Switch(0x48);
  // Process id 0 marks the load as belonging to no user process, and the message is expected to
  // name pid 4 instead. The other facts carry over from the first request.
  request.process_id = 0;
  request.info.file_name = u"\\Windows\\System32\\drivers\\fresh.sys";
  // System time counts in units of 100 ns, so 600000000 units are 60 seconds.
  request.info.network_open.last_write_time = KeQuerySystemTimePrecise() - 600000000ull;
  const auto payload = driverhost::EncodeImageLoad(request);
  // This load waits for its verdict, so it needs its own thread. The payload is borrowed and must
  // stay alive until result.get().
  auto result =
      std::async(std::launch::async, [&] { return client_.Call(wire::kInjectImageLoad, payload); });
  auto held = service_.NextMessage();
  ASSERT_TRUE(held.has_value());
  // A held driver load arrives as a process message, not an image-load one; image_variant and
  // image_subkind tell it apart from a process creation.
  wire::ProcessBody driver;
  std::memcpy(&driver, held->body.data(), sizeof driver);
  const uint32_t driver_type = driver.head.type, subkind = driver.image_subkind;
  const uint32_t driver_pid = driver.process_id;
  EXPECT_EQ(driver_type, wire::SYNC_PROCESS);
  EXPECT_EQ(driver.image_variant, 1);
  EXPECT_EQ(subkind, 1u);
  EXPECT_EQ(driver_pid, 4u);
  const wire::VerdictReply reply{0, 0, 0};
  ASSERT_TRUE(service_.Reply(held->id, &reply, sizeof reply));
  EXPECT_EQ(result.get().status, STATUS_SUCCESS);
}

// Gives the creator's memory as an injected context, so neither process 5200 nor 5300 has to
// exist.
TEST_F(RoadsInjectionTest, AnInjectedThreadStartBecomesTheThreadMessage) {
  Switch(0x16);
  UserThreadContext creator;
  // The region covers 0x20000000000 up to 0x20000010000, and the thread starts at 0x20000000040,
  // inside it. No image is given for that address.
  MemoryRegion heap;
  heap.base = 0x20000000000ull;
  heap.size = 0x10000;
  heap.allocation_base = heap.base;
  heap.type = MEM_PRIVATE;
  heap.protection = 0x40;
  creator.regions.push_back(heap);
  driverhost::ThreadCreateRequest request;
  request.thread = {7001, 5200, heap.base + 0x40};
  request.creating_process_id = 5300;  // a remote thread
  request.creating_thread_id = 41;
  // The request takes its own copy of the creator, so later changes to the local one would not be
  // encoded.
  request.context = std::make_shared<UserThreadContext>(creator);
  std::future<InjectionClient::Result> result;
  wire::ThreadBody body;
  uint64_t id = 0;
  // On success the injection is still waiting, so the message can be checked field by field before
  // the reply lets it go.
  ASSERT_TRUE(RaiseThread(request, result, body, id));
  const uint32_t type = body.head.type, tid = body.thread_id, pid = body.process_id;
  const uint32_t ctid = body.creating_thread_id, cpid = body.creating_process_id;
  const uint32_t kind = body.report_kind, mark = body.synchronous, first = body.first_thread;
  const uint64_t start = body.start_address;
  EXPECT_EQ(type, wire::SYNC_THREAD);
  EXPECT_EQ(tid, 7001u);
  EXPECT_EQ(pid, 5200u);
  EXPECT_EQ(ctid, 41u);
  EXPECT_EQ(cpid, 5300u);
  EXPECT_EQ(kind, 1u);
  EXPECT_EQ(mark, 1u);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(start, heap.base + 0x40);
  // A thread verdict is a single byte, unlike the VerdictReply used for processes and drivers; 0
  // allows the thread.
  const uint8_t allow = 0;
  ASSERT_TRUE(service_.Reply(id, &allow, 1));
  EXPECT_EQ(result.get().status, STATUS_SUCCESS);
}

// A thread of a live process reported by hand, with no context: the
// callback runs on a user thread of its creator and the driver reads the
// process's memory as it is, so a start in private executable memory is
// reported (a bare report once looked like a system thread's, and nothing
// was sent).
TEST_F(RoadsInjectionTest, AHandRaisedThreadOfALiveProcessIsJudgedOnItsLiveMemory) {
  Switch(0x16);
  // Mapped before the fork, so the child inherits it at the same address and a start computed here
  // is valid there too. Nothing is ever run from it.
  void* code = ::mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(code, MAP_FAILED);
  tktest::ForkedChild child = tktest::ForkedChild::Fork([] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The child has to stay alive with its mapping while the driver reads it. It loops because
    // pause returns after a handled signal.
    for (;;) ::pause();
  });
  ASSERT_GT(child.pid(), 0);
  const uint64_t pid = static_cast<uint64_t>(child.pid());
  const uint64_t start = reinterpret_cast<uint64_t>(code) + 0x40;
  driverhost::ThreadCreateRequest request;
  // The thread and process ids are equal, as they are for the main thread of a Linux process. The
  // context stays unset, so the memory facts must come from the child.
  request.thread = {pid, pid, start};
  request.creating_process_id = pid;  // made inside its own process
  request.creating_thread_id = pid;
  std::future<InjectionClient::Result> result;
  wire::ThreadBody body;
  uint64_t id = 0;
  ASSERT_TRUE(RaiseThread(request, result, body, id));
  const uint32_t type = body.head.type, kind = body.report_kind;
  const uint64_t reported = body.start_address;
  EXPECT_EQ(type, wire::SYNC_THREAD);
  EXPECT_EQ(kind, 1u);  // outside any image
  EXPECT_EQ(reported, start);
  const uint8_t allow = 0;
  ASSERT_TRUE(service_.Reply(id, &allow, 1));
  EXPECT_EQ(result.get().status, STATUS_SUCCESS);
  ::munmap(code, 0x10000);
}

// Runs three dumps with one request structure: one with an unreadable page, one cancelled
// beforehand and one whose file handle has been closed.
TEST_F(RoadsInjectionTest, ADumpReadsTheInjectedMemoryAndWritesTheServicesFile) {
  const std::string backing = root_ + "/physical.bin";
  std::vector<uint8_t> bytes(3 << 20);
  // Mixing in the higher bits makes neighbouring pages differ: page 0 begins with 0, page 1 with
  // 2. The low byte alone would repeat every 256 bytes and hide a shifted page.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i ^ (i >> 11));
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // host is told about it.
  std::ofstream(backing, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  driverhost::PhysicalMemoryRequest memory;
  memory.backing_path = backing;
  // Each range is a start and a length: the first and third MiB are memory, the second is a hole.
  // The bad page, 0x203000, lies in the second range.
  memory.ranges = {{0, 1 << 20}, {2 << 20, 1 << 20}};
  memory.unreadable_pages = {(2 << 20) + 0x3000};
  ASSERT_EQ(
      client_.Call(wire::kInjectPhysicalMemory, driverhost::EncodePhysicalMemory(memory)).status,
      STATUS_SUCCESS);
  const std::string dump = root_ + "/memory.dmp";
  const uint64_t file = OpenHandle(wire::kInjectFileObject, dump, FILE_WRITE_DATA);
  ASSERT_NE(file, 0u);
  const uint64_t cookie = 0xD00D;
  wire::RawMemoryDumpRequest request{cookie, file, 0};
  auto command = CommandBuffer(0x52, tktest::PayloadOf(request));
  // Status 0 means only that the dump was accepted; its outcome comes in the completion message,
  // matched by the cookie.
  ASSERT_EQ(service_.Command(command), 0);
  auto message = service_.NextMessage();
  ASSERT_TRUE(message.has_value());
  wire::RawMemoryDumpCompletedBody body;
  std::memcpy(&body, message->body.data(), sizeof body);
  const uint32_t type = body.head.type;
  const uint64_t got_cookie = body.request_cookie, total = body.total_bytes;
  const uint64_t written = body.bytes_written;
  const int32_t status = body.status;
  EXPECT_EQ(type, wire::ASYNC_RAW_MEMORY_DUMP_COMPLETED);
  EXPECT_EQ(got_cookie, cookie);
  // One bad page changes the final status but does not stop the dump: of 2097152 bytes, 2093056
  // are written.
  EXPECT_EQ(status, STATUS_PHYSICAL_COPY_FAILED) << "one page could not be read";
  EXPECT_EQ(total, 2u << 20);
  EXPECT_EQ(written, (2u << 20) - 4096);
  std::ifstream in(dump, std::ios::binary);
  const std::vector<uint8_t> out{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
  // File offsets equal physical addresses, so the hole takes up space as well: 2 MiB of memory
  // gives a 3 MiB file.
  ASSERT_EQ(out.size(), 3u << 20);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + (1 << 20), out.begin()));
  // The comparison resumes at 0x204000, the first byte after the unreadable page.
  EXPECT_TRUE(std::equal(bytes.begin() + (2 << 20) + 0x4000, bytes.end(),
                         out.begin() + (2 << 20) + 0x4000));

  // A cancel event the service set before asking: nothing is written.
  const uint64_t event = OpenHandle(wire::kInjectEventObject, "", SYNCHRONIZE);
  const driverhost::HandleRefRequest ref{static_cast<uint64_t>(getpid()), event};
  // The event must be signalled before the command is sent, so that the dump finds it set and the
  // count of 0 does not depend on timing.
  ASSERT_EQ(client_.Call(wire::kInjectSignalHandle, driverhost::EncodeHandleRef(ref)).status,
            STATUS_SUCCESS);
  request.cancel_event_handle = event;
  command = CommandBuffer(0x52, tktest::PayloadOf(request));
  ASSERT_EQ(service_.Command(command), 0);
  message = service_.NextMessage();
  ASSERT_TRUE(message.has_value());
  std::memcpy(&body, message->body.data(), sizeof body);
  const int32_t cancelled = body.status;
  const uint64_t none = body.bytes_written;
  EXPECT_EQ(cancelled, STATUS_CANCELLED);
  EXPECT_EQ(none, 0u);
  // A handle the service closed is gone.
  const driverhost::HandleRefRequest file_ref{static_cast<uint64_t>(getpid()), file};
  // The handle is closed through the injection socket, in the same table it was opened in.
  ASSERT_EQ(client_.Call(wire::kInjectCloseHandle, driverhost::EncodeHandleRef(file_ref)).status,
            STATUS_SUCCESS);
  command = CommandBuffer(0x52, tktest::PayloadOf(request));
  // This time the command itself fails, so there is no completion message to wait for. The cancel
  // event is still signalled, yet the bad file handle is what gets reported.
  EXPECT_EQ(service_.Command(command), STATUS_INVALID_HANDLE);
}

// All the cases are sent on one connection, and each must name the check that refused it;
// afterwards three valid frames show which errors arise past the frame checks.
TEST_F(RoadsInjectionTest, MalformedFramesAreRefusedWithTheirReason) {
  auto patch32 = [](std::vector<uint8_t> bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
  };
  driverhost::ThreadCreateRequest thread;
  thread.thread = {1, 2, 3};
  thread.creating_process_id = 4;
  const auto good_thread = driverhost::EncodeThreadCreate(thread);
  driverhost::ImageLoadRequest image;
  image.full_name = u"a.dll";
  const auto good_image = driverhost::EncodeImageLoad(image);
  driverhost::PhysicalMemoryRequest memory;
  // The path is absolute, so it passes the frame checks, and the missing file is found only when
  // the host looks for it.
  memory.backing_path = "/nonexistent";
  memory.ranges = {{0, 4096}};
  const auto good_memory = driverhost::EncodePhysicalMemory(memory);
  driverhost::OpenHandleRequest open;
  open.object_kind = wire::kInjectFileObject;
  open.path = root_ + "/f";
  const auto good_open = driverhost::EncodeOpenHandle(open);
  // There is no status column because every case expects STATUS_INVALID_PARAMETER. Neighbouring
  // cases separate the checks: 257 ranges break the limit, while 2 are within it but exceed the
  // single range in the frame. The encoders accept bad values such as an empty range or a relative
  // path, so refusing them is left to the host.
  struct Case {
    const char* name;
    uint32_t kind;
    std::vector<uint8_t> payload;
    const char* reason;
  } cases[] = {
      {"short thread", wire::kInjectThreadCreate, std::vector<uint8_t>(47),
       "short thread creation"},
      {"thread without ids", wire::kInjectThreadCreate, patch32(good_thread, 0, 0),
       "no thread, process or creating process id"},
      {"thread context", wire::kInjectThreadCreate,
       patch32(good_thread, offsetof(wire::InjectThreadCreate, context_bytes), 136),
       "context length does not match the frame"},
      {"image text count", wire::kInjectImageLoad,
       patch32(good_image, offsetof(wire::InjectImageLoad, file_name_chars), 0x7FFFFFFF),
       "texts longer than the frame"},
      {"image without name", wire::kInjectImageLoad,
       patch32(good_image, offsetof(wire::InjectImageLoad, full_name_chars), 0), "no image name"},
      {"too many ranges", wire::kInjectPhysicalMemory,
       patch32(good_memory, offsetof(wire::InjectPhysicalMemory, range_count), 257),
       "too many ranges"},
      {"ranges past the frame", wire::kInjectPhysicalMemory,
       patch32(good_memory, offsetof(wire::InjectPhysicalMemory, range_count), 2),
       "physical memory longer than the frame"},
      {"empty range", wire::kInjectPhysicalMemory,
       driverhost::EncodePhysicalMemory({"/x", {{0, 0}}, {}}), "bad range bounds"},
      {"relative backing path", wire::kInjectPhysicalMemory,
       driverhost::EncodePhysicalMemory({"x", {{0, 4096}}, {}}),
       "the backing file needs an absolute path"},
      {"object kind", wire::kInjectOpenHandle,
       patch32(good_open, offsetof(wire::InjectOpenHandle, object_kind), 3), "unknown object kind"},
      {"path past the frame", wire::kInjectOpenHandle,
       patch32(good_open, offsetof(wire::InjectOpenHandle, path_bytes), 4096),
       "path longer than the frame"},
      {"relative file", wire::kInjectOpenHandle,
       driverhost::EncodeOpenHandle({1, wire::kInjectFileObject, 2, 0, "f"}),
       "a file needs an absolute path"},
      {"handle reference", wire::kInjectSignalHandle, std::vector<uint8_t>(8),
       "a handle reference is 16 bytes"},
  };
  for (const Case& c : cases) {
    const auto result = client_.Call(c.kind, c.payload);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(result.text(), c.reason) << c.name;
  }
  // This test sends no Switch command, so the thread creation is answered without a reply from the
  // service and can be called directly.
  EXPECT_EQ(client_.Call(wire::kInjectThreadCreate, good_thread).status, STATUS_SUCCESS)
      << "the connection still serves";
  EXPECT_EQ(client_.Call(wire::kInjectPhysicalMemory, good_memory).status,
            STATUS_OBJECT_NAME_NOT_FOUND)
      << "no backing file";
  // The reference has the right size, but this test never opened handle 0x404, so the lookup fails
  // rather than the frame check.
  EXPECT_EQ(client_
                .Call(wire::kInjectSignalHandle,
                      driverhost::EncodeHandleRef({static_cast<uint64_t>(getpid()), 0x404}))
                .status,
            STATUS_INVALID_HANDLE);
}

}  // namespace
