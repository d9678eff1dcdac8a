// `make run` as a user runs it, as root: the built program beside the local
// management agent (in this process, with the policy and the artifacts of
// tarnvik-agent-peer), in a sandbox of its own. The run reports HEALTHY
// with no error line, its status shows the queues and the per-source
// figures, and a SIGINT right after a burst of real execs keeps every exec
// the agent took in: the ones not in the file at the stop are in the
// document log, and the next start writes them; their creations carry call
// stacks whose frames name their modules. A login record appended to
// the login-record file the run follows (the test's own, by setting) comes
// out as a logon document. One API call of each provider without a source
// on this host, handed to the run by tarnvik-inject-api, comes out as an
// "api" document.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "events/etw/etw_context.h"
#include "testing/agent_peer.h"
#include "testing/agent_peer/local_run_setup.h"
#include "testing/policy_signer.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"

namespace {

constexpr int kBurst = 100;

// The program run as a child with the sandbox; its standard output and
// error go to `log`. Everything the child needs is made before the fork:
// after it, in a copy of this multi-threaded process, only async-signal-safe
// calls run.
pid_t StartProgram(const std::string& root, const std::string& log,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& settings = {}) {
  std::vector<std::string> strings = {TK_ENDPOINT_PROGRAM};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  variables.push_back("TARNVIK_SANDBOX_ROOT=" + root);
  variables.insert(variables.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  for (std::string& text : variables) envp.push_back(text.data());
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `program` with `args` to its end; its exit status (-1 when it did
// not exit), its output in `log`.
int RunToEnd(const std::string& program, const std::vector<std::string>& args,
             const std::string& log) {
  std::vector<std::string> strings = {program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The lines of `text` that hold " error: " (the log's level field).
std::vector<std::string> ErrorLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.find(": error: ") != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The frame texts ("symbol_info") of the documents in the file at `path`
// that hold `marker`, other than those of frames whose module was not
// found ("Unknown...") or that lie outside any module ("Unbacked...").
std::vector<std::string> NamedFrames(const std::string& path, const std::string& marker) {
  std::vector<std::string> named;
  const std::string text = ReadAll(path);
  const std::string key = "\"symbol_info\":\"";
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find(marker) == std::string::npos) continue;
    for (size_t found = line.find(key); found != std::string::npos;
         found = line.find(key, found + key.size())) {
      const size_t begin = found + key.size();
      const std::string symbol = line.substr(begin, line.find('"', begin) - begin);
      if (symbol.rfind("Unknown", 0) != 0 && symbol.rfind("Unbacked", 0) != 0) {
        named.push_back(symbol);
      }
    }
  }
  return named;
}

// The processes whose creations the run dropped with a line (its
// kernel-message queue was full): "Dropping message of type SYNC_PROCESS
// (90000002) from PID <pid>".
std::set<uint64_t> DroppedCreations(const std::string& log) {
  std::set<uint64_t> pids;
  const std::string key = "Dropping message of type SYNC_PROCESS (90000002) from PID ";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + key.size())) {
    pids.insert(std::strtoull(log.c_str() + at + key.size(), nullptr, 10));
  }
  return pids;
}

class LocalRunTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the local run's driver host needs root";
    SandboxFixture::SetUp();
    artifacts_ = std::make_unique<tktest::LocalRunArtifacts>();
    ASSERT_TRUE(artifacts_->ok());
    ASSERT_TRUE(tktest::InstallLocalRunArtifacts(*artifacts_));
    ASSERT_TRUE(peer_.Start());
    peer_.SetExpected(
        tktest::LocalRunExpected(signer_, *artifacts_, tktest::kLocalRunOutputPath, proto::INFO));
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    if (agent_ > 0) Interrupt();
    peer_.Stop();
    SandboxFixture::TearDown();
  }

  std::string Log(int run) const { return root_ + "/endpoint-" + std::to_string(run) + ".log"; }
  std::string Output() const {
    return root_ + "/Program Files/Tarnvik/Vodazere/state/local-output.ndjson";
  }
  void Start(int run, const std::vector<std::string>& settings = {}) {
    agent_ = StartProgram(root_, Log(run), {"run"}, settings);
  }
  // SIGINT, as Ctrl+C sends it; the exit status.
  int Interrupt() {
    kill(agent_, SIGINT);
    int status = 0;
    (void)waitpid(agent_, &status, 0);
    agent_ = 0;
    return status;
  }
  // HEALTHY check-ins so far.
  size_t Healthy() const {
    size_t count = 0;
    for (const proto::CheckinObserved& report : peer_.Observed()) {
      if (report.units_size() != 0 && report.units(0).state() == proto::HEALTHY) ++count;
    }
    return count;
  }
  std::string Status(int run) {
    const std::string log = root_ + "/status-" + std::to_string(run) + ".log";
    const pid_t status = StartProgram(root_, log, {"status"});
    int code = -1;
    EXPECT_EQ(waitpid(status, &code, 0), status);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << ReadAll(log);
    return ReadAll(log);
  }
  // The burst's markers in the output file.
  std::set<int> Markers(const std::string& prefix) const {
    std::set<int> seen;
    const std::string text = ReadAll(Output());
    for (size_t at = text.find(prefix); at != std::string::npos;
         at = text.find(prefix, at + prefix.size())) {
      seen.insert(std::atoi(text.c_str() + at + prefix.size()));
    }
    return seen;
  }

  tktest::PolicySigner signer_;
  tktest::AgentPeer peer_;
  std::unique_ptr<tktest::LocalRunArtifacts> artifacts_;
  pid_t agent_ = 0;
};

TEST_F(LocalRunTest, RunsHealthyAndAnInterruptAfterABurstKeepsEveryExec) {
  Start(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return Healthy() >= 1; }, std::chrono::seconds(120)))
      << ReadAll(Log(1));
  const std::string status = Status(1);
  EXPECT_NE(status.find("(HEALTHY) Running"), std::string::npos) << status;
  for (const char* line : {"- queues", "  - events: depth ", "    - process: in ",
                           "  - driver link: dropped ", "  - output: sent "}) {
    EXPECT_NE(status.find(line), std::string::npos) << line << "\n" << status;
  }

  // A burst of real execs, one after another; each exec waited for the
  // agent's verdict on its creation, so the agent took each one in, or
  // dropped it with a line that names its process: the agent sees every
  // exec of the host, and on a busy one (other agents' tests, builds) its
  // kernel-message queue may be full. Every other exec must come out.
  const std::string prefix = "tk-local-run-" + std::to_string(getpid()) + "-";
  std::vector<pid_t> children;
  for (int i = 0; i < kBurst; ++i) {
    const std::string marker = prefix + std::to_string(i);
    const pid_t child = fork();
    if (child == 0) {
      execl("/usr/bin/true", "/usr/bin/true", marker.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
    int code = 0;
    ASSERT_EQ(waitpid(child, &code, 0), child);
  }
  const int stopped = Interrupt();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << ReadAll(Log(1));
  const size_t at_stop = Markers(prefix).size();
  const std::set<uint64_t> dropped = DroppedCreations(ReadAll(Log(1)));

  const size_t healthy = Healthy();
  Start(2);
  std::set<int> seen;
  size_t accounted = 0;
  const bool all = tktest::WaitFor(
      [&] {
        seen = Markers(prefix);
        accounted = 0;
        for (int i = 0; i < kBurst; ++i) {
          if (seen.count(i) != 0 || dropped.count(static_cast<uint64_t>(children[i])) != 0) {
            ++accounted;
          }
        }
        return accounted == static_cast<size_t>(kBurst);
      },
      tktest::WaitBound(std::chrono::seconds(120), std::chrono::milliseconds(50)));
  EXPECT_TRUE(all) << seen.size() << " of " << kBurst << " execs in the file (" << at_stop
                   << " at the stop), " << kBurst - accounted
                   << " neither there nor dropped with a line";
  // Each exec's creation carries the call stack of its thread before the
  // exec (this process's copy), its frames named by their modules.
  const std::vector<std::string> named = NamedFrames(Output(), prefix);
  EXPECT_FALSE(named.empty()) << "no named frame in a creation of the burst";
  ASSERT_TRUE(tktest::WaitFor([&] { return Healthy() > healthy; }, std::chrono::seconds(120)));
  EXPECT_EQ(WEXITSTATUS(Interrupt()), 0);
  for (int run : {1, 2}) {
    EXPECT_EQ(ErrorLines(ReadAll(Log(run))), std::vector<std::string>()) << "run " << run;
  }
}

TEST_F(LocalRunTest, ALoginRecordAppendedToTheFollowedFileBecomesALogonDocument) {
  const std::string wtmp = root_ + "/wtmp";
  const std::string btmp = root_ + "/btmp";
  // The C library appends only to files that exist, as the host's do.
  for (const std::string& path : {wtmp, btmp}) std::ofstream(path).flush();
  Start(1, {"TARNVIK_LIVE_WTMP=" + wtmp, "TARNVIK_LIVE_BTMP=" + btmp});
  ASSERT_TRUE(tktest::WaitFor([&] { return Healthy() >= 1; }, std::chrono::seconds(120)))
      << ReadAll(Log(1));

  // A line of this test's own: the run's documents carry it back.
  const std::string line = "pts/" + std::to_string(700 + getpid() % 200);
  const std::string host = "192.0.2." + std::to_string(1 + getpid() % 250);
  utmpx entry{};
  entry.ut_type = USER_PROCESS;
  entry.ut_pid = getpid();
  std::strncpy(entry.ut_user, "root", sizeof entry.ut_user);
  std::strncpy(entry.ut_line, line.c_str(), sizeof entry.ut_line);
  std::strncpy(entry.ut_host, host.c_str(), sizeof entry.ut_host);
  entry.ut_tv.tv_sec = 1760000000;
  // The feed follows the file once the security events are on, which may
  // be a little after the first healthy check-in: the record is appended
  // again until a document shows it (a record written before the feed
  // started is history, not an event).
  std::string document;
  const bool seen = tktest::WaitFor(
      [&] {
        const std::string text = ReadAll(Output());
        for (size_t at = text.find(host); at != std::string::npos; at = text.find(host, at + 1)) {
          const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at);
          const size_t end = std::min(text.find('\n', at), text.size());
          const std::string candidate = text.substr(begin, end - begin);
          if (candidate.find("\"4624\"") != std::string::npos) {
            document = candidate;
            return true;
          }
        }
        updwtmpx(wtmp.c_str(), &entry);
        return false;
      },
      tktest::WaitBound(std::chrono::seconds(120), std::chrono::milliseconds(500)));
  ASSERT_TRUE(seen) << ReadAll(Log(1));
  EXPECT_NE(document.find("log_on"), std::string::npos) << document;
  EXPECT_NE(document.find("RemoteInteractive"), std::string::npos) << document;
  EXPECT_EQ(WEXITSTATUS(Interrupt()), 0);
  EXPECT_EQ(ErrorLines(ReadAll(Log(1))), std::vector<std::string>());
}

