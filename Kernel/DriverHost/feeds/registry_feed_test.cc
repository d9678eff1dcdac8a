// Tier-2: the registry road of the host: a value written through the
// shared registry store by another process (the registry tool) becomes a
// registry report on the port with its key, value, data and writer, while
// the agent's own writes do not; registry operations injected over the
// socket run the same callback, and malformed frames are refused whole.
#include "Kernel/DriverHost/feeds/registry_feed.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/registry/registry.h"

extern char** environ;

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using tktest::ScriptedService;

class RegistryFeedTest : public tktest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    ASSERT_EQ(host_.Start(options), STATUS_SUCCESS);
    wire::PortConnectContext context{};
    context.RegistryEvents = 1;
    context.RegistryAccessEvents = 1;
    ConnectService(context);
  }
  // Runs the registry tool on the test's root; gives its pid and exit code.
  int RunTool(const std::vector<std::string>& args, pid_t* pid) {
    std::vector<std::string> argv_text = {TK_REGTOOL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"TARNVIK_SANDBOX_ROOT=" + root_};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "TARNVIK_SANDBOX_ROOT=", 21) != 0) env_text.push_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(pid, TK_REGTOOL_PATH, nullptr, nullptr, argv.data(), env.data()) != 0) {
      return -1;
    }
    int status = 0;
    waitpid(*pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The next registry report on the port.
  std::optional<wire::RegistryBody> NextReport() {
    for (;;) {
      auto message = service_.NextMessage();
      if (!message.has_value()) return std::nullopt;
      uint32_t type = 0;
      std::memcpy(&type, message->body.data(), 4);
      if (type != wire::ASYNC_REGISTRY) continue;
      wire::RegistryBody body;
      std::memcpy(&body, message->body.data(), sizeof body);
      return body;
    }
  }
};

TEST_F(RegistryFeedTest, AValueWrittenThroughTheStoreByAnotherProcessIsReported) {
  // The agent's own write comes first and is passed over.
  winemu::HKEY key = nullptr;
  ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarnvik\\Run", 0,
                                    nullptr, 0, winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            winemu::ERROR_SUCCESS);
  const uint32_t own = 1;
  ASSERT_EQ(winemu::RegSetValueExW(key, u"Own", 0, winemu::REG_DWORD,
                                   reinterpret_cast<const uint8_t*>(&own), 4),
            winemu::ERROR_SUCCESS);
  winemu::RegCloseKey(key);
  pid_t writer = 0;
  ASSERT_EQ(
      RunTool({"set", "HKLM\\SOFTWARE\\Tarnvik\\Run", "Updater", "REG_DWORD", "0x2a"}, &writer), 0);
  const auto report = NextReport();
  ASSERT_TRUE(report.has_value()) << "no registry report of the tool's write";
  EXPECT_EQ(report->kind, wire::kRegistryValueSet);
  EXPECT_EQ(report->process_id, static_cast<uint32_t>(writer));
  EXPECT_EQ(std::u16string(report->key_path),
            u"\\REGISTRY\\MACHINE\\SOFTWARE\\Tarnvik\\Run\\Updater");
  EXPECT_EQ(report->value_type, static_cast<uint32_t>(winemu::REG_DWORD));
  ASSERT_EQ(report->data_length, 4u);
  uint32_t data = 0;
  std::memcpy(&data, report->data, 4);
  EXPECT_EQ(data, 0x2au);
}

// A value another process reads under a key the registry patterns match is
// reported as a query with the reader, the key and the read's result; a
// read the patterns do not match is not, nor are the agent's own reads.
TEST_F(RegistryFeedTest, AValueReadByAnotherProcessIsReportedWithItsResult) {
  const auto record = tktest::PatternChain({{u"*\\POLICIES\\*", 0x77}});
  auto command = CommandBuffer(0x2a, record);
  ASSERT_EQ(service_.Command(command), 0);
  for (const char16_t* path : {u"SOFTWARE\\Policies\\Tarnvik", u"SOFTWARE\\Tarnvik\\Run"}) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, path, 0, nullptr, 0,
                                      winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              winemu::ERROR_SUCCESS);
    const uint32_t mode = 3;
    ASSERT_EQ(winemu::RegSetValueExW(key, u"Mode", 0, winemu::REG_DWORD,
                                     reinterpret_cast<const uint8_t*>(&mode), 4),
              winemu::ERROR_SUCCESS);
    // The agent's own read is not told.
    uint32_t read = 0;
    winemu::DWORD size = sizeof read;
    ASSERT_EQ(winemu::RegQueryValueExW(key, u"Mode", nullptr, nullptr, &read, &size),
              winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
  }
  pid_t reader = 0;
  // No pattern matches this key: no report.
  ASSERT_EQ(RunTool({"query", "HKLM\\SOFTWARE\\Tarnvik\\Run", "Mode"}, &reader), 0);
  ASSERT_EQ(RunTool({"query", "HKLM\\SOFTWARE\\Policies\\Tarnvik", "Mode"}, &reader), 0);
  auto report = NextReport();
  ASSERT_TRUE(report.has_value()) << "no registry report of the tool's read";
  EXPECT_EQ(report->kind, wire::kRegistryValueQuery);
  EXPECT_EQ(report->process_id, static_cast<uint32_t>(reader));
  EXPECT_EQ(std::u16string(report->key_path),
            u"\\REGISTRY\\MACHINE\\SOFTWARE\\Policies\\Tarnvik\\Mode");
  EXPECT_EQ(report->pattern[0], 0x77u);
  EXPECT_EQ(report->operation_status, 0);
  // A read of a value that is not there is reported with its failure.
  EXPECT_NE(RunTool({"query", "HKLM\\SOFTWARE\\Policies\\Tarnvik", "Absent"}, &reader), 0);
  for (;;) {
    report = NextReport();
    ASSERT_TRUE(report.has_value()) << "no registry report of the failed read";
    if (report->process_id == static_cast<uint32_t>(reader)) break;
  }
  EXPECT_EQ(std::u16string(report->key_path),
            u"\\REGISTRY\\MACHINE\\SOFTWARE\\Policies\\Tarnvik\\Absent");
  EXPECT_EQ(static_cast<uint32_t>(report->operation_status), 0xC0000034u);
}

