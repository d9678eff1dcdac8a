// The local command channel: framing and the server's resilience against
// malformed requests (in process), the access rule of the pipe, and the
// client commands against a command server running in a second process.
#include "service/service_comms.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "core/logging/logging.h"
#include "core/sync/thread.h"
#include "document/buffer.h"
#include "host/containment/security_center/os_integration.h"
#include "install/diagnostics/diagnostics_bundle.h"
#include "platform/files/file.h"
#include "policy/sections/config_sections.h"
#include "service/commands/local_commands.h"
#include "service/commands/top_command.h"
#include "service/endpoint_core.h"
#include "service/entry/entry.h"
#include "service/entry/protected_uninstall.h"
#include "service/service_comms_lib.h"
#include "service/service_comms_test_util.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/event.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/named_pipe.h"
#include "winemu/system/services/security_center.h"

namespace {

using tktest::ClosedByServer;
using tktest::ConnectSilently;
using tktest::LogCapture;

constexpr char kChildEnv[] = "TK_SERVICE_COMMS_CHILD_ROOT";

std::string Frame(uint8_t version, uint16_t length, uint8_t command, const std::string& body) {
  std::string frame;
  frame.push_back(static_cast<char>(version));
  frame.push_back(static_cast<char>(length & 0xFF));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(command));
  return frame + body;
}

// One raw transaction with the running server; the reply's status word, or
// the pipe's error (as a negative number) when no reply came.
int64_t RawCall(const std::string& request) {
  WString name;
  if (ServiceCommsLib::ReadPipeName(ServiceCommsLib::GetPipeNameFilePath(), name) != 0) return 1;
  std::vector<uint8_t> reply(70000);
  winemu::DWORD got = 0;
  if (!winemu::CallNamedPipeW(name.c_str(), request.data(),
                              static_cast<winemu::DWORD>(request.size()), reply.data(),
                              static_cast<winemu::DWORD>(reply.size()), &got, 5000)) {
    return -static_cast<int64_t>(winemu::GetLastError());
  }
  if (got < 7) return 2;
  return static_cast<int32_t>(reply[3] | (reply[4] << 8) | (reply[5] << 16) |
                              (static_cast<uint32_t>(reply[6]) << 24));
}

const char kHealthCheck[] = "\x01\x00\x00\x00";

const char kMetrics[] =
    R"({"Vodazere":{"metrics":{"cpu":{"endpoint":{"latest":3.0}},"system_impact":[
  {"process":{"executable":"C:\\Windows\\a.exe"},"overall":{"week_ms":%OA%},
   "tcpip_events":{"week_ms":%T%},"wmi_events":{"week_ms":%W%},"zz_new":{"week_ms":5}},
  {"process":{"executable":"C:\\b.exe"},"overall":{"week_ms":%OB%}}%EXTRA%]}}})";

std::string Metrics(const std::string& oa, const std::string& t, const std::string& w,
                    const std::string& ob, const std::string& extra) {
  std::string text = kMetrics;
  for (auto [key, value] : {std::pair<std::string, std::string>{"%OA%", oa},
                            {"%T%", t},
                            {"%W%", w},
                            {"%OB%", ob},
                            {"%EXTRA%", extra}}) {
    text.replace(text.find(key), key.size(), value);
  }
  return text;
}

// ---- In-process server ---------------------------------------------------

class ServiceCommsTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    ASSERT_EQ(LocalCommands::RegisterLocalCommandHandlers(), 0);
    ASSERT_EQ(ServiceComms::PluginStart(), 0);
  }
  void TearDown() override {
    ServiceComms::PluginStop();
    ServiceCommsLib::SetConnectionWaitLimit(0);
    winemu::SetPipeSocketModeForTesting(0600);
    tktest::SandboxFixture::TearDown();
  }
};

