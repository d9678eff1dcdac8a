// Security-log events: message codes translated through the msobjs
// message table and cached, every event id's data mapped into its
// SecurityEvent (property-count thresholds, the version-3 shift of 4624,
// missing properties), the handler's classification and queueing, and the
// enrichment that withdraws placeholder values and copies process facts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "eventlib/process_event.h"
#include "eventlib/security_event.h"
#include "events/cache/process_cache_type.h"
#include "events/etw/etw_test_util.h"
#include "events/etw/security/etw_security_auditing_event.h"
#include "events/etw/security/security_field_mapping.h"
#include "events/etw/security/security_message_codes.h"
#include "winemu/base/api_faults.h"
#include "winemu/processes/modules/module_loading.h"

namespace {

using ETW::EtwProperty;
using ETW::EtwPropertyList;
using ETW::EtwPropertyValue;

// Loads msobjs for the test and forgets every code learned on the way.
class MessageCodes : public ::testing::Test {
 protected:
  // The module handle and the table of learned codes outlive a single test because they belong to
  // free functions, not to this object. Both are put back before the test body, so a fallback text
  // cached elsewhere, such as Unknown(%%1793), cannot decide a result here.
  void SetUp() override {
    ETW::SetSecurityMessageModule(nullptr);
    ETW::ResetSecurityMessageCodesForTesting();
  }
  // Injected API faults are cleared before the module and the code table are reset, so nothing set
  // up by one test reaches the next one in the same process.
  void TearDown() override {
    winemu::ClearApiFaults();
    ETW::SetSecurityMessageModule(nullptr);
    ETW::ResetSecurityMessageCodesForTesting();
  }
};

// Walks one table through three states: seed entries alone, a miss without the module, and lookups
// with the module loaded. The order matters, since %%1793 has to be asked for before the load to
// show that its fallback text sticks.
TEST_F(MessageCodes, SeedCodesNeedNoModuleAndOtherCodesAreFormattedOnceAndCached) {
  EXPECT_EQ(ETW::TranslateSecurityMessageCode(u"%%1842"), u"Yes");
  // Not loaded: the fallback text is cached, so loading later changes nothing.
  EXPECT_EQ(ETW::TranslateSecurityMessageCode(u"%%1793"), u"Unknown(%%1793)");
  // Loading adds the source for new codes but does not clear the table. %%1793 therefore keeps its
  // fallback text, while %%1794, not asked for until now, is formatted from the module.
  ASSERT_TRUE(ETW::LoadSecurityMessageModule());
  EXPECT_EQ(ETW::TranslateSecurityMessageCode(u"%%1793"), u"Unknown(%%1793)");
  // Loaded: formatted, trimmed at the ends, inner spaces kept.
  EXPECT_EQ(ETW::TranslateSecurityMessageCode(u"%%1794"), u"<never>");
  EXPECT_EQ(ETW::TranslateSecurityMessageCode(u"%%4416"), u"ReadData (or ListDirectory)");
  // The count is taken after %%4416 has been learned. An equal count after the second request
  // shows that the repeat added no entry.
  const size_t count = ETW::SecurityMessageCodeCountForTesting();
  EXPECT_EQ(ETW::TranslateSecurityMessageCode(u"%%4416"), u"ReadData (or ListDirectory)");
  EXPECT_EQ(ETW::SecurityMessageCodeCountForTesting(), count);
}

// Separates text that is passed through without touching the table from text that starts like a
// code and takes up an entry, even when it cannot be resolved.
TEST_F(MessageCodes, ValuesThatAreNotCodesComeBackAsTheyAre) {
  ASSERT_TRUE(ETW::LoadSecurityMessageModule());
  const size_t seeded = ETW::SecurityMessageCodeCountForTesting();
  struct Case {
    std::u16string in;
    std::u16string out;
    // True when the translation is expected to add one entry to the table, whether it found a
    // message or just produced the fallback text.
    bool cached;
  };
  // The bare prefix %% does not count as a code, but %%abc does, with the fallback text as its
  // result. %%1833x resolves by its leading digits to Impersonation and still adds an entry, so
  // the table is keyed by the whole input text and not by the number.
  const Case cases[] = {
      {u"-", u"-", false},
      {u"", u"", false},
      {u"%%", u"%%", false},
      {u"C:\\Users\\new", u"C:\\Users\\new", false},
      {u"12/19/2026 10:00:00 AM", u"12/19/2026 10:00:00 AM", false},
      {u"%%abc", u"Unknown(%%abc)", true},
      {u"%%99999", u"Unknown(%%99999)", true},
      {u"%%1833x", u"Impersonation", true},
  };
  // Running size of the table. Three of the eight rows are cached, so the loop ends at the seeded
  // count plus three. Checking after each row ties a wrong count to the input that caused it.
  size_t expected = seeded;
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.in));
    EXPECT_EQ(ETW::TranslateSecurityMessageCode(c.in), c.out);
    if (c.cached) ++expected;
    EXPECT_EQ(ETW::SecurityMessageCodeCountForTesting(), expected);
  }
  // The list form translates entry by entry and keeps order and length. The dash in the middle is
  // not a code and stays where it was.
  const std::vector<WString> list = {u"%%1843", u"-", u"%%1842"};
  EXPECT_EQ(ETW::TranslateSecurityMessageCodes(list), (std::vector<WString>{u"No", u"-", u"Yes"}));
}

// Makes the library load fail with Windows error 126, module not found. The formatter then reports
// a status, while the translator hides that status behind the fallback text, so callers of the
// translator still get something to store.
TEST_F(MessageCodes, AFailedLoadIsReportedAndCodesStayUntranslated) {
  // The fault holds as long as this object lives, which here is the whole test, so both later
  // calls run without a module.
  winemu::ScopedApiFault fault("LoadLibrary", "msobjs.dll", 126);
  EXPECT_FALSE(ETW::LoadSecurityMessageModule());
  WString text;
  EXPECT_EQ(ETW::FormatSecurityMessageCode(u"%%1794", text), kStatusInvalidParameter);
  EXPECT_EQ(ETW::TranslateSecurityMessageCode(u"%%1794"), u"Unknown(%%1794)");
}

