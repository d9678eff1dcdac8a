// OSIntegration: the "osintegration" feature, which registers the agent with
// the Security Center as the host's antivirus product and keeps the
// registration alive. Each application of the section "osintegration"
// decides whether registration is wanted and allowed (never on a server;
// only as an anti-malware protected process while the Security Center's
// "DisableAvCheck" is 0) and starts or stops the monitor, a task of the
// shared timer ("WscMonitor"), which registers, reports the product's status,
// retries every 5 seconds while the registration is missing (asking the
// policy manager for a fresh application after each failure, without
// waiting for it, so that the policy response shows it) and unregisters when
// it is stopped (but for a stop before a reboot). While registered its next
// turn comes only when it is woken. Each turn opens and releases its own
// Security Center handle, so that no COM state stays on the shared thread.
//
// The command-line switches reach the running service as local command 2
// (a four-byte little-endian flag word: 1 enable, 2 disable, 4 update,
// 8 renew). OnAntivirusRequest hands the word to the monitor and answers
// with what the monitor did: enable registers (when the product is not
// registered yet), disable unregisters and holds the monitor off until an
// enable or the next start of the monitor, update reports the status, renew
// alone does nothing. Without a running monitor the answer is
// kStatusRequestedFeatureIsNotConfigured; a short payload kStatusInvalidInput.
//
// Thread-safety: the configuration callback runs on the policy thread, the
// request handler on the local command channel's threads, the monitor's
// turns on the shared timer's thread, Start and Stop on the plugin loader's
// thread; a stop waits for a turn in progress and then ends the monitor on
// the stopping thread. The task lock guards the monitor's task and period,
// the request lock the pending request, the last failure and the answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "policy/policy_config.h"

namespace OSIntegration {

enum RequestFlag : uint32_t {
  kRequestEnable = 0x1,
  kRequestDisable = 0x2,
  kRequestUpdate = 0x4,
  kRequestRenew = 0x8,
};

// How long a request waits for the monitor's answer (within the client's 5 s).
inline constexpr uint32_t kRequestAnswerLimitMs = 4000;

const char* Name();
// Registers the configuration callback; the monitor starts with the first
// configuration that wants registration. The local command's handler is
// registered by the caller (the service's plugin table).
NimboStatus Start();
// Stops the monitor (reason: plugin stop) and waits for it.
void Stop();

NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);
// Local command 2: the request's payload in, nothing out; the status is the
// monitor's outcome.
NimboStatus OnAntivirusRequest(const std::string& request, std::string& reply);

// Whether the monitor is scheduled (for tests and the status listing).
bool IsMonitorRunning();
// Sets the reason a later plugin stop reads: 2 (a restart is required)
// leaves the registration in place for a reboot. A seam only tests need:
// the process's shutdown reason is 0 from its start and nothing in the
// agent changes it, so a plugin stop always unregisters.
void SetShutdownReason(int32_t reason);
// Puts the feature back to its state at process start (tests).
void TEST_Reset();

}  // namespace OSIntegration