TEST_F(ServiceCommsTest, MalformedRequestsAreDroppedAndTheServerKeepsServing) {
  LogCapture log(kLogInfo);
  const std::string health = std::string("\x01\x00\x00\x00", 4);
  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      {"version 2", Frame(2, 4, 12, health)},
      {"command 0", Frame(1, 4, 0, health)},
      {"command 14", Frame(1, 4, 14, health)},
      {"short header", std::string("\x01\x00", 2)},
      {"body shorter than declared", Frame(1, 8, 12, health)},
      {"body longer than declared", Frame(1, 2, 12, health)},
      {"bytes after a header that declares no body", Frame(1, 0, 12, health)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RawCall(c.frame), -static_cast<int64_t>(winemu::ERROR_BROKEN_PIPE));
  }
  // A request is one message: a body sent as a message of its own after
  // the header's is no part of it, and the request is dropped unanswered.
  const int split = ConnectSilently();
  ASSERT_GE(split, 0);
  const std::string header = Frame(1, 4, 12, "");
  ASSERT_EQ(::send(split, header.data(), header.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(header.size()));
  // The server may have dropped the request and closed already: the body's
  // send then fails on the closed connection.
  const ssize_t body_sent = ::send(split, health.data(), health.size(), MSG_NOSIGNAL);
  const int send_error = errno;
  EXPECT_TRUE(body_sent == static_cast<ssize_t>(health.size()) ||
              (body_sent < 0 && (send_error == EPIPE || send_error == ECONNRESET)))
      << body_sent << " " << std::strerror(send_error);
  // Closed unanswered; a body the server never read makes the close a
  // reset.
  pollfd ended{split, POLLIN | POLLRDHUP, 0};
  ASSERT_EQ(::poll(&ended, 1, 120000), 1);
  char byte = 0;
  const ssize_t got = ::recv(split, &byte, 1, MSG_DONTWAIT);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got;
  ::close(split);
  // Still listening, under the same name; unknown ids get -7. The server
  // logs a dropped request before it accepts the next one.
  EXPECT_EQ(RawCall(Frame(1, 4, 12, health)), 0);
  EXPECT_EQ(log.Count(kLogInfo, "Bad format for ServiceComms message"), std::size(cases) + 1);
  EXPECT_EQ(RawCall(Frame(1, 0, 5, "")), kStatusNotFound);
  EXPECT_EQ(RawCall(Frame(1, 4, 12, std::string("\x02\x00\x00\x00", 4))), kStatusInvalidVersion);
  EXPECT_EQ(RawCall(Frame(1, 2, 12, std::string("\x01\x00", 2))), 0);  // padded to version 1
}

// The dispatch threads the registry holds, by id, with their states.
std::map<uint32_t, uint32_t> DispatchThreads() {
  std::map<uint32_t, uint32_t> found;
  ThreadSnapshot snapshot;
  if (ThreadRegistry::Snapshot(&snapshot) != kStatusSuccess) return found;
  for (const auto& info : snapshot.threads) {
    if (info->name == "ServiceCommsDispatchInstance") found[info->id] = info->state;
  }
  return found;
}

// A client's dispatch thread that has finished is joined before the next
// client's starts, so that the server never holds more than the threads of
// the clients it is serving (and a client answered finds the earlier ones'
// resources given back).
TEST_F(ServiceCommsTest, AFinishedDispatchThreadIsJoinedBeforeTheNextClientsStarts) {
  const std::string health = std::string("\x01\x00\x00\x00", 4);
  ASSERT_EQ(RawCall(Frame(1, 4, 12, health)), 0);
  uint32_t first = 0;
  ASSERT_TRUE(tktest::WaitFor([&] {
    const auto threads = DispatchThreads();
    if (threads.size() != 1) return false;
    first = threads.begin()->first;
    return threads.begin()->second == static_cast<uint32_t>(ThreadState::kFinished);
  }));
  ASSERT_EQ(RawCall(Frame(1, 4, 12, health)), 0);
  EXPECT_EQ(DispatchThreads().count(first), 0u) << "the first client's thread is still held";
}

