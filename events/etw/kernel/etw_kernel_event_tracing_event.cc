// The Microsoft-Windows-Kernel-EventTracing handler.
#include "events/etw/kernel/etw_kernel_event_tracing_event.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "eventlib/api_event.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/etw_context.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "platform/generic_utils.h"

namespace ETW {
namespace {

constexpr char kUnit[] = "EtwKernelEventTracingEvent";
constexpr int32_t kEventTracingPerformanceSource = 27;

NimboStatus Dropped(const std::shared_ptr<ApiEvent>& record, NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record) Events::Internal::FinishEventMeasurement(record);
  return status;
}

NimboStatus Failed(NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

const std::set<std::string>& WatchedProviderGuids() {
  static const std::set<std::string> watched = {
      "751ef305-6c6e-4fed-b84702ef79d26aef", "099614a5-5dd7-4788-8bc9e29f43db28fc",
      "2f07e2ee-15db-40f1-90ef9d7ba282188a", "1418ef04-b0b4-4623-bf7ed74ab47bbdaa",
      "2a576b87-09a7-520e-c21a4942f0271d67", "89fe8f40-cdce-464e-821715ef97d4c7c3",
      "a0c1853b-5c40-4b15-87663cf1c58f985a", "54849625-5478-4994-a5ba3e3b0328c30d",
      "0a002690-3839-4e3a-b3b696d8df868d99", "8e92deef-5e17-413b-b92759b2f06a3cfc",
      "ac43300d-5fcc-4800-8e991bd3f85f0320", "cbda4dbf-8d5d-4f69-9578be14aa540d22",
      "4ee76bd8-3cf4-44a0-a0ac3937643e37a3", "6ad52b32-d609-4be9-ae07ce8dae937e39",
      "11cd958a-c507-4ef3-b3f25fd9dfbd2c78", "e13c0d23-ccbc-4e12-931bd9cc2eee27e4",
  };
  return watched;
}

// The "ProviderName" property as the provider's text form.
NimboStatus ProviderText(EtwPropertyList& list, std::string& out) {
  const std::string bytes = GetEtwProperty<std::string>(list, u"ProviderName", 0, kUnit);
  if (bytes.size() != sizeof(winemu::GUID)) return Failed(kStatusAnInvalidOrCorruptedEventWasFound);
  winemu::GUID guid;
  std::memcpy(&guid, bytes.data(), sizeof guid);
  out = FormatProviderGuid(guid);
  if (out.empty()) return Failed(kStatusImproperFormatString);
  return kStatusSuccess;
}

}  // namespace

std::string FormatProviderGuid(const winemu::GUID& g) {
  return GenericUtils::GuidToString(g).value_or(std::string());
}

WString TraceLevelToString(uint8_t level) {
  switch (level) {
    case 0:
      return u"None";
    case 1:
      return u"Critical";
    case 2:
      return u"Error";
    case 3:
      return u"Warning";
    case 4:
      return u"Information";
    case 5:
      return u"Verbose";
    case 255:
      return u"Maximum Possible Trace Level";
    default: {
      WString text = u"Unknown Trace Level : ";
      for (char c : std::to_string(level)) text.push_back(static_cast<char16_t>(c));
      return text;
    }
  }
}

bool IsWatchedProvider(const std::string& text) { return WatchedProviderGuids().count(text) != 0; }

const winemu::EVENT_FILTER_DESCRIPTOR* GetKernelEventTracingEventFilter() {
  static EtwEventIdFilter<2> filter;
  return filter.Fill({8, 14});
}

NimboStatus FillEventRegister(ApiEvent* record, EtwPropertyList& list) {
  if (record == nullptr) return Failed(kStatusUnexpectedFailure);
  if (list.empty()) return Failed(kStatusAnInvalidOrCorruptedEventWasFound);
  try {
    std::string provider;
    TK_RETURN_IF_ERROR(ProviderText(list, provider));
    if (!IsWatchedProvider(provider)) return Failed(kStatusAnInvalidOrCorruptedEventWasFound);
    record->SetProviderNameMove(std::move(provider));
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return Failed(kStatusUnexpectedFailure);
  }
  return kStatusSuccess;
}

NimboStatus FillEnableTrace(ApiEvent* record, const winemu::EVENT_RECORD* event,
                            EtwPropertyList& list) {
  if (record == nullptr || event == nullptr) return Failed(kStatusUnexpectedFailure);
  if (list.size() < 2) return Failed(kStatusAnInvalidOrCorruptedEventWasFound);
  try {
    std::string provider;
    TK_RETURN_IF_ERROR(ProviderText(list, provider));
    record->SetProviderNameMove(std::move(provider));
    record->SetSessionNameMove(GetEtwProperty<WString>(list, u"SessionName", 1, kUnit));
    if (event->EventHeader.EventDescriptor.Version != 0) {
      record->SetMatchAnyKeyword(GetEtwProperty<uint64_t>(list, u"MatchAnyKeyword", 2, kUnit));
      record->SetMatchAllKeyword(GetEtwProperty<uint64_t>(list, u"MatchAllKeyword", 3, kUnit));
      record->SetEnableProperty(GetEtwProperty<uint32_t>(list, u"EnableProperty", 4, kUnit));
      record->SetLevelMove(TraceLevelToString(GetEtwProperty<uint8_t>(list, u"Level", 5, kUnit)));
    }
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    return Failed(kStatusUnexpectedFailure);
  }
  return kStatusSuccess;
}

NimboStatus HandleKernelEventTracingEvent(const winemu::EVENT_RECORD* record,
                                          const winemu::TRACE_EVENT_INFO* info) {
  if (record == nullptr || info == nullptr) return Dropped(nullptr, kStatusUnexpectedFailure);
  auto api = std::make_shared<ApiEvent>();
  api->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kEventTracingPerformanceSource, std::string()));
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  if (decoded != kStatusSuccess) return Dropped(api, decoded);
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  NimboStatus filled = kStatusSuccess;
  if (id == 8) {
    api->SetApiName("EventRegister");
    filled = FillEventRegister(api.get(), list);
  } else if (id == 14) {
    api->SetApiName("EnableTrace");
    filled = FillEnableTrace(api.get(), record, list);
  } else {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unexpected Microsoft-Windows-Kernel-EventTracing event id=%hu",
                id);
    filled = kStatusUnexpectedFailure;
  }
  if (filled != kStatusSuccess) return Dropped(api, filled);
  filled = FillEtwEventFields(api.get(), record, false, false);
  if (filled != kStatusSuccess) return Dropped(api, filled);
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(api));
  return kStatusSuccess;
}

