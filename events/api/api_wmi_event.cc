// The WMI-Activity records: WMI operations (event 11) and permanent event
// subscriptions (event 5861). The provider reports them in the WMI
// service's context; a local client is found in the process cache and the
// record becomes that process's, a client that WMI names by a reused pid
// is ignored (or marked "pid_spoofing" with diagnostic fields), and a
// subscription's command text is split into its filter and consumer.

#include <string>
#include <utility>
#include <vector>

#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/api/api_wmi_binding.h"
#include "events/cache/process_cache.h"
#include "events/etw/etw_context.h"
#include "events/state/events_plugin_state.h"
#include "platform/security/sid_cache.h"

namespace {

constexpr char kUnit[] = "ApiEvent";
constexpr int32_t kOperationId = 11;
constexpr int32_t kBindingId = 5861;

bool DiagnosticFields() {
  return ETW::EventsState().settings.emitDiagnosticFields.load(std::memory_order_relaxed);
}

void AddBehavior(ApiEvent& event, const char* name) { event.AppendApiBehaviors(name); }

// "DOMAIN\user" becomes the domain and the user, with the account's SID.
void SplitAccount(ApiEvent& event) {
  const WString account = event.GetUserName();
  const size_t slash = account.find(u'\\');
  if (slash == WString::npos) return;
  WString domain = account.substr(0, slash);
  WString user = account.substr(slash + 1);
  std::string sid;
  if (WinApi::GetAccountSid(sid, domain, user) == kStatusSuccess && !sid.empty()) {
    event.SetUserSidMove(std::move(sid));
  }
  event.SetUserDomainMove(std::move(domain));
  event.SetUserNameMove(std::move(user));
}

// The client's process start key becomes the record's: the one the
// provider gave belongs to the WMI service.
void TakeClientStartKey(ApiEvent& event, const Events::Cache::ProcessCachePtr& client) {
  if (client && client->HasProcessStartKey()) {
    event.SetProcessStartKey(client->GetProcessStartKey());
  } else {
    event.ClearProcessStartKey();
  }
}

// Attributes a local client's record to the client process. Returns
// kStatusTheMessageIsIgnored for a client the cache does not know or one
// whose pid now names another process (unless diagnostic fields are on);
// a reused pid keeps the client's machine and creation time in the record.
NimboStatus AttributeToClient(ApiEvent& event, ProcessCachePtr& acting_process, bool diagnostic) {
  const uint32_t pid = event.GetClientProcessId();
  Events::Cache::ProcessCachePtr client;
  if (Events::Cache::ProcessCache::Instance().GetProcess(
          pid, client, Events::Cache::kIncludeRetired) != kStatusSuccess) {
    client.reset();
  }
  // An entry filed under another pid is no record of this client.
  if (client && client->HasPid() && client->GetPid() != pid) client.reset();
  const uint64_t reported_creation = event.GetClientProcessCreationTime();
  const bool fqdn = event.HasClientMachineFQDN() && !event.GetClientMachineFQDN().empty();
  // A client without its creation time or machine name cannot be checked.
  const bool legacy = reported_creation == 0 || !fqdn;
  const bool reused = !legacy && client && client->HasCreationTime() &&
                      client->GetCreationTime() != reported_creation;
  // An ignored record is left as it came.
  if ((!client || reused) && !diagnostic) return kStatusTheMessageIsIgnored;

  event.SetPid(pid);
  acting_process = client;
  TakeClientStartKey(event, client);
  event.ClearClientProcessId();
  if (legacy) AddBehavior(event, "legacy_api");
  if (reused) {
    AddBehavior(event, "pid_spoofing");
    event.SetCachedProcessCreationTime(client->GetCreationTime());
    return kStatusSuccess;
  }
  event.ClearClientMachine();
  event.ClearClientMachineFQDN();
  event.ClearClientProcessCreationTime();
  return kStatusSuccess;
}

NimboStatus OperationSummary(ApiEvent& event, std::string& summary) {
  if (!event.HasOperation()) return kStatusSuccess;
  if (!event.HasApiName()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  std::string operation;
  TK_RETURN_IF_ERROR(StringLib::WideToUtf8(event.GetOperation(), operation));
  summary = event.GetApiName() + "( " + operation + " )";
  return kStatusSuccess;
}

NimboStatus BindingSummary(ApiEvent& event, bool diagnostic, std::string& summary) {
  if (!event.HasFullCommandString() || !event.HasEventFilterName() || !event.HasConsumerName()) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  WString filter;
  WString consumer;
  const NimboStatus split = ApiWmiBinding::Split(event.GetFullCommandString(), filter, consumer);
  if (split == kStatusInvalidInput) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  if (split == kStatusSuccess) {
    event.SetEventFilterDetailsMove(std::move(filter));
    event.SetConsumerDetailsMove(std::move(consumer));
    event.ClearFullCommandString();
  } else if (!diagnostic) {
    return kStatusTheMessageIsIgnored;
  } else {
    event.SetApiName("HIDDEN_IWbemServices::PutInstance");
  }
  std::string filter_name;
  std::string consumer_name;
  TK_RETURN_IF_ERROR(StringLib::WideToUtf8(event.GetEventFilterName(), filter_name));
  TK_RETURN_IF_ERROR(StringLib::WideToUtf8(event.GetConsumerName(), consumer_name));
  summary = "IWbemServices::PutInstance( FilterToConsumerBinding, [ " + filter_name + ", " +
            consumer_name + " ] )";
  return kStatusSuccess;
}

}  // namespace

NimboStatus ApiEventBuilder::BuildWmiEvent(ApiEvent* event, ProcessCachePtr& acting_process) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!event->HasEventId()) return kStatusAnInvalidOrCorruptedEventWasFound;
  const int32_t id = event->GetEventId();
  event->ClearEventId();
  if (id != kOperationId && id != kBindingId) return kStatusAnInvalidOrCorruptedEventWasFound;
  if (!event->HasIsLocal() || !event->HasClientProcessId() ||
      !event->HasClientProcessCreationTime() || !event->HasUserName()) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }

  SplitAccount(*event);
  const bool diagnostic = DiagnosticFields();
  if (event->GetIsLocal()) {
    // An ignored record is no failure: it goes without a trace line.
    const NimboStatus attributed = AttributeToClient(*event, acting_process, diagnostic);
    if (attributed != kStatusSuccess) return attributed;
  }

  std::string summary;
  if (id == kOperationId) {
    TK_RETURN_IF_ERROR(OperationSummary(*event, summary));
  } else {
    const NimboStatus split = BindingSummary(*event, diagnostic, summary);
    if (split != kStatusSuccess) return split;
  }
  if (!summary.empty()) event->SetApiSummary(summary);

  // Only a remote client keeps its machine: the unique summary tells calls
  // of different machines apart.
  if (event->HasClientMachine() && (!summary.empty() || event->HasApiName())) {
    const std::string& text = summary.empty() ? event->GetApiName() : summary;
    std::string machine;
    TK_RETURN_IF_ERROR(StringLib::WideToUtf8(event->GetClientMachine(), machine));
    event->SetApiSummaryUnique(machine + " " + text);
  }
  return kStatusSuccess;
}
