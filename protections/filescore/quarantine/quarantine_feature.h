// The quarantine store as malware protection runs it: Start creates the
// process-wide QuarantineManager (the install layout's store name and state
// directory, the state file, 20 s of retries), starts and publishes it and
// fills FileScore's hooks: a convicted file's alert is queued for
// quarantine, a configuration pass restores the items the exception list
// now covers, and a quarantined file's sample is extracted for get-file.
// The result alert of a quarantine goes through the production rollback of
// its process first while the rollback feature's production file rollback
// is on (FileScore::RollbackAlertProcess), then out through FileScore's
// sendAlert hook (Alerts::EnrichAndSend without one).
// Stop takes the hooks back and stops the manager (what is still queued is
// reported as "Shutting Down").
// Called by the service around malware protection's start and stop; not
// concurrently with each other.
#pragma once

#include "core/status.h"
#include "protections/filescore/quarantine/quarantine_manager.h"

namespace Quarantine {

[[nodiscard]] NimboStatus Start();
void Stop();
// The manager's outputs Start installs: the rollback and the sending above.
QuarantineManager::Outputs ResultOutputs();
// Fills FileScore's quarantine, sample and after-configuration hooks with
// the published manager (Start does it; tests that publish a manager of
// their own call it).
void InstallHooks();

}  // namespace Quarantine
