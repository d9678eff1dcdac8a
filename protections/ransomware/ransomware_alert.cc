/*
 * Builds the alert document for a ransomware verdict and asks the host to show the user's popup
 * for one. Build lays down a skeleton, fills in endpoint, process, user and event fields, and
 * then, when it is given a record, adds the outcome, risk and findings that the record carries.
 * Script findings go through one copy routine at two levels, the alerting process and each child
 * process it lists. The first required step that fails ends the build, and the document keeps what
 * was written until then. The state used across calls is the endpoint document, read under the
 * config lock, and an atomic count of popups.
 */
#include "protections/ransomware/ransomware_alert.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "core/logging/unit_trace.h"
#include "foundation/unique_id.h"
#include "platform/process/process_control.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/verdict_actions.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/builder/alert_process_info.h"
#include "rules/alerts/builder/module_cache.h"
#include "rules/common_schema/common_schema_fields.h"

namespace RansomwareAlert {
namespace {

constexpr const char* kUnit = "Alert";
// Each of the two values is written to both event.risk_score and event.severity, so a change here
// moves both fields.
constexpr uint32_t kRiskPrevented = 73;
constexpr uint32_t kRiskDetected = 99;

// Counts only the popups the host answered with kStatusRequestedFeatureIsNotConfigured; other
// popup failures leave it unchanged.
std::atomic<uint64_t> g_unshown{0};

using Ransomware::AlertSubtype;
using Ransomware::RansomwareAlertRecord;

// Tries the double, signed and unsigned getters in turn, so a script may store its score as any of
// these. A score that none of them reads becomes 0.0 with a trace, and the alert is still built.
double ReadScore(const Quorvel::QuorvelMap& source) {
  double score = 0.0;
  if (source.GetDouble("score", score) == kStatusSuccess) return score;
  int64_t whole = 0;
  if (source.GetS64("score", whole) == kStatusSuccess) return static_cast<double>(whole);
  uint64_t unsigned_whole = 0;
  if (source.GetU64("score", unsigned_whole) == kStatusSuccess) {
    return static_cast<double>(unsigned_whole);
  }
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidType);
  return 0.0;
}

// Serves both the alert's "Ransomware" map and each child process entry, so a field added here
// appears at both levels. The script's "alert_files" become "files" in the target.
NimboStatus CopyScriptFindings(Quorvel::QuorvelMap& target, const RansomwareAlertRecord& record,
                               const Quorvel::QuorvelMap& source) {
  // A canary alert carries no score of its own, though its file entries are copied whole, with
  // whatever they hold. The HasKey test keeps a result without a score from getting a 0.0 it never
  // reported.
  if (record.subtype != AlertSubtype::kCanary && source.HasKey("score")) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, target.SetDouble("score", ReadScore(source)));
  }
  uint64_t count = 0;
  if (source.HasKey("alert_files") &&
      source.GetVectorSize("alert_files", count) == kStatusSuccess) {
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap element;
      // An element that is not a map is skipped, while a failed copy or append ends the build.
      // With three files of which the second is unreadable, the target gets two entries.
      if (source.GetMapAt("alert_files", i, element) != kStatusSuccess) continue;
      Quorvel::QuorvelMap copy;
      TK_UNIT_RETURN_IF_ERROR(kUnit, copy.CopyFrom(element));
      TK_UNIT_RETURN_IF_ERROR(kUnit, target.AppendMap("files", copy));
    }
  }
  return kStatusSuccess;
}

// The empty string is reached only for a value outside the three subtypes, which Build refuses
// before it calls this function or ActionText.
const char* FeatureText(AlertSubtype subtype) {
  switch (subtype) {
    case AlertSubtype::kMbr:
      return "mbr";
    case AlertSubtype::kBehavior:
      return "behavior";
    case AlertSubtype::kCanary:
      return "canary";
  }
  return "";
}

const char* ActionText(AlertSubtype subtype) {
  switch (subtype) {
    case AlertSubtype::kMbr:
      return "mbr-overwrite";
    case AlertSubtype::kBehavior:
      return "files-encrypted";
    case AlertSubtype::kCanary:
      return "canary-activity";
  }
  return "";
}

