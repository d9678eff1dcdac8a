// The provider handlers: the DNS-Client, WebIO, WinINet, LDAP-Client and
// Kernel-EventTracing events, laid out as their providers write them,
// become records in the events queue with the fields of their event ids;
// malformed events are dropped with the status the callers log.
#include <gtest/gtest.h>

#include <cstring>

#include "eventlib/api_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache_type.h"
#include "events/etw/etw_test_util.h"
#include "events/etw/kernel/etw_kernel_event_tracing_event.h"
#include "events/etw/network/etw_dns_event.h"
#include "events/etw/network/etw_ldap_client_event.h"
#include "events/etw/network/etw_winhttp_event.h"
#include "events/etw/network/etw_wininet_event.h"

namespace {

using tktest::kEtwTestPid;
using winemu::EtwPayload;

// Feeds hand-built event payloads to the provider handlers and checks the records that come out of
// the queue. Dispatch takes a provider and event id, while Handle names the handler to call and is
// used where a failure status is expected. Taken empties the queue, so a later empty result shows
// that the calls since then queued nothing. Broken layouts are registered as schemas with their
// own version or id, which keeps them apart from the regular ones.
class EtwHandlers : public tktest::EtwTest {};

// Writes the five properties in the order the handler numbers them: name, type, options, status,
// results. Type and options are fixed, and the test compares the options value.
std::string DnsCompleted(const std::u16string& name, uint32_t status,
                         const std::u16string& results) {
  return EtwPayload().Wide(name).U32(1).U64(0x40000000).U32(status).Wide(results).data();
}

TEST_F(EtwHandlers, AQueryCompletedEventBecomesADnsRecordWithItsAddresses) {
  struct Case {
    const char* name;
    std::u16string results;
    // Kept apart from the expected list because an unset field and an empty list are different
    // outcomes.
    bool present;
    std::vector<WString> kept;
  };
  const Case cases[] = {
      {"one address and ';'", u"10.1.2.3;", true, {u"10.1.2.3"}},
      {"an alias entry and an address",
       u"type:  5 cdn.example;::ffff:10.1.2.3;",
       true,
       {u"::ffff:10.1.2.3"}},
      {"one address without ';' is one result", u"10.1.2.3", true, {u"10.1.2.3"}},
      {"no results leave the field unset", u"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status is an arbitrary input here: 9003 must arrive unchanged in the record and also
    // turn up in the expanded message.
    ASSERT_EQ(
        Dispatch(winemu::kDnsClientProvider, 3008, DnsCompleted(u"host.example", 9003, c.results)),
        kStatusSuccess);
    const auto taken = Taken();
    ASSERT_EQ(taken.size(), 1u);
    auto* dns = dynamic_cast<DnsEvent*>(taken[0].get());
    ASSERT_NE(dns, nullptr);
    EXPECT_EQ(dns->GetQueryName(), u"host.example");
    EXPECT_EQ(dns->GetQueryStatus(), 9003u);
    EXPECT_EQ(dns->GetQueryOptions(), 0x40000000u);
    EXPECT_EQ(dns->GetPid(), kEtwTestPid);
    EXPECT_EQ(dns->GetOpcode(), 3008);
    // Both port fields hold 53 although the payload has no port; the handler sets them itself.
    EXPECT_EQ(dns->GetDestinationPort32(), 53u);
    EXPECT_EQ(dns->GetWrongLocationDestinationPort32(), 53u);
    EXPECT_EQ(dns->HasQueryResults(), c.present);
    if (c.present) {
      EXPECT_EQ(dns->GetQueryResults(), c.kept);
    }
    // Checks that the property values were inserted into the message, without fixing the wording
    // around them.
    ASSERT_TRUE(dns->HasEventMessage());
    EXPECT_NE(dns->GetEventMessage().find("host.example"), std::string::npos);
    EXPECT_NE(dns->GetEventMessage().find("9003"), std::string::npos);
  }
}

TEST_F(EtwHandlers, ACacheLookupCarriesOnlyItsNameAndAnIncompleteEventIsDropped) {
  // The payload has a second value, 28, that the handler does not read for this id; the unset
  // status and results below confirm that nothing else was taken from the event.
  ASSERT_EQ(Dispatch(winemu::kDnsClientProvider, 1016,
                     EtwPayload().Wide(u"cached.example").U32(28).data()),
            kStatusSuccess);
  auto taken = Taken();
  ASSERT_EQ(taken.size(), 1u);
  auto* dns = dynamic_cast<DnsEvent*>(taken[0].get());
  ASSERT_NE(dns, nullptr);
  EXPECT_EQ(dns->GetQueryName(), u"cached.example");
  EXPECT_EQ(dns->GetOpcode(), 1016);
  EXPECT_FALSE(dns->HasQueryStatus());
  EXPECT_FALSE(dns->HasQueryResults());

  // A 3008 layout without "QueryStatus" (a schema version of its own).
  winemu::EtwEventSchema partial;
  partial.id = 3008;
  // Passing 9 to Handle selects this layout. The name, type and options lookups succeed and the
  // one for "QueryStatus" throws, so a half-filled record has to be dropped.
  partial.version = 9;
  partial.properties = {{u"QueryName", winemu::TDH_INTYPE_UNICODESTRING},
                        {u"QueryType", winemu::TDH_INTYPE_UINT32, 0, 0, 4},
                        {u"QueryOptions", winemu::TDH_INTYPE_UINT64, 0, 0, 8}};
  winemu::EtwRegisterSchema(winemu::kDnsClientProvider, u"Microsoft-Windows-DNS-Client", partial);
  EXPECT_EQ(Handle(ETW::HandleDnsEvent, winemu::kDnsClientProvider, 3008,
                   EtwPayload().Wide(u"x.example").U32(1).U64(0).data(), kEtwTestPid, 9),
            kStatusUnexpectedFailure);
  // With a layout registered and a readable name, the refusal comes from the event id and not from
  // the payload.
  winemu::EtwEventSchema other;
  other.id = 3009;
  other.properties = {{u"QueryName", winemu::TDH_INTYPE_UNICODESTRING}};
  winemu::EtwRegisterSchema(winemu::kDnsClientProvider, u"Microsoft-Windows-DNS-Client", other);
  EXPECT_EQ(Handle(ETW::HandleDnsEvent, winemu::kDnsClientProvider, 3009,
                   EtwPayload().Wide(u"x.example").data()),
            kStatusUnexpectedFailure);
  EXPECT_EQ(ETW::HandleDnsEvent(nullptr, nullptr), kStatusInvalidParameter);
  // Covers the four failing calls above, since the queue was last emptied before them.
  EXPECT_TRUE(Taken().empty());
}

TEST_F(EtwHandlers, EnrichmentCopiesTheProcessAndATrustedProcessLeavesTheRecordAlone) {
  auto process = std::make_shared<Events::Cache::ProcessCacheType>();
  process->SetProcessPath(u"Z:\\usr\\bin\\getent");
  process->SetProcessName(u"getent");
  process->SetUserName(u"root");
  // An explicit false still counts as set, so enrichment keeps the cached answer and skips the
  // signature lookup by path.
  process->SetProcessSignatureExists(false);
  DnsEvent record;
  ASSERT_EQ(ETW::EnrichDnsEvent(state_, &record, process), kStatusSuccess);
  EXPECT_EQ(record.GetProcessPath(), u"Z:\\usr\\bin\\getent");
  EXPECT_EQ(record.GetProcessName(), u"getent");
  EXPECT_EQ(record.GetUserName(), u"root");
  // The category is not among the copied process facts; it comes from the categorising step, which
  // shows that step ran.
  ASSERT_TRUE(record.HasEventCategory());
  EXPECT_EQ(record.GetEventCategory(), (std::vector<std::string>{"network"}));

  // The process keeps its path and name, so their absence from the second record proves that the
  // trust check comes before the copying.
  process->SetTrusted(true);
  DnsEvent untouched;
  EXPECT_EQ(ETW::EnrichDnsEvent(state_, &untouched, process), kStatusProcessIsTrusted);
  EXPECT_FALSE(untouched.HasProcessPath());
  EXPECT_FALSE(untouched.HasEventCategory());
  // The process is still trusted here, so this status also fixes the order: the record is checked
  // before the process.
  EXPECT_EQ(ETW::EnrichDnsEvent(state_, nullptr, process), kStatusUnexpectedFailure);
}

// Writes nine properties, or eight when the last string is left out to match the shortened layout
// registered in the test.
std::string WebIoOpen(const std::string& method, const std::u16string& uri, bool ninth = true) {
  EtwPayload p;
  p.U64(1).U64(2).U64(3).U32(0).Ansi(method).Wide(uri).Ansi("HTTP/1.1").Wide(u"");
  if (ninth) p.Wide(u"*/*");
  return p.data();
}

TEST_F(EtwHandlers, HttpRequestOpensBecomeApiRecordsWithTheirSummaries) {
  // Both events are sent before the queue is read, so the records are told apart by their order:
  // WebIO first, WinINet second.
  ASSERT_EQ(Dispatch(winemu::kWebIoProvider, 17, WebIoOpen("GET", u"https://a.example/x")),
            kStatusSuccess);
  ASSERT_EQ(Dispatch(winemu::kWinINetProvider, 1007,
                     EtwPayload().U64(9).Ansi("http://b.example/y").U32(0).data()),
            kStatusSuccess);
  auto taken = Taken();
  ASSERT_EQ(taken.size(), 2u);
  auto* webio = dynamic_cast<ApiEvent*>(taken[0].get());
  auto* wininet = dynamic_cast<ApiEvent*>(taken[1].get());
  ASSERT_NE(webio, nullptr);
  ASSERT_NE(wininet, nullptr);
  EXPECT_EQ(webio->GetApiName(), "WinHttpOpenRequest");
  EXPECT_EQ(webio->GetHttpRequestMethod(), "GET");
  EXPECT_EQ(webio->GetHttpRequestUrl(), "https://a.example/x");
  EXPECT_EQ(webio->GetEventProvider(), "Microsoft-Windows-WebIO");
  EXPECT_EQ(webio->GetEventFlag(), 0x4000000u);
  EXPECT_EQ(webio->GetEventCategory(), (std::vector<std::string>{"api"}));
  EXPECT_EQ(webio->GetPid(), kEtwTestPid);
  EXPECT_EQ(wininet->GetApiName(), "InternetOpenURL");
  EXPECT_EQ(wininet->GetHttpRequestUrl(), "http://b.example/y");
  EXPECT_EQ(wininet->GetEventFlag(), 0x8000000u);

  // The summary is made by a separate call on the finished record. For WebIO it holds the URL and
  // then the method, for WinINet the URL alone.
  ASSERT_EQ(ETW::SummarizeWebIoApiEvent(webio), kStatusSuccess);
  EXPECT_EQ(webio->GetApiSummary(), "WinHttpOpenRequest( https://a.example/x, GET )");
  EXPECT_EQ(webio->GetEventTypeOrx().front(), "start");
  ASSERT_EQ(ETW::SummarizeWinINetApiEvent(wininet), kStatusSuccess);
  EXPECT_EQ(wininet->GetApiSummary(), "InternetOpenURL( http://b.example/y )");
  // A record without API name, URL and method gives the summary nothing to work with and must be
  // refused.
  ApiEvent empty;
  EXPECT_EQ(ETW::SummarizeWebIoApiEvent(&empty), kStatusAnInvalidOrCorruptedEventWasFound);

  // A layout of eight properties.
  winemu::EtwEventSchema eight;
  // One property fewer than the regular payload. The expected status is the one for too few
  // properties, which differs from that of an unhandled id.
  eight.id = 17;
  eight.version = 3;
  eight.properties = {{u"Request", winemu::TDH_INTYPE_UINT64, 0, 0, 8},
                      {u"Session", winemu::TDH_INTYPE_UINT64, 0, 0, 8},
                      {u"Connection", winemu::TDH_INTYPE_UINT64, 0, 0, 8},
                      {u"Flags", winemu::TDH_INTYPE_UINT32, 0, 0, 4},
                      {u"Method", winemu::TDH_INTYPE_ANSISTRING},
                      {u"URI", winemu::TDH_INTYPE_UNICODESTRING},
                      {u"Version", winemu::TDH_INTYPE_ANSISTRING},
                      {u"Referrer", winemu::TDH_INTYPE_UNICODESTRING}};
  winemu::EtwRegisterSchema(winemu::kWebIoProvider, u"Microsoft-Windows-WebIO", eight);
  EXPECT_EQ(Handle(ETW::HandleWebIoEvent, winemu::kWebIoProvider, 17,
                   WebIoOpen("GET", u"https://a.example/", false), kEtwTestPid, 3),
            kStatusAnInvalidOrCorruptedEventWasFound);
  EXPECT_EQ(Handle(ETW::HandleWebIoEvent, winemu::kWebIoProvider, 18, WebIoOpen("GET", u"x")),
            kStatusUnexpectedFailure);
  // Half of a surrogate pair has no valid UTF-8 form, so the URL cannot be converted. The test
  // requires a failure but leaves the exact status open.
  const std::u16string lone_surrogate(1, u'\xD800');
  EXPECT_NE(
      Handle(ETW::HandleWebIoEvent, winemu::kWebIoProvider, 17, WebIoOpen("GET", lone_surrogate)),
      kStatusSuccess);
  EXPECT_EQ(Handle(ETW::HandleWinINetEvent, winemu::kWinINetProvider, 1008,
                   EtwPayload().U64(9).Ansi("u").U32(0).data()),
            kStatusUnexpectedFailure);
  // Both records were taken earlier, so this covers the four refused events above.
  EXPECT_TRUE(Taken().empty());
}

// The order matches the positions 0 to 4 that ParseLdapSearchEvent asks for, with the process id
// last; the filter is the same in each case.
std::string LdapSearch(uint32_t scope, const std::u16string& base, const std::u16string& attributes,
                       uint32_t pid) {
  return EtwPayload()
      .U32(scope)
      .Wide(u"(objectClass=user)")
      .Wide(base)
      .Wide(attributes)
      .U32(pid)
      .data();
}

TEST_F(EtwHandlers, AnLdapSearchIsAttributedToItsProcessIdProperty) {
  struct Case {
    uint32_t scope;
    const char16_t* scopeText;
    std::u16string base;
    std::u16string attributes;
    std::vector<WString> list;
  };
  // The rows cover a list split at ';', a single name without ';', an empty base, an empty
  // attribute list and a scope outside the known values, where 7 becomes "Unknown Scope : 7".
  const Case cases[] = {
      {2,
       u"SubTree",
       u"DC=Corp,DC=Example",
       u"Name;MemberOf;SAMAccountName",
       {u"name", u"memberof", u"samaccountname"}},
      {0, u"Base", u"", u"CN", {u"cn"}},
      {7, u"Unknown Scope : 7", u"OU=X", u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    ASSERT_EQ(
        Dispatch(winemu::kLdapClientProvider, 30, LdapSearch(c.scope, c.base, c.attributes, 777)),
        kStatusSuccess);
    auto taken = Taken();
    ASSERT_EQ(taken.size(), 1u);
    auto* api = dynamic_cast<ApiEvent*>(taken[0].get());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->GetApiName(), "ldap_search");
    EXPECT_EQ(api->GetScopeOfSearch(), c.scopeText);
    EXPECT_EQ(api->GetSearchFilter(), u"(objectClass=user)");
    // The payload carries 777 while the event header carries the test's own pid, so a mix-up of
    // the two would show here.
    EXPECT_EQ(api->GetPid(), 777u) << "the ProcessId property, not the header's";
    EXPECT_EQ(api->HasDistinguishedName(), !c.base.empty());
    if (!c.base.empty()) {
      // The handler stores the base in lower case: "DC=Corp,DC=Example" is expected as
      // "dc=corp,dc=example". Lowering character by character is enough for these ASCII inputs.
      WString lower = c.base;
      for (auto& ch : lower) ch = static_cast<char16_t>(std::tolower(ch));
      EXPECT_EQ(api->GetDistinguishedName(), lower);
    }
    EXPECT_EQ(api->HasAttributeList(), !c.list.empty());
    if (!c.list.empty()) {
      EXPECT_EQ(api->GetAttributeList(), c.list);
    }
  }
  EXPECT_EQ(Handle(ETW::HandleLdapClientEvent, winemu::kLdapClientProvider, 31,
                   LdapSearch(2, u"", u"", 777)),
            kStatusUnexpectedFailure);
  ApiEvent record;
  // Four default entries suffice because the count is checked before the first lookup; their
  // contents do not matter.
  ETW::EtwPropertyList four(4);
  EXPECT_EQ(ETW::ParseLdapSearchEvent(&record, four), kStatusAnInvalidOrCorruptedEventWasFound);
  EXPECT_TRUE(Taken().empty());
}

// The test relies on the handler watching this provider and not watching the next one.
constexpr winemu::GUID kTcpip = {
    0x2F07E2EE, 0x15DB, 0x40F1, {0x90, 0xEF, 0x9D, 0x7B, 0xA2, 0x82, 0x18, 0x8A}};
constexpr winemu::GUID kUnwatched = {
    0x12345678, 0x1234, 0x1234, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}};

TEST_F(EtwHandlers, ProviderRegistrationsOfWatchedProvidersAndEveryEnablingAreReported) {
  ASSERT_EQ(
      Dispatch(winemu::kKernelEventTracingProvider, 8, EtwPayload().Guid(kTcpip).U32(0).data()),
      kStatusSuccess);
  // The same event id as above with a provider that is not watched: it is refused, which is why
  // three records are expected below and not four.
  EXPECT_EQ(Handle(ETW::HandleKernelEventTracingEvent, winemu::kKernelEventTracingProvider, 8,
                   EtwPayload().Guid(kUnwatched).U32(0).data()),
            kStatusAnInvalidOrCorruptedEventWasFound);
  // Enabling is reported for the unwatched provider too, so the watch list limits registrations
  // (8) but not enablings (14).
  ASSERT_EQ(Dispatch(winemu::kKernelEventTracingProvider, 14,
                     EtwPayload().Guid(kUnwatched).Wide(u"Other-Session").data()),
            kStatusSuccess);
  // Version 1 of the event adds two 64-bit values, a property value and a level after the session
  // name; the earlier call uses a layout without them.
  ASSERT_EQ(Dispatch(winemu::kKernelEventTracingProvider, 14,
                     EtwPayload()
                         .Guid(kUnwatched)
                         .Wide(u"Other-Session")
                         .U64(0xFF00)
                         .U64(0)
                         .U32(0x84)
                         .U8(255)
                         .data(),
                     kEtwTestPid, 1),
            kStatusSuccess);
  auto taken = Taken();
  ASSERT_EQ(taken.size(), 3u);
  auto* registered = dynamic_cast<ApiEvent*>(taken[0].get());
  auto* enabled0 = dynamic_cast<ApiEvent*>(taken[1].get());
  auto* enabled1 = dynamic_cast<ApiEvent*>(taken[2].get());
  ASSERT_TRUE(registered && enabled0 && enabled1);
  EXPECT_EQ(registered->GetApiName(), "EventRegister");
  // The expected text is lower-case hex: the three leading numbers separated by hyphens, then the
  // eight remaining bytes run together.
  EXPECT_EQ(registered->GetProviderName(), "2f07e2ee-15db-40f1-90ef9d7ba282188a");
  EXPECT_EQ(enabled0->GetApiName(), "EnableTrace");
  EXPECT_EQ(enabled0->GetProviderName(), "12345678-1234-1234-123456789abcdef0");
  EXPECT_EQ(enabled0->GetSessionName(), u"Other-Session");
  EXPECT_FALSE(enabled0->HasMatchAnyKeyword());
  // These fields have to be read before the summary is built, because building it clears the
  // keyword and the level from the record.
  EXPECT_EQ(enabled1->GetMatchAnyKeyword(), 0xFF00u);
  EXPECT_EQ(enabled1->GetEnableProperty(), 0x84u);
  EXPECT_EQ(enabled1->GetLevel(), u"Maximum Possible Trace Level");

  ASSERT_EQ(ETW::BuildEventTracingApiSummary(registered), kStatusSuccess);
  EXPECT_EQ(registered->GetApiSummary(), "EventRegister( 2f07e2ee-15db-40f1-90ef9d7ba282188a )");
  EXPECT_TRUE(registered->GetIsVerboseOnly());
  EXPECT_EQ(registered->GetEventTypeOrx().front(), "start");
  ASSERT_EQ(ETW::BuildEventTracingApiSummary(enabled0), kStatusSuccess);
  EXPECT_EQ(enabled0->GetApiSummary(),
            "EnableTrace( 12345678-1234-1234-123456789abcdef0, Other-Session )");
  // Without keyword, property and level there is nothing to add to the plain summary, so no unique
  // one is set.
  EXPECT_FALSE(enabled0->HasApiSummaryUnique());
  ASSERT_EQ(ETW::BuildEventTracingApiSummary(enabled1), kStatusSuccess);
  // The unique summary extends the plain one with the extra values: 0xFF00 appears as 0xff00, zero
  // as 0x0, and level 255 as its text.
  EXPECT_EQ(enabled1->GetApiSummaryUnique(),
            "EnableTrace( 12345678-1234-1234-123456789abcdef0, Other-Session, 0xff00, 0x0, 0x84, "
            "Maximum Possible Trace Level )");
  // The values now live in the summary text and are gone from the record.
  EXPECT_FALSE(enabled1->HasMatchAnyKeyword());
  EXPECT_FALSE(enabled1->HasLevel());

  // A 15-byte provider and a missing session name.
  winemu::EtwEventSchema short_guid;
  short_guid.id = 14;
  short_guid.version = 5;
  // One byte short of the 16 a GUID takes, so the provider cannot be read and the event counts as
  // corrupted.
  short_guid.properties = {{u"ProviderName", winemu::TDH_INTYPE_BINARY, 0, 0, 15},
                           {u"SessionName", winemu::TDH_INTYPE_UNICODESTRING}};
  winemu::EtwRegisterSchema(winemu::kKernelEventTracingProvider, u"k", short_guid);
  EXPECT_EQ(Handle(ETW::HandleKernelEventTracingEvent, winemu::kKernelEventTracingProvider, 14,
                   EtwPayload().Raw("0123456789abcde", 15).Wide(u"S").data(), kEtwTestPid, 5),
            kStatusAnInvalidOrCorruptedEventWasFound);
  winemu::EtwEventSchema no_session;
  no_session.id = 14;
  no_session.version = 6;
  // The second property has the right type and position but another name, which shows that the
  // lookup depends on the name.
  no_session.properties = {{u"ProviderName", winemu::TDH_INTYPE_GUID, 0, 0, 16},
                           {u"Session", winemu::TDH_INTYPE_UNICODESTRING}};
  winemu::EtwRegisterSchema(winemu::kKernelEventTracingProvider, u"k", no_session);
  EXPECT_EQ(Handle(ETW::HandleKernelEventTracingEvent, winemu::kKernelEventTracingProvider, 14,
                   EtwPayload().Guid(kTcpip).Wide(u"S").data(), kEtwTestPid, 6),
            kStatusUnexpectedFailure);
  EXPECT_TRUE(Taken().empty());

  // A level without a text of its own keeps its number in the result, while 4 has a name.
  EXPECT_EQ(ETW::TraceLevelToString(7), u"Unknown Trace Level : 7");
  EXPECT_EQ(ETW::TraceLevelToString(4), u"Information");
}

}  // namespace