// Covers the small helpers that the mapping rows rely on. The blanks in the first sample are all
// at the end or the start, so it shows trimming at both ends and says nothing about blanks between
// words.
TEST(SecurityText, WhitespaceRemovalAndConversions) {
  WString text = u" Advapi  \t\r\n";
  ETW::RemoveWhitespace(text);
  EXPECT_EQ(text, u"Advapi");
  // Hex text is lower case, has a 0x prefix and is not padded: 999 is 3*256 + 14*16 + 7, which
  // gives 0x3e7. Zero still gets one digit.
  EXPECT_EQ(ETW::SecurityHexText(999), u"0x3e7");
  EXPECT_EQ(ETW::SecurityHexText(0), u"0x0");
  EXPECT_EQ(ETW::SecurityHexText(0xC000006Du), u"0xc000006d");
  // The text begins with the separator, yet no empty first entry appears: three codes in, three
  // entries out. An empty text gives an empty list and not a list holding one empty string.
  EXPECT_EQ(ETW::SplitSecurityCodeList(u"\r\n\t\t%%2080\r\n\t\t%%2082\r\n\t\t%%2084", u"\r\n\t\t"),
            (std::vector<WString>{u"%%2080", u"%%2082", u"%%2084"}));
  EXPECT_EQ(ETW::SplitSecurityCodeList(u"", u"\r\n\t\t"), std::vector<WString>{});
  // The GUID helper takes the 16 raw bytes as a string. The text for all zero bytes matters beyond
  // this test, because enrichment withdraws a LogonGuid that holds exactly this text.
  std::string zero(16, '\0');
  EXPECT_EQ(ETW::SecurityGuidText(zero), "00000000-0000-0000-0000000000000000");
  // Shows the byte order. The first three groups are stored low byte first, so 15 92 ce 0c becomes
  // 0cce9215, ae 69 becomes 69ae and d9 11 becomes 11d9. The last eight bytes are printed in the
  // order they are stored.
  const uint8_t bytes[16] = {0x15, 0x92, 0xce, 0x0c, 0xae, 0x69, 0xd9, 0x11,
                             0xbe, 0xd3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30};
  EXPECT_EQ(ETW::SecurityGuidText(std::string(reinterpret_cast<const char*>(bytes), 16)),
            "0cce9215-69ae-11d9-bed3505054503030");
  // One byte short of a GUID gives an empty text instead of a partly filled one.
  EXPECT_EQ(ETW::SecurityGuidText(std::string(15, '\0')), "");
}

// A property list as the decoder gives it: names are string literals, so
// the views stay valid.
struct Prop {
  const char16_t* name;
  // The type held here is part of what a mapping row matches, not just the value: a number under
  // the name LogonProcessName is treated as missing. That is why the literals below spell out
  // uint32_t, uint64_t, WString or std::string.
  EtwPropertyValue value;
};

// Keeps the order and the count of the input, and both matter: the parsers compare the list size
// with a threshold per event id. Duplicate names would be passed on as they are.
EtwPropertyList MakeList(const std::vector<Prop>& props) {
  EtwPropertyList list;
  for (const Prop& p : props) list.push_back(EtwProperty{p.name, p.value});
  return list;
}

// Everything but the id and the version stays zero. The parsers are called directly with this
// record, so no payload or provider is needed; the property list carries the data.
winemu::EVENT_RECORD Record(uint16_t id, uint8_t version = 0) {
  winemu::EVENT_RECORD record{};
  record.EventHeader.EventDescriptor.Id = id;
  record.EventHeader.EventDescriptor.Version = version;
  return record;
}

// Builds the 4624 list in event order and cuts it to the first count entries. The base list has 22
// entries, to which version 2 adds five for 27 and version 3 adds six for 28. Position 20 is
// IpPort and position 21 is ImpersonationLevel, which is where the thresholds in the next test
// fall.
std::vector<Prop> Logon4624(bool v3, size_t count) {
  std::vector<Prop> all = {
      {u"SubjectUserSid", std::string("S-1-5-18")},
      {u"SubjectUserName", WString(u"HOST$")},
      {u"SubjectDomainName", WString(u"WORKGROUP")},
      {u"SubjectLogonId", uint64_t{999}},
      {u"TargetUserSid", std::string("S-1-5-21-1-2-3-1001")},
      {u"TargetUserName", WString(u"alice")},
      {u"TargetDomainName", WString(u"HOST")},
      {u"TargetLogonId", uint64_t{0x1a2b3c}},
      {u"LogonType", uint32_t{10}},
      {u"LogonProcessName", WString(u"User32 ")},
      {u"AuthenticationPackageName", WString(u"Negotiate")},
      {u"WorkstationName", WString(u"HOST")},
      {u"LogonGuid", std::string(16, '\0')},
      {u"TransmittedServices", WString(u"-")},
      {u"LmPackageName", WString(u"-")},
      {u"KeyLength", uint32_t{0}},
      {u"ProcessId", uint64_t{0x1000000244}},
      {u"ProcessName", WString(u"C:\\Windows\\System32\\svchost.exe")},
      {u"IpAddress", WString(u"10.0.0.7")},
      {u"IpPort", WString(u"0")},
      {u"ImpersonationLevel", WString(u"%%1833")},
      {u"RestrictedAdminMode", WString(u"-")},
  };
  // This entry goes in before the trailing five and not at the end, so in version 3 each of those
  // sits one place later than in version 2.
  if (v3) all.push_back({u"RemoteCredentialGuard", WString(u"-")});
  all.push_back({u"TargetOutboundUserName", WString(u"-")});
  all.push_back({u"TargetOutboundDomainName", WString(u"-")});
  all.push_back({u"VirtualAccount", WString(u"%%1843")});
  all.push_back({u"TargetLinkedLogonId", uint64_t{0}});
  all.push_back({u"ElevatedToken", WString(u"%%1842")});
  // Cuts from the end only. The minimum stops a larger count from growing the list with empty,
  // nameless entries.
  all.resize(std::min(count, all.size()));
  return all;
}

// Inherits the reset of module and code table, since the parsers translate codes through the same
// shared table. Tests that need more than the seeded codes load the module themselves.
class SecurityMapping : public MessageCodes {};

