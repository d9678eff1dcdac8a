// The "scan" action: the endpoint classifies one file, or every file under
// one directory, through malware protection's on-demand classification. The
// action is a transaction of the "scan" kind: the intake parses it and
// starts it (checks, then a state file and a place in the scan list), and
// the scan worker walks the transactions one at a time in order of arrival,
// each answered by one action response that says whether the walk was
// carried out, never what it found. Links met in a walk are never followed.
// A scan pending or running when the service stops is answered as
// interrupted at the next start.
//
// Until malware protection installs its classifier (SetClassifier) detection
// counts as off, and every scan of an existing path is answered
// "ra_scan_error_disabled".
//
// Callers: the action intake (through Install's row), the feature's scan
// worker thread, the listing and cancel walk, malware protection (the
// classifier). Thread-safety: the scan list is under the scan work group's
// lock; the classifier is swapped under its own lock and called on the
// worker thread without any lock of the feature.
#pragma once

#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/wstring.h"

namespace ResponseActions::Scan {

// What malware protection gives the scan, implemented once by the program.
// Called on the scan worker thread without any lock of the feature.
class Classifier {
 public:
  virtual ~Classifier() = default;
  // Whether detection is on (detect or prevent).
  virtual bool ExecutableDetectionEnabled() = 0;
  // Classifies one file by its full path; the outcome is its own business.
  virtual void ScanFileOnDemand(const WString& path) = 0;
};
// Installs (or, with null, removes) the classifier; returns the previous
// one. A scan under way keeps the classifier it took.
std::shared_ptr<Classifier> SetClassifier(std::shared_ptr<Classifier> classifier);

// Reads "parameters"."path". kStatusInvalidInput for another command;
// kStatusExternalFailure (-5) without a "parameters" map or a "path".
NimboStatus ParseAction(const Quorvel::QuorvelMap& document, const std::string& command,
                        WString& path);
// Checks the request and queues its transaction, or answers the refusal.
void HandleAction(const std::string& command, const std::string& comment,
                  const std::string& action_id, const int64_t& received_at, const WString& path);
// The response's "code" of a final status, logged as it is decided.
std::string ResultCode(NimboStatus status, const std::string& action_id);
// True for a Windows path that names its root: a drive letter, a colon and
// a separator; two separators and a server; or a device prefix.
bool IsAbsolutePath(const WString& path);

// Installs the kind in its work group and the action's row in the intake's
// handler table, and removes them again.
void Install();
void Uninstall();

}  // namespace ResponseActions::Scan
