// tarnvik-agent-peer: the local management agent that `make run` starts
// beside the endpoint. It serves the bootstrap pipe of the sandbox in force
// (TARNVIK_SANDBOX_ROOT) and the agent's gRPC service, and hands the
// endpoint one policy, signed with a key it keeps in the sandbox
// ("agent-peer/signing-key.pem"), that turns on every event source, sends
// every document to the local output file, sets the agent's own logging and
// puts behaviour protection in prevent mode over the rules it installs
// (testing/local_run_rules.h). It serves the run's artifacts over HTTPS as
// the artifact server and the management server would, signing the global
// manifest with an RSA key it keeps in the sandbox
// ("agent-peer/artifact-key.pem"), and lays down the installer's baseline
// first (testing/agent_peer/local_run_artifacts.h). It runs until SIGINT or
// SIGTERM.
//
//   tarnvik-agent-peer [--output <Windows path of the output file>]
//                      [--log-level error|warning|info|debug|trace]
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "testing/agent_peer.h"
#include "testing/agent_peer/local_run_setup.h"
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
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--output") == 0) {
      output = argv[i + 1];
    } else if (std::strcmp(argv[i], "--log-level") == 0) {
      level = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const std::string directory = winemu::SandboxRoot() + "/agent-peer";
  ::mkdir(directory.c_str(), 0700);
  auto signer = tktest::PolicySigner::LoadOrCreate(directory + "/signing-key.pem");
  if (signer == nullptr) {
    std::fprintf(stderr, "cannot read or write the signing key under %s\n", directory.c_str());
    return 1;
  }
  tktest::LocalRunArtifacts artifacts(directory + "/artifact-key.pem");
  if (!artifacts.ok() || !tktest::InstallLocalRunArtifacts(artifacts)) {
    std::fprintf(stderr, "cannot install the local run's artifacts in the sandbox\n");
    return 1;
  }
  tktest::AgentPeer peer;
  if (!peer.Start()) {
    std::fprintf(stderr, "cannot start the agent peer (is another one running?)\n");
    return 1;
  }
  peer.SetExpected(tktest::LocalRunExpected(*signer, artifacts, output, LevelOf(level)));
  std::printf("agent peer: serving 127.0.0.1:%d, policy output %s\n", peer.port(), output.c_str());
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
