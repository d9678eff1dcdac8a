// Live, as root: the real driver host watches two private directories, one
// in /tmp and one in /dev/shm; the process source, the events queue and the
// rules engine run as the service runs them, with the rules `make run`
// installs in prevent mode. Real programs started there (copies of sleep,
// sh, socat, curl and chmod) raise the rules' alerts: a program from /tmp, a
// shell started by socat over a TCP connection on 127.0.0.1, a download from
// a server on 127.0.0.1 followed by a chmod and an exec by one shell, and a
// program from /dev/shm, which is ended before its alert goes out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/time/cron.h"
#include "driverlink/kernel_feature.h"
#include "events/sources/process/live_process_road_test_util.h"
#include "policy/apply/policy_response.h"
#include "rules/engine/engine/engine_services_test_util.h"
#include "rules/engine/engine/engine_thread.h"
#include "rules/engine/engine/evaluation.h"
#include "rules/engine/responses/response_job.h"
#include "rules/engine/responses/response_services_test_util.h"
#include "rules/engine/rules/ruleset_loader.h"
#include "testing/local_run_rules.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/system/services/driver_service.h"

extern char** environ;

namespace RulesEngine {
namespace {

// One alert as the test keeps it.
struct Caught {
  std::string rule;
  std::string executable;
  std::string responses;  // the "Responses" list as JSON, empty without one
};

// Serves one HTTP response with the bytes of /bin/true to every connection
// on 127.0.0.1, on a port of the system's choosing.
class DownloadServer {
 public:
  DownloadServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DownloadServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    std::ifstream image("/bin/true", std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(image)), {});
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      (void)::recv(client, request, sizeof request, 0);
      for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class LocalRunRulesLiveTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "the driver host's execution feed needs root (fanotify permission events)";
    }
    for (const char* tool : {"socat", "curl"}) {
      if (::access(("/usr/bin/" + std::string(tool)).c_str(), X_OK) != 0) {
        GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
      }
    }
    live_ = true;
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(Cron::GetInstance()->Start(), kStatusSuccess);
    // Outside the sandbox, so that the agent names them as the host's own
    // Z:\tmp\... and Z:\dev\shm\...; unique to this run.
    const std::string tag = "tk-rules-live-" + std::to_string(::getpid());
    tmp_ = "/tmp/" + tag;
    shm_ = "/dev/shm/" + tag;
    std::filesystem::create_directories(tmp_);
    std::filesystem::create_directories(shm_);
    std::filesystem::create_directories(root_ + "/run");
    for (const char* tool : {"sh", "socat", "curl", "chmod", "sleep"}) {
      std::filesystem::copy_file(std::string("/bin/") + tool, tmp_ + "/" + tool);
    }
    std::filesystem::copy_file("/bin/sleep", shm_ + "/sleep");
    winemu::SetDriverServiceImage(Highreed::kDriverServiceName,
                                  {TK_DRIVER_HOST_PATH,
                                   root_ + "/run",
                                   {"--exec-watch", tmp_, "--exec-watch", shm_, "--no-enumerate"}});
    // The rules engine is the queue's one subscriber, as in the service. The
    // sensor sees every exec of the host, and other runs of this test (other
    // trees, at the same time) start programs from their own directories in
    // /dev/shm, which the kill rule would end: only this run's programs are
    // evaluated. The cache still takes in every process (parents included).
    own_programs_ = {WindowsName(tmp_ + "/"), WindowsName(shm_ + "/")};
    road_ = std::make_unique<tktest::LiveProcessRoad>([this](const std::shared_ptr<Event>& event) {
      if (IsOwnProgram(*event)) OnEvent(event, &rules_);
    });

