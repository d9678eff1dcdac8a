// tarnvik-agent-peer: the local management agent that `make run` starts
// beside the endpoint. It serves the bootstrap pipe of the sandbox in force
// (TARNVIK_SANDBOX_ROOT) and the agent's gRPC service, and hands the
// endpoint one policy, signed with a key it keeps in the sandbox
// ("agent-peer/signing-key.pem"), that turns on every event source, sends
// every document to the local output file, sets the agent's own logging and
// puts behaviour protection in prevent mode over the rules it installs
// (testing/local_run_rules.h). Before it serves, it lays down the artifacts
// an installer and the management server would have given
// (testing/agent_peer/local_run_setup.h). A person's own rules and settings
// (testing/local_run_config/own_config.h) go into that artifact and that
// policy, signed alike. It runs until SIGINT or SIGTERM.
//
//   tarnvik-agent-peer [--output <Windows path of the output file>]
//                      [--log-level error|warning|info|debug|trace]
//                      [--rules <rule file or directory>] [--rules-only]
//                      [--config <settings file>] [--check]
//
// --check reads the rules and settings, says what it found and ends (0, or
// 2 with the fault), so that `make run` stops before it starts anything.
// --rules adds the rules beside the run's four; with --rules-only they
// take the four's place.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/agent_peer.h"
#include "testing/agent_peer/local_run_setup.h"
#include "testing/local_run_config/own_config.h"
#include "testing/local_run_rules.h"
#include "testing/policy_signer.h"
#include "winemu/files/volumes.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

proto::UnitLogLevel LevelOf(const std::string& name) {
  if (name == "error") return proto::ERROR;
  if (name == "warning") return proto::WARN;
  if (name == "debug") return proto::DEBUG;
  if (name == "trace") return proto::TRACE;
  return proto::INFO;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output = tktest::kLocalRunOutputPath;
  std::string level = "info";
  std::string rules_path;
  std::string config_path;
  bool built_in_rules = true;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rules-only") == 0) {
      built_in_rules = false;
      continue;
    }
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "unknown option or missing value: %s\n", argv[i]);
      return 2;
    }
    if (std::strcmp(argv[i], "--output") == 0) {
      output = argv[++i];
    } else if (std::strcmp(argv[i], "--log-level") == 0) {
      level = argv[++i];
    } else if (std::strcmp(argv[i], "--rules") == 0) {
      rules_path = argv[++i];
    } else if (std::strcmp(argv[i], "--config") == 0) {
      config_path = argv[++i];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::vector<std::string> own_rules;
  tktest::OwnSettings settings;
  std::string error;
  if (!rules_path.empty() && !tktest::ReadOwnRules(rules_path, own_rules, error)) {
    std::fprintf(stderr, "agent peer: rules: %s\n", error.c_str());
    return 2;
  }
  if (!config_path.empty() && !tktest::ReadOwnSettings(config_path, settings, error)) {
    std::fprintf(stderr, "agent peer: settings: %s\n", error.c_str());
    return 2;
  }
  if (check) {
    if (!rules_path.empty()) std::printf("agent peer: %zu rules read\n", own_rules.size());
    if (!config_path.empty()) {
      std::printf("agent peer: settings read (output %s)\n",
                  settings.outputType.empty() ? "the run's file" : settings.outputType.c_str());
    }
    return 0;
  }
  const std::string directory = winemu::SandboxRoot() + "/agent-peer";
  ::mkdir(directory.c_str(), 0700);
  auto signer = tktest::PolicySigner::LoadOrCreate(directory + "/signing-key.pem");
  if (signer == nullptr) {
    std::fprintf(stderr, "cannot read or write the signing key under %s\n", directory.c_str());
    return 1;
  }
  if (!tktest::InstallLocalRunArtifacts(*signer,
                                        tktest::LocalRunRulesArtifact(own_rules, built_in_rules))) {
    std::fprintf(stderr, "cannot install the local run's artifacts in the sandbox\n");
    return 1;
  }
  tktest::AgentPeer peer;
  if (!peer.Start()) {
    std::fprintf(stderr, "cannot start the agent peer (is another one running?)\n");
    return 1;
  }
  peer.SetExpected(tktest::LocalRunExpected(*signer, output, LevelOf(level), settings));
  std::printf("agent peer: serving 127.0.0.1:%d, policy output %s\n", peer.port(),
              settings.outputType.empty() ? output.c_str() : settings.outputType.c_str());
  if (!rules_path.empty()) {
    std::printf("agent peer: %zu rules of %s %s\n", own_rules.size(), rules_path.c_str(),
                built_in_rules ? "beside the run's four" : "in place of the run's four");
  }
  std::fflush(stdout);
  ::signal(SIGINT, &OnSignal);
  ::signal(SIGTERM, &OnSignal);
  size_t reported = 0;
  while (!g_stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto observed = peer.Observed();
    for (; reported < observed.size(); ++reported) {
      const proto::CheckinObserved& report = observed[reported];
      if (report.units_size() == 0) continue;
      // The state's name: the message says what was applied, the state
      // whether the endpoint is healthy with it.
      std::printf("agent peer: check-in, %s: %s\n",
                  proto::State_Name(report.units(0).state()).c_str(),
                  report.units(0).message().c_str());
    }
    std::fflush(stdout);
  }
  peer.Stop();
  return 0;
}
