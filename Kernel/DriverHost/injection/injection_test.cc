// Tier-2: the injection socket of the host. A client raises process
// creations, exits and handle opens with the facts it gives; they run the
// driver's real callbacks, reach a scripted service over the real port and
// come back with their verdicts. Malformed requests get a status and a
// reason and leave the connection usable.
#include <unistd.h>

#include <future>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/protection/handle_protection.h"
#include "winemu/base/clock.h"

namespace {

using namespace kernelemu;
using tktest::ScriptedService;

using tktest::InjectionClient;

// Starts a host in a scratch directory and drives it from two sides: client_ injects events on one
// socket, while the fixture's service_ receives what the driver reports and sends verdicts back.
// Events that need a verdict keep the injection call waiting, so those calls run on a second
// thread while the test plays the service. Events that are only reported are called directly and
// their message is read afterwards. The malformed-request test connects no service, so its valid
// creations are allowed without anyone answering.
class InjectionTest : public tktest::HostFixture {
 protected:
  // The test's own pid is injected under the agent's image path before the host starts, and the
  // handle test later protects that same pid. The client connects last because the injection
  // socket belongs to a started host.
  void SetUp() override {
    HostFixture::SetUp();
    ProcessFacts self;
    self.process_id = static_cast<uint64_t>(getpid());
    self.image_path = u"\\Device\\HarddiskVolume3\\Agent\\tarnvik-endpoint.exe";
    InjectProcess(self);
    driverhost::HostOptions options;
    options.run_directory = root_;
    ASSERT_EQ(host_.Start(options), STATUS_SUCCESS);
    ASSERT_TRUE(client_.Connect(host_.InjectionSocketPath()));
  }
  // Each fact has its own value, so a field copied from the wrong place shows up in the message:
  // unique_id_low must return as the primary token id, and peb_address as environment_block. The
  // creation time follows the pid, 11000 for pid 2000, so two children never share one.
  static ProcessFacts Child(uint64_t pid) {
    ProcessFacts facts;
    facts.process_id = pid;
    facts.parent_process_id = 4;
    facts.create_time = 9000 + pid;
    facts.image_path = u"\\Device\\HarddiskVolume3\\Tools\\child.exe";
    facts.has_unique_id = true;
    facts.unique_id_low = 0xAAAA;
    facts.unique_id_high = 0xBBBB;
    facts.start_key = 0x0001000000000007ull;
    facts.peb_address = 0xF000001000ull;
    facts.process_parameters = 0xF000010000ull;
    return facts;
  }
  static CreateNotice Notice() {
    CreateNotice notice;
    notice.parent_process_id = 4;
    notice.creating_process_id = 4;
    notice.creating_thread_id = 12;
    notice.command_line = u"child.exe --flag";
    return notice;
  }