// Runs the same logon at each size where the set of filled fields changes. The module is never
// loaded here, so the texts for %%1833 and %%1843 come from the seeded codes.
TEST_F(SecurityMapping, LogonFieldsFollowThePropertyCountAndTheVersion) {
  struct Case {
    const char* name;
    bool v3;
    size_t count;
    NimboStatus status;
    bool impersonation;
    // Expects the fields behind RestrictedAdminMode, such as ElevatedToken and VirtualAccount.
    // RemoteCredentialGuard additionally needs version 3.
    bool tail;
  };
  // The sizes sit on the edges: 19 is refused, 20 ends at IpPort, 21 adds one field, and the tail
  // is complete at 27 for version 2 but at 28 for version 3, because of the extra entry in the
  // middle.
  const Case cases[] = {
      {"19 properties are too few", false, 19, kStatusAnInvalidOrCorruptedEventWasFound, false,
       false},
      {"20: the first table only", false, 20, kStatusSuccess, false, false},
      {"21: and the impersonation level", false, 21, kStatusSuccess, true, false},
      {"version 2 with 27", false, 27, kStatusSuccess, true, true},
      {"version 3 with 28", true, 28, kStatusSuccess, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EtwPropertyList list = MakeList(Logon4624(c.v3, c.count));
    const winemu::EVENT_RECORD record = Record(4624, c.v3 ? 3 : 2);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityLogonEvent(&event, &record, list), c.status);
    if (c.status != kStatusSuccess) {
      // A refused list must leave the event untouched. The SID is the first property and is
      // present even in the short list, so its absence shows that the size is checked before a row
      // is copied.
      EXPECT_FALSE(event.HasUserSid());
      continue;
    }
    EXPECT_EQ(event.GetUserSid(), "S-1-5-18");
    EXPECT_EQ(event.GetUserLogonId(), u"0x3e7");
    EXPECT_EQ(event.GetEffectiveLogonId(), u"0x1a2b3c");
    EXPECT_EQ(event.GetLogonType(), "RemoteInteractive");
    EXPECT_EQ(event.GetLogonProcessName(), u"User32");
    // The parser stores an all-zero GUID as text. Removing it is the job of enrichment, so the two
    // steps can be tested apart.
    EXPECT_EQ(event.GetLogonGuid(), "00000000-0000-0000-0000000000000000");
    EXPECT_EQ(event.GetKeyLength(), u"0");
    // The property is a 64-bit number and the pid keeps its low 32 bits: 0x1000000244 becomes
    // 0x244.
    EXPECT_EQ(event.GetPid(), 0x244u);
    EXPECT_EQ(event.GetProcessPath(), u"C:\\Windows\\System32\\svchost.exe");
    EXPECT_EQ(event.GetIpPort(), 0u);
    EXPECT_EQ(event.HasImpersonationLevel(), c.impersonation);
    if (c.impersonation) {
      EXPECT_EQ(event.GetImpersonationLevel(), u"Impersonation");
    }
    EXPECT_EQ(event.HasElevatedToken(), c.tail);
    // Guards against reading the tail at the wrong offset: the field has to be unset for version
    // 2, even though a full list follows.
    EXPECT_EQ(event.HasRemoteCredentialGuard(), c.tail && c.v3);
    if (!c.tail) continue;
    // The same kind of code ends up in two forms: %%1842 in ElevatedToken becomes a boolean, while
    // %%1843 in VirtualAccount becomes the text No.
    EXPECT_TRUE(event.GetElevatedToken());
    EXPECT_EQ(event.GetVirtualAccount(), u"No");
    EXPECT_EQ(event.GetTargetLinkedLogonId(), u"0x0");
    EXPECT_EQ(event.GetTargetOutboundUserName(), u"-");
  }
}

// Rows are applied in order and stop at the first one that finds no value of the right name and
// type. What was copied before stays, and the call still succeeds, so a caller cannot tell from
// the status that fields are absent.
TEST_F(SecurityMapping, AMissingPropertyStopsTheRowsButKeepsTheRecord) {
  std::vector<Prop> props = Logon4624(false, 20);
  props[9].value = uint32_t{7};  // LogonProcessName of another type
  EtwPropertyList list = MakeList(props);
  const winemu::EVENT_RECORD record = Record(4624);
  SecurityEvent event;
  ASSERT_EQ(ETW::ParseSecurityLogonEvent(&event, &record, list), kStatusSuccess);
  // LogonType comes just before the spoiled row and is kept. IpAddress is in the list with the
  // right type but comes later, so it is never reached.
  EXPECT_TRUE(event.HasLogonType());
  EXPECT_FALSE(event.HasLogonProcessName());
  EXPECT_FALSE(event.HasIpAddress());
}

