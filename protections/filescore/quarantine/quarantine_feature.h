// The quarantine store as malware protection runs it: Start creates the
// process-wide QuarantineManager (the install layout's store name and state
// directory, the state file, 20 s of retries, the program's outputs),
// starts and publishes it. What malware protection's host asks of the
// store is answered here from the published manager: a convicted file's
// alert is queued for quarantine, a configuration pass restores the items
// the exception list now covers, and a quarantined file's sample is
// extracted for get-file; without a published manager each answers as
// malware protection does on its own.
// Stop unpublishes and stops the manager (what is still queued is reported
// as "Shutting Down").
// Start and Stop are called by the service around malware protection's
// start and stop, not concurrently with each other; the three answers from
// any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "protections/filescore/quarantine/quarantine_manager.h"
#include "winemu/base/wstring.h"

namespace Quarantine {

[[nodiscard]] NimboStatus Start();
void Stop();

// Queues the convicted file of `alert` (QuarantineManager::Enqueue);
// kStatusRequestedFeatureIsNotConfigured without a published manager.
[[nodiscard]] NimboStatus QueueConviction(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                          bool prevented_already);
// The sample of the stored file at `path` and its MD5, SHA-1 and SHA-256
// digests (QuarantineManager::ExtractSample); kStatusObjectIsNotInitialized
// without a published manager.
[[nodiscard]] NimboStatus ExtractSample(const WString& path, const WString& destination,
                                        WString& entry_path, std::vector<std::string>& hashes);
// Restores every item malware protection's exception list now covers
// (nothing without a published manager).
void RestoreExcepted();

}  // namespace Quarantine
