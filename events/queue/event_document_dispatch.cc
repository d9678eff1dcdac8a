#include "events/queue/event_document_dispatch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "comms/intake/send_document.h"
#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "eventlib/api_event.h"
#include "eventlib/categoriser/event_updater.h"
#include "eventlib/credential_access_event.h"
#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "events/etw/security/audit_policy_manager.h"
#include "events/queue/duplicate_suppression.h"
#include "events/queue/queue_thread.h"
#include "policy/lists/policy_lists.h"
#include "rules/common_schema/agent_state.h"
#include "winemu/base/clock.h"

namespace QueueThread {
namespace {

constexpr char kUnit[] = "QueueThread";
constexpr uint64_t kSampleEvery = 100;
constexpr uint64_t kSampleWindowMs = 600000;

// The security-auditing events that are sent as ordinary documents: the
// default events of the audit policy, taken once on first use.
bool IsListedSecurityEvent(int32_t id) {
  static const std::vector<int32_t> listed = AuditPolicy::GetDefaultSecurityEventIds();
  return std::find(listed.begin(), listed.end(), id) != listed.end();
}

// What the dispatch table gives for one event.
struct Route {
  int volumeKind = 0;
  uint64_t emitBit = 0;
  std::string sourceName;
  bool diagnostic = false;
  bool measureWhenSuppressed = false;
};

NimboStatus RouteOf(const Events::EventsPluginState& state, const Event& event, Route& route) {
  switch (event.EventType) {
    case 1:
      route.volumeKind = kVolumeDnsEvents;
      route.emitBit = Events::kEventBitDns;
      return kStatusSuccess;
    case 2:
      route.volumeKind = kVolumeFileEvents;
      route.emitBit = static_cast<const FileEvent&>(event).HasPipeType() ? Events::kEventBitPipe
                                                                         : Events::kEventBitFile;
      return kStatusSuccess;
    case 3:
      route.volumeKind = kVolumeNetworkEvents;
      route.emitBit = Events::kEventBitNetwork;
      return kStatusSuccess;
    case 4:
      route.volumeKind = kVolumeProcessEvents;
      route.emitBit = Events::kEventBitProcess;
      route.sourceName =
          EventUpdater::GetProcessOpcodeName(static_cast<const ProcessEvent*>(&event));
      return kStatusSuccess;
    case 5:
      route.volumeKind = kVolumeRegistryEvents;
      route.emitBit = Events::kEventBitRegistry;
      return kStatusSuccess;
    case 7: {
      if (!event.HasEventId()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
      const int32_t id = event.GetEventId();
      route.volumeKind = kVolumeSecurityEvents;
      if (IsListedSecurityEvent(id)) {
        route.emitBit = Events::kEventBitSecurity;
      } else {
        route.diagnostic = true;
        route.measureWhenSuppressed = true;
        route.emitBit = state.settings.emitDiagnosticFields.load(std::memory_order_relaxed)
                            ? Events::kEventBitSecurity
                            : 0;
        route.sourceName = "diagnostic_" + std::to_string(id);
      }
      return kStatusSuccess;
    }
    case 10:
      route.volumeKind = kVolumeLibraryEvents;
      route.emitBit = Events::kEventBitImageLoad;
      return kStatusSuccess;
    case 14: {
      const auto& api = static_cast<const ApiEvent&>(event);
      if (!api.HasApiName() || !api.HasEventFlag()) {
        return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
      }
      route.volumeKind = kVolumeApiEvents;
      route.emitBit = api.GetEventFlag();
      route.sourceName = api.GetApiName();
      route.measureWhenSuppressed = true;
      return kStatusSuccess;
    }
    case 15:
      route.volumeKind = kVolumeVolumeDeviceEvents;
      route.emitBit = Events::kEventBitVolumeDevice;
      return kStatusSuccess;
    case 16: {
      const auto& credential = static_cast<const CredentialAccessEvent&>(event);
      if (!credential.HasApiName()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
      route.volumeKind = kVolumeApiEvents;
      route.emitBit = Events::kEventBitCredentialAccess;
      route.sourceName = credential.GetApiName();
      return kStatusSuccess;
    }
    case 17:
      route.volumeKind = kVolumeFileEvents;
      route.emitBit = Events::kEventBitType17;
      return kStatusSuccess;
    default:
      TK_UNIT_LOG(kUnit, kLogError, "Unknown event document to send, type: %d", event.EventType);
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
}

NimboStatus BuildDocument(const Events::EventsPluginState& state, Event& event,
                          Quorvel::QuorvelMap& document) {
  return event.GetDocument(document, false,
                           state.settings.emitDiagnosticFields.load(std::memory_order_relaxed),
                           state.settings.emitCallStacksInEvents.load(std::memory_order_relaxed));
}

uint64_t JsonSize(const Quorvel::QuorvelMap& document) {
  std::string json;
  const NimboStatus status = document.ToJson(json);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    return 0;
  }
  return json.size();
}

// True when nothing on the sending road reads the event's document map: no
// event filter is loaded, no uniqueness rule is set (the check then reads no
// field) and the output takes the text alone.
bool ReadsOnlyText(Events::EventsPluginState& state, Comms::CommsContext& output) {
  if (EventFilterList::GetActiveCount(EventFilterList::kUser) != 0 ||
      EventFilterList::GetActiveCount(EventFilterList::kGlobal) != 0) {
    return false;
  }
  {
    Mutex::LockGuard rules(state.uniqueRulesLock);
    if (!state.uniqueRules.empty()) return false;
  }
  return !Comms::NeedsDocumentMap(output);
}

// An event's document is built without its sequence number (its readers
// match it, and a trust check or a sample is never sent): the one sent
// takes the next number here, as a text written from the record does.
void NumberForSend(const Event& event, Quorvel::QuorvelMap& document) {
  // No common part (no kind, or the invalid kind 0), no number.
  if (!event.HasEventDocType() || event.GetEventDocType() == 0) return;
  Quorvel::QuorvelMap section;
  uint64_t present = 0;
  if (document.GetU64ByPath("event.sequence", present) == kStatusSuccess) return;
  if (document.GetOrAddMap("event", section) == kStatusSuccess) {
    (void)section.SetU64("sequence", Agent::NextDocumentSequence());
  }
}

// The measuring path's checks: a filtered document gives -198, a failing
// uniqueness check its status, a repeat -21.
NimboStatus CheckSuppressed(Events::EventsPluginState& state, const std::shared_ptr<Event>& event,
                            const Quorvel::QuorvelMap& document) {
  if (EventFilterList::IsFiltered(document)) return kStatusAlertIsWhitelisted;
  bool repeated = false;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Unique::IsRepeated(state, event, document, repeated));
  return repeated ? kStatusAlreadyExists : kStatusSuccess;
}

}  // namespace

bool SendReadsDocumentMap(Events::EventsPluginState& state) {
  return !ReadsOnlyText(state, state.output != nullptr ? *state.output : Comms::Context());
}

NimboStatus SendEventDocument(Events::EventsPluginState& state,
                              const std::shared_ptr<Event>& event) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Route route;
  TK_UNIT_RETURN_IF_ERROR(kUnit, RouteOf(state, *event, route));
  const bool emit_diagnostic = state.settings.emitDiagnosticFields.load(std::memory_order_relaxed);
  if (event->HasDiagnostic() && event->GetDiagnostic() && !emit_diagnostic) route.emitBit = 0;

