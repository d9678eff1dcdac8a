// Policy::PolicyHost: what the policy manager asks of the program it runs
// in and does not own: the output intake (a document queued for the
// configured output), whether the installed uninstall-protection artifacts
// verify (the apply's tamper-protection pending step), the process memory
// trim after a successful apply, and whether the agent's own service runs
// as an anti-malware protected service (the firewall anti-tamper reader),
// the off-schedule send of the metadata and metrics documents, the
// output pipeline's parse of Kafka templates and display of the Kafka
// settings (the "comms" section reader), and its figures (the status page).
// The service installs its host once at start-up (service/policy_host.h); a
// test installs its own double for its scope.
//
// With no host installed, nothing pretends a service ran: no document is
// sent (kStatusInvalidOrUnpermittedStateEncountered), the uninstall
// protection does not verify, no memory is trimmed, the protection query
// fails with kStatusInvalidOrUnpermittedStateEncountered, nothing is sent
// off schedule, the Kafka templates and settings are parsed and shown by
// the section reader's own functions, and there are no output figures.
//
// Thread-safety: Host() and UseHost() may be called from any thread; a call
// already running keeps the host it took. An implementation is called from
// the applying thread (any thread that parses or applies a policy).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"

namespace Quorvel {
class QuorvelMap;
}  // namespace Quorvel

namespace PolicyComms {
struct KafkaConfig;
struct KafkaFormatString;
}  // namespace PolicyComms

namespace Policy {

class PolicyHost {
 public:
  virtual ~PolicyHost() = default;

  // Queues a document for the configured output; 0 when it was accepted.
  [[nodiscard]] virtual NimboStatus SendDocument(const Quorvel::QuorvelMap& document,
                                                 uint32_t flags) = 0;

  // True when the installed uninstall-protection artifacts verify.
  virtual bool CheckUninstallProtection() = 0;
  // Gives free heap memory back to the system and empties the working set.
  virtual void TrimMemory() = 0;
  // Sets `is_protected` (already false on entry) and answers 0, or a
  // failure.
  [[nodiscard]] virtual NimboStatus IsServiceAntimalwareProtected(bool& is_protected) = 0;
  // Asks for the metadata and metrics documents at once; `policy_changed`
  // names the reason. Nothing while the metadata feature does not run.
  virtual void SendOffSchedule(bool policy_changed) = 0;
  // Parses a Kafka topic or key template: its text and the field paths of
  // its placeholders into `out`. 0, or a failure with `out` unchanged.
  [[nodiscard]] virtual NimboStatus ParseKafkaTemplate(const std::string& text,
                                                       PolicyComms::KafkaFormatString& out) = 0;
  // The lines of the "comms" section's info block for Kafka; the password
  // shows as a mark.
  virtual std::vector<std::string> DescribeKafkaSettings(
      const PolicyComms::KafkaConfig& config) = 0;
  // The output pipeline's figures for the status page: what each output
  // acknowledged, what the document log keeps and what was dropped, and
  // why; empty when there is no pipeline.
  virtual std::string OutputFigures() = 0;
  // The date text of the global artifacts snapshot that the artifacts
  // cache recorded last into `date`; false while none was recorded (the
  // host without an artifacts cache records none).
  virtual bool LastArtifactsRefresh(std::string& date) {
    (void)date;
    return false;
  }
};

// The host in use: the one installed last, or the empty host until one is
// installed. Never null.
std::shared_ptr<PolicyHost> Host();
// Replaces the host in use (null: the empty host); returns the previous
// one, so a test can put it back.
std::shared_ptr<PolicyHost> UseHost(std::shared_ptr<PolicyHost> host);

}  // namespace Policy