TEST_F(RegistryFeedTest, InjectedOperationsRunTheCallbackAndBadFramesAreRefused) {
  tktest::InjectionClient injection;
  ASSERT_TRUE(injection.Connect(host_.InjectionSocketPath()));
  // A registry pattern for the reads.
  const auto record = tktest::PatternChain({{u"*\\POLICIES\\*", 0x77}});
  auto command = CommandBuffer(0x2a, record);
  ASSERT_EQ(service_.Command(command), 0);

  driverhost::RegistryOperation query;
  query.notify_class = RegNtPostQueryValueKey;
  query.process_id = 4242;
  query.key_name = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Policies\\Tarnvik";
  query.value_name = u"Mode";
  auto result = injection.Call(wire::kInjectRegistryOperation,
                               driverhost::EncodeRegistryOperation(query, nullptr));
  ASSERT_EQ(result.status, STATUS_SUCCESS) << result.text();
  auto report = NextReport();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->kind, wire::kRegistryValueQuery);
  EXPECT_EQ(report->process_id, 4242u);
  EXPECT_EQ(report->pattern[0], 0x77u);
  EXPECT_EQ(std::u16string(report->key_path),
            u"\\REGISTRY\\MACHINE\\SOFTWARE\\Policies\\Tarnvik\\Mode");

  // From a system thread nothing is reported; the next user write is.
  driverhost::RegistryOperation set;
  set.process_id = 4243;
  set.key_name = u"\\REGISTRY\\USER\\S-1-5-21-1\\Environment";
  set.value_name = u"Path";
  set.value_type = 1;
  set.data = std::string("C\0:\0\0\0", 6);
  UserThreadContext system;
  system.system_thread = true;
  result = injection.Call(wire::kInjectRegistryOperation,
                          driverhost::EncodeRegistryOperation(set, &system));
  ASSERT_EQ(result.status, STATUS_SUCCESS) << result.text();
  result = injection.Call(wire::kInjectRegistryOperation,
                          driverhost::EncodeRegistryOperation(set, nullptr));
  ASSERT_EQ(result.status, STATUS_SUCCESS) << result.text();
  report = NextReport();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->kind, wire::kRegistryValueSet);
  EXPECT_EQ(report->process_id, 4243u);
  EXPECT_EQ(report->data_length, 6u);

  // A save of a key the patterns match is reported as a save, with no value.
  driverhost::RegistryOperation save;
  save.notify_class = RegNtPostSaveKey;
  save.process_id = 4244;
  save.key_name = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Policies\\Tarnvik";
  result = injection.Call(wire::kInjectRegistryOperation,
                          driverhost::EncodeRegistryOperation(save, nullptr));
  ASSERT_EQ(result.status, STATUS_SUCCESS) << result.text();
  report = NextReport();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->kind, wire::kRegistryKeySave);
  EXPECT_EQ(report->process_id, 4244u);
  EXPECT_EQ(std::u16string(report->key_path), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Policies\\Tarnvik");

  struct Bad {
    const char* reason;
    std::vector<uint8_t> frame;
  };
  const std::vector<uint8_t> good = driverhost::EncodeRegistryOperation(set, nullptr);
  auto with = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> frame = good;
    std::memcpy(frame.data() + offset, &value, 4);
    return frame;
  };
  const Bad bad[] = {
      {"short registry operation",
       std::vector<uint8_t>(good.begin(),
                            good.begin() + sizeof(wire::InjectRegistryOperation) / 2)},
      {"unknown registry notification class", with(0, 17)},
      {"registry name too long", with(20, wire::kInjectMaxNameChars + 1)},
      {"registry data too long", with(28, wire::kInjectMaxRegistryData + 1)},
      {"short registry texts", with(20, 1000)},
      {"context length does not match the frame", with(36, 8)},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.reason);
    result = injection.Call(wire::kInjectRegistryOperation, b.frame);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.text(), b.reason);
  }
}

}  // namespace
