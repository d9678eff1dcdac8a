// The Microsoft-Windows-WebIO handler.
#include "events/etw/network/etw_winhttp_event.h"

#include <memory>
#include <string>

#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "eventlib/api_event.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"

namespace ETW {
namespace {

constexpr char kUnit[] = "EtwWinHttpEvent";
constexpr int32_t kWebIoPerformanceSource = 23;

NimboStatus Dropped(const std::shared_ptr<ApiEvent>& record, NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record) Events::Internal::FinishEventMeasurement(record);
  return status;
}

}  // namespace

const winemu::EVENT_FILTER_DESCRIPTOR* GetWebIoEventFilter() {
  static EtwEventIdFilter<1> filter;
  return filter.Fill({17});
}

NimboStatus HandleWebIoEvent(const winemu::EVENT_RECORD* record,
                             const winemu::TRACE_EVENT_INFO* info) {
  if (record == nullptr || info == nullptr) return Dropped(nullptr, kStatusUnexpectedFailure);
  auto api = std::make_shared<ApiEvent>();
  api->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kWebIoPerformanceSource, std::string()));
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  if (id != 17) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unknown Microsoft-Windows-WebIO event id=%hu", id);
    return Dropped(api, kStatusUnexpectedFailure);
  }
  api->SetApiName("WinHttpOpenRequest");
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  if (decoded != kStatusSuccess) return Dropped(api, decoded);
  if (list.size() < 9) return Dropped(api, kStatusAnInvalidOrCorruptedEventWasFound);
  try {
    api->SetHttpRequestMethodMove(GetEtwProperty<std::string>(list, u"Method", 4, kUnit));
    const WString uri = GetEtwProperty<WString>(list, u"URI", 5, kUnit);
    std::string url;
    const NimboStatus converted = StringLib::WideToUtf8(uri, url);
    if (converted != kStatusSuccess) return Dropped(api, converted);
    api->SetHttpRequestUrlMove(std::move(url));
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return Dropped(api, kStatusUnexpectedFailure);
  }
  const NimboStatus filled = FillEtwEventFields(api.get(), record, false, false);
  if (filled != kStatusSuccess) return Dropped(api, filled);
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(api));
  return kStatusSuccess;
}

NimboStatus SummarizeWebIoApiEvent(ApiEvent* record) {
  if (record == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!record->HasApiName() || !record->HasHttpRequestUrl() || !record->HasHttpRequestMethod()) {
    return TK_UNIT_FAIL(kUnit, kStatusAnInvalidOrCorruptedEventWasFound);
  }
  record->InsertEventTypeOrxAt(std::string("start"), 0);
  WString summary;
  const std::string name = record->GetApiName();
  const std::string url = record->GetHttpRequestUrl();
  const std::string method = record->GetHttpRequestMethod();
  TK_RETURN_IF_ERROR(StringLib::FormatWide(summary, u"%hs( %hs, %hs )", name.c_str(), url.c_str(),
                                           method.c_str()));
  std::string text;
  TK_RETURN_IF_ERROR(StringLib::WideToUtf8(summary, text));
  record->SetApiSummaryMove(std::move(text));
  return kStatusSuccess;
}

}  // namespace ETW