  InjectionClient client_;
};

// Runs one creation per verdict, then an exit for the child that was allowed.
TEST_F(InjectionTest, CreationAndExitRunTheProcessCallbackEndToEnd) {
  wire::PortConnectContext context{};
  context.ProcessEvents = 1;
  ConnectService(context);
  // The impersonation id differs from the child's 0xAAAA, so the message must keep the creator's
  // token apart from the process's primary token.
  UserThreadContext creator;
  creator.impersonating = true;
  creator.impersonation_level = 2;
  creator.impersonation_unique_low = 0xCCCC;
  struct Case {
    const char* name;
    uint32_t verdict;
    int32_t expected;
  } cases[] = {{"allow", 0, STATUS_SUCCESS}, {"block", 2, STATUS_VIRUS_INFECTED}};
  uint64_t pid = 2000;
  for (const Case& c : cases) {
    const auto payload = driverhost::EncodeProcessCreate(Child(pid), Notice(), &creator);
    // The call returns only after the service has replied, so making it on this thread would block
    // before NextMessage. The lambda borrows payload, which is declared first and so outlives the
    // future, whose destructor waits for the call.
    auto result = std::async(std::launch::async,
                             [&] { return client_.Call(wire::kInjectProcessCreate, payload); });
    auto message = service_.NextMessage();
    ASSERT_TRUE(message.has_value()) << c.name;
    wire::ProcessBody body;
    // The size must match before the copy, which reads a full ProcessBody from the message.
    ASSERT_EQ(message->body.size(), sizeof body);
    std::memcpy(&body, message->body.data(), sizeof body);
    EXPECT_EQ(body.head.type, wire::SYNC_PROCESS);
    EXPECT_EQ(body.process_id, pid);
    EXPECT_EQ(body.creating_thread_id, 12u);
    EXPECT_EQ(std::u16string(body.command_line), u"child.exe --flag");
    EXPECT_EQ(body.primary_token_id.low, 0xAAAAu);
    EXPECT_EQ(body.impersonation_token_id.low, 0xCCCCu);
    EXPECT_EQ(body.process_start_key, 0x0001000000000007ull);
    EXPECT_EQ(body.environment_block, 0xF000001000ull);
    EXPECT_EQ(body.process_parameters, 0xF000010000ull);
    // Only the last field varies: 0 lets the creation succeed, 2 turns it into
    // STATUS_VIRUS_INFECTED for the injecting client.
    const wire::VerdictReply reply{0, 0, c.verdict};
    ASSERT_TRUE(service_.Reply(message->id, &reply, sizeof reply));
    EXPECT_EQ(result.get().status, c.expected) << c.name;
    // The allowed child is 2000 and the blocked one 2004, which is why the exit below names 2000.
    pid += 4;
  }
  // The allowed child is in the table; its exit is reported.
  EXPECT_EQ(client_.Call(wire::kInjectProcessExit, driverhost::EncodeProcessExit(2000, 3)).status,
            STATUS_SUCCESS);
  // An exit is only reported, so its call has already returned without a reply and the message is
  // waiting here.
  auto exit = service_.NextMessage();
  ASSERT_TRUE(exit.has_value());
  wire::ProcessBody body;
  std::memcpy(&body, exit->body.data(), sizeof body);
  EXPECT_EQ(body.head.type, wire::ASYNC_PROCESS);
  EXPECT_EQ(body.process_id, 2000u);
  EXPECT_EQ(body.exit_status, 3u);
}

TEST_F(InjectionTest, HandleOpensToTheAgentLoseTheirRights) {
  wire::PortConnectContext context{};
  context.ProcessHandleEvents = 1;
  ConnectService(context);
  ASSERT_TRUE(windriver::HandleCallbacksRegistered());
  const uint32_t agent = static_cast<uint32_t>(getpid());
  // The payload is the fixed request followed by four spare bytes, which the next line fills with
  // the pid to protect. The mark has to be in place before the open, since the report must give
  // the protected target as a reason.
  std::vector<uint8_t> mark =
      tktest::PayloadOf(wire::ProcessFlagsRequest{wire::kProcessFlagsProtect, 1, 0}, sizeof agent);
  wire::Store(wire::TailOf<wire::ProcessFlagsRequest>(mark.data(), mark.size()).data(), agent);
  ASSERT_EQ(service_.DeviceCall(wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_PROCESS_FLAGS, mark, 0,
                                nullptr),
            0);
  HandleOperation open;
  open.object_type = ObjectType::kProcess;
  open.target_process_id = agent;
  open.desired_access = 0x1FFFFF;
  // The caller is process 501, not the agent itself. No verdict is awaited, so the call can run on
  // this thread; its answer carries the access that was left as four bytes.
  const auto result =
      client_.Call(wire::kInjectHandleOpen, driverhost::EncodeHandleOpen(open, 501, nullptr));
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  ASSERT_EQ(result.bytes.size(), 4u);
  uint32_t granted;
  std::memcpy(&granted, result.bytes.data(), 4);
  EXPECT_EQ(granted, windriver::kProcessAllowedAccess);
  auto report = service_.NextMessage();
  ASSERT_TRUE(report.has_value());
  wire::HandleBody body;
  std::memcpy(&body, report->body.data(), sizeof body);
  EXPECT_EQ(body.head.type, wire::ASYNC_PROCESS_HANDLE);
  EXPECT_EQ(body.requester_process_id, 501u);
  EXPECT_EQ(body.target_process_id, agent);
  EXPECT_EQ(body.requested_access, 0x1FFFFFu);
  // Both reasons apply: the target is marked, and 0x1FFFFF asks for more than
  // kProcessAllowedAccess. The report keeps the access as requested, while the client gets the
  // reduced mask.
  EXPECT_EQ(body.reason_bits,
            wire::kHandleReasonProtectedTarget | wire::kHandleReasonProcessExceeds);
}

// Every case goes over the same connection, so a refusal that dropped it or left bytes unread
// would break the cases after it.
TEST_F(InjectionTest, MalformedRequestsAreRefusedAndTheConnectionStays) {
  const auto good = driverhost::EncodeProcessCreate(Child(3000), Notice(), nullptr);
  UserThreadContext thread;
  thread.frames = {0x1000};
  MemoryRegion region;
  region.base = 0x1000;
  region.size = 0x1000;
  thread.regions.push_back(region);
  const auto with_context = driverhost::EncodeProcessCreate(Child(3004), Notice(), &thread);
  // Takes its bytes by value, so the good payload stays intact for later cases. Cutting
  // good.size() - 10 leaves 10 bytes, less than the head; cutting 2 removes the last UTF-16 unit
  // of the texts.
  auto cut = [](std::vector<uint8_t> bytes, size_t n) {
    bytes.resize(bytes.size() - n);
    return bytes;
  };
  // Changes a count or length but not the frame's size, so the two disagree.
  auto patch32 = [](std::vector<uint8_t> bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
  };
  // Pids 3000 and 3004 change only fixed-width fields, so the good payload's length is exactly
  // where the context starts.
  const size_t context_at = good.size();  // the same head and texts precede the context
  // Expected reasons also fix the order of the checks: 65 frames are refused for their number
  // although the payload holds just one, while a region count of 2 passes on to the missing second
  // region.
  struct Case {
    const char* name;
    uint32_t kind;
    std::vector<uint8_t> payload;
    int32_t status;
    const char* reason;
  } cases[] = {
      {"short head", wire::kInjectProcessCreate, cut(good, good.size() - 10),
       STATUS_INVALID_PARAMETER, "short process creation"},
      {"text past the end", wire::kInjectProcessCreate, cut(good, 2), STATUS_INVALID_PARAMETER,
       "texts longer than the frame"},
      {"huge text count", wire::kInjectProcessCreate,
       patch32(good, offsetof(wire::InjectProcessCreate, image_path_chars), 0xFFFFFFFF),
       STATUS_INVALID_PARAMETER, "texts longer than the frame"},
      {"context length", wire::kInjectProcessCreate,
       patch32(with_context, offsetof(wire::InjectProcessCreate, context_bytes), 8),
       STATUS_INVALID_PARAMETER, "context length does not match the frame"},
      {"too many frames", wire::kInjectProcessCreate,
       patch32(with_context, context_at + offsetof(wire::InjectUserContext, frame_count), 65),
       STATUS_INVALID_PARAMETER, "too many frames"},
      {"region past the end", wire::kInjectProcessCreate,
       patch32(with_context, context_at + offsetof(wire::InjectUserContext, region_count), 2),
       STATUS_INVALID_PARAMETER, "short region"},
      {"exit size", wire::kInjectProcessExit, std::vector<uint8_t>(15), STATUS_INVALID_PARAMETER,
       "a process exit is 16 bytes"},
      {"object type", wire::kInjectHandleOpen,
       patch32(driverhost::EncodeHandleOpen(HandleOperation{}, 501, nullptr), 0, 7),
       STATUS_INVALID_PARAMETER, "unknown object type"},
      {"unknown kind", 99, good, STATUS_NOT_SUPPORTED, ""},
  };
  for (const Case& c : cases) {
    const auto result = client_.Call(c.kind, c.payload);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.text(), c.reason) << c.name;
  }
  // Nothing reached the driver's table, and the connection still serves.
  EXPECT_EQ(client_.Call(wire::kInjectProcessCreate, good).status, STATUS_SUCCESS)
      << "without a client the creation is allowed";
  // Accepting the unpatched context shows that the context cases above fail because of their
  // patches.
  EXPECT_EQ(client_.Call(wire::kInjectProcessCreate, with_context).status, STATUS_SUCCESS);
}

}  // namespace
