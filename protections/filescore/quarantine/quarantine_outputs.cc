/*
 * Passes each quarantine report straight on to the program's alert, scoring and document code, and
 * keeps no state of its own between calls.
 */
#include "protections/filescore/quarantine/quarantine_outputs.h"

#include "comms/intake/send_document.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/file_score_host.h"
#include "rules/alerts/feature/delayed_enrichment.h"

// The enrichment's status is dropped, so its failure does not reach the caller.
void FileScoreOutputs::Enrich(const std::shared_ptr<Quorvel::QuorvelMap>& alert) {
  (void)Alerts::EnrichAlertDocument(alert);
}

void FileScoreOutputs::Rollback(const std::shared_ptr<Quorvel::QuorvelMap>& alert) {
  if (FileScore::MalwareRollbackEnabled()) FileScore::RollbackAlertProcess(alert, true);
}

void FileScoreOutputs::SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) {
  FileScore::Host()->SendAlert(alert);
}

// Unlike the alert road, this hands a status back.
NimboStatus FileScoreOutputs::SendEvent(Quorvel::QuorvelMap& event) {
  return Comms::SendDocument(event, 0);
}