NimboStatus AddFeatureFields(Quorvel::QuorvelMap& ransomware, const RansomwareAlertRecord& record) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, ransomware.SetString("feature", FeatureText(record.subtype)));
  if (record.subtype == AlertSubtype::kMbr) {
    // SetBinary below is told to read kBootSectorBytes from this buffer, so whoever fills the
    // record must supply at least that many.
    if (record.boot_sector == nullptr) {
      return TK_UNIT_FAIL(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
    }
    TK_UNIT_RETURN_IF_ERROR(kUnit, ransomware.SetDouble("score", kMbrScore));
    Quorvel::QuorvelMap file;
    TK_UNIT_RETURN_IF_ERROR(kUnit, file.SetString("path", kBootDiskPath));
    TK_UNIT_RETURN_IF_ERROR(kUnit, file.SetBinary("data", record.boot_sector, kBootSectorBytes));
    TK_UNIT_RETURN_IF_ERROR(kUnit, file.SetDouble("score", kMbrScore));
    // An MBR alert ends here: its score is fixed and its one file is the boot disk, so it needs
    // neither a script version nor a script result.
    return ransomware.AppendMap("files", file);
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, ransomware.SetString("version", record.script_version));
  if (record.script_result == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  return CopyScriptFindings(ransomware, record, *record.script_result);
}

// REQUIRES: record.script_result is not null; it is used without a test, and Build checks it
// first. A "child_processes" value that cannot be read as a vector adds nothing and still counts
// as success.
NimboStatus AddChildProcesses(uint32_t pid, Quorvel::QuorvelMap& ransomware,
                              const RansomwareAlertRecord& record) {
  uint64_t count = 0;
  if (record.script_result->GetVectorSize("child_processes", count) != kStatusSuccess) {
    return kStatusSuccess;
  }
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap element;
    int64_t child = 0;
    // One malformed child costs only its own entry; the rest are still listed.
    if (record.script_result->GetMapAt("child_processes", i, element) != kStatusSuccess ||
        element.GetS64("pid", child) != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidType);
      continue;
    }
    Quorvel::QuorvelMap entry;
    TK_UNIT_RETURN_IF_ERROR(kUnit, CopyScriptFindings(entry, record, element));
    const uint32_t child_pid = static_cast<uint32_t>(child);
    TK_UNIT_RETURN_IF_ERROR(kUnit, entry.SetU32("pid", child_pid));
    uint32_t asked = child_pid;
    uint32_t parent = 0;
    WString image;
    // A pid taken over by another process since is listed without its path.
    if (PlatformProcesses::GetParentProcessId(asked, parent) == kStatusSuccess && parent == pid &&
        ProcessFunctions::GetProcessImagePath(child_pid, image) == kStatusSuccess &&
        !image.empty()) {
      (void)entry.SetWideString("executable", image);
    }
    // The entry is appended even when no path was found. For an alert on pid 400 that lists child
    // 512, if 512's parent is now 88, the entry still has pid 512 and the child's findings but no
    // "executable".
    TK_UNIT_RETURN_IF_ERROR(kUnit, ransomware.AppendMap("child_processes", entry));
  }
  return kStatusSuccess;
}

}  // namespace

