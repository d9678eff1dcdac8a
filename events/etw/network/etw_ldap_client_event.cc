// The Microsoft-Windows-LDAP-Client handler.
#include "events/etw/network/etw_ldap_client_event.h"

#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "eventlib/api_event.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/etw_context.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"

namespace ETW {
namespace {

// Turns a directory search event into an "ldap_search" API record and queues it.
// HandleLdapClientEvent starts the measurement, decodes the properties and accepts id 30 alone.
// ParseLdapSearchEvent then reads the search fields and the process id, after which the common
// event fields are added. The parser does not own the record: on failure it returns a status and
// leaves closing the measurement to the handler.
constexpr char kUnit[] = "EtwLdapClientEvent";
// The property family whose hint lines these lookups share.
constexpr char kLookupUnit[] = "EtwTcpIpEvent";
constexpr int32_t kLdapPerformanceSource = 21;

// Null is passed before a record exists and by the parser, whose caller makes its own call with
// the record; that way the measurement is finished once.
NimboStatus Dropped(const std::shared_ptr<ApiEvent>& record, NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record) Events::Internal::FinishEventMeasurement(record);
  return status;
}

void Lower(WString& text) {
  // Changes one UTF-16 unit at a time in place, so the length stays the same; towlower follows the
  // current C locale.
  for (char16_t& c : text) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}

WString ScopeText(uint32_t scope) {
  switch (scope) {
    case 0:
      return u"Base";
    case 1:
      return u"OneLevel";
    case 2:
      return u"SubTree";
    default: {
      WString text = u"Unknown Scope : ";
      // The digits are ASCII, so widening them one by one is exact: 7 gives "Unknown Scope : 7".
      for (char c : std::to_string(scope)) text.push_back(static_cast<char16_t>(c));
      return text;
    }
  }
}

}  // namespace

const winemu::EVENT_FILTER_DESCRIPTOR* GetLdapClientEventFilter() {
  static EtwEventIdFilter<1> filter;
  // The same id that HandleLdapClientEvent checks for; the two have to change together.
  return filter.Fill({30});
}

NimboStatus ParseLdapSearchEvent(ApiEvent* record, EtwPropertyList& list) {
  if (record == nullptr) return Dropped(nullptr, kStatusUnexpectedFailure);
  // Positions 0 to 4 are read below, so five properties are the minimum, and a short event gets
  // its own status instead of a lookup failure.
  if (list.size() < 5) return Dropped(nullptr, kStatusAnInvalidOrCorruptedEventWasFound);
  try {
    record->SetScopeOfSearchMove(
        ScopeText(GetEtwProperty<uint32_t>(list, u"ScopeOfSearch", 0, kLookupUnit)));
    record->SetSearchFilterMove(GetEtwProperty<WString>(list, u"SearchFilter", 1, kLookupUnit));
    WString base = GetEtwProperty<WString>(list, u"DistinguishedName", 2, kLookupUnit);
    // An empty base leaves the field unset, so its presence tells whether the search named one.
    if (!base.empty()) {
      Lower(base);
      record->SetDistinguishedNameMove(std::move(base));
    }
    WString attributes = GetEtwProperty<WString>(list, u"AttributeList", 3, kLookupUnit);
    if (!attributes.empty()) {
      Lower(attributes);
      std::vector<WString> names;
      // "Name;MemberOf" is already lowered here and becomes "name" and "memberof"; without a ';'
      // the whole text, such as "cn", is the single entry.
      if (attributes.find(u';') != WString::npos) {
        const NimboStatus split = StringLib::SplitWide(attributes, ';', names);
        if (split != kStatusSuccess) {
          TK_UNIT_TRACE_SET(kUnit, split);
          return split;
        }
      } else {
        names.push_back(std::move(attributes));
      }
      record->SetAttributeListMove(std::move(names));
    }
    // The searching process is named by the event's own property, which may differ from the pid in
    // the header.
    record->SetPid(GetEtwProperty<uint32_t>(list, u"ProcessId", 4, kLookupUnit));
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return Dropped(nullptr, kStatusUnexpectedFailure);
  }
  return kStatusSuccess;
}

NimboStatus HandleLdapClientEvent(const winemu::EVENT_RECORD* record,
                                  const winemu::TRACE_EVENT_INFO* info) {
  if (record == nullptr || info == nullptr) return Dropped(nullptr, kStatusUnexpectedFailure);
  auto api = std::make_shared<ApiEvent>();
  api->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kLdapPerformanceSource, std::string()));
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  // A decoding failure ends the event here, before its id is looked at.
  if (decoded != kStatusSuccess) return Dropped(api, decoded);
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  if (id != 30) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unexpected Microsoft-Windows-LDAP-Client event id=%hu", id);
    return Dropped(api, kStatusUnexpectedFailure);
  }
  api->SetApiName("ldap_search");
  const NimboStatus parsed = ParseLdapSearchEvent(api.get(), list);
  if (parsed != kStatusSuccess) return Dropped(api, parsed);
  // Runs after the parser has set the pid from the property, and that pid has to survive this
  // call.
  const NimboStatus filled = FillEtwEventFields(api.get(), record, false, false);
  if (filled != kStatusSuccess) return Dropped(api, filled);
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(api));
  return kStatusSuccess;
}

}  // namespace ETW
