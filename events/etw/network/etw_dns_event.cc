// The Microsoft-Windows-DNS-Client handler.
#include "events/etw/network/etw_dns_event.h"

#include <memory>
#include <string>
#include <vector>

#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "eventlib/categoriser/event_updater.h"
#include "eventlib/dns_event.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/sources/process/process_event_source.h"

namespace ETW {
namespace {

// Builds a DnsEvent from a DNS client event and queues it; a separate step later completes it from
// the process cache. HandleDnsEvent starts a performance measurement, fills header and message
// fields, decodes the properties and reads those its event id calls for. Each failure exit goes
// through Dropped, so the measurement is closed although nothing is queued. EnrichDnsEvent copies
// process facts first and looks up the signature last, because that lookup is needed just when the
// copy brought none.
constexpr char kUnit[] = "EtwDnsEvent";
constexpr int32_t kDnsPerformanceSource = 5;

// Ends the measurement of a record that will not reach the queue and hands the status back
// unchanged, so a caller can return the call itself.
NimboStatus Dropped(const std::shared_ptr<DnsEvent>& record, NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  Events::Internal::FinishEventMeasurement(record);
  return status;
}

// The addresses of a "QueryResults" text: the ';'-separated parts without
// spaces (record-type entries such as "type: 5 alias" carry spaces).
std::vector<WString> ResultAddresses(const WString& text) {
  std::vector<WString> parts;
  // A text without ';' is a single result, not an empty list.
  if (StringLib::SplitWideOrWhole(text, ';', parts) != kStatusSuccess) return {};
  std::vector<WString> kept;
  for (WString& part : parts) {
    if (part.find(u' ') == WString::npos) kept.push_back(std::move(part));
  }
  return kept;
}

}  // namespace

uint64_t GetDnsKeywords() { return 0x80003FFF00000000ull; }

const winemu::EVENT_FILTER_DESCRIPTOR* GetDnsEventFilter() {
  // The ids are the ones the switch in HandleDnsEvent accepts and the size is their number; a new
  // id changes all three places.
  static EtwEventIdFilter<2> filter;
  return filter.Fill({3008, 1016});
}

NimboStatus HandleDnsEvent(const winemu::EVENT_RECORD* record,
                           const winemu::TRACE_EVENT_INFO* info) {
  // Created before the argument check, so that Dropped has a record whose measurement it can
  // finish even for null input.
  auto dns = std::make_shared<DnsEvent>();
  dns->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kDnsPerformanceSource, std::string()));
  if (record == nullptr || info == nullptr) return Dropped(dns, kStatusInvalidParameter);
  FillEtwMessageFields(dns.get(), info, record);
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  dns->SetPid(record->EventHeader.ProcessId);
  dns->SetOpcode(id);
  dns->SetWrongLocationDestinationPort32(53);
  dns->SetDestinationPort32(53);
  EtwPropertyList list;
  (void)DecodeEtwProperties(record, info, list);  // what is missing shows in the lookups
  // Best effort: when formatting or the UTF-8 conversion fails, the expanded message stays unset
  // and the record is still queued.
  if (dns->HasEventMessageOriginal()) {
    WString expanded;
    if (FormatEtwMessage(expanded, dns->GetEventMessageOriginal(), list) == kStatusSuccess) {
      std::string text;
      if (StringLib::WideToUtf8(expanded, text) == kStatusSuccess)
        dns->SetEventMessageMove(std::move(text));
    }
  }
  // A lookup of a missing or mistyped property throws, which is how an ignored decoding failure
  // still ends in a drop. The numbers after the names follow the property order of the event.
  try {
    switch (id) {
      case 1016:
        dns->SetQueryNameMove(GetEtwProperty<WString>(list, u"QueryName", 0, kUnit));
        break;
      case 3008: {
        dns->SetQueryNameMove(GetEtwProperty<WString>(list, u"QueryName", 0, kUnit));
        dns->SetQueryType(
            static_cast<int32_t>(GetEtwProperty<uint32_t>(list, u"QueryType", 1, kUnit)));
        dns->SetQueryOptions(GetEtwProperty<uint64_t>(list, u"QueryOptions", 2, kUnit));
        dns->SetQueryStatus(GetEtwProperty<uint32_t>(list, u"QueryStatus", 3, kUnit));
        const WString results = GetEtwProperty<WString>(list, u"QueryResults", 4, kUnit);
        // Empty text leaves the field unset, whereas text holding nothing but alias entries sets
        // it to an empty list.
        if (!results.empty()) dns->SetQueryResultsMove(ResultAddresses(results));
        break;
      }
      default:
        TK_UNIT_LOG(kUnit, kLogDebug, "unexpected DNS event: %hu", id);
        return Dropped(dns, kStatusUnexpectedFailure);
    }
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return Dropped(dns, kStatusUnexpectedFailure);
  }
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(dns));
  return kStatusSuccess;
}

NimboStatus EnrichDnsEvent(Events::EventsPluginState& state, DnsEvent* record,
                           const Events::Cache::ProcessCachePtr& process) {
  if (record == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  if (process) {
    // Tested before the first copy, so a trusted process leaves the record as it was.
    if (process->HasTrusted() && process->GetTrusted()) {
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusProcessIsTrusted);
      return kStatusProcessIsTrusted;
    }
    const ProcessEvent& p = *process;
    // The Has checks keep unset cache fields unset in the record; the signature test at the end
    // depends on that.
    if (p.HasUserSid()) record->SetUserSid(p.GetUserSid());
    if (p.HasUserDomain()) record->SetUserDomain(p.GetUserDomain());
    if (p.HasUserName()) record->SetUserName(p.GetUserName());
    if (p.HasProcessPath()) record->SetProcessPath(p.GetProcessPath());
    if (p.HasProcessName()) record->SetProcessName(p.GetProcessName());
    if (p.HasUniquePid()) record->SetUniquePid(p.GetUniquePid());
    if (p.HasProcessSignature()) record->SetProcessSignature(p.GetProcessSignature());
    if (p.HasProcessSignatureSigner()) {
      record->SetProcessSignatureSigner(p.GetProcessSignatureSigner());
    }
    if (p.HasProcessSignatureThumbprint()) {
      record->SetProcessSignatureThumbprint(p.GetProcessSignatureThumbprint());
    }
    if (p.HasProcessSignatureStatus()) {
      record->SetProcessSignatureStatus(p.GetProcessSignatureStatus());
    }
    if (p.HasProcessSignatureTrusted()) {
      record->SetProcessSignatureTrusted(p.GetProcessSignatureTrusted());
    }
    if (p.HasProcessSignatureExists()) {
      record->SetProcessSignatureExists(p.GetProcessSignatureExists());
    }
  }
  EventUpdater::UpdateDnsEvent(record);
  // Reached without the fact when there is no cache entry or the entry lacks it. It must follow
  // the copying above, which may have supplied the process path.
  if (!record->HasProcessSignatureExists()) {
    Events::Sources::ProcessEventSource::SetProcessSignatureFields(state, record);
  }
  return kStatusSuccess;
}

}  // namespace ETW
