// Where the quarantine store's reports go: the delayed enrichment of a
// convicted file's alert before its quarantine, the rollback of its process
// and the result alert after it, and the "endpoint_unquarantine" event of a
// restore. FileScoreOutputs is the program's: the alert's own enrichment,
// malware protection's rollback (only while production file rollback is
// on) and its host's road for alerts, the events sent as documents; a
// manager given no outputs uses it. Tests give a manager their own
// (tktest::RecordingQuarantineOutputs, quarantine_test_util.h).
// Thread-safety: called from the manager's worker and from the thread of a
// restore pass; an implementation may be called from both at once.
#pragma once

#include <memory>

#include "core/status.h"
#include "document/values/quorvel_map.h"

class QuarantineOutputs {
 public:
  virtual ~QuarantineOutputs() = default;

  // Completes the convicted file's alert before the quarantine reads it.
  virtual void Enrich(const std::shared_ptr<Quorvel::QuorvelMap>& alert) = 0;
  // Rolls back what the result alert's process did (before it is sent).
  virtual void Rollback(const std::shared_ptr<Quorvel::QuorvelMap>& alert) = 0;
  // Sends the result alert of a quarantine.
  virtual void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) = 0;
  // Sends the event of a restore; its failure is logged by the caller.
  [[nodiscard]] virtual NimboStatus SendEvent(Quorvel::QuorvelMap& event) = 0;
};

class FileScoreOutputs : public QuarantineOutputs {
 public:
  void Enrich(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override;
  void Rollback(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override;
  void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override;
  NimboStatus SendEvent(Quorvel::QuorvelMap& event) override;
};