// The Security Center switches reach the running service as one flag word;
// the client prints success only when the service did what was asked.
TEST_F(ServiceCommsTest, SecurityCenterSwitchesPrintTheServicesRealOutcome) {
  winemu::ResetSecurityCenter();
  OSIntegration::TEST_Reset();
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::kCommandAntivirusRegistration,
                                          &OSIntegration::OnAntivirusRequest),
            0);
  auto section = std::make_shared<PolicyConfig::OsIntegrationSection>();
  section->antivirusRegistration = true;
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  ASSERT_EQ(OSIntegration::OnConfiguration(section, artifacts, response), 0);
  ASSERT_TRUE(tktest::WaitFor([] { return winemu::GetSecurityCenterState().registered; }));
  // The process entry stores the pipe-name file path before the switches.
  Util::SetPipeNameFilePath(ServiceCommsLib::GetPipeNameFilePath());
  const std::string success = "Antivirus registration updated successfully\n";
  const struct {
    const char16_t* word;
    std::string printed;
    NimboStatus status;
    bool registered;
  } cases[] = {
      {u"/update", success, kStatusSuccess, true},
      {u"/disable", success, kStatusSuccess, false},
      // Nothing is registered to update: the service's failure is shown.
      {u"/update",
       "Antivirus registration update failed\n  IPC request status: 0\n  IPC reply status:   -5\n",
       kStatusFailureInAnExternalSoftwareComponent, false},
      {u"/enable", success, kStatusSuccess, true},
      {u"/renew", success, kStatusSuccess, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word, c.word + std::char_traits<char16_t>::length(c.word)));
    const char16_t* argv[] = {u"tarnvik-endpoint", c.word};
    NimboStatus status = kStatusUndefinedError;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Main::HandleSecurityCenterSwitches(2, argv, &status), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(winemu::GetSecurityCenterState().registered, c.registered);
  }
  Util::SetPipeNameFilePath(WString());
  OSIntegration::TEST_Reset();
  EXPECT_FALSE(winemu::GetSecurityCenterState().registered);
  ASSERT_EQ(ServiceComms::UnregisterHandler(ServiceComms::kCommandAntivirusRegistration), 0);
}

