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
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events/etw/etw_context.h"
#include "platform/hashing/hash.h"
#include "testing/agent_peer.h"
#include "testing/agent_peer/local_run_setup.h"
#include "testing/artifact_server.h"
#include "testing/cloud_peer.h"
#include "testing/local_run_config/own_config.h"
#include "testing/policy_signer.h"
#include "testing/sandbox_fixture.h"
#include "testing/test_certificates.h"
#include "testing/wait_for.h"
#include "winemu/security/cert_stores.h"

namespace {

constexpr int kBurst = 100;

// The program run as a child with the sandbox; its standard output and
// error go to `log`. Everything the child needs is made before the fork:
// after it, in a copy of this multi-threaded process, only async-signal-safe
// calls run.
pid_t StartProgram(const std::string& root, const std::string& log,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& settings = {},
                   const char* program = TK_ENDPOINT_PROGRAM) {
  std::vector<std::string> strings = {program};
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
    // A test that is killed takes its agent with it: an agent left running
    // watches the host's files for ever and gets in other tests' way.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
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

// What make run hands the agent beside the peer program: the digest of the
// peer's test credential in the sandbox at `root`, for the policy's QA
// hooks (an agent without it logs the policy's credential as incorrect).
std::vector<std::string> PeerQaSettings(const std::string& root) {
  const std::string log = root + "/qa-digest.log";
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, 1) < 0) _exit(126);
    setenv("TARNVIK_SANDBOX_ROOT", root.c_str(), 1);
    execl(TK_AGENT_PEER_PROGRAM, TK_AGENT_PEER_PROGRAM, "qa-digest", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(log);
  std::string digest = ReadAll(log);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
  return {"TARNVIK_QA_CREDENTIAL_DIGEST=" + digest};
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

// Every file of the agent's own log directory, one after another: the
// run's console shows its notices only, and a line of a lower level (a
// drop at the full queue is an info line) is in these files alone.
std::string AgentLogFiles(const std::string& directory) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    if (entry.is_regular_file(ec)) paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  std::string text;
  for (const std::string& path : paths) text += ReadAll(path);
  return text;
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
  std::string LogDirectory() const { return root_ + "/Program Files/Tarnvik/Vodazere/state/log"; }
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

// The run with its cloud peer, as `make run` has it: the agent is told the
// digest of the run's test credential, and its policy points the staged
// rollout at the peer.
class LocalRunRolloutTest : public LocalRunTest {
 protected:
  void SetUp() override {
    LocalRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(cloud_.ok());
    cloud_.SetManifestAnswer("candidate", artifacts_->CandidateManifestUrl());
    cloud_.server().SetFallbackResponse(tktest::CloudPeer::Json(R"({"conclusion": "none"})"));
    // The peer's CA in the sandbox's machine root store, as the run's
    // program puts it there.
    winemu::HCERTSTORE store = winemu::CertOpenStore(
        winemu::CERT_STORE_PROV_SYSTEM_W, 0, 0, winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT");
    if (store != nullptr) (void)winemu::CertCloseStore(store, 0);
    const std::string& der = tktest::TestCertificates::Get().ca.der;
    ASSERT_TRUE(winemu::AddCertificateToSystemStore(
        winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT",
        std::vector<uint8_t>(der.begin(), der.end()), "tarnvik-local-run-ca.pem"));
    artifacts_->SetCloudServicesUrl(cloud_.BaseUrl());
    artifacts_->SetQaCredential(kCredential);
    peer_.SetExpected(
        tktest::LocalRunExpected(signer_, *artifacts_, tktest::kLocalRunOutputPath, proto::INFO));
  }
  // A telemetry report of `message` reached the peer (holding `also`).
  bool Reported(const std::string& message, const std::string& also = "") const {
    for (const std::string& report : cloud_.TelemetryReports()) {
      if (report.find("\"message\":\"" + message + "\"") != std::string::npos &&
          report.find(also) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  static constexpr const char* kCredential =
      "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  tktest::CloudPeer cloud_;
};

TEST_F(LocalRunRolloutTest, TheRunTestsTheCandidateItsCloudPeerAssigns) {
  Start(1, {"TARNVIK_QA_CREDENTIAL_DIGEST=" + tktest::Sha256Hex(kCredential)});
  // The manifest is checked a minute after the policy applies.
  const tktest::WaitBound bound(std::chrono::seconds(240), std::chrono::milliseconds(200));
  ASSERT_TRUE(tktest::WaitFor([&] { return Reported("health ping"); }, bound)) << ReadAll(Log(1));
  EXPECT_TRUE(tktest::WaitFor([&] { return cloud_.ManifestRequestCount() > 0; }, bound));
  EXPECT_TRUE(tktest::WaitFor([&] { return Reported("applying staged artifacts"); }, bound))
      << "the candidate " << artifacts_->candidate_version() << " was taken in";
  EXPECT_TRUE(Reported("health ping", "\"eligible\":true"))
      << "the endpoint took part in the rollout";
  EXPECT_EQ(Interrupt(), 0);
}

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
  // The drop lines are where the agent logs them: its console and its log
  // files (the stop wrote what its log queue held).
  const std::set<uint64_t> dropped =
      DroppedCreations(ReadAll(Log(1)) + AgentLogFiles(LogDirectory()));

  const size_t healthy = Healthy();
  Start(2);
  std::set<int> seen;
  size_t accounted = 0;
  std::string missing;  // "<index> (PID <pid>)" of each exec not accounted for
  const bool all = tktest::WaitFor(
      [&] {
        seen = Markers(prefix);
        accounted = 0;
        missing.clear();
        for (int i = 0; i < kBurst; ++i) {
          if (seen.count(i) != 0 || dropped.count(static_cast<uint64_t>(children[i])) != 0) {
            ++accounted;
          } else {
            missing += " " + std::to_string(i) + " (PID " + std::to_string(children[i]) + ")";
          }
        }
        return accounted == static_cast<size_t>(kBurst);
      },
      tktest::WaitBound(std::chrono::seconds(120), std::chrono::milliseconds(50)));
  EXPECT_TRUE(all) << seen.size() << " of " << kBurst << " execs in the file (" << at_stop
                   << " at the stop), " << dropped.size() << " creations dropped with a line, "
                   << kBurst - accounted << " neither there nor dropped with a line:" << missing;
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
        [&, kind = kind] {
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

// The lines of `text` after the first that holds `marker` (none when no
// line holds it).
std::vector<std::string> LinesAfter(const std::string& text, const std::string& marker) {
  std::vector<std::string> lines;
  const size_t found = text.find(marker);
  if (found == std::string::npos) return lines;
  size_t at = text.find('\n', found);
  while (at != std::string::npos && at + 1 < text.size()) {
    const size_t end = std::min(text.find('\n', at + 1), text.size());
    lines.push_back(text.substr(at + 1, end - at - 1));
    at = end < text.size() ? end : std::string::npos;
  }
  return lines;
}

// What a person sees in the terminal of `make run`: the routine lines of a
// healthy run (each batch the output writes, the bootstrap pipe's first
// tries, the initial policy the vault does not hold yet) go to the
// diagnostic log file only; the console says when the run is ready, in
// what state, where its documents go and how to stop it, stays quiet at
// idle, and says at the stop what was written.
TEST_F(LocalRunTest, TheConsoleSaysWhenTheRunIsReadyAndStaysQuietAtIdle) {
  constexpr char kReady[] = "Tarnvik Vodazere is ready: HEALTHY; documents go to the file ";
  // How soon it is ready depends on the machine's load; the bound only
  // ends a run that never gets there.
  Start(1, {"TARNVIK_PROCESS_PROTECTION=31"});
  ASSERT_TRUE(
      tktest::WaitFor([&] { return ReadAll(Log(1)).find(kReady) != std::string::npos; },
                      tktest::WaitBound(std::chrono::seconds(120), std::chrono::milliseconds(50))))
      << ReadAll(Log(1));
  const std::string at_ready = ReadAll(Log(1));
  EXPECT_NE(at_ready.find(kReady + Output() + "; stop it with Ctrl+C or `tarnvik-endpoint stop`"),
            std::string::npos)
      << at_ready;

  // The run writes documents all the while (the host's own processes, the
  // agent's metrics); none of its batches is a console line. Twenty
  // seconds of a run at rest bring at most one line per ten seconds. The
  // test starts one process of its own, so that a host with nothing else
  // running still gives the run a document to write.
  const size_t documents_at_ready = ReadAll(Output()).size();
  const pid_t own = fork();
  ASSERT_GE(own, 0);
  if (own == 0) {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int own_status = 0;
  ASSERT_EQ(waitpid(own, &own_status, 0), own);
  constexpr auto kIdle = std::chrono::seconds(20);
  std::this_thread::sleep_for(kIdle);
  const std::string console = ReadAll(Log(1));
  const std::vector<std::string> after = LinesAfter(console, kReady);
  EXPECT_LE(after.size(), 2u) << console;
  EXPECT_GT(ReadAll(Output()).size(), documents_at_ready) << "no document written at idle";
  for (const char* routine :
       {": info: ", "FileClient wrote", "Sent ", "Failed to connect bootstrap pipe",
        "Failed to apply initial policy"}) {
    EXPECT_EQ(console.find(routine), std::string::npos) << routine << "\n" << console;
  }
  // The routine lines are in the diagnostic log file.
  std::string diagnostic;
  for (const auto& entry :
       std::filesystem::directory_iterator(root_ + "/Program Files/Tarnvik/Vodazere/state/log")) {
    diagnostic += ReadAll(entry.path().string());
  }
  EXPECT_NE(diagnostic.find("FileClient wrote"), std::string::npos);

  EXPECT_EQ(WEXITSTATUS(Interrupt()), 0);
  // The service's last line; the driver host, which shares the terminal,
  // may say after it that it saw the service end.
  std::string stopped;
  for (const std::string& line : LinesAfter(ReadAll(Log(1)), kReady)) {
    if (line.find("Tarnvik Vodazere stopped: ") != std::string::npos) stopped = line;
  }
  ASSERT_FALSE(stopped.empty()) << ReadAll(Log(1));
  EXPECT_NE(stopped.find(" documents acknowledged by the file " + Output() + "; "),
            std::string::npos)
      << stopped;
  EXPECT_NE(stopped.find(" in the document log ("), std::string::npos) << stopped;
  EXPECT_NE(stopped.find(" dropped"), std::string::npos) << stopped;
}

// The sockets under the sandbox at `root` (the pipes' and the run
// folders'), by path.
std::set<std::string> SocketsUnder(const std::string& root) {
  std::set<std::string> sockets;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_socket(ec)) sockets.insert(it->path().string());
  }
  return sockets;
}

// A hang-up (the terminal of the run closed, `kill -HUP`, a run under
// nohup whose session ends) stops the run as Ctrl+C does: the stop line,
// the diagnostic log written to its end, the driver host's run folder and
// every socket of the run gone, and a later `status` says at once that no
// agent runs.
TEST_F(LocalRunTest, AHangUpStopsTheRunAsAnInterruptDoes) {
  constexpr char kReady[] = "Tarnvik Vodazere is ready: ";
  const std::set<std::string> sockets_before = SocketsUnder(root_);
  Start(1, {"TARNVIK_PROCESS_PROTECTION=31"});
  ASSERT_TRUE(
      tktest::WaitFor([&] { return ReadAll(Log(1)).find(kReady) != std::string::npos; },
                      tktest::WaitBound(std::chrono::seconds(120), std::chrono::milliseconds(50))))
      << ReadAll(Log(1));
  const std::string run_folder = root_ + "/driver-" + std::to_string(agent_);
  ASSERT_TRUE(std::filesystem::is_directory(run_folder)) << run_folder;

  ASSERT_EQ(kill(agent_, SIGHUP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(agent_, &status, 0), agent_);
  agent_ = 0;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadAll(Log(1));
  const std::string console = ReadAll(Log(1));
  EXPECT_NE(console.find("Tarnvik Vodazere stopped: "), std::string::npos) << console;
  // The diagnostic log holds the stop's own lines, up to the shutdown of
  // the core that comes before the log's own end.
  const std::string diagnostic = AgentLogFiles(LogDirectory());
  EXPECT_NE(diagnostic.find("Exiting due to signal"), std::string::npos);
  EXPECT_NE(diagnostic.find("Canceling all HTTP sessions"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(run_folder)) << run_folder;
  for (const std::string& socket : SocketsUnder(root_)) {
    EXPECT_TRUE(sockets_before.count(socket) != 0) << "left behind: " << socket;
  }

  const std::string log = root_ + "/status-after-hang-up.log";
  const pid_t asked = StartProgram(root_, log, {"status"});
  int code = -1;
  ASSERT_EQ(waitpid(asked, &code, 0), asked);
  ASSERT_TRUE(WIFEXITED(code));
  EXPECT_EQ(WEXITSTATUS(code), 30) << ReadAll(log);
  EXPECT_NE(ReadAll(log).find("is not running"), std::string::npos) << ReadAll(log);
}

// The next `make run` on the sandbox of a run that stopped: its peer is a
// new one, on a port of its own, that comes up after the agent, which starts
// from the policy the first run stored. It is ready HEALTHY, as the first start was, its
// check-ins to the new peer are HEALTHY, and it logs no error line (the
// stored policy was applied; the agent connects a moment after the start).
TEST_F(LocalRunTest, ARestartBesideANewPeerIsHealthyWithoutAnErrorLine) {
  constexpr char kReady[] = "Tarnvik Vodazere is ready: ";
  const auto bound = tktest::WaitBound(std::chrono::seconds(120), std::chrono::milliseconds(50));
  Start(1, {"TARNVIK_PROCESS_PROTECTION=31"});
  ASSERT_TRUE(tktest::WaitFor([&] { return Healthy() >= 1; }, bound)) << ReadAll(Log(1));
  ASSERT_EQ(WEXITSTATUS(Interrupt()), 0);

  // As `make run` starts them, the agent looks for the peer before the new
  // peer listens: it is started once the agent's first apply, of the stored
  // policy, checks for it.
  peer_.Stop();
  constexpr char kChecking[] = "Checking for agent connectivity";
  const auto checks = [&] {
    const std::string text = AgentLogFiles(LogDirectory());
    size_t count = 0;
    for (size_t at = text.find(kChecking); at != std::string::npos;
         at = text.find(kChecking, at + 1)) {
      ++count;
    }
    return count;
  };
  const size_t checked = checks();
  Start(2, {"TARNVIK_PROCESS_PROTECTION=31"});
  ASSERT_TRUE(tktest::WaitFor([&] { return checks() > checked; }, bound)) << ReadAll(Log(2));
  ASSERT_TRUE(peer_.Start());
  peer_.SetExpected(
      tktest::LocalRunExpected(signer_, *artifacts_, tktest::kLocalRunOutputPath, proto::INFO));
  const size_t healthy = Healthy();
  ASSERT_TRUE(
      tktest::WaitFor([&] { return ReadAll(Log(2)).find(kReady) != std::string::npos; }, bound))
      << ReadAll(Log(2));
  const std::string console = ReadAll(Log(2));
  EXPECT_NE(console.find(std::string(kReady) + "HEALTHY;"), std::string::npos) << console;
  ASSERT_TRUE(tktest::WaitFor([&] { return Healthy() > healthy; }, bound)) << ReadAll(Log(2));
  const std::vector<proto::CheckinObserved> observed = peer_.Observed();
  ASSERT_FALSE(observed.empty());
  ASSERT_NE(observed.back().units_size(), 0);
  EXPECT_EQ(observed.back().units(0).state(), proto::HEALTHY) << observed.back().units(0).message();
  EXPECT_EQ(WEXITSTATUS(Interrupt()), 0);
  EXPECT_EQ(ErrorLines(ReadAll(Log(2))), std::vector<std::string>());
}

// The response actions "isolate" and "release" from the peer: while the
// host is isolated `status` says so and the status page's Host Isolation
// row reads "Isolated"; once released, neither does. (No namespace is
// named, so the driver host filters nothing of this host's network.)
TEST_F(LocalRunTest, StatusAndTheStatusPageSayWhenTheHostIsIsolated) {
  const auto bound = tktest::WaitBound(std::chrono::seconds(120), std::chrono::milliseconds(250));
  Start(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return Healthy() >= 1; }, bound)) << ReadAll(Log(1));
  const std::string page =
      root_ + "/Program Files/Tarnvik/Vodazere/cache/TarnvikKovagardStatus.html";
  const auto shown = [&](bool isolated) {
    // The status log is appended to: each look reads a fresh one.
    std::filesystem::remove(root_ + "/status-1.log");
    const std::string status = Status(1);
    const bool says = status.find("\n  - host isolating\n") != std::string::npos;
    const bool row =
        ReadAll(page).find(std::string("Host Isolation</td><td class=\"value\">") +
                           (isolated ? "Isolated<" : "Not isolated<")) != std::string::npos;
    return says == isolated && row;
  };
  EXPECT_TRUE(shown(false)) << Status(1) << ReadAll(page);
  const struct {
    const char* id;
    const char* command;
    bool isolated;
  } kSteps[] = {{"local-isolate-1", "isolate", true}, {"local-release-1", "release", false}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.command);
    proto::ActionRequest request;
    request.set_id(step.id);
    request.set_name(step.command);
    request.set_params(signer_.SignedAction(step.id, step.command, {tktest::kLocalRunAgentId}));
    peer_.SendAction(request);
    EXPECT_TRUE(tktest::WaitFor([&] { return shown(step.isolated); }, bound))
        << Status(1) << ReadAll(page);
  }
  EXPECT_EQ(WEXITSTATUS(Interrupt()), 0);
}

// `make run RULES=... CONFIG=...` as a person uses it: the agent peer
// program with a rule file and a settings file of their own. The own rule
// alerts on a process of this test beside the run's four, a rule with a
// typo is named in the policy response with its line, column and token,
// the documents go to the output the settings name, and a mistyped mode and
// a key the endpoint does not know are warnings naming them (the run is
// DEGRADED, never a silent success).
class LocalRunOwnConfigTest : public tktest::SandboxFixture {
 protected:
  // The peer program with `args`, once it serves, then the agent, until it
  // says it is ready.
  void StartPeerAndAgent(const std::vector<std::string>& args, const std::string& peer_log,
                         const std::string& agent_log) {
    peer_ = StartProgram(root_, peer_log, args, {}, TK_AGENT_PEER_PROGRAM);
    ASSERT_GT(peer_, 0);
    ASSERT_TRUE(
        tktest::WaitFor([&] { return ReadAll(peer_log).find("serving") != std::string::npos; },
                        std::chrono::seconds(60)))
        << ReadAll(peer_log);
    agent_ = StartProgram(root_, agent_log, {"run"}, PeerQaSettings(root_));
    ASSERT_GT(agent_, 0);
    const bool ready = tktest::WaitFor(
        [&] { return ReadAll(agent_log).find("Tarnvik Vodazere is ready: ") != std::string::npos; },
        tktest::WaitBound(std::chrono::seconds(120), std::chrono::milliseconds(50)));
    EXPECT_TRUE(ready) << ReadAll(agent_log);
  }
  // SIGINT to the agent, which ends with 0, then SIGTERM to the peer.
  void StopAgentAndPeer() {
    int status = 0;
    if (agent_ > 0) {
      kill(agent_, SIGINT);
      (void)waitpid(agent_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (peer_ > 0) {
      kill(peer_, SIGTERM);
      (void)waitpid(peer_, &status, 0);
    }
    agent_ = peer_ = 0;
  }

  pid_t peer_ = 0;
  pid_t agent_ = 0;
};

TEST_F(LocalRunOwnConfigTest, ThePeerServesOwnRulesAndSettingsAndTheirFaultsAreNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "the local run's driver host needs root";
  const std::string root = root_;
  const std::string marker = "tk-own-rule-" + std::to_string(getpid());
  std::filesystem::create_directories(root + "/own-rules");
  // The README's example rule beside a rule of this test's own.
  std::filesystem::copy_file(
      std::string(TK_SOURCE_ROOT) + "/testing/local_run_config/examples/rules/whoami.yaml",
      root + "/own-rules/whoami.yaml");
  std::ofstream(root + "/own-rules/marker.yaml")
      << "rule:\n  name: Own marker rule\n  id: own-marker-" << getpid() << "\n"
      << "query: 'process where event.type == \"start\" and process.command_line : \"*" << marker
      << "*\"'\n";
  std::ofstream(root + "/own-rules/typo.json")
      << R"({"rule": {"name": "Own typo rule"}, "query": "process whre process.name : \"x\""})";
  std::ofstream(root + "/own-settings.yaml")
      << "output:\n  file: {path: 'C:\\Program Files\\Tarnvik\\Vodazere\\state\\own.ndjson'}\n"
      << "windows:\n  behavior_protection: {mode: detect}\n  malware: {mode: banana}\n"
      << "  no_such_section: {x: 1}\n";
  const std::string output = root + "/Program Files/Tarnvik/Vodazere/state/own.ndjson";
  const std::string peer_log = root + "/peer.log";
  const std::string agent_log = root + "/endpoint.log";
  // Before the peer serves, its action command says so at once.
  const pid_t early = StartProgram(root, root + "/early-action.log", {"action", "metadata"}, {},
                                   TK_AGENT_PEER_PROGRAM);
  int early_status = 0;
  ASSERT_EQ(waitpid(early, &early_status, 0), early);
  EXPECT_TRUE(WIFEXITED(early_status) && WEXITSTATUS(early_status) == 1);
  EXPECT_NE(ReadAll(root + "/early-action.log").find("no peer serves"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(
      StartPeerAndAgent({"--rules", root + "/own-rules", "--config", root + "/own-settings.yaml"},
                        peer_log, agent_log));
  EXPECT_NE(ReadAll(agent_log).find("is ready: DEGRADED (load_config warning: "), std::string::npos)
      << ReadAll(agent_log);

  // A process of the marker, until its alert is in the own output. The run
  // watches the whole host: on a machine busy with other suites (and under
  // the sanitizers) its documents may come minutes late, so these waits
  // are bounded generously.
  constexpr auto kAlertBound = std::chrono::seconds(180);
  std::string alert;
  const bool alerted = tktest::WaitFor(
      [&] {
        const pid_t child = fork();
        if (child == 0) {
          execl("/usr/bin/true", "/usr/bin/true", marker.c_str(), static_cast<char*>(nullptr));
          _exit(127);
        }
        int code = 0;
        (void)waitpid(child, &code, 0);
        const std::string text = ReadAll(output);
        for (size_t at = text.find("Own marker rule"); at != std::string::npos;
             at = text.find("Own marker rule", at + 1)) {
          const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at);
          const std::string line = text.substr(begin, text.find('\n', at) - begin);
          if (line.find(marker) != std::string::npos) {
            alert = line;
            return true;
          }
        }
        return false;
      },
      tktest::WaitBound(kAlertBound, std::chrono::milliseconds(500)));
  EXPECT_TRUE(alerted) << ReadAll(agent_log);
  // The example rule: a shell that runs whoami.
  const bool example = tktest::WaitFor(
      [&] {
        const pid_t child = fork();
        if (child == 0) {
          const int quiet = open("/dev/null", O_WRONLY);
          if (quiet >= 0) dup2(quiet, 1);
          execl("/bin/sh", "sh", "-c", "/usr/bin/whoami; true", static_cast<char*>(nullptr));
          _exit(127);
        }
        int code = 0;
        (void)waitpid(child, &code, 0);
        return ReadAll(output).find("\"name\":\"Whoami Run by a Shell\"") != std::string::npos;
      },
      tktest::WaitBound(kAlertBound, std::chrono::milliseconds(500)));
  EXPECT_TRUE(example) << ReadAll(agent_log);
  // The rule that requires reputation: its alert comes only because the
  // peer's reputation service answers "block" for it.
  const std::string cloud_program = "/tmp/cloud-tk-" + std::to_string(getpid());
  std::filesystem::copy_file("/usr/bin/true", cloud_program,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(cloud_program, std::filesystem::perms::owner_all);
  const bool confirmed = tktest::WaitFor(
      [&] {
        const pid_t child = fork();
        if (child == 0) {
          execl(cloud_program.c_str(), cloud_program.c_str(), static_cast<char*>(nullptr));
          _exit(127);
        }
        int code = 0;
        (void)waitpid(child, &code, 0);
        return ReadAll(output).find("Confirmed by the Cloud") != std::string::npos;
      },
      tktest::WaitBound(kAlertBound, std::chrono::milliseconds(500)));
  std::filesystem::remove(cloud_program);
  EXPECT_TRUE(confirmed) << ReadAll(agent_log);

  const std::string documents = ReadAll(output);
  for (const std::string& expected :
       {std::string("Enabled 8 out of 9 malicious behavior rules; not loaded: 'Own typo rule': "
                    "line 1, column 9: missing 'where' at 'whre'"),
        std::string(
            "Unknown value 'banana' of malware.mode (off, detect, prevent or false): taken as off"),
        std::string("windows.no_such_section.x")}) {
    EXPECT_NE(documents.find(expected), std::string::npos) << expected;
  }
  // A response action through the peer's action command: signed by the
  // peer, answered by the endpoint, the answer printed.
  const std::string action_log = root + "/action.log";
  const pid_t action =
      StartProgram(root, action_log, {"action", "metadata"}, {}, TK_AGENT_PEER_PROGRAM);
  int action_status = 0;
  ASSERT_EQ(waitpid(action, &action_status, 0), action);
  EXPECT_TRUE(WIFEXITED(action_status) && WEXITSTATUS(action_status) == 0) << ReadAll(action_log);
  EXPECT_EQ(ReadAll(action_log).rfind("SUCCESS ", 0), 0u) << ReadAll(action_log);

  // Nothing went to the run's default file.
  EXPECT_FALSE(std::filesystem::exists(root + "/Program Files/Tarnvik/Vodazere/state/"
                                              "local-output.ndjson"));
  StopAgentAndPeer();
}

// `make run CONFIG=testing/local_run_config/examples/detect-only.yaml`:
// the example turns registry events off, and the run's own keys beside
// them are not the person's; the run is ready HEALTHY, with no warning of a
// key not read and no error line.
TEST_F(LocalRunOwnConfigTest, TheDetectOnlyExampleRunsHealthyWithoutAWarningOrAnErrorLine) {
  if (geteuid() != 0) GTEST_SKIP() << "the local run's driver host needs root";
  const std::string root = root_;
  const std::string peer_log = root + "/peer.log";
  const std::string agent_log = root + "/agent.log";
  ASSERT_NO_FATAL_FAILURE(StartPeerAndAgent(
      {"--config",
       std::string(TK_SOURCE_ROOT) + "/testing/local_run_config/examples/detect-only.yaml"},
      peer_log, agent_log));
  StopAgentAndPeer();
  const std::string console = ReadAll(agent_log);
  EXPECT_NE(console.find("Tarnvik Vodazere is ready: HEALTHY;"), std::string::npos) << console;
  EXPECT_EQ(console.find(" not read"), std::string::npos) << console;
  EXPECT_EQ(ErrorLines(console), std::vector<std::string>());
}

// A settings file the peer cannot use stops it before it serves, naming
// the file and the fault.
TEST_F(LocalRunOwnConfigTest, SettingsAndRulesThePeerCannotUseAreRefusedWithTheirFault) {
  const std::string root = root_;
  const struct {
    const char* name;
    const char* text;
    const char* fault;
  } cases[] = {
      {"unknown top-level key", "windows: {}\noutputs: {file: {path: x}}\n",
       "unknown key \"outputs\""},
      {"unknown output", "output: {printer: {name: x}}\n", "\"output\" is one map named file"},
      {"two outputs", "output: {file: {path: x}, kafka: {hosts: [a]}}\n",
       "\"output\" is one map named file"},
      {"not a map", "- a\n- b\n", "the settings are a map"},
      {"not YAML", "windows: {malware: {mode: detect}\noutput: x\n",
       "is neither YAML nor JSON: line 2, column 1: did not find expected ',' or '}' while "
       "parsing a flow mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root + "/settings.yaml";
    std::ofstream(path) << c.text;
    tktest::OwnSettings settings;
    std::string error;
    EXPECT_FALSE(tktest::ReadOwnSettings(path, settings, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(c.fault), std::string::npos) << error;
  }
  // The README's example settings files are read as it says.
  for (const auto& [file, type] :
       std::vector<std::pair<std::string, std::string>>{{"detect-only.yaml", ""},
                                                        {"kafka.yaml", "kafka"},
                                                        {"lodestack.yaml", "lodestack"},
                                                        {"pipewell.yaml", "pipewell"}}) {
    SCOPED_TRACE(file);
    tktest::OwnSettings settings;
    std::string error;
    ASSERT_TRUE(tktest::ReadOwnSettings(
        std::string(TK_SOURCE_ROOT) + "/testing/local_run_config/examples/" + file, settings,
        error))
        << error;
    EXPECT_EQ(settings.outputType, type);
    EXPECT_NE(type.empty() ? settings.windowsJson : settings.outputJson, "");
  }
  std::ofstream(root + "/rule.json") << R"({"rule": {"id": "x"}, "query": "process where true"})";
  std::vector<std::string> rules;
  std::string error;
  EXPECT_FALSE(tktest::ReadOwnRules(root + "/rule.json", rules, error));
  EXPECT_NE(error.find("has no \"rule.name\""), std::string::npos) << error;
  std::ofstream(root + "/rules.yaml") << "- rule: {name: a}\n  query: 'process where true'\n"
                                      << "- {rule: {name: b, id: b-1}, query: 'file where true',"
                                      << " actions: []}\n";
  rules.clear();
  ASSERT_TRUE(tktest::ReadOwnRules(root + "/rules.yaml", rules, error)) << error;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_NE(rules[0].find(R"("id":"a")"), std::string::npos) << rules[0];
  EXPECT_NE(rules[0].find(R"("min_endpoint_version":"8.0.0")"), std::string::npos) << rules[0];
  EXPECT_NE(rules[1].find(R"("id":"b-1")"), std::string::npos) << rules[1];
}

// The peer's front door: usage for --help, -h and --version, usage beside
// the fault for an unknown option, and --check compiles the rules it would
// serve as the endpoint does, so that a rule the endpoint could not load
// stops `make run` before it starts, named with its line and column.
TEST_F(LocalRunOwnConfigTest, ThePeersUsageAndCheckCompileTheRulesItWouldServe) {
  const std::string root = root_;
  const std::string log = root + "/peer-front.log";
  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;
  } calls[] = {
      {{"--help"}, 0, "Usage:"},
      {{"-h"}, 0, "tarnvik-agent-peer allow <SHA-256>"},
      {{"--version"}, 0, "tarnvik-agent-peer 9."},
      {{"--no-such-option"}, 2, "Usage:"},
      {{"--check"}, 0, "Enabled 6 out of 6 malicious behavior rules"},
      {{"action", "--help"}, 0, "Usage: tarnvik-agent-peer action <command>"},
      {{"action", "-h"}, 0, "scan, metadata"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.args[0]);
    EXPECT_EQ(RunToEnd(TK_AGENT_PEER_PROGRAM, call.args, log), call.code) << ReadAll(log);
    EXPECT_NE(ReadAll(log).find(call.says), std::string::npos) << ReadAll(log);
  }
  std::filesystem::create_directories(root + "/check-rules");
  std::ofstream(root + "/check-rules/good.yaml")
      << "rule: {name: Good one}\nquery: 'process where process.name : \"x\"'\n";
  std::ofstream(root + "/check-rules/typo.yaml")
      << "rule: {name: Typo one}\nquery: 'process whre process.name : \"x\"'\n";
  std::ofstream(root + "/check-rules/field.yaml")
      << "rule: {name: Field one}\nquery: 'process where no.such.field == 1'\n";
  std::ofstream(root + "/check-rules/folded.yaml")
      << "rule: {name: Folded one}\nquery: >-\n  process where\n  process.nmae : \"x\"\n";
  EXPECT_EQ(RunToEnd(TK_AGENT_PEER_PROGRAM, {"--check", "--rules", root + "/check-rules"}, log), 2)
      << ReadAll(log);
  const std::string said = ReadAll(log);
  EXPECT_NE(said.find("Enabled 7 out of 10 malicious behavior rules"), std::string::npos) << said;
  EXPECT_NE(said.find("'Typo one': line 1, column 9: missing 'where' at 'whre'"), std::string::npos)
      << said;
  EXPECT_NE(said.find("'Field one': line 1"), std::string::npos) << said;
  EXPECT_EQ(said.find("Good one"), std::string::npos) << said;
  // Each rule that does not compile is named again with its file and the
  // line and column in the file.
  EXPECT_NE(said.find(root + "/check-rules/typo.yaml: line 2, column 17: 'Typo one': missing "
                             "'where' at 'whre'\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(root + "/check-rules/field.yaml: line 2, column "), std::string::npos)
      << said;
  EXPECT_NE(said.find(root + "/check-rules/folded.yaml: line 4, column 3: 'Folded one': "
                             "Unknown field nmae\n"),
            std::string::npos)
      << said;
  std::filesystem::remove(root + "/check-rules/typo.yaml");
  std::filesystem::remove(root + "/check-rules/field.yaml");
  std::filesystem::remove(root + "/check-rules/folded.yaml");
  EXPECT_EQ(RunToEnd(TK_AGENT_PEER_PROGRAM, {"--check", "--rules", root + "/check-rules"}, log), 0)
      << ReadAll(log);
  EXPECT_NE(ReadAll(log).find("Enabled 7 out of 7"), std::string::npos) << ReadAll(log);
}

// The check reads the settings as the agent would read the policy they make:
// a value a setting does not take and a key nothing reads stop it, named as
// the agent names them, and settings the agent takes whole pass.
TEST_F(LocalRunOwnConfigTest, TheCheckRefusesSettingsTheAgentWouldWarnAbout) {
  const std::string log = root_ + "/peer-settings.log";
  const struct {
    const char* name;
    const char* text;
    int code;
    std::vector<std::string> says;
  } cases[] = {
      {"a value it does not take",
       "windows:\n  behavior_protection: {mode: banana}\n",
       2,
       {"Unknown value 'banana' of behavior_protection.mode (off, detect or prevent): taken as "
        "off"}},
      {"a misspelt key",
       "windows:\n  evnts: {registry: false}\n",
       2,
       {"Policy key windows.evnts.registry not read"}},
      {"settings it takes whole",
       "windows:\n  malware: {mode: detect}\n  events: {registry: false}\n",
       0,
       {"settings read (output the run's file)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_ + "/settings.yaml";
    std::ofstream(path) << c.text;
    EXPECT_EQ(RunToEnd(TK_AGENT_PEER_PROGRAM, {"--check", "--config", path}, log), c.code)
        << ReadAll(log);
    for (const std::string& text : c.says) {
      EXPECT_NE(ReadAll(log).find(text), std::string::npos) << ReadAll(log);
    }
    if (c.code != 0) EXPECT_NE(ReadAll(log).find(path), std::string::npos) << ReadAll(log);
  }
}

}  // namespace

namespace {

// The run's quarantine from end to end: the scan action convicts a copy of
// the PE fixture with the standard test string, the file is gone and its
// alert says "quarantine_result": true with its store path; the peer's
// `allow` sends the policy again with a user exception for its SHA-256,
// and the file comes back with its bytes and mode beside an
// "endpoint_unquarantine" event with outcome "success".
class LocalRunQuarantineTest : public tktest::SandboxFixture {};

TEST_F(LocalRunQuarantineTest, AConvictedFileIsQuarantinedAndTheExceptionBringsItBack) {
  if (geteuid() != 0) GTEST_SKIP() << "the local run's driver host needs root";
  const std::string root = root_;
  std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                   std::ios::binary);
  const std::string bytes = std::string(std::istreambuf_iterator<char>(in), {}) +
                            // Put together here, so that this program is no match of the run's
                            // signature (the scan of running images would end it).
                            std::string("STANDARD-ANTIVIRUS-") + "TEST-FILE\n";
  ASSERT_GT(bytes.size(), 100u);
  const std::string file = root + "/name.exe";
  std::ofstream(file, std::ios::binary) << bytes;
  ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  const std::string output = root + "/Program Files/Tarnvik/Vodazere/state/local-output.ndjson";
  const std::string peer_log = root + "/peer.log";
  const std::string agent_log = root + "/endpoint.log";
  const pid_t peer = StartProgram(root, peer_log, {}, {}, TK_AGENT_PEER_PROGRAM);
  ASSERT_GT(peer, 0);
  ASSERT_TRUE(
      tktest::WaitFor([&] { return ReadAll(peer_log).find("serving") != std::string::npos; },
                      std::chrono::seconds(60)))
      << ReadAll(peer_log);
  const pid_t agent = StartProgram(root, agent_log, {"run"}, PeerQaSettings(root));
  ASSERT_GT(agent, 0);
  EXPECT_TRUE(tktest::WaitFor(
      [&] { return ReadAll(agent_log).find("Tarnvik Vodazere is ready: ") != std::string::npos; },
      tktest::WaitBound(std::chrono::seconds(120), std::chrono::milliseconds(50))))
      << ReadAll(agent_log);
  auto run_peer = [&](const std::vector<std::string>& args, const std::string& log) {
    const pid_t child = StartProgram(root, log, args, {}, TK_AGENT_PEER_PROGRAM);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run_peer({"action", "scan", R"({"path":"C:\\name.exe"})"}, root + "/scan.log"), 0)
      << ReadAll(root + "/scan.log");
  // The metadata request writes no response document: its answer is the
  // metadata document, which the peer's command waits for and names.
  EXPECT_EQ(run_peer({"action", "metadata"}, root + "/metadata.log"), 0)
      << ReadAll(root + "/metadata.log");
  EXPECT_NE(ReadAll(root + "/metadata.log").find("a metadata document followed"), std::string::npos)
      << ReadAll(root + "/metadata.log");
  // The alert of this file: an agent watching the whole host may also
  // quarantine another program's copy of the test string first.
  std::string alert;
  ASSERT_TRUE(tktest::WaitFor(
      [&] {
        std::istringstream lines(ReadAll(output));
        for (std::string line; std::getline(lines, line);) {
          if (line.find("\"quarantine_result\":true") != std::string::npos &&
              line.find(R"("path":"C:\\name.exe")") != std::string::npos) {
            alert = line;
            return true;
          }
        }
        return false;
      },
      tktest::WaitBound(std::chrono::seconds(60), std::chrono::milliseconds(100))))
      << ReadAll(agent_log);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_NE(alert.find("\"quarantine_path\":\"C:\\\\.viraruvurur\\\\"), std::string::npos) << alert;
  EXPECT_NE(alert.find("Local_Test_File"), std::string::npos) << alert;
  FileHashes hashes;
  ASSERT_EQ(Hash::HashBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), &hashes, false,
                             false, true),
            kStatusSuccess);
  const std::string sha256 = hashes.sha256;
  EXPECT_NE(alert.find(sha256), std::string::npos) << alert;
  EXPECT_EQ(run_peer({"allow", sha256}, root + "/allow.log"), 0) << ReadAll(root + "/allow.log");
  EXPECT_TRUE(tktest::WaitFor(
      [&] { return ReadAll(output).find("endpoint_unquarantine") != std::string::npos; },
      tktest::WaitBound(std::chrono::seconds(60), std::chrono::milliseconds(100))))
      << ReadAll(agent_log);
  const std::string documents = ReadAll(output);
  const size_t event_at = documents.find("endpoint_unquarantine");
  ASSERT_NE(event_at, std::string::npos);
  const std::string event =
      documents.substr(documents.rfind('\n', event_at) + 1,
                       documents.find('\n', event_at) - documents.rfind('\n', event_at) - 1);
  EXPECT_NE(event.find("\"outcome\":\"success\""), std::string::npos) << event;
  EXPECT_EQ(ReadAll(file), bytes);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  kill(agent, SIGINT);
  int status = 0;
  (void)waitpid(agent, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  kill(peer, SIGTERM);
  (void)waitpid(peer, &status, 0);
}

}  // namespace