    ResponseActions::ResponsePoolOptions options;
    options.threads = 2;
    options.queueCapacity = 8;
    options.services = std::make_shared<tktest::TestResponseServices>(
        road_->cache(), [this](Quorvel::QuorvelMap& alert) { return Keep(alert); });
    pool_ = std::make_unique<ResponseActions::RuleResponsePool>(
        std::make_shared<ResponseActions::ResponseThreadList>(), std::move(options));
    rules_.services = std::make_shared<tktest::TestEngineServices>(
        [this](Quorvel::QuorvelMap& alert) { return Keep(alert); }, &road_->cache(), pool_.get());
    RulesetResult result;
    result.status = Response::kActionSuccess;
    ASSERT_EQ(LoadRuleset(rules_, Buffer(tktest::LocalRunRulesArtifact()), Production, 2, result),
              kStatusSuccess);
    ASSERT_EQ(result.status, Response::kActionSuccess) << result.message;
  }

  void TearDown() override {
    if (live_) {
      EXPECT_EQ(Stop(rules_), kStatusSuccess);
      if (pool_) ResponseActions::StopRuleResponses(*pool_);
      if (road_) road_->Stop();
      Cron::Teardown();
      winemu::SetKernelObjectDirectory("");
      std::error_code error;
      std::filesystem::remove_all(tmp_, error);
      std::filesystem::remove_all(shm_, error);
    }
    SandboxFixture::TearDown();
  }

  // Connects the driver host and starts the queue, the process source and
  // the engine; false (the test skips) where the host cannot watch execs.
  bool StartSensor() {
    if (!road_->Start()) return false;
    EXPECT_EQ(Start(rules_), kStatusSuccess);
    return true;
  }

  NimboStatus Keep(Quorvel::QuorvelMap& alert) {
    Caught caught;
    EXPECT_EQ(alert.GetStringByPath("rule.id", caught.rule), kStatusSuccess);
    (void)alert.GetStringByPath("process.executable", caught.executable);
    // The list as the output's JSON text writes it.
    Quorvel::QuorvelVector* responses = nullptr;
    if (alert.GetVector("Responses", responses) == kStatusSuccess && responses != nullptr) {
      std::string text;
      (void)alert.ToJson(text);
      const size_t at = text.find("\"Responses\":");
      if (at != std::string::npos) caught.responses = text.substr(at);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    caught_.push_back(std::move(caught));
    return kStatusSuccess;
  }

  // Waits (real time, at most 60 s) for an alert of `rule` whose process's
  // executable ends with `tail`.
  Caught WaitForAlert(const std::string& rule, const std::string& tail) {
    Caught found;
    (void)tktest::WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          for (const Caught& caught : caught_) {
            if (caught.rule == rule && caught.executable.size() >= tail.size() &&
                caught.executable.compare(caught.executable.size() - tail.size(), tail.size(),
                                          tail) == 0) {
              found = caught;
              return true;
            }
          }
          return false;
        },
        {std::chrono::seconds(60), std::chrono::milliseconds(5)});
    return found;
  }

  // Runs `script` with the watched copy of sh; its exit status.
  int RunShell(const std::string& script) {
    const std::string shell = tmp_ + "/sh";
    char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"),
                    const_cast<char*>(script.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, shell.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The Windows form of a path of this host, as the agent names it.
  static std::string HostName(const std::string& path) {
    std::string name = "Z:" + path;
    for (char& c : name) {
      if (c == '/') c = '\\';
    }
    return name;
  }
  static WString WindowsName(const std::string& path) {
    const std::string name = HostName(path);
    return WString(name.begin(), name.end());  // the paths of this test are ASCII
  }

  // The event is about a program in one of this run's directories.
  bool IsOwnProgram(const Event& event) const {
    const WString path = event.GetProcessPath();
    for (const WString& directory : own_programs_) {
      if (path.compare(0, directory.size(), directory) == 0) return true;
    }
    return false;
  }

  bool live_ = false;
  std::string tmp_;
  std::string shm_;
  std::vector<WString> own_programs_;
  // Before the pool and the engine, which keep its cache: it goes after them.
  std::unique_ptr<tktest::LiveProcessRoad> road_;
  std::unique_ptr<ResponseActions::RuleResponsePool> pool_;
  EngineState rules_;
  std::mutex mutex_;
  std::vector<Caught> caught_;
};

TEST_F(LocalRunRulesLiveTest, RealBehaviourRaisesTheRulesAlertsAndTheShmProgramIsEnded) {
  if (!StartSensor()) GTEST_SKIP() << "the driver host did not start here";

  // A program from /tmp.
  ASSERT_EQ(RunShell("'" + tmp_ + "/sleep' 0; echo done"), 0);
  EXPECT_FALSE(WaitForAlert(tktest::kRuleTmpProgram, HostName(tmp_ + "/sleep")).rule.empty());

  // A program from /dev/shm: ended (by the signal of the kill) and said so.
  const int shm_status = RunShell("'" + shm_ + "/sleep' 60; exit $?");
  EXPECT_EQ(shm_status, 128 + SIGKILL);
  const Caught killed = WaitForAlert(tktest::kRuleShmProgramKilled, HostName(shm_ + "/sleep"));
  ASSERT_FALSE(killed.rule.empty());
  EXPECT_NE(killed.responses.find(R"("action":"kill_process")"), std::string::npos)
      << killed.responses;
  EXPECT_NE(killed.responses.find(R"("result":0)"), std::string::npos) << killed.responses;

  // A shell started by socat for a connection on 127.0.0.1.
  ASSERT_EQ(RunShell("'" + tmp_ + "/socat' TCP-LISTEN:0,bind=127.0.0.1 EXEC:'" + tmp_ +
                     "/sh' & listener=$!; "
                     "for i in $(seq 500); do "
                     "port=$(ss -ltnpH 2>/dev/null | grep \"pid=$listener,\" | "
                     "sed -n 's/.*127.0.0.1:\\([0-9]*\\).*/\\1/p'); "
                     "[ -n \"$port\" ] && break; sleep 0.02; done; "
                     "echo exit | '" +
                     tmp_ + "/socat' - TCP:127.0.0.1:$port; wait $listener"),
            0);
  EXPECT_FALSE(WaitForAlert(tktest::kRuleNetworkShell, HostName(tmp_ + "/sh")).rule.empty());

  // A download from 127.0.0.1, a chmod and an exec from /tmp by one shell.
  DownloadServer server;
  ASSERT_NE(server.port(), 0);
  ASSERT_EQ(RunShell("'" + tmp_ + "/curl' -sf -o '" + tmp_ + "/payload' http://127.0.0.1:" +
                     std::to_string(server.port()) + "/payload && '" + tmp_ + "/chmod' +x '" +
                     tmp_ + "/payload' && '" + tmp_ + "/payload'; echo $?"),
            0);
  EXPECT_FALSE(WaitForAlert(tktest::kRuleDownloadChmodExec, HostName(tmp_ + "/curl")).rule.empty());
}

}  // namespace
}  // namespace RulesEngine
