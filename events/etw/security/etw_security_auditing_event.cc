// The Security-Auditing handler and enrichment.
#include "events/etw/security/etw_security_auditing_event.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/logging/unit_trace.h"
#include "eventlib/process_event.h"
#include "eventlib/security_event.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/etw/security/security_field_mapping.h"
#include "events/process_view/number_texts.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/sources/process/process_event_source.h"
#include "winemu/base/clock.h"

namespace ETW {
namespace {

constexpr char kUnit[] = "EtwSecurityAuditingEvent";
constexpr int32_t kSecurityPerformanceSource = 1;

using Mapping = NimboStatus (*)(SecurityEvent*, const winemu::EVENT_RECORD*, EtwPropertyList&);

struct Classification {
  uint16_t id;
  std::vector<std::string> categories;
  std::vector<std::string> types;
  const char* outcome;
  const char* action;
  Mapping mapping;
};

const std::vector<Classification>& Classifications() {
  static const auto* table = new std::vector<Classification>{
      {4624,
       {"authentication", "session"},
       {"start"},
       "success",
       "log_on",
       ParseSecurityLogonEvent},
      {4625,
       {"authentication", "session"},
       {"start"},
       "failure",
       "log_on",
       ParseSecurityLogonEvent},
      {4634, {"authentication", "session"}, {"end"}, "success", "log_off", ParseSecurityLogonEvent},
      {4648,
       {"authentication", "session"},
       {"start"},
       "success",
       "log_on",
       ParseSecurityLogonEvent},
      {4672,
       {"authentication", "session"},
       {"start"},
       "success",
       "log_on",
       ParseSecurityLogonEvent},
      {4697,
       {"iam", "configuration"},
       {"admin", "change"},
       "success",
       "service_installed",
       ParseSecurityServiceInstalledEvent},
      {4698,
       {"iam", "configuration"},
       {"creation", "admin"},
       "success",
       "scheduled_task_created",
       ParseSecurityScheduledTaskEvent},
      {4702,
       {"iam", "configuration"},
       {"change", "admin"},
       "success",
       "scheduled_task_updated",
       ParseSecurityScheduledTaskEvent},
      {4703,
       {"iam"},
       {"change"},
       "success",
       "token_right_adjusted",
       ParseSecurityTokenRightAdjustedEvent},
      {4720,
       {"iam"},
       {"user", "creation"},
       "success",
       "user_account_created",
       ParseSecurityUserAccountEvent},
      {4798,
       {"iam"},
       {"user", "info"},
       "success",
       "group_membership_enumerated",
       ParseSecurityUserAccountEvent},
      {4799,
       {"iam"},
       {"group", "info"},
       "success",
       "user_member_enumerated",
       ParseSecurityUserAccountEvent},
      {4800,
       {"session"},
       {"change"},
       "success",
       "workstation_locked",
       ParseSecurityWorkstationLockEvent},
      {4801,
       {"session"},
       {"change"},
       "success",
       "workstation_unlocked",
       ParseSecurityWorkstationLockEvent},
      {5142,
       {"iam"},
       {"info", "access"},
       "success",
       "network_share_object_added",
       ParseSecurityNetworkShareEvent},
      {5145,
       {"iam"},
       {"info", "access"},
       "success",
       "network_share_object_access_checked",
       ParseSecurityNetworkShareEvent},
      {5381,
       {"iam"},
       {"user", "info"},
       "success",
       "vault_credentials_read",
       ParseSecurityVaultCredentialReadEvent},
      {5382,
       {"iam"},
       {"user", "info"},
       "success",
       "vault_credentials_read",
       ParseSecurityVaultCredentialReadEvent},
  };
  return *table;
}

const Classification* Classify(uint16_t id) {
  for (const Classification& row : Classifications()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

NimboStatus Dropped(const std::shared_ptr<SecurityEvent>& record, NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record && record->HasPerformanceEntry()) Events::Internal::FinishEventMeasurement(record);
  return status;
}

// The security log's spellings of "no value". "<value not set>" is the
// text msobjs gives for its placeholder code, "<valuenotset>" the same
// text with its spaces squeezed out.
bool IsPlaceholder(const WString& value) {
  return value.empty() || value == u"-" || value == u"<valuenotset>" || value == u"<value not set>";
}

bool IsPlaceholderList(const std::vector<WString>& values) {
  return values.size() == 1 && !values[0].empty() && IsPlaceholder(values[0]);
}

constexpr char kZeroGuid[] = "00000000-0000-0000-0000000000000000";

#define TK_CLEAR_TEXT(Field)                                         \
  if (record->Has##Field() && IsPlaceholder(record->Get##Field())) { \
    record->Clear##Field();                                          \
  }
#define TK_CLEAR_ZERO(Field)                                                                       \
  if (record->Has##Field()) {                                                                      \
    uint64_t number = 0;                                                                           \
    if (EventsUtils::ParseUInt64(record->Get##Field(), number) == kStatusSuccess && number == 0) { \
      record->Clear##Field();                                                                      \
    }                                                                                              \
  }
#define TK_CLEAR_GUID(Field) \
  if (record->Has##Field() && record->Get##Field() == kZeroGuid) record->Clear##Field();
#define TK_CLEAR_LIST(Field)                                             \
  if (record->Has##Field() && IsPlaceholderList(record->Get##Field())) { \
    record->Clear##Field();                                              \
  }
#define TK_COPY(Field, Getter) \
  if (!record->Has##Field() && p.Has##Getter()) record->Set##Field(p.Get##Getter());

}  // namespace

NimboStatus HandleSecurityAuditingEvent(const winemu::EVENT_RECORD* record,
                                        const winemu::TRACE_EVENT_INFO* info) {
  std::shared_ptr<SecurityEvent> event;
  try {
    event = std::make_shared<SecurityEvent>();
  } catch (const std::bad_alloc&) {
    return Dropped(nullptr, kStatusOutOfMemory);
  }
  event->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kSecurityPerformanceSource, std::string()));
  if (record == nullptr || info == nullptr) return Dropped(event, kStatusInvalidParameter);
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  const Classification* row = Classify(id);
  if (row == nullptr) {
    TK_UNIT_LOG(kUnit, kLogError, "Unhandled Microsoft-Windows-Security-Auditing event id=%hu", id);
    return Dropped(event, kStatusUnexpectedFailure);
  }
  event->SetEventCategory(row->categories);
  event->SetEventTypeOrx(row->types);
  event->SetEventOutcome(row->outcome);
  event->SetEventActionMove({row->action});
  TK_UNIT_LOG(kUnit, kLogDebug, "Microsoft-Windows-Security-Auditing event id=%hu", id);
  event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  event->SetTimestamp(static_cast<uint64_t>(record->EventHeader.TimeStamp));
  event->SetEventProvider("Microsoft-Windows-Security-Auditing");
  event->SetEventId(id);
  event->SetEventCodeMove(std::to_string(id));
  event->SetPid(record->EventHeader.ProcessId);
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  if (decoded != kStatusSuccess) return Dropped(event, decoded);
  const NimboStatus mapped = row->mapping(event.get(), record, list);
  if (mapped != kStatusSuccess) return Dropped(event, mapped);
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(event));
  return kStatusSuccess;
}

NimboStatus EnrichSecurityEvent(Events::EventsPluginState& state, SecurityEvent* record,
                                const Events::Cache::ProcessCachePtr& process) {
  if (record == nullptr || !record->HasEventId()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  TK_CLEAR_TEXT(IpAddress)
  TK_CLEAR_TEXT(LmPackageName)
  TK_CLEAR_TEXT(RestrictedAdminMode)
  TK_CLEAR_TEXT(TransmittedServices)
  TK_CLEAR_TEXT(TargetOutboundDomainName)
  TK_CLEAR_TEXT(TargetOutboundUserName)
  TK_CLEAR_TEXT(AllowedToDelegateTo)
  TK_CLEAR_TEXT(UserPrincipalName)
  TK_CLEAR_TEXT(SidHistory)
  TK_CLEAR_TEXT(PackageSid)
  TK_CLEAR_TEXT(RemoteCredentialGuard)
  TK_CLEAR_TEXT(ShareLocalPath)
  TK_CLEAR_TEXT(DisplayName)
  TK_CLEAR_TEXT(HomeDirectory)
  TK_CLEAR_TEXT(HomePath)
  TK_CLEAR_TEXT(ProfilePath)
  TK_CLEAR_TEXT(ScriptPath)
  TK_CLEAR_TEXT(UserParameters)
  TK_CLEAR_ZERO(TargetLinkedLogonId)
  TK_CLEAR_ZERO(KeyLength)
  TK_CLEAR_GUID(LogonGuid)
  TK_CLEAR_GUID(TargetLogonGuid)
  TK_CLEAR_LIST(AccessReason)
  TK_CLEAR_LIST(PrivilegeList)
  TK_CLEAR_LIST(DisabledPrivilegeList)
  TK_CLEAR_LIST(UserWorkstations)
  if (process) {
    if (process->HasTrusted() && process->GetTrusted()) {
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusProcessIsTrusted);
      return kStatusProcessIsTrusted;
    }
    const ProcessEvent& p = *process;
    TK_COPY(UserSid, UserSid)
    TK_COPY(UserDomain, UserDomain)
    TK_COPY(UserName, UserName)
    TK_COPY(ProcessPath, ProcessPath)
    TK_COPY(ProcessName, ProcessName)
    TK_COPY(UniquePid, UniquePid)
    TK_COPY(ProcessIntegrityLevel, ProcessIntegrityLevel)
    TK_COPY(ProcessProtection, ProcessProtection)
    TK_COPY(CommandLine, CommandLine)
    TK_COPY(ParentProcessPath, ParentProcessPath)
    TK_COPY(ProcessSignature, ProcessSignature)
    TK_COPY(ProcessSignatureSigner, ProcessSignatureSigner)
    TK_COPY(ProcessSignatureThumbprint, ProcessSignatureThumbprint)
    TK_COPY(ProcessSignatureStatus, ProcessSignatureStatus)
    TK_COPY(ProcessSignatureTrusted, ProcessSignatureTrusted)
    TK_COPY(ProcessSignatureExists, ProcessSignatureExists)
  }
  if (!record->HasProcessSignatureExists() && record->HasProcessPath()) {
    Events::Sources::ProcessEventSource::SetProcessSignatureFields(state, record);
  }
  record->SetEventDocType(7);
  record->SetEventMessage("Vodazere security event");
  return kStatusSuccess;
}

}  // namespace ETW
