// Credential hardening.
#include "protections/credential/credential_hardening.h"

#include <atomic>
#include <mutex>

#include "core/logging/logging.h"
#include "driverlink/process_trust.h"
#include "policy/apply/policy_response.h"

namespace CredentialHardening {
namespace {

struct State {
  std::mutex lock;
  std::atomic<bool> stopped{false};
  std::atomic<bool> on{false};
  std::vector<uint32_t> pids;
};

State& TheState() {
  static State* const state = new State();
  return *state;
}

// Switches hardening off when it is on. REQUIRES: state.lock.
NimboStatus Disable(State& state) {
  if (!state.on.load()) return kStatusSuccess;
  TK_RETURN_IF_ERROR(KernelComms::SetProtectedProcesses(state.pids, false));
  state.on.store(false);
  TK_LOG(kLogTrace, "CredentialHardening is disabled");
  return kStatusSuccess;
}

}  // namespace

void SetProtectedPids(std::vector<uint32_t> pids) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  state.pids = std::move(pids);
  TK_LOG(kLogDebug, "CredHarden global init done with %d PIDs",
         static_cast<int>(state.pids.size()));
}

NimboStatus Configure(const bool* enabled, Quorvel::QuorvelMap& response) {
  State& state = TheState();
  NimboStatus status = kStatusSuccess;
  if (enabled == nullptr) {
    status = TK_FAIL(kStatusUnexpectedFailure);
  } else {
    std::lock_guard guard(state.lock);
    if (state.stopped.load()) {
      status = TK_FAIL(kStatusShuttingDown);
    } else if (*enabled) {
      if (!state.on.load()) {
        status = KernelComms::SetProtectedProcesses(state.pids, true);
        if (status == kStatusSuccess) {
          state.on.store(true);
          TK_LOG(kLogTrace, "CredentialHardening is enabled");
        }
      }
    } else {
      status = Disable(state);
    }
  }
  if (status == kStatusSuccess) return kStatusSuccess;
  TK_TRACE_SET(status);
  Response::SetActionResultFromStatus(response, Response::kConfigureCredentialHardening,
                                      "Failed to configure CredentialHardening", status);
  return kStatusSuccess;
}

void Enable() {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  state.stopped.store(false);
}

void Shutdown() {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  state.stopped.store(true);
  const NimboStatus status = Disable(state);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
}

bool IsOn() { return TheState().on.load(); }

}  // namespace CredentialHardening