TEST_F(LocalRunTest, AnInjectedCallOfEachApiProviderBecomesAnApiDocument) {
  // As the service runs on Windows: a protected anti-malware process, which
  // the Threat-Intelligence providers need.
  Start(1, {"TARNVIK_PROCESS_PROTECTION=31"});
  ASSERT_TRUE(tktest::WaitFor([&] { return Healthy() >= 1; }, std::chrono::seconds(120)))
      << ReadAll(Log(1));
  const std::string socket = root_ + "/etw-" + std::to_string(agent_) + "/injection";
  const std::string tool_log = root_ + "/inject-api.log";
  // Each provider in the order of the tool's kinds, with the provider name
  // its documents carry.
  const std::pair<const char*, const char*> kinds[] = {
      {"ti", "Microsoft-Windows-Threat-Intelligence"},
      {"win32k", "Microsoft-Windows-Win32k"},
      {"wmi", "Microsoft-Windows-WMI-Activity"},
      {"tcpip", "Microsoft-Windows-TCPIP"},
      {"device", "AttackSurfaceMonitor"},
      {"amsi", "Microsoft-Antimalware-Scan-Interface"},
      {"ldap", "Microsoft-Windows-LDAP-Client"},
  };
  for (const auto& [kind, provider] : kinds) {
    // The sessions come up with the policy's API events, which may be a
    // little after the first healthy check-in: the tool exits 0 once a
    // session took every event of its kind.
    const bool taken = tktest::WaitFor(
        [&] {
          return RunToEnd(TK_INJECT_API_PROGRAM, {socket, kind}, tool_log) == 0;
        },
        tktest::WaitBound(std::chrono::seconds(120), std::chrono::milliseconds(250)));
    ASSERT_TRUE(taken) << kind << ": " << ReadAll(tool_log) << ReadAll(Log(1));
  }
  for (const auto& [kind, provider] : kinds) {
    const std::string name = provider;
    const bool documented = tktest::WaitFor(
        [&] {
          const std::string text = ReadAll(Output());
          size_t at = 0;
          while (at < text.size()) {
            const size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            if (line.find("\"endpoint.events.api\"") != std::string::npos &&
                line.find(name) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        tktest::WaitBound(std::chrono::seconds(60), std::chrono::milliseconds(250)));
    EXPECT_TRUE(documented) << kind << ": no \"api\" document of " << name;
  }
  EXPECT_EQ(WEXITSTATUS(Interrupt()), 0);
  EXPECT_EQ(ErrorLines(ReadAll(Log(1))), std::vector<std::string>());
}

}  // namespace
