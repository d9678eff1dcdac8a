// Tier-1: the object callbacks on process and thread handles: which
// requests lose which rights, which are reported, the trace lines, the
// registration at handshake with its altitude retries, and unload.
#include "Kernel/WinDriver/protection/handle_protection.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/registry/registry_settings.h"
#include "testing/wait_for.h"
#include "winemu/base/debug_output.h"
#include "winemu/registry/registry.h"

namespace {

using namespace kernelemu;
using tktest::DriverFixture;
using windriver::g_process_table;

constexpr uint64_t kOrdinary = 501;
constexpr uint64_t kAntimalware = 502;  // protected-light, anti-malware signer
constexpr uint64_t kExempt = 503;
constexpr uint64_t kLsass = 504;
constexpr uint32_t kAll = 0x1FFFFF;
constexpr uint32_t kSynchronize = 0x100000;
constexpr uint32_t kTerminate = 0x1;

class HandleProtectionTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    agent_ = PsGetCurrentProcessId();
    Process(agent_, u"\\Device\\HarddiskVolume3\\Agent\\tarnvik-endpoint.exe", 0);
    Process(kOrdinary, u"\\Device\\HarddiskVolume3\\Tools\\probe.exe", 0);
    Process(kAntimalware, u"\\Device\\HarddiskVolume3\\Av\\scanner.exe",
            kProtectedLightAntimalware);
    Process(kExempt, u"\\Device\\HarddiskVolume3\\Agent\\helper.exe", 0);
    Process(kLsass, u"\\Device\\HarddiskVolume3\\Windows\\System32\\lsass.exe", 0x41);
    winemu::StartDebugOutputCapture();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  void TearDown() override {
    winemu::StopDebugOutputCapture();
    DriverFixture::TearDown();
  }
  void Process(uint64_t pid, const std::u16string& image, uint8_t protection) {
    ProcessFacts facts;
    facts.process_id = pid;
    facts.parent_process_id = 4;
    facts.session_id = 1;
    facts.image_path = image;
    facts.protection = protection;
    facts.create_time = 100 + pid;
    InjectProcess(facts);
  }
  // Authenticates and connects as the agent with handle events as given.
  void ConnectAgent(uint32_t handle_events) {
    wire::PortConnectContext context{};
    context.ProcessHandleEvents = handle_events;
    ASSERT_EQ(Connect(&sink_, context), STATUS_SUCCESS);
    ASSERT_EQ(g_process_table.SetFlags(agent_, windriver::kProcessProtected), STATUS_SUCCESS);
    ASSERT_EQ(g_process_table.SetFlags(kExempt, windriver::kProcessHandleExempt), STATUS_SUCCESS);
    ASSERT_EQ(g_process_table.SetFlags(kLsass, windriver::kProcessCredentialTarget),
              STATUS_SUCCESS);
  }
  uint32_t Open(uint64_t requester, ObjectType type, uint64_t target, uint32_t access) {
    ScopedCallerProcess caller(requester);
    HandleOperation op;
    op.object_type = type;
    op.target_process_id = target;
    op.desired_access = access;
    return RaiseHandleOperation(op);
  }
  // Every report queued so far, once the sends in flight are done.
  std::vector<wire::HandleBody> Reports() {
    (void)tktest::WaitFor([] { return windriver::g_port.pending.load() == 0; });
    std::vector<wire::HandleBody> out;
    for (const auto& m : sink_.WaitForMessages(0)) {
      uint32_t type;
      std::memcpy(&type, m.data(), 4);
      if (type != wire::ASYNC_PROCESS_HANDLE) continue;
      wire::HandleBody body;
      std::memcpy(&body, m.data(), sizeof body);
      out.push_back(body);
    }
    return out;
  }
  std::vector<std::string> DenyLines() {
    std::vector<std::string> lines;
    for (auto& line : winemu::TakeDebugOutput()) {
      if (line.rfind("ENDPOINT DENY", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  uint64_t agent_ = 0;
  tktest::ScriptedSink sink_;
};

TEST_F(HandleProtectionTest, RightsOnTheAgentAreStrippedToTheAllowedSet) {
  ConnectAgent(0);
  ASSERT_TRUE(windriver::HandleCallbacksRegistered());
  EXPECT_EQ(Registrations().object_callback_altitudes, std::vector<std::u16string>{u"260350.5"});
  struct Case {
    const char* name;
    uint64_t requester;
    ObjectType type;
    uint64_t target;
    uint32_t access;
    uint32_t granted;
  } cases[] = {
      {"terminate", kOrdinary, ObjectType::kProcess, agent_, kTerminate | kSynchronize,
       kSynchronize},
      {"synchronize only", kOrdinary, ObjectType::kProcess, agent_, kSynchronize, kSynchronize},
      {"anti-malware reads", kAntimalware, ObjectType::kProcess, agent_, kAll,
       windriver::kProcessAllowedAccessProtected},
      {"thread of the agent", kOrdinary, ObjectType::kThread, agent_, kAll,
       windriver::kThreadAllowedAccess},
      {"anti-malware thread", kAntimalware, ObjectType::kThread, agent_, kAll,
       windriver::kThreadAllowedAccessProtected},
      {"its own threads", kOrdinary, ObjectType::kThread, kOrdinary, kAll, kAll},
      {"exempt requester", kExempt, ObjectType::kProcess, agent_, kAll, kAll},
      {"unprotected target", kOrdinary, ObjectType::kProcess, kAntimalware, kAll, kAll},
      {"the agent itself", agent_, ObjectType::kProcess, kOrdinary, kAll, kAll},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Open(c.requester, c.type, c.target, c.access), c.granted) << c.name;
  }
  ScopedCallerProcess caller(kOrdinary);
  HandleOperation kernel;
  kernel.kernel_handle = true;
  kernel.target_process_id = agent_;
  kernel.desired_access = kAll;
  EXPECT_EQ(RaiseHandleOperation(kernel), kAll) << "kernel handles are never touched";
}

TEST_F(HandleProtectionTest, NothingChangesBeforeTheHandshake) {
  ASSERT_EQ(g_process_table.SetFlags(agent_, windriver::kProcessProtected), STATUS_SUCCESS);
  EXPECT_FALSE(windriver::HandleCallbacksRegistered());
  EXPECT_EQ(Open(kOrdinary, ObjectType::kProcess, agent_, kAll), kAll);
  windriver::SetHardening(false);
  ConnectAgent(0);
  windriver::SetHardening(false);
  EXPECT_EQ(Open(kOrdinary, ObjectType::kProcess, agent_, kAll), kAll) << "hardening off";
}

TEST_F(HandleProtectionTest, CrossProcessRequestsAreReportedWithReasonsAndStacks) {
  ConnectAgent(1);
  auto thread = std::make_shared<UserThreadContext>();
  thread->frames = {0x7ff600001000ull, 0x2a000000100ull};
  MemoryRegion image;
  image.base = image.allocation_base = 0x7ff600000000ull;
  image.size = 0x10000;
  image.mapped_file = u"\\Device\\HarddiskVolume3\\Tools\\probe.exe";
  thread->regions.push_back(image);
  {
    ScopedUserContext context(thread);
    EXPECT_EQ(Open(kOrdinary, ObjectType::kProcess, kLsass, 0x10), 0x10u) << "not protected";
    EXPECT_EQ(Open(kOrdinary, ObjectType::kThread, agent_, kAll), windriver::kThreadAllowedAccess);
    EXPECT_EQ(Open(kExempt, ObjectType::kProcess, kLsass, kAll), kAll);
    EXPECT_EQ(Open(kOrdinary, ObjectType::kProcess, kOrdinary, kAll), kAll);
  }
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u) << "the exempt and the own-process requests are not reported";
  // Queued reports may arrive in any order.
  if (reports[0].target_process_id != kLsass) std::swap(reports[0], reports[1]);
  const wire::HandleBody& lsass = reports[0];
  EXPECT_EQ(lsass.requested_access, 0x10u);
  EXPECT_EQ(lsass.is_process, 1u);
  EXPECT_EQ(lsass.requester_process_id, kOrdinary);
  EXPECT_EQ(lsass.requester_parent_id, 4u);
  EXPECT_EQ(lsass.requester_session_id, 1u);
  EXPECT_EQ(lsass.target_process_id, kLsass);
  EXPECT_EQ(std::u16string(lsass.requester_image), u"\\Device\\HarddiskVolume3\\Tools\\probe.exe");
  EXPECT_EQ(std::u16string(lsass.target_image),
            u"\\Device\\HarddiskVolume3\\Windows\\System32\\lsass.exe");
  EXPECT_EQ(lsass.reason_bits,
            wire::kHandleReasonCredentialTarget | wire::kHandleReasonProcessExceeds);
  ASSERT_EQ(lsass.call_stack.frame_count, 2u) << "a credential target gets the requester's stack";
  EXPECT_EQ(std::u16string(lsass.call_stack.frames[0].module_path),
            u"\\Device\\HarddiskVolume3\\Tools\\probe.exe");
  EXPECT_EQ(std::u16string(lsass.call_stack.frames[1].module_path), u"Unbacked");
  const wire::HandleBody& agent = reports[1];
  EXPECT_EQ(agent.is_process, 0u);
  EXPECT_EQ(agent.requested_access, kAll) << "the report keeps what was asked";
  EXPECT_EQ(agent.reason_bits,
            wire::kHandleReasonProtectedTarget | wire::kHandleReasonThreadExceeds);
  EXPECT_EQ(agent.call_stack.frame_count, 0u) << "no stack for the agent";
}

TEST_F(HandleProtectionTest, TraceModePrintsEveryReduction) {
  ConnectAgent(0);
  EXPECT_EQ(Open(kOrdinary, ObjectType::kProcess, agent_, kAll), windriver::kProcessAllowedAccess);
  EXPECT_TRUE(DenyLines().empty()) << "no trace without the value";
  winemu::HKEY key = nullptr;
  ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, u"Software\\Tarnvik", 0, nullptr, 0,
                                    winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            winemu::ERROR_SUCCESS);
  const uint32_t one = 1;
  ASSERT_EQ(winemu::RegSetValueExW(key, u"ProcessHardeningTraceMode", 0, winemu::REG_DWORD,
                                   reinterpret_cast<const uint8_t*>(&one), 4),
            winemu::ERROR_SUCCESS);
  winemu::RegCloseKey(key);
  windriver::ReadTraceMode();
  EXPECT_EQ(Open(kOrdinary, ObjectType::kProcess, agent_, kAll), windriver::kProcessAllowedAccess);
  EXPECT_EQ(Open(kOrdinary, ObjectType::kThread, agent_, kSynchronize), kSynchronize);
  EXPECT_EQ(Open(kOrdinary, ObjectType::kThread, agent_, kAll), windriver::kThreadAllowedAccess);
  const std::string pid = std::to_string(agent_);
  EXPECT_EQ(DenyLines(),
            (std::vector<std::string>{
                "ENDPOINT DENY PROCESS: Requested 001fffff Granted 00101000 SourcePID: 501 "
                "SourceName: '\\Device\\HarddiskVolume3\\Tools\\probe.exe' TargetPID: " +
                    pid + " TargetName: '\\Device\\HarddiskVolume3\\Agent\\tarnvik-endpoint.exe'\n",
                "ENDPOINT DENY THREAD: Requested 001fffff Granted 00100a00 SourcePID: 501 "
                "SourceName: '\\Device\\HarddiskVolume3\\Tools\\probe.exe' TargetPID: " +
                    pid + " TargetName: '\\Device\\HarddiskVolume3\\Agent\\tarnvik-endpoint.exe'\n",
            }));
}

TEST_F(HandleProtectionTest, AltitudeCollisionsMoveUpTwiceThenFailTheHandshake) {
  InjectFailure("ObRegisterCallbacks", STATUS_FLT_INSTANCE_ALTITUDE_COLLISION, 2);
  ConnectAgent(0);
  EXPECT_EQ(Registrations().object_callback_altitudes, std::vector<std::u16string>{u"260350.7"});
  auto lines = winemu::TakeDebugOutput();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "qzRegisterCallbacks:Status Filter Instance Altitude Collision 1.\n"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "qzRegisterCallbacks:Status Filter Instance Altitude Collision 2.\n"),
            lines.end());
  Stop();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ASSERT_EQ(DriverFixture::Open(), STATUS_SUCCESS);
  InjectFailure("ObRegisterCallbacks", STATUS_FLT_INSTANCE_ALTITUDE_COLLISION, 3);
  EXPECT_EQ(Handshake(), STATUS_FLT_INSTANCE_ALTITUDE_COLLISION);
  EXPECT_FALSE(windriver::HandleCallbacksRegistered());
  EXPECT_TRUE(Registrations().object_callback_altitudes.empty());
  EXPECT_EQ(windriver::g_driver.authenticated_client_process_id.load(), agent_)
      << "the authenticated state stays";
}

TEST_F(HandleProtectionTest, UnloadUnregistersClearsProtectionAndHardening) {
  ConnectAgent(0);
  ASSERT_TRUE(windriver::HardeningOn());
  Stop();
  EXPECT_TRUE(Registrations().object_callback_altitudes.empty());
  EXPECT_FALSE(windriver::HardeningOn());
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(windriver::qzRegisterCallbacks(), STATUS_SUCCESS) << "registers again after entry";
  EXPECT_EQ(g_process_table.TestFlags(agent_, windriver::kProcessProtected), 0u);
}

}  // namespace