// One block per logon layout, each with its own record and event so that no field carries over.
// The last lines cover the two inputs that are turned away before a layout is chosen.
TEST_F(SecurityMapping, FailedLogonsLogoffsExplicitAndSpecialLogons) {
  {
    EtwPropertyList list = MakeList({
        {u"SubjectUserSid", std::string("S-1-0-0")},
        {u"SubjectUserName", WString(u"-")},
        {u"SubjectDomainName", WString(u"-")},
        {u"SubjectLogonId", uint64_t{0}},
        {u"TargetUserSid", std::string("S-1-0-0")},
        {u"TargetUserName", WString(u"mallory")},
        {u"TargetDomainName", WString(u"HOST")},
        {u"Status", uint32_t{0xC000006D}},
        {u"FailureReason", WString(u"%%2313")},
        {u"SubStatus", uint32_t{0xC000006A}},
        {u"LogonType", uint32_t{3}},
        {u"LogonProcessName", WString(u"NtLmSsp ")},
        {u"AuthenticationPackageName", WString(u"NTLM")},
        {u"WorkstationName", WString(u"ATTACKER")},
        {u"TransmittedServices", WString(u"-")},
        {u"LmPackageName", WString(u"-")},
        {u"KeyLength", uint32_t{0}},
        {u"ProcessId", uint64_t{0}},
        {u"ProcessName", WString(u"-")},
        {u"IpAddress", WString(u"192.0.2.9")},
        {u"IpPort", WString(u"-")},
    });
    const winemu::EVENT_RECORD record = Record(4625);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityLogonEvent(&event, &record, list), kStatusSuccess);
    // Status and SubStatus arrive as 32-bit numbers and are stored as hex text, while
    // FailureReason arrives as a code and is stored as its message.
    EXPECT_EQ(event.GetStatus(), u"0xc000006d");
    EXPECT_EQ(event.GetSubStatus(), u"0xc000006a");
    EXPECT_EQ(event.GetFailureReason(), u"Unknown user name or bad password");
    EXPECT_EQ(event.GetLogonType(), "Network");
    // A dash is not a number, so the port stays unset instead of becoming 0. The row does not stop
    // the others, and the address is still there.
    EXPECT_FALSE(event.HasIpPort());
    EXPECT_EQ(event.GetIpAddress(), u"192.0.2.9");
  }
  {
    EtwPropertyList list = MakeList({{u"TargetUserSid", std::string("S-1-5-21-9")},
                                     {u"TargetUserName", WString(u"alice")},
                                     {u"TargetDomainName", WString(u"HOST")},
                                     {u"TargetLogonId", uint64_t{0x55}},
                                     {u"LogonType", uint32_t{2}}});
    const winemu::EVENT_RECORD record = Record(4634);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityLogonEvent(&event, &record, list), kStatusSuccess);
    EXPECT_EQ(event.GetEffectiveLogonId(), u"0x55");
    EXPECT_EQ(event.GetLogonType(), "Interactive");
    // A logoff names just the account that left. Its SID and logon id go to the target fields, so
    // the subject's user SID must stay unset.
    EXPECT_FALSE(event.HasUserSid());
  }
  {
    std::vector<Prop> props = {
        {u"SubjectUserSid", std::string("S-1-5-18")},
        {u"SubjectUserName", WString(u"HOST$")},
        {u"SubjectDomainName", WString(u"WORKGROUP")},
        {u"SubjectLogonId", uint64_t{999}},
        {u"PrivilegeList", WString(u"SeDebugPrivilege\r\n\t\t\tSeTcbPrivilege")}};
    EtwPropertyList list = MakeList(props);
    const winemu::EVENT_RECORD record = Record(4672);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityLogonEvent(&event, &record, list), kStatusSuccess);
    EXPECT_EQ(event.GetPrivilegeList(),
              (std::vector<WString>{u"SeDebugPrivilege", u"SeTcbPrivilege"}));
    // Entry 4 is PrivilegeList. An empty text leaves the field unset, so code that reads the event
    // sees no privileges field rather than an empty one.
    props[4].value = WString();
    EtwPropertyList empty = MakeList(props);
    SecurityEvent none;
    ASSERT_EQ(ETW::ParseSecurityLogonEvent(&none, &record, empty), kStatusSuccess);
    EXPECT_FALSE(none.HasPrivilegeList());
  }
  {
    EtwPropertyList list = MakeList({{u"SubjectUserSid", std::string("S-1-5-21-9")},
                                     {u"SubjectUserName", WString(u"alice")},
                                     {u"SubjectDomainName", WString(u"HOST")},
                                     {u"SubjectLogonId", uint64_t{0x55}},
                                     {u"LogonGuid", std::string(16, '\0')},
                                     {u"TargetUserName", WString(u"admin")},
                                     {u"TargetDomainName", WString(u"HOST")},
                                     {u"TargetLogonGuid", std::string(16, '\x01')},
                                     {u"TargetServerName", WString(u"localhost")},
                                     {u"TargetInfo", WString(u"localhost")},
                                     {u"ProcessId", uint64_t{4242}},
                                     {u"ProcessName", WString(u"C:\\Windows\\runas.exe")},
                                     {u"IpAddress", WString(u"::1")},
                                     {u"IpPort", WString(u"0")}});
    const winemu::EVENT_RECORD record = Record(4648);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityLogonEvent(&event, &record, list), kStatusSuccess);
    EXPECT_EQ(event.GetTargetLogonGuid(), "01010101-0101-0101-0101010101010101");
    EXPECT_EQ(event.GetPid(), 4242u);
    EXPECT_EQ(event.GetTargetServerName(), u"localhost");
  }
  // An id that this parser does not handle and a list without entries both give
  // kStatusUnexpectedFailure. A list that has entries but too few of them gets
  // kStatusAnInvalidOrCorruptedEventWasFound, as with the 19 properties above.
  const winemu::EVENT_RECORD other = Record(4697);
  EtwPropertyList one = MakeList({{u"X", uint32_t{1}}});
  SecurityEvent event;
  EXPECT_EQ(ETW::ParseSecurityLogonEvent(&event, &other, one), kStatusUnexpectedFailure);
  EtwPropertyList none;
  const winemu::EVENT_RECORD logon = Record(4624);
  EXPECT_EQ(ETW::ParseSecurityLogonEvent(&event, &logon, none), kStatusUnexpectedFailure);
}

// The four properties that open many of the layouts below. Since they take positions 0 to 3, the
// first property specific to an event is at index 4.
std::vector<Prop> Subject() {
  return {{u"SubjectUserSid", std::string("S-1-5-21-9")},
          {u"SubjectUserName", WString(u"alice")},
          {u"SubjectDomainName", WString(u"HOST")},
          {u"SubjectLogonId", uint64_t{0x55}}};
}

// Takes head by value, so the caller's vector is unchanged and can be extended again, as the tests
// do with nine and head. The tail goes behind it, which keeps the event's property order.
std::vector<Prop> With(std::vector<Prop> head, const std::vector<Prop>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Nine properties are four for the subject and five for the service. The client's start key and
// pid are the tenth and eleventh, and the pid of the event is replaced only when they are there.
TEST_F(SecurityMapping, ServiceInstallsTakeTheClientPidOnlyWithElevenProperties) {
  const std::vector<Prop> nine = With(Subject(), {{u"ServiceName", WString(u"evil")},
                                                  {u"ServiceFileName", WString(u"C:\\e.exe")},
                                                  {u"ServiceType", uint32_t{0x10}},
                                                  {u"ServiceStartType", uint32_t{2}},
                                                  {u"ServiceAccount", WString(u"LocalSystem")}});
  const winemu::EVENT_RECORD record = Record(4697);
  {
    EtwPropertyList list = MakeList(nine);
    SecurityEvent event;
    // Stands for the pid that was set before parsing. It must survive the nine-property form,
    // which has no client pid to offer.
    event.SetPid(77);
    ASSERT_EQ(ETW::ParseSecurityServiceInstalledEvent(&event, &record, list), kStatusSuccess);
    EXPECT_EQ(event.GetServiceStartType(), "Automatic");
    EXPECT_EQ(event.GetServiceType(), "Win32 Own Process");
    EXPECT_EQ(event.GetPid(), 77u);
    EXPECT_FALSE(event.HasClientProcessStartKey());
  }
  {
    std::vector<Prop> props = With(
        nine, {{u"ClientProcessStartKey", uint64_t{0x1234}}, {u"ClientProcessId", uint32_t{900}}});
    // Index 7 is ServiceStartType: four subject entries, then name, file name and type. A start
    // type of 7 has no name in the mapping and gives Unknown, and the rows after it still run.
    props[7].value = uint32_t{7};
    EtwPropertyList list = MakeList(props);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityServiceInstalledEvent(&event, &record, list), kStatusSuccess);
    EXPECT_EQ(event.GetServiceStartType(), "Unknown");
    EXPECT_EQ(event.GetPid(), 900u);
    EXPECT_EQ(event.GetClientProcessStartKey(), 0x1234u);
  }
}