NimboStatus BuildEventTracingApiSummary(ApiEvent* record) {
  if (record == nullptr) return Failed(kStatusUnexpectedFailure);
  if (!record->HasApiName() || !record->HasProviderName()) {
    return Failed(kStatusAnInvalidOrCorruptedEventWasFound);
  }
  record->InsertEventTypeOrxAt(std::string("start"), 0);
  if (!record->HasIsVerboseOnly()) record->SetIsVerboseOnly(true);
  if (!record->HasEventId()) return Failed(kStatusAnInvalidOrCorruptedEventWasFound);
  // The event id is read here; the record type offers no way to mark it
  // unset, so it stays on the record.
  const int32_t id = record->GetEventId();
  const std::string name = record->GetApiName();
  const std::string provider = record->GetProviderName();
  WString summary;
  WString unique;
  if (id == 8) {
    TK_RETURN_IF_ERROR(
        StringLib::FormatWide(summary, u"%hs( %hs )", name.c_str(), provider.c_str()));
  } else if (id == 14) {
    if (!record->HasSessionName()) return Failed(kStatusAnInvalidOrCorruptedEventWasFound);
    const WString session = record->GetSessionName();
    TK_RETURN_IF_ERROR(StringLib::FormatWide(summary, u"%hs( %hs, %ws )", name.c_str(),
                                             provider.c_str(), session.c_str()));
    if (record->HasMatchAnyKeyword() && record->HasMatchAllKeyword() &&
        record->HasEnableProperty() && record->HasLevel()) {
      const WString level = record->GetLevel();
      TK_RETURN_IF_ERROR(StringLib::FormatWide(
          unique, u"%hs( %hs, %ws, 0x%llx, 0x%llx, 0x%x, %ws )", name.c_str(), provider.c_str(),
          session.c_str(), static_cast<unsigned long long>(record->GetMatchAnyKeyword()),
          static_cast<unsigned long long>(record->GetMatchAllKeyword()),
          static_cast<unsigned>(record->GetEnableProperty()), level.c_str()));
      record->ClearMatchAnyKeyword();
      record->ClearMatchAllKeyword();
      record->ClearEnableProperty();
      record->ClearLevel();
    }
  } else {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unexpected Microsoft-Windows-Kernel-EventTracing event id=%hu",
                static_cast<unsigned short>(id));
    return Failed(kStatusUnexpectedFailure);
  }
  if (!summary.empty()) {
    std::string text;
    TK_RETURN_IF_ERROR(StringLib::WideToUtf8(summary, text));
    record->SetApiSummaryMove(std::move(text));
  }
  if (!unique.empty()) {
    std::string text;
    TK_RETURN_IF_ERROR(StringLib::WideToUtf8(unique, text));
    record->SetApiSummaryUniqueMove(std::move(text));
  }
  return kStatusSuccess;
}

}  // namespace ETW
