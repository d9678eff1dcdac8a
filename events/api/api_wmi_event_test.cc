#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/api/api_wmi_binding.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_test_util.h"
#include "events/etw/etw_context.h"
#include "events/state/events_plugin_state.h"
#include "winemu/base/clock.h"

namespace {

using Events::Cache::ProcessCache;
using Events::Cache::ProcessCachePtr;

constexpr uint32_t kServicePid = 0x7FFFFF01;  // the WMI service the provider reports from
constexpr int64_t kServiceKey = 0x5E5E;
constexpr int64_t kClientKey = 0xC11E;
constexpr uint64_t kCreated = 133540960891230000ull;

const WString kOperation = u"root\\cimv2 : select * from Win32_Process";

// How WMI reports a subscription made with a command-line consumer.
WString Binding(const WString& consumer_body = u"\tCommandLineTemplate = \"cmd.exe /c calc\";\n") {
  return u"Binding EventFilter: \ninstance of __EventFilter\n{\n"
         u"\tCreatorSID = {1, 5, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0};\n"
         u"\tEventNamespace = \"root\\\\cimv2\";\n\tName = \"Updater\";\n"
         u"\tQuery = \"SELECT * FROM __InstanceModificationEvent WITHIN 60\";\n"
         u"\tQueryLanguage = \"WQL\";\n};\n"
         u"Perm. Consumer: \ninstance of CommandLineEventConsumer\n{\n" +
         consumer_body + u"\tName = \"Updater\";\n};\n";
}

class ApiWmiEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ETW::SetEventsStateForTesting(&state_);
    ASSERT_TRUE(child_.started());
    client_ = tktest::MakeEntry(
        {child_.pid(), "wmi-client-" + std::to_string(getpid()), {}, kClientKey, kCreated});
    ASSERT_EQ(ProcessCache::Instance().AddProcess(child_.pid(), client_), kStatusSuccess);
    // A second live child that the cache never hears of.
    ASSERT_TRUE(stranger_.started());
  }
  void TearDown() override {
    (void)ProcessCache::Instance().RetireProcess(child_.pid());
    ApiWmiBinding::SetPatternForTesting(nullptr);
    ETW::SetEventsStateForTesting(nullptr);
  }

  // A record as the provider's handler leaves it; the fields named in
  // `omit` (space separated) are left out.
  std::shared_ptr<ApiEvent> Record(int32_t id, uint32_t client, uint64_t created,
                                   const WString& fqdn, bool local = true,
                                   const std::string& omit = "") {
    const std::string names = " " + omit + " ";
    const auto keep = [&](const char* field) {
      return names.find(" " + std::string(field) + " ") == std::string::npos;
    };
    auto api = std::make_shared<ApiEvent>();
    api->SetEventFlag(0x800000);
    if (keep("EventId")) api->SetEventId(id);
    api->SetPid(kServicePid);
    api->SetProcessStartKey(kServiceKey);
    if (keep("IsLocal")) api->SetIsLocal(local);
    if (keep("ClientProcessId")) api->SetClientProcessId(client);
    if (keep("ClientProcessCreationTime")) api->SetClientProcessCreationTime(created);
    api->SetClientMachine(u"WS-0042");
    if (!fqdn.empty()) api->SetClientMachineFQDN(fqdn);
    if (keep("UserName")) api->SetUserName(u"NT AUTHORITY\\SYSTEM");
    if (id == 11) {
      if (keep("ApiName")) api->SetApiName("IWbemServices::ExecQuery");
      if (keep("Operation")) api->SetOperation(kOperation);
    } else {
      if (keep("ApiName")) api->SetApiName("IWbemServices::PutInstance");
      if (keep("FullCommandString")) api->SetFullCommandString(Binding());
      if (keep("EventFilterName")) api->SetEventFilterName(u"Updater");
      if (keep("ConsumerName")) api->SetConsumerName(u"Updater");
    }
    return api;
  }

  void Diagnostics(bool on) { state_.settings.emitDiagnosticFields.store(on); }

  winemu::ScopedManualClock clock_;  // a retired client stays within its retention
  Events::EventsPluginState state_;
  tktest::SpawnedSleeper child_;
  tktest::SpawnedSleeper stranger_;
  ProcessCachePtr client_;
};

