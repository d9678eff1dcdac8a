// The alert builder: every alert document of the agent is made by one. A
// builder holds a list of populators, each adding one group of fields to the
// new document, and a list of checks that must all hold for the build to
// succeed. The build lays the common base of the document's kind (a
// production alert, kind 1, or a diagnostic alert, kind 13), "@timestamp",
// event.created, a new event.id and event.outcome "success", then runs the
// populators in order and then the checks; the two builds differ only in the
// kind and in the production flag every populator and check receives. The
// file also holds the alert-document initialiser, the process-with-parent
// writer behind the process populators and the outcome setter.
//
// Callers: the rules engine, the process templates, memory scanning, thread
// monitoring, malware and ransomware protection.
//
// Thread-safety: a builder is a plain value owned by its producer for one
// build on one thread and never shared; the functions keep no state. A build
// runs on the producer's thread and may block where a populator does (the
// wait for a process record, a stack walk).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/interfaces/document_builders.h"
#include "rules/alerts/builder/alert_process_info.h"

// Adds one group of fields to `document`; `production` is true while a
// production alert is built, false for a diagnostic one. 0, or the status
// that fails the whole build.
using AlertPopulator =
    std::function<NimboStatus(std::shared_ptr<Quorvel::QuorvelMap>& document, bool production)>;
// A condition the finished document must meet; false fails the build.
using AlertCheck =
    std::function<bool(std::shared_ptr<Quorvel::QuorvelMap>& document, bool production)>;

struct AlertBuilder {
  // Run in insertion order.
  std::vector<AlertPopulator> populators;
  // Run in insertion order after every populator. Declared after the
  // populators so that they are destroyed first.
  std::vector<AlertCheck> checks;

  // Appends a copy of `populator` (an empty one fails the build later).
  AlertBuilder& AddPopulator(const AlertPopulator& populator);
  // Appends a copy of `check`; every check entry must hold a function.
  AlertBuilder& AddCheck(const AlertCheck& check);

  // Builds a production alert (kind 1) into `document`, made a new map when
  // null: the base and time fields, the outcome "success", then every
  // populator with production = true and every check. 0;
  // kStatusUnexpectedFailure for a populator entry without a function; the
  // first non-zero status of a populator (the populators after it and all
  // checks are skipped); kStatusRequiredConditionNotMet for the first check
  // that does not hold. On failure the document keeps what was written
  // before; producers drop it.
  [[nodiscard]] NimboStatus BuildProductionAlert(
      std::shared_ptr<Quorvel::QuorvelMap>& document) const;
  // The same for a diagnostic alert (kind 13, production = false).
  [[nodiscard]] NimboStatus BuildDiagnosticAlert(
      std::shared_ptr<Quorvel::QuorvelMap>& document) const;

  // Gives an existing document the base of `kind` (Orx::InitDocument, its
  // status ignored) and, unless `skip_times`, "@timestamp" and event.created
  // from one reading of the system time and a new event.id. 0, or
  // kStatusInvalidParameter for a null document.
  static NimboStatus InitAlertDocument(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                       Orx::EventDocType kind, bool skip_times);

  // Fills `info` for `pid` with `lookup_flags` and writes it into
  // `process_map`, with "pid" as a signed number and "ppid" when the parent is
  // known. For a main process (not `is_parent`) the parent is written one
  // level deep under "parent"; when either start time is unknown, or the
  // parent started after the child (the pid was reused), "parent" holds only
  // the parent's pid. A parent's lookup never waits for its record
  // (FindParentProcessObject). Every failure inside is traced and skipped.
  static void AddProcessWithParent(Quorvel::QuorvelMap& process_map, AlertProcessInfo& info,
                                   uint64_t pid, bool is_parent, uint32_t lookup_flags);

 private:
  NimboStatus Build(std::shared_ptr<Quorvel::QuorvelMap>& document, Orx::EventDocType kind,
                    bool production) const;
};

namespace AlertDetails {

// event.outcome = "success" when `succeeded`, else "failure"; the "event"
// map is created when missing. 0, kStatusUnexpectedFailure for a null
// document, or the status of the failing write (traced).
NimboStatus SetEventOutcome(bool succeeded, std::shared_ptr<Quorvel::QuorvelMap>& document);

}  // namespace AlertDetails