// The client pid decides the case. With 0 the task came from another machine, so the event gets
// IsLocal false and the FQDN. With a real pid it gets the process fields instead.
TEST_F(SecurityMapping, ScheduledTasksAreLocalOrFromAnotherMachine) {
  // Builds both layouts. They differ in the name of the content property, TaskContent for 4698 and
  // TaskContentNew otherwise, and the parser must look for the right one for the id.
  auto task = [](uint16_t id, uint32_t client) {
    return With(Subject(), {{u"TaskName", WString(u"\\Updater")},
                            {id == 4698 ? u"TaskContent" : u"TaskContentNew", WString(u"<Task/>")},
                            {u"ClientProcessStartKey", uint64_t{0x99}},
                            {u"ClientProcessId", client},
                            {u"ParentProcessId", uint32_t{4}},
                            {u"RpcCallClientLocality", uint32_t{0}},
                            {u"FQDN", WString(u"remote.example")}});
  };
  {
    EtwPropertyList list = MakeList(task(4698, 0));
    const winemu::EVENT_RECORD record = Record(4698);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityScheduledTaskEvent(&event, &record, list), kStatusSuccess);
    EXPECT_EQ(event.GetTaskContent(), u"<Task/>");
    // Checks presence before value, because false and unset mean different things here: the local
    // case below leaves the field unset and does not store true.
    ASSERT_TRUE(event.HasIsLocal());
    EXPECT_FALSE(event.GetIsLocal());
    EXPECT_EQ(event.GetClientMachineFQDN(), u"remote.example");
    // The list does hold a start key of 0x99, but with client pid 0 it is not copied.
    EXPECT_FALSE(event.HasClientProcessStartKey());
  }
  {
    EtwPropertyList list = MakeList(task(4702, 321));
    const winemu::EVENT_RECORD record = Record(4702);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityScheduledTaskEvent(&event, &record, list), kStatusSuccess);
    EXPECT_EQ(event.GetTaskContentNew(), u"<Task/>");
    EXPECT_FALSE(event.HasIsLocal());
    EXPECT_EQ(event.GetPid(), 321u);
    EXPECT_EQ(event.GetParentPid(), 4u);
    EXPECT_EQ(event.GetClientProcessStartKey(), 0x99u);
  }
}

// The module is needed because %%1793 and %%1794 are not seeded. Plain text in the same fields,
// such as a path or a date, has to pass through the translation unchanged.
TEST_F(SecurityMapping, AccountsKeepPlainValuesAndTranslateCodes) {
  ASSERT_TRUE(ETW::LoadSecurityMessageModule());
  const std::vector<Prop> head = {{u"TargetUserName", WString(u"newuser")},
                                  {u"TargetDomainName", WString(u"HOST")},
                                  {u"TargetSid", std::string("S-1-5-21-1-2-3-1005")},
                                  {u"SubjectUserSid", std::string("S-1-5-21-1-2-3-500")},
                                  {u"SubjectUserName", WString(u"admin")},
                                  {u"SubjectDomainName", WString(u"HOST")},
                                  {u"SubjectLogonId", uint64_t{0x77}}};
  const std::vector<Prop> props =
      With(head, {{u"PrivilegeList", WString(u"-")},
                  {u"SamAccountName", WString(u"newuser")},
                  {u"DisplayName", WString(u"%%1793")},
                  {u"UserPrincipalName", WString(u"-")},
                  {u"HomeDirectory", WString(u"\\\\srv\\home\\newuser")},
                  {u"HomePath", WString(u"%%1793")},
                  {u"ScriptPath", WString(u"%%1793")},
                  {u"ProfilePath", WString(u"%%1793")},
                  {u"UserWorkstations", WString(u"%%1793")},
                  {u"PasswordLastSet", WString(u"%%1794")},
                  {u"AccountExpires", WString(u"12/31/2027 12:00:00 AM")},
                  {u"PrimaryGroupId", WString(u"513")},
                  {u"AllowedToDelegateTo", WString(u"-")},
                  {u"OldUacValue", WString(u"0x0")},
                  {u"NewUacValue", WString(u"0x15")},
                  {u"UserAccountControl", WString(u"\r\n\t\t%%2080\r\n\t\t%%2082\r\n\t\t%%2084")},
                  {u"UserParameters", WString(u"%%1793")},
                  {u"SidHistory", WString(u"-")},
                  {u"LogonHours", WString(u"%%1797")}});
  EtwPropertyList list = MakeList(props);
  const winemu::EVENT_RECORD record = Record(4720);
  SecurityEvent event;
  ASSERT_EQ(ETW::ParseSecurityUserAccountEvent(&event, &record, list), kStatusSuccess);
  EXPECT_EQ(event.GetDisplayName(), u"<value not set>");
  EXPECT_EQ(event.GetHomeDirectory(), u"\\\\srv\\home\\newuser");
  EXPECT_EQ(event.GetPasswordLastSet(), u"<never>");
  EXPECT_EQ(event.GetAccountExpires(), u"12/31/2027 12:00:00 AM");
  EXPECT_EQ(event.GetUserWorkstations(), std::vector<WString>{u"<value not set>"});
  // The text is split first and each piece translated on its own. It starts with a separator, so
  // an empty first entry would show up here.
  EXPECT_EQ(event.GetUserAccountControl(),
            (std::vector<WString>{u"Account Disabled", u"'Password Not Required' - Enabled",
                                  u"'Normal Account' - Enabled"}));
  // With the module loaded, a code without a message still gives the fallback text, so the field
  // is filled and not dropped.
  EXPECT_EQ(event.GetLogonHours(), u"Unknown(%%1797)");
  EXPECT_FALSE(event.HasPrivilegeList() && event.GetPrivilegeList().empty());

  // The workstation list drops empty pieces; an empty text is no entry.
  const struct {
    const char16_t* text;
    std::vector<WString> list;
  } kLists[] = {
      {u"", {}}, {u"WS1", {u"WS1"}}, {u"WS1,,WS2", {u"WS1", u"WS2"}}, {u",WS1,", {u"WS1"}}};
  for (const auto& c : kLists) {
    std::vector<Prop> with_list = props;
    for (Prop& prop : with_list) {
      // Replaces the value by name, so the test does not depend on the position of the entry in
      // the long list.
      if (WStringView(prop.name) == u"UserWorkstations") prop.value = WString(c.text);
    }
    EtwPropertyList listed = MakeList(with_list);
    SecurityEvent account;
    ASSERT_EQ(ETW::ParseSecurityUserAccountEvent(&account, &record, listed), kStatusSuccess);
    EXPECT_EQ(account.GetUserWorkstations(), c.list) << c.list.size();
  }

  EtwPropertyList enumerated =
      MakeList(With(head, {{u"CallerProcessId", uint64_t{612}},
                           {u"CallerProcessName", WString(u"C:\\Windows\\net.exe")}}));
  const winemu::EVENT_RECORD e4798 = Record(4798);
  SecurityEvent member;
  ASSERT_EQ(ETW::ParseSecurityUserAccountEvent(&member, &e4798, enumerated), kStatusSuccess);
  EXPECT_EQ(member.GetPid(), 612u);
  // Without the two caller properties the list has seven entries instead of nine and is refused by
  // the size check for 4798.
  EtwPropertyList short_list = MakeList(head);
  SecurityEvent refused;
  EXPECT_EQ(ETW::ParseSecurityUserAccountEvent(&refused, &e4798, short_list),
            kStatusAnInvalidOrCorruptedEventWasFound);
}