std::string Summary(const ApiEvent& api) { return api.HasApiSummary() ? api.GetApiSummary() : ""; }
std::string Unique(const ApiEvent& api) {
  return api.HasApiSummaryUnique() ? api.GetApiSummaryUnique() : "";
}
std::vector<std::string> Behaviors(const ApiEvent& api) {
  return api.HasApiBehaviors() ? api.GetApiBehaviors() : std::vector<std::string>{};
}

// Every way a WMI client is found or not, as the acting process and the
// record's identity come out of it.
TEST_F(ApiWmiEventTest, LocalAndRemoteClients) {
  const std::string query =
      "IWbemServices::ExecQuery( " + std::string(kOperation.begin(), kOperation.end()) + " )";
  enum Client { kKnown, kStranger, kRetired };
  enum Acting { kUnchanged, kClient, kNone };
  // The client's machine name, or none (a legacy client).
  const char16_t* fqdn = u"ws-0042.corp.example";
  const char16_t* none = u"";
  const std::string remote = "WS-0042 " + query;
  struct Case {
    const char* name;
    Client client;
    uint64_t created;
    const char16_t* fqdn;
    bool local;
    bool diagnostic;
    NimboStatus status;
    Acting acting;
    const char* behavior;    // null: none
    bool keepsClientFields;  // machine and creation time stay in the record
    std::string unique;
  };
  // clang-format off
  const Case cases[] = {
      {"current client", kKnown, kCreated, fqdn, true, false, kStatusSuccess, kClient, nullptr,
       false, ""},
      {"legacy client without creation time", kKnown, 0, fqdn, true, false, kStatusSuccess,
       kClient, "legacy_api", false, ""},
      {"legacy client without machine name", kKnown, kCreated, none, true, false, kStatusSuccess,
       kClient, "legacy_api", false, ""},
      // Without the machine name the creation time is not compared.
      {"legacy client at another time", kKnown, kCreated + 1, none, true, false, kStatusSuccess,
       kClient, "legacy_api", false, ""},
      {"reused pid", kKnown, kCreated + 1, fqdn, true, false, kStatusTheMessageIsIgnored,
       kUnchanged, nullptr, true, ""},
      {"reused pid with diagnostics", kKnown, kCreated + 1, fqdn, true, true, kStatusSuccess,
       kClient, "pid_spoofing", true, remote},
      {"unknown client", kStranger, kCreated, fqdn, true, false, kStatusTheMessageIsIgnored,
       kUnchanged, nullptr, true, ""},
      {"unknown client with diagnostics", kStranger, kCreated, fqdn, true, true, kStatusSuccess,
       kNone, nullptr, false, ""},
      {"remote client", kStranger, kCreated, fqdn, false, false, kStatusSuccess, kUnchanged,
       nullptr, true, remote},
      // Last: the client's entry stays retired.
      {"client ended but retained", kRetired, kCreated, fqdn, true, false, kStatusSuccess,
       kClient, nullptr, false, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics(c.diagnostic);
    if (c.client == kRetired) {
      ASSERT_EQ(ProcessCache::Instance().RetireProcess(child_.pid()), kStatusSuccess);
    }
    const uint32_t pid = c.client == kStranger ? stranger_.pid() : child_.pid();
    auto api = Record(11, pid, c.created, c.fqdn, c.local);
    auto service = tktest::MakeEntry({kServicePid, "wmi-service"});
    ProcessCachePtr acting = service;
    ASSERT_EQ(ApiEventBuilder::BuildWmiEvent(api.get(), acting), c.status);
    EXPECT_FALSE(api->HasEventId());
    EXPECT_EQ(api->GetUserName(), u"SYSTEM");
    if (c.status != kStatusSuccess) {
      EXPECT_EQ(acting, service);
      EXPECT_EQ(api->GetPid(), kServicePid);
      EXPECT_TRUE(api->HasClientProcessId());
      continue;
    }
    EXPECT_EQ(acting, c.acting == kUnchanged ? service : c.acting == kClient ? client_ : nullptr);
    EXPECT_EQ(api->GetPid(), c.local ? pid : kServicePid);
    // The record is the client's: the service's start key goes with it.
    if (c.acting == kClient) {
      EXPECT_EQ(api->GetProcessStartKey(), kClientKey);
    } else {
      EXPECT_EQ(api->HasProcessStartKey(), c.acting == kUnchanged);
    }
    EXPECT_EQ(api->HasClientProcessId(), !c.local);
    EXPECT_EQ(api->HasClientMachine(), c.keepsClientFields);
    EXPECT_EQ(api->HasClientProcessCreationTime(), c.keepsClientFields);
    const std::vector<std::string> behaviors =
        c.behavior != nullptr ? std::vector<std::string>{c.behavior} : std::vector<std::string>{};
    EXPECT_EQ(Behaviors(*api), behaviors);
    EXPECT_EQ(api->HasCachedProcessCreationTime(),
              behaviors == std::vector<std::string>{"pid_spoofing"});
    if (api->HasCachedProcessCreationTime()) {
      EXPECT_EQ(api->GetCachedProcessCreationTime(), kCreated);
    }
    EXPECT_EQ(Summary(*api), query);
    EXPECT_EQ(Unique(*api), c.unique);
  }
}

TEST_F(ApiWmiEventTest, RequiredFieldsAndEventIds) {
  struct Case {
    int32_t id;
    const char* omit;
    NimboStatus status;
  };
  const Case cases[] = {
      {11, "EventId", kStatusAnInvalidOrCorruptedEventWasFound},
      {12, "", kStatusAnInvalidOrCorruptedEventWasFound},
      {5862, "", kStatusAnInvalidOrCorruptedEventWasFound},
      {11, "IsLocal", kStatusUnexpectedFailure},
      {11, "ClientProcessId", kStatusUnexpectedFailure},
      {11, "ClientProcessCreationTime", kStatusUnexpectedFailure},
      {11, "UserName", kStatusUnexpectedFailure},
      {11, "ApiName", kStatusUnexpectedFailure},
      {5861, "FullCommandString", kStatusUnexpectedFailure},
      {5861, "EventFilterName", kStatusUnexpectedFailure},
      {5861, "ConsumerName", kStatusUnexpectedFailure},
      // An operation record without its operation has nothing to summarise.
      {11, "Operation", kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " without " + c.omit);
    auto api = Record(c.id, child_.pid(), kCreated, u"ws-0042.corp.example", true, c.omit);
    ProcessCachePtr acting;
    EXPECT_EQ(ApiEventBuilder::BuildWmiEvent(api.get(), acting), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_FALSE(api->HasApiSummary());
    }
  }
  ProcessCachePtr acting;
  EXPECT_EQ(ApiEventBuilder::BuildWmiEvent(nullptr, acting), kStatusUnexpectedFailure);
}

TEST_F(ApiWmiEventTest, AccountNameIsSplitAndGetsItsSid) {
  struct Case {
    const char16_t* user;
    const char16_t* name;
    const char16_t* domain;  // null: none
    const char* sid;         // null: none
  };
  const Case cases[] = {
      {u"NT AUTHORITY\\SYSTEM", u"SYSTEM", u"NT AUTHORITY", "S-1-5-18"},
      {u"NO SUCH DOMAIN\\nobody here", u"nobody here", u"NO SUCH DOMAIN", nullptr},
      {u"SYSTEM", u"SYSTEM", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    auto api = Record(11, child_.pid(), kCreated, u"ws-0042.corp.example");
    api->SetUserName(c.user);
    ProcessCachePtr acting;
    ASSERT_EQ(ApiEventBuilder::BuildWmiEvent(api.get(), acting), kStatusSuccess);
    EXPECT_EQ(api->GetUserName(), c.name);
    EXPECT_EQ(api->HasUserDomain(), c.domain != nullptr);
    if (c.domain != nullptr) {
      EXPECT_EQ(api->GetUserDomain(), c.domain);
    }
    EXPECT_EQ(api->HasUserSid(), c.sid != nullptr);
    if (c.sid != nullptr) {
      EXPECT_EQ(api->GetUserSid(), c.sid);
    }
  }
}

TEST_F(ApiWmiEventTest, BindingIsSplitIntoFilterAndConsumer) {
  const std::string summary =
      "IWbemServices::PutInstance( FilterToConsumerBinding, [ Updater, Updater ] )";
  struct Case {
    const char* name;
    WString command;
    bool diagnostic;
    NimboStatus status;
    bool split;
  };
  const Case cases[] = {
      {"a command-line consumer", Binding(), false, kStatusSuccess, true},
      {"a consumer of 64 KiB", Binding(u"\tScriptText = \"" + WString(65536, u'x') + u"\";\n"),
       false, kStatusSuccess, true},
      {"no consumer", u"Binding EventFilter: \ninstance of __EventFilter\n{\n};\n", false,
       kStatusTheMessageIsIgnored, false},
      {"no consumer with diagnostics", u"Binding EventFilter: nothing", true, kStatusSuccess,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics(c.diagnostic);
    auto api = Record(5861, child_.pid(), kCreated, u"ws-0042.corp.example");
    api->SetFullCommandString(c.command);
    ProcessCachePtr acting;
    ASSERT_EQ(ApiEventBuilder::BuildWmiEvent(api.get(), acting), c.status);
    if (c.status != kStatusSuccess) continue;
    EXPECT_EQ(Summary(*api), summary);
    EXPECT_FALSE(api->HasApiSummaryUnique());
    EXPECT_EQ(api->HasFullCommandString(), !c.split);
    EXPECT_EQ(api->HasEventFilterDetails(), c.split);
    EXPECT_EQ(api->HasConsumerDetails(), c.split);
    EXPECT_EQ(api->GetApiName(),
              c.split ? "IWbemServices::PutInstance" : "HIDDEN_IWbemServices::PutInstance");
    if (!c.split) continue;
    const WString filter = api->GetEventFilterDetails();
    const WString consumer = api->GetConsumerDetails();
    EXPECT_EQ(filter.rfind(u"__EventFilter\n{", 0), 0u);
    EXPECT_EQ(filter.substr(filter.size() - 2), u"};");
    EXPECT_NE(filter.find(u"QueryLanguage = \"WQL\";"), WString::npos);
    EXPECT_EQ(consumer.rfind(u"CommandLineEventConsumer\n{", 0), 0u);
    EXPECT_EQ(consumer.substr(consumer.size() - 4), u"\n};\n");
  }
}

// A command text made to backtrack: every "};" of the filter is followed by
// a consumer, and without the consumer's end each of them is searched to the
// end of the text, thousands of times over. With its end the same text
// matches at the first try; without it the match runs out of its limits and
// fails at once instead of running on.
TEST_F(ApiWmiEventTest, BacktrackingBindingEndsAsNoMatch) {
  const auto command = [](size_t repeats, bool ended) {
    WString text = u"Binding EventFilter: instance of __EventFilter {";
    for (size_t i = 0; i < repeats; ++i) {
      text += u"}; Perm. Consumer: instance of xEventConsumer { Name = \"a\";";
    }
    return ended ? text + u" };\n" : text;
  };
  for (size_t repeats : {20, 5000}) {
    WString filter;
    WString consumer;
    EXPECT_EQ(ApiWmiBinding::Split(command(repeats, true), filter, consumer), kStatusSuccess);
    EXPECT_EQ(filter, u"__EventFilter {};");
    EXPECT_EQ(consumer.rfind(u"xEventConsumer {", 0), 0u);
  }
  for (bool diagnostic : {false, true}) {
    Diagnostics(diagnostic);
    auto api = Record(5861, child_.pid(), kCreated, u"ws-0042.corp.example");
    api->SetFullCommandString(command(5000, false));
    ProcessCachePtr acting;
    ASSERT_EQ(ApiEventBuilder::BuildWmiEvent(api.get(), acting),
              diagnostic ? kStatusSuccess : kStatusTheMessageIsIgnored);
    if (!diagnostic) continue;
    EXPECT_EQ(api->GetApiName(), "HIDDEN_IWbemServices::PutInstance");
    EXPECT_FALSE(api->HasConsumerDetails());
  }
}

TEST_F(ApiWmiEventTest, PatternThatDoesNotCompileFailsTheBinding) {
  ApiWmiBinding::SetPatternForTesting(u"^Binding (unclosed");
  auto api = Record(5861, child_.pid(), kCreated, u"ws-0042.corp.example");
  ProcessCachePtr acting;
  EXPECT_EQ(ApiEventBuilder::BuildWmiEvent(api.get(), acting), kStatusInvalidInput);
  // Operation records do not use the pattern.
  auto operation = Record(11, child_.pid(), kCreated, u"ws-0042.corp.example");
  EXPECT_EQ(ApiEventBuilder::BuildWmiEvent(operation.get(), acting), kStatusSuccess);
  ApiWmiBinding::SetPatternForTesting(nullptr);
  auto again = Record(5861, child_.pid(), kCreated, u"ws-0042.corp.example");
  EXPECT_EQ(ApiEventBuilder::BuildWmiEvent(again.get(), acting), kStatusSuccess);
  EXPECT_TRUE(again->HasConsumerDetails());
}

}  // namespace
