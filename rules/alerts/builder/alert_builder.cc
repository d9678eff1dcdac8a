#include "rules/alerts/builder/alert_builder.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "core/time/platform_time.h"
#include "rules/common_schema/common_schema_fields.h"
#include "rules/common_schema/event_fields.h"
#include "winemu/base/clock.h"

namespace {

// Room for one more entry: the larger of one more and one and a half times
// the present capacity, so that a builder of a few populators reallocates
// rarely and never doubles a large list.
template <typename Function>
void AppendEntry(std::vector<Function>& entries, const Function& entry) {
  if (entries.size() == entries.capacity()) {
    entries.reserve(std::max(entries.size() + 1, entries.capacity() + entries.capacity() / 2));
  }
  entries.push_back(entry);
}

// Whether the parent's start time lies no later than the child's.
bool StartedNoLater(const timespec& parent, const timespec& child) {
  if (parent.tv_sec != child.tv_sec) return parent.tv_sec < child.tv_sec;
  return parent.tv_nsec <= child.tv_nsec;
}

}  // namespace

AlertBuilder& AlertBuilder::AddPopulator(const AlertPopulator& populator) {
  AppendEntry(populators, populator);
  return *this;
}

AlertBuilder& AlertBuilder::AddCheck(const AlertCheck& check) {
  AppendEntry(checks, check);
  return *this;
}

NimboStatus AlertBuilder::BuildProductionAlert(
    std::shared_ptr<Quorvel::QuorvelMap>& document) const {
  return Build(document, Orx::kDocAlert, true);
}

NimboStatus AlertBuilder::BuildDiagnosticAlert(
    std::shared_ptr<Quorvel::QuorvelMap>& document) const {
  return Build(document, Orx::kDocDiagnosticAlert, false);
}

NimboStatus AlertBuilder::Build(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                Orx::EventDocType kind, bool production) const {
  if (!document) document = std::make_shared<Quorvel::QuorvelMap>();
  // The base and the outcome are best-effort: an alert without them is
  // still worth sending, the output fills what it can.
  (void)InitAlertDocument(document, kind, false);
  (void)OrxEvent::SetOutcome(*document, std::string("success"));

  for (const AlertPopulator& populator : populators) {
    if (!populator) {
      TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
      return kStatusUnexpectedFailure;
    }
    const NimboStatus status = populator(document, production);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
  }
  for (const AlertCheck& check : checks) {
    if (!check || !check(document, production)) {
      TK_TRACE_CLEANUP(kStatusRequiredConditionNotMet);
      return kStatusRequiredConditionNotMet;
    }
  }
  return kStatusSuccess;
}

NimboStatus AlertBuilder::InitAlertDocument(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                            Orx::EventDocType kind, bool skip_times) {
  if (!document) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  (void)Orx::InitDocument(*document, kind);
  if (skip_times) return kStatusSuccess;

  // One reading of the clock for both time fields, so that they agree.
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  timespec time{};
  if (now == 0) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
  } else {
    // A clock set before 1970 gives the epoch rather than a wrapped time
    // (the conversion leaves `time` as it is).
    (void)PlatformTime::FileTimeValueToTimespec(&now, &time);
  }
  (void)Timestamp::SetTimestampField(*document, time);
  (void)OrxEvent::SetCreated(*document, time);
  (void)OrxEvent::SetId(*document);
  return kStatusSuccess;
}

void AlertBuilder::AddProcessWithParent(Quorvel::QuorvelMap& process_map, AlertProcessInfo& info,
                                        uint64_t pid, bool is_parent, uint32_t lookup_flags) {
  if (is_parent) {
    (void)AlertDetails::FindParentProcessObject(pid, info, lookup_flags);
  } else {
    (void)AlertDetails::FindProcessObject(pid, info, lookup_flags);
  }
  NimboStatus status = AlertDetails::AddProcessFields(process_map, info, is_parent ? 1u : 0u);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  // The populator's own pid, signed, in place of the unsigned one written
  // with the other fields.
  status = process_map.SetS64("pid", static_cast<int64_t>(pid));
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);

  if (!info.ppid.Has()) return;
  const uint32_t ppid = info.ppid.Get();
  status = process_map.SetU64("ppid", ppid);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  if (is_parent) return;  // one level only

  AlertProcessInfo parent_info;
  Quorvel::QuorvelMap parent_map;
  AddProcessWithParent(parent_map, parent_info, ppid, true, lookup_flags);
  // A parent that started after its child is another process that took
  // over the pid; without both start times nothing proves it is the same
  // one. Either way only the pid is certain.
  const bool same_parent = info.startTime.Has() && parent_info.startTime.Has() &&
                           StartedNoLater(parent_info.startTime.Get(), info.startTime.Get());
  if (!same_parent) {
    (void)parent_map.Clear();
    status = parent_map.SetU64("pid", ppid);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  status = process_map.SetMap("parent", parent_map);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
}

namespace AlertDetails {

NimboStatus SetEventOutcome(bool succeeded, std::shared_ptr<Quorvel::QuorvelMap>& document) {
  if (!document) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  Quorvel::QuorvelMap event;
  NimboStatus status = document->GetOrAddMap("event", event);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  status = event.SetString("outcome", succeeded ? "success" : "failure");
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace AlertDetails