// Covers the remaining layouts, one block each. The main differences are how lists are split and
// which property supplies the pid.
TEST_F(SecurityMapping, TokensLocksSharesAndVaults) {
  {
    EtwPropertyList list =
        MakeList(With(Subject(), {{u"TargetUserSid", std::string("S-1-5-18")},
                                  {u"TargetUserName", WString(u"HOST$")},
                                  {u"TargetDomainName", WString(u"WORKGROUP")},
                                  {u"TargetLogonId", uint64_t{999}},
                                  {u"ProcessName", WString(u"C:\\x.exe")},
                                  {u"ProcessId", uint64_t{88}},
                                  {u"EnabledPrivilegeList", WString(u"SeA\r\n\t\t\tSeB")},
                                  {u"DisabledPrivilegeList", WString(u"-")}}));
    const winemu::EVENT_RECORD record = Record(4703);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityTokenRightAdjustedEvent(&event, &record, list), kStatusSuccess);
    EXPECT_EQ(event.GetEnabledPrivilegeList(), (std::vector<WString>{u"SeA", u"SeB"}));
    // The parser keeps a lone dash as a list with one entry. It does not read it as an empty list;
    // withdrawing such placeholders is left to enrichment.
    EXPECT_EQ(event.GetDisabledPrivilegeList(), std::vector<WString>{u"-"});
    EXPECT_EQ(event.GetPid(), 88u);
  }
  // Lock and unlock share one layout and one parser, so both ids must give the same fields.
  for (uint16_t id : {uint16_t{4800}, uint16_t{4801}}) {
    EtwPropertyList list = MakeList({{u"TargetUserSid", std::string("S-1-5-21-9")},
                                     {u"TargetUserName", WString(u"alice")},
                                     {u"TargetDomainName", WString(u"HOST")},
                                     {u"TargetLogonId", uint64_t{0x55}},
                                     {u"SessionId", uint32_t{2}}});
    const winemu::EVENT_RECORD record = Record(id);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityWorkstationLockEvent(&event, &record, list), kStatusSuccess);
    EXPECT_EQ(event.GetWindowsSessionId(), 2u);
  }
  {
    ASSERT_TRUE(ETW::LoadSecurityMessageModule());
    EtwPropertyList list = MakeList(With(
        Subject(), {{u"ObjectType", WString(u"File")},
                    {u"IpAddress", WString(u"10.0.0.5")},
                    {u"IpPort", WString(u"50123")},
                    {u"ShareName", WString(u"\\\\*\\C$")},
                    {u"ShareLocalPath", WString(u"\\??\\C:\\")},
                    {u"RelativeTargetName", WString(u"Users\\a.txt")},
                    {u"AccessMask", uint32_t{0x120089}},
                    {u"AccessList", WString(u"%%1538\r\n\t\t\t\t%%4416\r\n\t\t\t\t")},
                    {u"AccessReason", WString(u"%%1538:\t%%1801 D:(A;;FA;;;BA)\r\n\t\t\t\t")}}));
    const winemu::EVENT_RECORD record = Record(5145);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityNetworkShareEvent(&event, &record, list), kStatusSuccess);
    EXPECT_EQ(event.GetIpPort(), 50123u);
    EXPECT_EQ(event.GetAccessMask(), 0x120089u);
    // Each entry ends with the separator, including the last, and the trailing one leaves no empty
    // entry. The pieces are translated after the split.
    EXPECT_EQ(event.GetAccessList(),
              (std::vector<WString>{u"READ_CONTROL", u"ReadData (or ListDirectory)"}));
    // The reason text is split the same way but not translated: a piece mixes codes with a
    // security descriptor, so %%1538 and %%1801 stay as they came.
    EXPECT_EQ(event.GetAccessReason(), std::vector<WString>{u"%%1538:\t%%1801 D:(A;;FA;;;BA)"});
  }
  {
    EtwPropertyList list = MakeList(With(Subject(), {{u"Flags", uint32_t{0}},
                                                     {u"CountOfCredentialsReturned", uint32_t{3}},
                                                     {u"ReadOperation", WString(u"Enumerate")},
                                                     {u"ClientProcessId", uint32_t{501}}}));
    const winemu::EVENT_RECORD record = Record(5381);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityVaultCredentialReadEvent(&event, &record, list), kStatusSuccess);
    // The count arrives as a number but is stored as text, so compare it as a string.
    EXPECT_EQ(event.GetCountOfCredentialsReturned(), u"3");
    EXPECT_EQ(event.GetPid(), 501u);
    EXPECT_FALSE(event.HasReturnCode());
  }
  {
    EtwPropertyList list = MakeList(With(Subject(), {{u"SchemaFriendlyName", WString(u"Web")},
                                                     {u"Schema", std::string(16, '\x02')},
                                                     {u"Resource", WString(u"https://x")},
                                                     {u"Identity", WString(u"alice")},
                                                     {u"PackageSid", WString(u"-")},
                                                     {u"Flags", uint32_t{0}},
                                                     {u"ReturnCode", uint32_t{0}},
                                                     {u"ProcessCreationTime", uint64_t{1}},
                                                     {u"ClientProcessId", uint32_t{502}}}));
    const winemu::EVENT_RECORD record = Record(5382);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityVaultCredentialReadEvent(&event, &record, list), kStatusSuccess);
    EXPECT_EQ(event.GetSchema(), "02020202-0202-0202-0202020202020202");
    // A return code of 0 is still a value and must be present. Event 5381 has no such property,
    // which is why the block above expects the field to be unset.
    EXPECT_TRUE(event.HasReturnCode());
    EXPECT_EQ(event.GetPid(), 502u);
  }
}