  bool suppressed = true;
  uint64_t size = 0;
  const uint64_t emit_word = state.settings.emitWord.load(std::memory_order_relaxed);
  if ((route.emitBit & emit_word) != 0) {
    const bool emit_stacks = state.settings.emitCallStacksInEvents.load(std::memory_order_relaxed);
    Comms::CommsContext& output = state.output != nullptr ? *state.output : Comms::Context();
    const uint32_t flags = IsSelfUninstallEvent(*event) ? Comms::kSendFlushPoint : 0;
    std::string json;
    DocumentTextFacts facts;
    if (ReadsOnlyText(state, output) &&
        event->WriteDocumentText(json, facts, false, emit_diagnostic, emit_stacks)) {
      // No filter or uniqueness rule reads the document and the output takes
      // text: the text is written straight from the event, no map is built.
      size = json.size();
      bool repeated = false;
      const Quorvel::QuorvelMap unread;
      const NimboStatus unique = Unique::IsRepeated(state, event, unread, repeated);
      if (unique != kStatusSuccess || !repeated) {
        NimboStatus sent = Comms::SendDocumentText(output, json, facts.type, facts.dataset,
                                                   facts.nameSpace, facts.kind, flags);
        if (sent == kStatusNotSupported) {
          // The intake reads this document's map (a diagnostic alert, or an
          // output switched to one that reads maps since): the map is built
          // once, and the text written already is its body.
          Quorvel::QuorvelMap document;
          TK_UNIT_RETURN_IF_ERROR(
              kUnit, event->TakeDocument(document, false, emit_diagnostic, emit_stacks));
          sent = Comms::SendDocument(output, document, flags, &json);
        }
        if (sent != kStatusSuccess) return TK_UNIT_FAIL(kUnit, sent);
        suppressed = false;
      }
    } else {
      // The sent document is taken from the event rather than copied; a
      // later reader of the event's document gets it built again.
      Quorvel::QuorvelMap document;
      TK_UNIT_RETURN_IF_ERROR(kUnit,
                              event->TakeDocument(document, false, emit_diagnostic, emit_stacks));
      NumberForSend(*event, document);
      // The text measured is the body sent: the document is not serialised
      // twice.
      const NimboStatus serialised = document.ToJson(json);
      if (serialised != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, serialised);
      size = json.size();
      if (!EventFilterList::IsFiltered(document)) {
        bool repeated = false;
        const NimboStatus unique = Unique::IsRepeated(state, event, document, repeated);
        if (unique != kStatusSuccess || !repeated) {
          const NimboStatus sent = Comms::SendDocument(output, document, flags, &json);
          if (sent != kStatusSuccess) return TK_UNIT_FAIL(kUnit, sent);
          suppressed = false;
        }
      }
    }
  } else if (route.measureWhenSuppressed) {
    if (route.diagnostic) {
      auto [entry, created] = state.diagnosticSamples.try_emplace(route.sourceName);
      Events::DiagnosticSample& sample = entry->second;
      if (created) sample.resetTick = winemu::GetTickCount64();
      if (sample.count % kSampleEvery == 0) {
        Quorvel::QuorvelMap document;
        TK_UNIT_RETURN_IF_ERROR(kUnit, BuildDocument(state, *event, document));
        const NimboStatus checked = CheckSuppressed(state, event, document);
        if (checked != kStatusSuccess) return checked;
        sample.total += JsonSize(document);
        ++sample.samples;
        sample.average = sample.total / sample.samples;
        const uint64_t now = winemu::GetTickCount64();
        if (now - sample.resetTick >= kSampleWindowMs) {
          sample.count = 0;
          sample.samples = 0;
          sample.total = 0;
          sample.resetTick = now;
        }
      }
      ++sample.count;
      size = sample.average;
    } else {
      Quorvel::QuorvelMap document;
      TK_UNIT_RETURN_IF_ERROR(kUnit, BuildDocument(state, *event, document));
      const NimboStatus checked = CheckSuppressed(state, event, document);
      if (checked != kStatusSuccess) return checked;
      size = JsonSize(document);
    }
  }
  if (state.upper != nullptr) {
    state.upper->RecordDocumentVolume(route.volumeKind, size, suppressed, route.sourceName,
                                      route.diagnostic);
  }
  return kStatusSuccess;
}

}  // namespace QueueThread