TEST_F(ServiceCommsTest, ThePipeNameIsReadWhileTheServerWaitsForAClient) {
  // One answered request puts the server back into its wait for the next
  // client; the name is read from another thread, so a reader that waited
  // behind the accept fails here instead of hanging the test.
  ASSERT_EQ(RawCall(Frame(1, 4, 12, std::string("\x01\x00\x00\x00", 4))), 0);
  WString expected;
  ASSERT_EQ(ServiceCommsLib::ReadPipeName(ServiceCommsLib::GetPipeNameFilePath(), expected), 0);
  for (int round = 0; round < 20; ++round) {
    // A detached reader: one stuck behind the accept ends with the server.
    auto read = std::make_shared<std::promise<WString>>();
    std::future<WString> name = read->get_future();
    std::thread([read] { read->set_value(ServiceCommsLib::CurrentPipeName()); }).detach();
    ASSERT_EQ(name.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the name waited behind the accept";
    EXPECT_EQ(name.get(), expected);
  }
}

TEST_F(ServiceCommsTest, RegistryKeepsTheFirstHandlerAndRefusesUnknownRemovals) {
  EXPECT_EQ(ServiceComms::RegisterHandler(
                ServiceComms::kCommandStop,
                [](const std::string&, std::string&) { return kStatusSuccess; }),
            kStatusAlreadyExists);
  EXPECT_EQ(ServiceComms::UnregisterHandler(6), kStatusNotFound);
  // The stop handler that stayed refuses a request without "uninstall".
  LogCapture log(kLogInfo);
  const std::string body = R"({"token":"","resource":""})";
  EXPECT_EQ(RawCall(Frame(1, static_cast<uint16_t>(body.size()), 4, body)), kStatusNotFound);
  EXPECT_EQ(log.Count(kLogInfo, "Invalid stop command input parameters"), 1u);
}

TEST_F(ServiceCommsTest, PeersOtherThanAdministratorsAndTheServiceAreRefused) {
  // Open the socket file to everyone, so only the credential check stands
  // between an ordinary account and the handlers.
  ServiceComms::PluginStop();
  winemu::SetPipeSocketModeForTesting(0666);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(LocalCommands::RegisterLocalCommandHandlers(), 0);
  ASSERT_EQ(ServiceComms::PluginStart(), 0);
  WString name;
  ASSERT_EQ(ServiceCommsLib::ReadPipeName(ServiceCommsLib::GetPipeNameFilePath(), name), 0);
  const std::string request = Frame(1, 4, 12, std::string("\x01\x00\x00\x00", 4));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    char reply[64];
    winemu::DWORD got = 0;
    const bool ok =
        winemu::CallNamedPipeW(name.c_str(), request.data(), 8, reply, sizeof(reply), &got, 2000);
    ::_exit(ok ? 0 : winemu::GetLastError() == winemu::ERROR_BROKEN_PIPE ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the ordinary account got an answer or another error";
  EXPECT_EQ(RawCall(request), 0);  // root still is served
}

TEST_F(ServiceCommsTest, SilentClientHoldsUpNeitherOtherClientsNorTheStop) {
  // The wait limit is far beyond the test: the silent client is never
  // dropped for being silent here.
  ServiceCommsLib::SetConnectionWaitLimit(600000);
  const int silent = ConnectSilently();
  ASSERT_GE(silent, 0);
  // A command queued behind it is answered within its own time-out.
  NimboStatus command_status = kStatusUndefinedError;
  std::string reply;
  EXPECT_EQ(ServiceCommsLib::SendCommand(ServiceCommsLib::GetPipeNameFilePath(), 20000,
                                         ServiceComms::kCommandHealthCheck,
                                         std::string(kHealthCheck, 4), command_status, reply),
            kStatusSuccess);
  EXPECT_EQ(command_status, kStatusSuccess);
  // The stop ends the wait for the silent client's request at once.
  const auto begin = std::chrono::steady_clock::now();
  ServiceComms::PluginStop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_TRUE(ClosedByServer(silent, 0));
  ::close(silent);
}

TEST_F(ServiceCommsTest, SilentClientIsDroppedAfterTheWaitLimit) {
  LogCapture log(kLogInfo);
  ServiceCommsLib::SetConnectionWaitLimit(100);
  const int silent = ConnectSilently();
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(ClosedByServer(silent, 120000));
  EXPECT_EQ(log.Count(kLogInfo, "ServiceComms dropped a client that sent no request"), 1u);
  ::close(silent);
  // The server serves on.
  EXPECT_EQ(RawCall(Frame(1, 4, 12, std::string(kHealthCheck, 4))), 0);
}

TEST_F(ServiceCommsTest, ClientWaitForTheReplyEndsAtItsTimeOutOrItsCancel) {
  // A handler that holds every request until released.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  constexpr int kHeldCommand = 6;  // never registered by the product
  ASSERT_EQ(ServiceComms::RegisterHandler(kHeldCommand,
                                          [gate](const std::string&, std::string&) {
                                            std::unique_lock<std::mutex> hold(gate->mutex);
                                            ++gate->entered;
                                            gate->changed.notify_all();
                                            gate->changed.wait(hold,
                                                               [&] { return gate->released; });
                                            return kStatusSuccess;
                                          }),
            kStatusSuccess);
  winemu::ScopedHandle cancel(winemu::CreateEventW(nullptr, true, false, nullptr));
  ASSERT_TRUE(cancel);
  struct Case {
    const char* what;
    uint32_t timeout_ms;
    bool cancelled;
    NimboStatus expected;
  } cases[] = {
      {"time-out", 300, false, kStatusTimeoutOccurred},
      {"cancel", 600000, true, kStatusShuttingDown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handler of the previous case may still count itself in.
    const int before = [&] {
      std::lock_guard<std::mutex> hold(gate->mutex);
      return gate->entered;
    }();
    // The cancel comes once the request waits in its handler.
    std::thread canceller;
    if (c.cancelled) {
      canceller = std::thread([&] {
        std::unique_lock<std::mutex> hold(gate->mutex);
        gate->changed.wait(hold, [&] { return gate->entered > before; });
        winemu::SetEvent(cancel.get());
      });
    }
    NimboStatus command_status = kStatusUndefinedError;
    std::string reply;
    EXPECT_EQ(ServiceCommsLib::SendCommand(ServiceCommsLib::GetPipeNameFilePath(), c.timeout_ms,
                                           kHeldCommand, "", command_status, reply,
                                           c.cancelled ? cancel.get() : nullptr),
              c.expected);
    EXPECT_EQ(command_status, kStatusUndefinedError);
    if (canceller.joinable()) canceller.join();
  }
  {
    std::lock_guard<std::mutex> hold(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
}

TEST(ServiceCommsClientTest, NoServerTimesOutWithinTheClientsTimeOut) {
  NimboStatus command_status = kStatusUndefinedError;
  std::string reply;
  EXPECT_EQ(ServiceCommsLib::SendCommand(u"C:\\no-such-dir\\ServiceCommsPipe", 500, 12, "",
                                         command_status, reply),
            kStatusTimeoutOccurred);
  EXPECT_EQ(command_status, kStatusUndefinedError);
  EXPECT_EQ(ServiceCommsLib::SendCommand(u"C:\\x", 500, 12, std::string(65536, 'x'), command_status,
                                         reply),
            kStatusTooBig);
}

// ---- A server in a second process ---------------------------------------

// The features the server child answers the commands with: two actions,
// one of them cancellable, a metrics document, no agent link, and neither
// metadata nor diagnostics.
class ChildFeatures : public LocalCommands::Features {
 public:
  bool AgentConnected() override { return false; }
  bool AgentPid(uint32_t&) override { return false; }
  NimboStatus ListActions(std::vector<LocalCommands::ActionSummary>& out) override {
    out = {{"a1", "running", "first", "isolate"}, {"a2", "queued", "", "kill-process"}};
    return kStatusSuccess;
  }
  NimboStatus CancelAction(const std::string& id) override {
    return id == "a1" ? kStatusCanceled : kStatusNotFound;
  }
  NimboStatus SendMetadataOffSchedule() override { return kStatusNotImplemented; }
  NimboStatus BuildMetricsDocument(Quorvel::QuorvelMap& document) override {
    return document.FromJson(Metrics("1000", "10", "20", "50", ""), 1);
  }
  void ClearManagementBackoff() override {}
  // Flag bit 1 (no client sets it) stands for a bundle written; otherwise
  // there is none in this build.
  NimboStatus WriteDiagnosticsArchive(WString& path, uint8_t flags) override {
    if ((flags & 2) == 0) return kStatusNotImplemented;
    path = u"C:\\endpoint-diagnostics-test.zip";
    return kStatusSuccess;
  }
};

// The server half of the two-process tests: runs only when the test
// program is started with the child variable set.
TEST(ServiceCommsChild, Serve) {
  const char* root = std::getenv(kChildEnv);
  if (root == nullptr) GTEST_SKIP() << "only as the server child";
  winemu::SetSandboxRoot(root);
  (void)LocalCommands::UseFeatures(std::make_shared<ChildFeatures>());
  ASSERT_EQ(LocalCommands::RegisterLocalCommandHandlers(), 0);
  ASSERT_EQ(ServiceComms::PluginStart(), 0);
  Mutex::WakeableWait& stop = EndpointCore::StopObject();
  for (int i = 0; i < 600 && !stop.IsStopRequested(); ++i) (void)stop.WaitMilliseconds(100);
  ServiceComms::PluginStop();
  ::_exit(stop.IsStopRequested() ? 0 : 9);
}

class TwoProcessTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    server_ = ::fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      ::setenv(kChildEnv, root_.c_str(), 1);
      ::execl("/proc/self/exe", "service_test", "--gtest_filter=ServiceCommsChild.Serve",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    tktest::SandboxFixture::TearDown();
  }
  static std::string Captured(const std::function<NimboStatus()>& command, NimboStatus& status) {
    testing::internal::CaptureStdout();
    status = command();
    return testing::internal::GetCapturedStdout();
  }
  pid_t server_ = -1;
};

TEST_F(TwoProcessTest, ClientCommandsAgainstARunningServer) {
  // The server publishes its name once it listens; the health check waits
  // for it in 500 ms steps.
  ASSERT_EQ(ServiceComms::SendHealthCheck(), 0);

  NimboStatus status = kStatusUndefinedError;
  std::string out = Captured([] { return ServiceComms::ShowStatus(0, ""); }, status);
  EXPECT_EQ(status, 0);
  // The head of the human form; the queues' figures follow it.
  EXPECT_EQ(out.rfind("- tarnvik-agent\n  - status: (FAILED) Not connected\n- tarnvik-endpoint\n"
                      "  - status: (HEALTHY) Running (no policy)\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\n- queues\n  - events: depth 0 of 20000, delayed 0, dropped 0\n"),
            std::string::npos)
      << out;
  out = Captured([] { return ServiceComms::ShowStatus(1, ""); }, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("  - info\n    - version: 9.5.8\n    - commit: "), std::string::npos) << out;
  EXPECT_EQ(out.find("PID"), std::string::npos) << out;
  out = Captured([] { return ServiceComms::ShowStatus(2, ""); }, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find(R"("tarnvik-agent":{"status":"(FAILED) Not connected"})"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("policy":{})"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("id")"), std::string::npos) << out;

  out = Captured([] { return ServiceComms::RunActionsCommand("", 0); }, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "Current actions:\n0  ID: a1, Type: isolate, State: running\n"
            "1  ID: a2, Type: kill-process, State: queued\n");
  out = Captured([] { return ServiceComms::RunActionsCommand("a1", 0); }, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "Action id a1 cancelled successfully\n");
  out = Captured([] { return ServiceComms::RunActionsCommand("zz", 0); }, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "Action id zz not found\n");

  // No metadata feature and no diagnostics bundle in this build: both fail
  // and say so (the service answered: the client does not ask whether it
  // runs).
  {
    tktest::LogCapture capture(kLogError);
    EXPECT_EQ(ServiceComms::SendMetadataCommand(), kStatusNotImplemented);
    EXPECT_EQ(capture.Count(kLogError,
                            "Failure sending Vodazere Send Metadata command. Send status: Success. "
                            "Command Status: Not implemented"),
              1u);
  }
  constexpr char kCollecting[] =
      "Collecting logs, metrics, the policy response and the redacted configuration (up to 60 s)\n";
  out = Captured([] { return ServiceComms::SendDiagnosticsCommand(0); }, status);
  EXPECT_EQ(status, kStatusNotImplemented);
  EXPECT_EQ(out, std::string(kCollecting) +
                     "The endpoint could not create the diagnostics output: Not implemented\n\n");
  // A bundle written: named by the host's path, with no warning after it
  // (the bundle holds no secret).
  out = Captured([] { return ServiceComms::SendDiagnosticsCommand(2); }, status);
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(out, std::string(kCollecting) + "Created endpoint diagnostics output located at " +
                     root_ + "/endpoint-diagnostics-test.zip\n\n");

  // The metrics document lands in the cache directory, replaced each time.
  ASSERT_EQ(EndpointDiagnostics::RequestMetricsDocument(), 0);
  ASSERT_EQ(EndpointDiagnostics::RequestMetricsDocument(), 0);
  Buffer file;
  ASSERT_EQ(Vantrell::File::ReadWholeFile(EndpointDiagnostics::MetricsDocumentPath(), file, false,
                                          1 << 20),
            0);
  Top::SamplerState state;
  Top::UsageSample sample;
  ASSERT_EQ(Top::TakeSample(state, file, sample), 0);
  EXPECT_EQ(state.previous.size(), 2u);

  // Stop: answered, then the server process ends and its name file goes.
  EXPECT_EQ(ServiceComms::SendStopCommand("", ""), 0);
  int exit_status = 0;
  ASSERT_EQ(::waitpid(server_, &exit_status, 0), server_);
  server_ = -1;
  ASSERT_TRUE(WIFEXITED(exit_status));
  EXPECT_EQ(WEXITSTATUS(exit_status), 0);
  NimboStatus command_status = kStatusUndefinedError;
  std::string reply;
  EXPECT_EQ(ServiceCommsLib::SendCommand(ServiceCommsLib::GetPipeNameFilePath(), 500, 12, "",
                                         command_status, reply),
            kStatusTimeoutOccurred);
}

}  // namespace