// The handler over the emulated schemas: classification, common fields,
// queueing, and the drops.
class SecurityHandler : public tktest::EtwTest {
 protected:
  // The base fixture is set up first. The handler finds the layout of an event by provider and id,
  // so both schemas have to be registered before a test sends one.
  void SetUp() override {
    EtwTest::SetUp();
    winemu::EtwEventSchema logoff;
    logoff.id = 4634;
    auto prop = [](const char16_t* name, uint16_t type, uint16_t length) {
      winemu::EtwSchemaProperty p;
      p.name = name;
      p.inType = type;
      p.length = length;
      return p;
    };
    // The decoder reads the payload in this order, so Logoff() must write its bytes in the same
    // order and widths. Length 0 marks the SID and the strings, whose size follows from their
    // data; the numbers have fixed sizes of 8 and 4.
    logoff.properties = {prop(u"TargetUserSid", winemu::TDH_INTYPE_SID, 0),
                         prop(u"TargetUserName", winemu::TDH_INTYPE_UNICODESTRING, 0),
                         prop(u"TargetDomainName", winemu::TDH_INTYPE_UNICODESTRING, 0),
                         prop(u"TargetLogonId", winemu::TDH_INTYPE_HEXINT64, 8),
                         prop(u"LogonType", winemu::TDH_INTYPE_UINT32, 4)};
    winemu::EtwRegisterSchema(winemu::kSecurityAuditingProvider,
                              u"Microsoft-Windows-Security-Auditing", logoff);
    // Has the same properties as the logoff and a different id. The payload decodes in both cases,
    // so a drop of 4999 must come from the id and not from bad data.
    winemu::EtwEventSchema unknown = logoff;
    unknown.id = 4999;
    winemu::EtwRegisterSchema(winemu::kSecurityAuditingProvider,
                              u"Microsoft-Windows-Security-Auditing", unknown);
  }
  // One payload for the schema above. The 12 SID bytes are revision, sub-authority count, a 6-byte
  // authority and one 4-byte sub-authority stored low byte first, which reads back as S-1-5-18.
  static std::string Logoff() {
    const uint8_t sid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    return winemu::EtwPayload()
        .Raw(sid, sizeof sid)
        .Wide(u"alice")
        .Wide(u"HOST")
        .U64(0x3e7)
        .U32(2)
        .data();
  }
};

TEST_F(SecurityHandler, ALogoffBecomesAClassifiedSecurityRecordInTheQueue) {
  ASSERT_EQ(
      Handle(ETW::HandleSecurityAuditingEvent, winemu::kSecurityAuditingProvider, 4634, Logoff()),
      kStatusSuccess);
  const auto taken = Taken();
  // Has to be fatal: the next line takes the first element, which does not exist when nothing was
  // queued.
  ASSERT_EQ(taken.size(), 1u);
  auto* event = dynamic_cast<SecurityEvent*>(taken[0].get());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetEventCategory(), (std::vector<std::string>{"authentication", "session"}));
  EXPECT_EQ(event->GetEventTypeOrx(), std::vector<std::string>{"end"});
  EXPECT_EQ(event->GetEventOutcome(), "success");
  EXPECT_EQ(event->GetEventAction(), std::vector<std::string>{"log_off"});
  EXPECT_EQ(event->GetEventProvider(), "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(event->GetEventId(), 4634);
  EXPECT_EQ(event->GetEventCode(), "4634");
  // The logoff layout has no process property, so this pid can only be the one of the event record
  // itself.
  EXPECT_EQ(event->GetPid(), tktest::kEtwTestPid);
  EXPECT_EQ(event->GetTimestamp(), 133000000000000000u);
  EXPECT_EQ(event->GetEffectiveUserSid(), "S-1-5-18");
  EXPECT_EQ(event->GetEffectiveLogonId(), u"0x3e7");
  EXPECT_EQ(event->GetLogonType(), "Interactive");
}

// The three calls fail for different reasons and with different statuses: an id without a mapping,
// a payload without data, and null arguments. The queue is checked once at the end, so it covers
// all three.
TEST_F(SecurityHandler, UnknownIdsAndEmptyEventsAreDropped) {
  EXPECT_EQ(
      Handle(ETW::HandleSecurityAuditingEvent, winemu::kSecurityAuditingProvider, 4999, Logoff()),
      kStatusUnexpectedFailure);
  EXPECT_EQ(Handle(ETW::HandleSecurityAuditingEvent, winemu::kSecurityAuditingProvider, 4634, ""),
            kStatusAnInvalidOrCorruptedEventWasFound);
  EXPECT_EQ(ETW::HandleSecurityAuditingEvent(nullptr, nullptr), kStatusInvalidParameter);
  EXPECT_TRUE(Taken().empty());
}