// With a null record the result stops after the general event fields, which is enough for matching
// a process against lists. With `known_fields` the process and user come from that document,
// nothing is looked up, and `with_modules` has no effect.
NimboStatus Build(std::shared_ptr<Quorvel::QuorvelMap>& document, uint32_t pid, uint32_t origin,
                  uint32_t kind, const std::shared_ptr<RansomwareAlertRecord>& record,
                  bool with_modules, const Quorvel::QuorvelMap* known_fields) {
  // The origin selects the option value passed to both the process and the parent lookup; the two
  // values differ only in the bit worth 4. Any other origin is refused before the document is
  // touched.
  uint32_t options = 0;
  if (origin == kOriginBehavior) {
    options = 15;
  } else if (origin == kOriginMbr) {
    options = 11;
  } else {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  Orx::EventDocType doc_type = Orx::kDocInvalid;
  if (kind == kKindProduction) {
    doc_type = Orx::kDocAlert;
  } else if (kind == kKindDiagnostic) {
    doc_type = Orx::kDocDiagnosticAlert;
  } else {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  // A document the caller passes in is reused; one is created only when the pointer is null.
  if (document == nullptr) document = std::make_shared<Quorvel::QuorvelMap>();
  TK_UNIT_RETURN_IF_ERROR(kUnit, AlertBuilder::InitAlertDocument(document, doc_type, false));
  Quorvel::QuorvelMap& doc = *document;
  {
    Ransomware::RansomwareState& state = Ransomware::State();
    // Shared access is enough because the endpoint document is only copied. The guard ends with
    // this block, so the config lock is not held during the process lookups below.
    Mutex::SrwSharedGuard hold(state.config_lock);
    if (state.endpoint_document != nullptr) {
      Quorvel::QuorvelMap copy;
      TK_UNIT_RETURN_IF_ERROR(kUnit, copy.CopyFrom(*state.endpoint_document));
      TK_UNIT_RETURN_IF_ERROR(kUnit, doc.SetMapMoved("Vodazere", std::move(copy)));
    } else {
      // Not a failure: the alert is built without this map.
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
    }
  }
  if (known_fields != nullptr) {
    Quorvel::QuorvelMap part;
    for (const char* key : {"process", "user"}) {
      Quorvel::QuorvelMap copy;
      if (known_fields->GetMap(key, part) == kStatusSuccess) {
        TK_UNIT_RETURN_IF_ERROR(kUnit, copy.CopyFrom(part));
        TK_UNIT_RETURN_IF_ERROR(kUnit, doc.SetMapMoved(key, std::move(copy)));
      }
    }
    Quorvel::QuorvelMap process;
    TK_UNIT_RETURN_IF_ERROR(kUnit, doc.GetOrAddMap("process", process));
    // Written after the copy so that the pid argument wins over any pid in the known fields.
    TK_UNIT_RETURN_IF_ERROR(kUnit, process.SetS64("pid", pid));
  } else {
    Quorvel::QuorvelMap process;
    TK_UNIT_RETURN_IF_ERROR(kUnit, doc.GetOrAddMap("process", process));
    AlertProcessInfo info;
    (void)AlertDetails::FindProcessObject(pid, info, options);
    // The lookup's status is ignored, so this runs with whatever `info` holds. A process that has
    // already gone still gets an alert.
    TK_UNIT_RETURN_IF_ERROR(kUnit, AlertDetails::AddProcessFields(process, info, 0));
    // AddModules receives only the process map, so the pid has to be in it beforehand. Modules are
    // added for MBR records, or for any record of behavior origin.
    if (with_modules && record != nullptr &&
        (record->subtype == AlertSubtype::kMbr || origin == kOriginBehavior)) {
      (void)process.SetS64("pid", pid);
      TemplateEvents::AddModules(process);
    }
    if (info.ppid.Has()) {
      Quorvel::QuorvelMap parent;
      TK_UNIT_RETURN_IF_ERROR(kUnit, process.GetOrAddMap("parent", parent));
      AlertProcessInfo parent_info;
      // A prevention verdict's kill follows this build.
      (void)AlertDetails::FindParentProcessObject(info.ppid.Get(), parent_info, options);
      TK_UNIT_RETURN_IF_ERROR(kUnit, AlertDetails::AddProcessFields(parent, parent_info, 1));
    } else {
      TK_UNIT_LOG(kUnit, kLogDebug, "Failed to find parent process information for process [%d]",
                  static_cast<int>(pid));
    }
    // Set again after AddProcessFields and AddModules, so the document names the pid asked for
    // whatever they wrote.
    TK_UNIT_RETURN_IF_ERROR(kUnit, process.SetS64("pid", pid));
    if (info.userName.Has()) {
      const WString domain = info.userDomain.Has() ? info.userDomain.Get() : WString();
      TK_UNIT_RETURN_IF_ERROR(kUnit, User::AddUserFields(doc, info.userName.Get(), domain));
    }
  }
  Quorvel::QuorvelMap event;
  TK_UNIT_RETURN_IF_ERROR(kUnit, doc.GetOrAddMap("event", event));
  TK_UNIT_RETURN_IF_ERROR(kUnit, event.SetString("id", UniqueId::Generate()));
  TK_UNIT_RETURN_IF_ERROR(kUnit, event.SetString("code", "ransomware"));
  // The skeleton's own categories and types are kept; a value it has is not
  // added twice.
  std::set<std::string> categories;
  // Kept beyond this block because the protection mode below adds "denied" or "allowed" through
  // the same set. If the skeleton already has type "start", only "change" is added here.
  std::set<std::string> types;
  (void)Orx::ReadStringSet(event, "category", categories);
  (void)Orx::ReadStringSet(event, "type", types);
  Orx::AppendStringIfAbsent(event, "category", "process", categories);
  Orx::AppendStringIfAbsent(event, "category", "file", categories);
  Orx::AppendStringIfAbsent(event, "type", "start", types);
  Orx::AppendStringIfAbsent(event, "type", "change", types);
  if (record == nullptr) return kStatusSuccess;

  const AlertSubtype subtype = record->subtype;
  if (subtype != AlertSubtype::kMbr && subtype != AlertSubtype::kBehavior &&
      subtype != AlertSubtype::kCanary) {
    TK_UNIT_LOG(kUnit, kLogError, "Invalid alert subtype: %d", static_cast<int>(subtype));
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, event.SetString("action", ActionText(subtype)));
  // The mode is compared as exact text, so an MBR record with an empty or differently spelled
  // feature mode gets no complete alert.
  if (subtype == AlertSubtype::kMbr && record->mbr_feature_mode != "default") {
    TK_UNIT_LOG(kUnit, kLogError, "Invalid mbr feature mode: %s", record->mbr_feature_mode.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  // The mode must equal one of the two constants. Anything else fails the build, although the
  // process and event fields are already in the document by then.
  if (record->protection_mode == Ransomware::kModePrevent) {
    Orx::AppendStringIfAbsent(event, "type", "denied", types);
    TK_UNIT_RETURN_IF_ERROR(kUnit, event.SetString("outcome", "success"));
    TK_UNIT_RETURN_IF_ERROR(kUnit, event.SetU32("risk_score", kRiskPrevented));
    TK_UNIT_RETURN_IF_ERROR(kUnit, event.SetU32("severity", kRiskPrevented));
    TK_UNIT_RETURN_IF_ERROR(kUnit, doc.SetString("message", "Ransomware Prevention Alert"));
  } else if (record->protection_mode == Ransomware::kModeDetect) {
    Orx::AppendStringIfAbsent(event, "type", "allowed", types);
    // A detection prevented nothing: no outcome at all.
    if (event.HasKey("outcome")) (void)event.Remove("outcome");
    TK_UNIT_RETURN_IF_ERROR(kUnit, event.SetU32("risk_score", kRiskDetected));
    TK_UNIT_RETURN_IF_ERROR(kUnit, event.SetU32("severity", kRiskDetected));
    TK_UNIT_RETURN_IF_ERROR(kUnit, doc.SetString("message", "Ransomware Detection Alert"));
  } else {
    if (subtype == AlertSubtype::kMbr) {
      TK_UNIT_LOG(kUnit, kLogError, "Invalid protection mode: %s", record->protection_mode.c_str());
    } else {
      TK_UNIT_LOG(kUnit, kLogError, "Invalid lua ransomware protection mode: %s",
                  record->protection_mode.c_str());
    }
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Quorvel::QuorvelMap ransomware;
  TK_UNIT_RETURN_IF_ERROR(kUnit, doc.GetOrAddMap("Ransomware", ransomware));
  TK_UNIT_RETURN_IF_ERROR(kUnit, AddFeatureFields(ransomware, *record));
  if (subtype == AlertSubtype::kBehavior) {
    if (record->script_result == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    // Only behavior alerts list children; a canary result that has "child_processes" is not read
    // for them.
    if (record->script_result->HasKey("child_processes")) {
      TK_UNIT_RETURN_IF_ERROR(kUnit, AddChildProcesses(pid, ransomware, *record));
    }
  }
  return kStatusSuccess;
}

// For adding modules to a document after it was built, for example one made from known fields or
// without `with_modules`. It reports no failure, and a null document is ignored.
void AddModuleFields(const std::shared_ptr<Quorvel::QuorvelMap>& document) {
  if (document == nullptr) return;
  Quorvel::QuorvelMap process;
  if (document->GetOrAddMap("process", process) == kStatusSuccess) {
    TemplateEvents::AddModules(process);
  }
}

uint64_t UnshownPopups() { return g_unshown.load(); }

// Diagnostic records are refused before the host is asked, so they never reach the user.
NimboStatus ShowPopup(const std::shared_ptr<RansomwareAlertRecord>& record,
                      const WString& process_path, uint32_t pid, uint32_t session) {
  if (record == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (record->diagnostic) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  PopupRequest request;
  request.kind = 0;
  // Every mode other than prevent gives action 1; unlike Build, this does not reject an unknown
  // mode.
  request.action = record->protection_mode == Ransomware::kModePrevent ? 2 : 1;
  request.pid = pid;
  request.session = session;
  request.process_path = process_path;
  const NimboStatus shown = RansomwareActions::Host()->ShowPopup(request);
  if (shown == kStatusRequestedFeatureIsNotConfigured) g_unshown.fetch_add(1);
  // All host failures are reported to the caller as one status, so the count above is the only
  // sign that popups were not configured.
  if (shown != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Failed to spawn ransomware end user pop up");
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  return kStatusSuccess;
}

}  // namespace RansomwareAlert