// Ports and zero numbers are read with the C runtime's conversion rules:
// leading blanks and a sign are taken, only a lower-case "x" means base 16.
TEST_F(SecurityHandler, PortsAndZeroNumbersAreReadAsTheRuntimeConversionReadsThem) {
  // The whole text must be a number that fits 32 bits. 0x1bb is 256 + 11*16 + 11 = 443; 1x has a
  // character left over; 4294967296 is 2 to the power of 32, one more than fits. An empty text
  // leaves nothing over and counts as 0, so the port is set.
  const struct {
    const char16_t* port;
    bool set;
    uint32_t value;
  } ports[] = {{u" 443", true, 443},      {u"0x1bb", true, 443}, {u"", true, 0},
               {u"-", false, 0},          {u"1x", false, 0},     {u"4294967296", false, 0},
               {u"99999999999", false, 0}};
  for (const auto& c : ports) {
    EtwPropertyList list = MakeList(With(Subject(), {{u"ObjectType", WString(u"File")},
                                                     {u"IpAddress", WString(u"10.0.0.5")},
                                                     {u"IpPort", WString(c.port)},
                                                     {u"ShareName", WString(u"\\\\*\\C$")},
                                                     {u"ShareLocalPath", WString(u"\\??\\C:\\")},
                                                     {u"RelativeTargetName", WString(u"a.txt")},
                                                     {u"AccessMask", uint32_t{0x120089}},
                                                     {u"AccessList", WString(u"%%1538")},
                                                     {u"AccessReason", WString(u"-")}}));
    const winemu::EVENT_RECORD record = Record(5145);
    SecurityEvent event;
    ASSERT_EQ(ETW::ParseSecurityNetworkShareEvent(&event, &record, list), kStatusSuccess);
    // Fatal, so the value is not read from an unset field. A refused port does not fail the parse,
    // which is why the status above is success in each row.
    ASSERT_EQ(event.HasIpPort(), c.set) << c.value;
    if (c.set) EXPECT_EQ(event.GetIpPort(), c.value);
  }

  SecurityEvent event;
  event.SetEventId(4624);
  // Both fields are withdrawn by enrichment when they read as zero. A leading blank is skipped, so
  // this one goes. In 0X0 the upper-case X ends the number after the first 0, so the text does not
  // read as zero and stays.
  event.SetKeyLength(u" 0");
  event.SetTargetLinkedLogonId(u"0X0");
  ASSERT_EQ(ETW::EnrichSecurityEvent(state_, &event, nullptr), kStatusSuccess);
  EXPECT_FALSE(event.HasKeyLength());
  EXPECT_EQ(event.GetTargetLinkedLogonId(), u"0X0");
}

// Enrichment runs after parsing and works on fields that are already set: first the refusals, then
// one event holding a mix of placeholders and real values, then the early exit for a flagged
// process.
TEST_F(SecurityHandler, EnrichmentWithdrawsPlaceholdersAndCopiesProcessFacts) {
  // Nothing is set on this event. The later events that do pass have an event id, and one of them
  // has nothing else, so the id is the precondition.
  SecurityEvent bare;
  EXPECT_EQ(ETW::EnrichSecurityEvent(state_, &bare, nullptr), kStatusUnexpectedFailure);
  EXPECT_EQ(ETW::EnrichSecurityEvent(state_, nullptr, nullptr), kStatusUnexpectedFailure);

  SecurityEvent event;
  event.SetEventId(4624);
  // A dash, an empty text and both spellings of the not-set text count as placeholders, but only
  // in the fields that are checked for them.
  event.SetIpAddress(u"-");
  event.SetLmPackageName(u"");
  event.SetDisplayName(u"<value not set>");
  event.SetHomePath(u"<valuenotset>");
  event.SetWorkstationName(u"-");  // not a withdrawn field
  event.SetKeyLength(u"0");
  event.SetTargetLinkedLogonId(u"0x0");
  event.SetLogonGuid("00000000-0000-0000-0000000000000000");
  event.SetTargetLogonGuid("01010101-0101-0101-0101010101010101");
  // A list is withdrawn when a dash is its only entry. AccessReason has a second entry, so it is
  // kept whole, dash included, and a list holding one empty string is not treated as a
  // placeholder.
  event.SetPrivilegeList({u"-"});
  event.SetAccessReason({u"-", u"x"});
  event.SetUserWorkstations({u""});
  // The event has a path of its own and no user name. The cached process has both, so the result
  // shows that cached facts fill gaps and do not overwrite.
  event.SetProcessPath(u"C:\\mine.exe");
  auto process = std::make_shared<Events::Cache::ProcessCacheType>();
  process->SetProcessPath(u"C:\\cached.exe");
  process->SetUserName(u"cached");
  process->SetProcessSignatureExists(false);
  ASSERT_EQ(ETW::EnrichSecurityEvent(state_, &event, process), kStatusSuccess);
  EXPECT_FALSE(event.HasIpAddress());
  EXPECT_FALSE(event.HasLmPackageName());
  EXPECT_FALSE(event.HasDisplayName());
  EXPECT_FALSE(event.HasHomePath());
  EXPECT_TRUE(event.HasWorkstationName());
  EXPECT_FALSE(event.HasKeyLength());
  EXPECT_FALSE(event.HasTargetLinkedLogonId());
  EXPECT_FALSE(event.HasLogonGuid());
  EXPECT_TRUE(event.HasTargetLogonGuid());
  EXPECT_FALSE(event.HasPrivilegeList());
  EXPECT_EQ(event.GetAccessReason().size(), 2u);
  EXPECT_TRUE(event.HasUserWorkstations());
  EXPECT_EQ(event.GetProcessPath(), u"C:\\mine.exe");
  EXPECT_EQ(event.GetUserName(), u"cached");
  EXPECT_EQ(event.GetEventDocType(), 7);
  EXPECT_EQ(event.GetEventMessage(), "Vodazere security event");

  // This changes the object used by the enrichment above, so it must come after it. The same
  // process now makes the call return kStatusProcessIsTrusted instead of success, which lets the
  // caller tell this case from an error.
  process->SetTrusted(true);
  SecurityEvent trusted;
  trusted.SetEventId(4624);
  EXPECT_EQ(ETW::EnrichSecurityEvent(state_, &trusted, process), kStatusProcessIsTrusted);
}

}  // namespace
