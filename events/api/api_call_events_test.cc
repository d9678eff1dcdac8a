/*
 * Feeds hand-made records to the network, device, AMSI and LDAP builders and compares the status,
 * event type, verbosity and summaries they leave behind; one more test covers the signature list
 * made by ApiModuleFacts. Most tests are tables of cases, with a null pointer standing for a field
 * the record does not have. The device test also needs a real driver file in a temporary directory
 * and entries in the process-wide device cache, which it puts there before calling the builder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/api/api_module_facts.h"
#include "events/etw/system/etw_asm_event.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;

// An absent summary reads as an empty string, so the tables can expect "" where a builder sets
// none.
std::string Summary(const ApiEvent& api) { return api.HasApiSummary() ? api.GetApiSummary() : ""; }
std::string Unique(const ApiEvent& api) {
  return api.HasApiSummaryUnique() ? api.GetApiSummaryUnique() : "";
}
// Looks at the front only, because the builders insert their type at index 0.
std::string FirstType(const ApiEvent& api) {
  return api.HasEventTypeOrx() && !api.GetEventTypeOrx().empty() ? api.GetEventTypeOrx().front()
                                                                 : "";
}

// A record with all fields the network builder requires. A null module leaves the module name
// unset, which is how the "Undetermined" case is made.
std::shared_ptr<ApiEvent> Connection(const char16_t* module, uint16_t port) {
  auto api = std::make_shared<ApiEvent>();
  api->SetApiName("connect");
  api->SetNetworkType("ipv4");
  api->SetNetworkTransport("tcp");
  api->SetDestinationIpAddress(u"203.0.113.7");
  api->SetDestinationPort(port);
  if (module != nullptr) api->SetCallStackFinalUserModuleName(module);
  return api;
}

// Ports on both sides of the limit show where the unique summary stops following the port: 32768
// is still its own value, and 32769 is the first to be folded into it. The plain summary keeps the
// real port throughout.
TEST(ApiNetworkEventTest, SummariesShareOneIdentityForEphemeralPorts) {
  struct Case {
    const char16_t* module;
    uint16_t port;
    const char* summary;
    const char* unique;
  };
  const Case cases[] = {
      {u"beacon.dll", 443, "connect( ipv4, tcp, 203.0.113.7, 443 )",
       "beacon.dll connect( ipv4, tcp, 443 )"},
      {u"beacon.dll", 8443, "connect( ipv4, tcp, 203.0.113.7, 8443 )",
       "beacon.dll connect( ipv4, tcp, 8443 )"},
      {u"beacon.dll", 32768, "connect( ipv4, tcp, 203.0.113.7, 32768 )",
       "beacon.dll connect( ipv4, tcp, 32768 )"},
      {u"beacon.dll", 32769, "connect( ipv4, tcp, 203.0.113.7, 32769 )",
       "beacon.dll connect( ipv4, tcp, 32768 )"},
      {u"beacon.dll", 65535, "connect( ipv4, tcp, 203.0.113.7, 65535 )",
       "beacon.dll connect( ipv4, tcp, 32768 )"},
      {nullptr, 443, "connect( ipv4, tcp, 203.0.113.7, 443 )",
       "Undetermined connect( ipv4, tcp, 443 )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    auto api = Connection(c.module, c.port);
    // Fatal, since the summaries mean nothing after a failed build.
    ASSERT_EQ(ApiEventBuilder::BuildNetworkApiEvent(api.get()), kStatusSuccess);
    EXPECT_EQ(Summary(*api), c.summary);
    EXPECT_EQ(Unique(*api), c.unique);
    EXPECT_EQ(FirstType(*api), "start");
    EXPECT_TRUE(api->GetIsVerboseOnly());
  }
}

// The first half sets the flag and an event type beforehand, as a handler might, and checks that
// the builder keeps both. The second half removes one required field at a time.
TEST(ApiNetworkEventTest, HandlerVerbosityStaysAndRequiredFields) {
  auto kept = Connection(u"a.dll", 80);
  kept->SetIsVerboseOnly(false);
  kept->SetEventTypeOrx({"connection"});
  ASSERT_EQ(ApiEventBuilder::BuildNetworkApiEvent(kept.get()), kStatusSuccess);
  EXPECT_FALSE(kept->GetIsVerboseOnly());
  EXPECT_EQ(kept->GetEventTypeOrx(), (std::vector<std::string>{"start", "connection"}));

  using Setter = void (*)(ApiEvent&);
  // Each setter fills three of the four required fields, leaving out in turn the type, the
  // transport, the address and the port.
  const Setter partial[] = {
      [](ApiEvent& a) {
        a.SetNetworkTransport("tcp");
        a.SetDestinationIpAddress(u"::1");
        a.SetDestinationPort(1);
      },
      [](ApiEvent& a) {
        a.SetNetworkType("ipv6");
        a.SetDestinationIpAddress(u"::1");
        a.SetDestinationPort(1);
      },
      [](ApiEvent& a) {
        a.SetNetworkType("ipv6");
        a.SetNetworkTransport("tcp");
        a.SetDestinationPort(1);
      },
      [](ApiEvent& a) {
        a.SetNetworkType("ipv6");
        a.SetNetworkTransport("tcp");
        a.SetDestinationIpAddress(u"::1");
      },
  };
  for (Setter set : partial) {
    ApiEvent api;
    set(api);
    // A fresh record per setter, so no field set by an earlier one can hide the missing one.
    EXPECT_EQ(ApiEventBuilder::BuildNetworkApiEvent(&api),
              kStatusAnInvalidOrCorruptedEventWasFound);
    EXPECT_FALSE(api.HasApiSummary());
  }
  // A null record is reported with another status than an incomplete one.
  EXPECT_EQ(ApiEventBuilder::BuildNetworkApiEvent(nullptr), kStatusUnexpectedFailure);
}

// Gives each test a temporary directory of its own for driver files and removes it afterwards.
class ApiDeviceIoControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so dir_ is taken from the buffer only after the call.
    std::string tmpl = (fs::temp_directory_path() / "tk-apiioctl-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    FileObjectInMemoryCache::SetCapacity(5000);
  }
  void TearDown() override {
    // The error_code overload does not throw, so a failed clean-up does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writes a file and returns its path in the drive form that device entries carry. The stream is
  // a temporary, closed at the end of its statement, so the bytes are written out before the path
  // is handed on.
  WString Make(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return winemu::DrivePathOfLinuxPath(path);
  }
  std::string dir_;
};

// Five devices cover what the cache can say: a full entry, the same with behaviours on the record,
// an entry without a name, one whose driver file does not exist, and no entry at all.
TEST_F(ApiDeviceIoControlTest, DeviceFactsFromTheDeviceCache) {
  const WString driver = Make("probe.sys", "MZ driver bytes");
  // Device objects of this test process only: the cache is the process's.
  const uint64_t known = 0xFFFF900000000000ull + static_cast<uint64_t>(getpid()) * 0x100;
  // The offsets used here, up to 0x30, stay below the 0x100 step between process ids, so the
  // addresses of two test processes do not overlap.
  const uint64_t nameless = known + 0x10;
  const uint64_t missing_driver = known + 0x20;
  ASSERT_EQ(
      ETW::AttackSurfaceDeviceCache().Put(known, {u"\\Device\\Probe", u"D:P(A;;GA;;;SY)", driver}),
      kStatusSuccess);
  ASSERT_EQ(ETW::AttackSurfaceDeviceCache().Put(nameless, {u"", u"", driver}), kStatusSuccess);
  // Nothing creates a file of this name, so the entry has a driver path that cannot be read.
  ASSERT_EQ(ETW::AttackSurfaceDeviceCache().Put(missing_driver,
                                                {u"\\Device\\Gone", u"", driver + u".missing"}),
            kStatusSuccess);

  struct Case {
    const char* name;
    uint64_t device;
    // Whether the record carries an API behaviour, which keeps the builder from setting the
    // verbose flag.
    bool behaviors;
    const char* summary;
    const char16_t* sddl;  // null: none
    // Whether hash and signatures are expected; the driver path alone does not bring them.
    bool driverFacts;
  };
  const Case cases[] = {
      {"known device", known, false, "DeviceIoControl( \\Device\\Probe, 0x22e004 )",
       u"D:P(A;;GA;;;SY)", true},
      {"known device with behaviours", known, true, "DeviceIoControl( \\Device\\Probe, 0x22e004 )",
       u"D:P(A;;GA;;;SY)", true},
      {"device without a name", nameless, false, "DeviceIoControl( Unknown, 0x22e004 )", nullptr,
       true},
      {"driver file gone", missing_driver, false, "DeviceIoControl( \\Device\\Gone, 0x22e004 )",
       nullptr, false},
      {"device never seen", known + 0x30, false, "DeviceIoControl( Unknown, 0x22e004 )", nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiEvent api;
    api.SetApiName("DeviceIoControl");
    // Stored signed as the record wants it; the builder casts it back before the lookup.
    api.SetDeviceObject(static_cast<int64_t>(c.device));
    // Given with a capital E and expected as 0x22e004, since the summary prints lower-case hex.
    api.SetIoctl(0x22E004);
    if (c.behaviors) api.SetApiBehaviors({"vulnerable_driver"});
    ASSERT_EQ(ApiEventBuilder::BuildDeviceIoControlEvent(&api), kStatusSuccess);
    EXPECT_EQ(Summary(api), c.summary);
    EXPECT_EQ(FirstType(api), "start");
    // Tests presence and not value: with behaviours the flag must be absent.
    EXPECT_EQ(api.HasIsVerboseOnly(), !c.behaviors);
    EXPECT_EQ(api.HasSecurityDescriptor(), c.sddl != nullptr);
    if (c.sddl != nullptr) {
      EXPECT_EQ(api.GetSecurityDescriptor(), c.sddl);
    }
    // Only the last case was never put in the cache. The nameless device and the one without a
    // driver file still have their path copied.
    const bool seen = c.device != known + 0x30;
    EXPECT_EQ(api.HasDriverPath(), seen);
    EXPECT_EQ(api.HasDriverSha256(), c.driverFacts);
    EXPECT_EQ(api.HasDriverSignatures(), c.driverFacts);
    if (!c.driverFacts) continue;
    EXPECT_EQ(api.GetDriverPath(), driver);
    // The digest belongs to the text given to Make above, so the two have to change together.
    EXPECT_EQ(api.GetDriverSha256(),
              "ae8b4d48cf06bcedfda6cdcdf46d4f28fdc8b56249bed43048dc46d8648aa4f4");
    // An unsigned driver: one signature entry that does not exist.
    const std::vector<SignatureNested> signatures = api.GetDriverSignatures();
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_FALSE(signatures[0].GetExists());
    EXPECT_FALSE(signatures[0].HasTrusted());
  }

  // The device is in the cache, so the refusal can come only from the missing control code.
  ApiEvent no_ioctl;
  no_ioctl.SetDeviceObject(static_cast<int64_t>(known));
  EXPECT_EQ(ApiEventBuilder::BuildDeviceIoControlEvent(&no_ioctl),
            kStatusAnInvalidOrCorruptedEventWasFound);
  ApiEvent no_device;
  no_device.SetIoctl(1);
  EXPECT_EQ(ApiEventBuilder::BuildDeviceIoControlEvent(&no_device),
            kStatusAnInvalidOrCorruptedEventWasFound);
}

// Tells apart the two flags of an entry. It exists only with both a signer and a subject name,
// whereas trusted needs a signer and the trusted status but no name.
TEST(ApiModuleFactsTest, SignerListOfEachKindOfSignature) {
  SignatureEntry trusted;
  trusted.hasSigner = true;
  trusted.signer.subjectName = u"Contoso Ltd";
  trusted.signer.thumbprint = "ab12";
  trusted.statusName = kSignatureTrustedStatusName;
  // Copied after `trusted` is complete, so it differs only in the status and the cleared
  // thumbprint.
  SignatureEntry expired = trusted;
  expired.statusName = u"expired";
  expired.signer.thumbprint.clear();
  // Has a signer but no subject name: expected as not existing, yet trusted.
  SignatureEntry unnamed;
  unnamed.hasSigner = true;
  unnamed.statusName = kSignatureTrustedStatusName;
  // The reverse: a subject name and the trusted status, but hasSigner left at its default. Neither
  // flag may be set.
  SignatureEntry no_signer;
  no_signer.signer.subjectName = u"Someone";
  no_signer.statusName = kSignatureTrustedStatusName;

  SignatureInfo info;
  // The list must keep this order, because the expectations below are matched by index.
  info.signatures = {trusted, expired, unnamed, no_signer};
  const std::vector<SignatureNested> list = ApiModuleFacts::SignatureList(info);
  ASSERT_EQ(list.size(), 4u);
  struct Expect {
    bool exists;
    bool trusted;
    const char16_t* status;
    const char* thumbprint;  // null: none
  };
  const Expect expect[] = {{true, true, u"trusted", "ab12"},
                           {true, false, u"expired", nullptr},
                           {false, true, u"trusted", nullptr},
                           {false, false, u"trusted", nullptr}};
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].GetExists(), expect[i].exists);
    EXPECT_EQ(list[i].GetTrusted(), expect[i].trusted);
    EXPECT_EQ(list[i].GetStatus(), expect[i].status);
    // An empty thumbprint is expected to be left out, not stored as an empty string.
    EXPECT_EQ(list[i].HasThumbprint(), expect[i].thumbprint != nullptr);
    if (expect[i].thumbprint != nullptr) {
      EXPECT_EQ(list[i].GetThumbprint(), expect[i].thumbprint);
    }
  }

  // Without signatures the list still has one entry, which says that none exists and carries the
  // status text as the reason.
  SignatureInfo none;
  none.statusText = u"errorCode_endpoint: no signature";
  const std::vector<SignatureNested> empty = ApiModuleFacts::SignatureList(none);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_FALSE(empty[0].GetExists());
  EXPECT_EQ(empty[0].GetStatus(), u"errorCode_endpoint: no signature");
  // With the text empty as well, the entry has no status at all.
  none.statusText.clear();
  EXPECT_FALSE(ApiModuleFacts::SignatureList(none)[0].HasStatus());
}

// The results 32767 and 32768 sit on either side of the detection limit. The largest 32-bit value
// must also read as denied, which fails if the result is ever compared as a signed number.
TEST(ApiAmsiEventTest, DetectedContentIsDenied) {
  struct Case {
    uint32_t result;
    const char16_t* content;  // null: none
    const char* type;
    const char* summary;
  };
  const Case cases[] = {
      {0, u"script.ps1", "allowed", "AmsiScanBuffer( PowerShell_7.4, script.ps1, 0a1b )"},
      {32767, u"script.ps1", "allowed", "AmsiScanBuffer( PowerShell_7.4, script.ps1, 0a1b )"},
      {32768, u"script.ps1", "denied", "AmsiScanBuffer( PowerShell_7.4, script.ps1, 0a1b )"},
      {0xFFFFFFFF, nullptr, "denied", "AmsiScanBuffer( PowerShell_7.4, NULL, 0a1b )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    ApiEvent api;
    api.SetAppName(u"PowerShell_7.4");
    api.SetReturnValue(c.result);
    api.SetHash(u"0a1b");
    if (c.content != nullptr) api.SetContentName(c.content);
    ASSERT_EQ(ApiEventBuilder::BuildAmsiEvent(&api), kStatusSuccess);
    EXPECT_EQ(FirstType(api), c.type);
    EXPECT_EQ(Summary(api), c.summary);
    EXPECT_TRUE(api.GetIsVerboseOnly());
  }
  // Pass 0 leaves out the application, pass 1 the result and pass 2 the hash.
  for (int missing = 0; missing < 3; ++missing) {
    ApiEvent api;
    if (missing != 0) api.SetAppName(u"app");
    if (missing != 1) api.SetReturnValue(1);
    if (missing != 2) api.SetHash(u"00");
    EXPECT_EQ(ApiEventBuilder::BuildAmsiEvent(&api), kStatusAnInvalidOrCorruptedEventWasFound);
    // A refused record must not have received an event type, so the check has to come before the
    // insertion.
    EXPECT_FALSE(api.HasEventTypeOrx() && !api.GetEventTypeOrx().empty());
  }
}

// Covers a search with and without a filter, another event id, no id, and no API name. Only the
// first two succeed, and the one without a filter has no unique summary.
TEST(ApiLdapEventTest, SearchFilterIsTheUniqueSummaryInLowerCase) {
  struct Case {
    bool named;
    bool hasId;
    int32_t id;
    const char16_t* filter;  // null: none
    NimboStatus status;
    const char* unique;
  };
  const Case cases[] = {
      {true, true, 30, u"(&(objectCategory=Person)(sAMAccountName=ADM*)(!(UAC:1.2.840=2)))",
       kStatusSuccess, "(&(objectcategory=person)(samaccountname=adm*)(!(uac:1.2.840=2)))"},
      {true, true, 30, nullptr, kStatusSuccess, ""},
      {true, true, 31, u"(CN=x)", kStatusAnInvalidOrCorruptedEventWasFound, ""},
      {true, false, 0, u"(CN=x)", kStatusAnInvalidOrCorruptedEventWasFound, ""},
      {false, true, 30, u"(CN=x)", kStatusAnInvalidOrCorruptedEventWasFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ApiEvent api;
    if (c.named) api.SetApiName("ldap_search");
    if (c.hasId) api.SetEventId(c.id);
    if (c.filter != nullptr) api.SetSearchFilter(c.filter);
    // The unique summary is checked for refused records too, where it must be absent although a
    // filter was given.
    ASSERT_EQ(ApiEventBuilder::BuildLdapEvent(&api), c.status);
    EXPECT_EQ(Unique(api), c.unique);
    // The id is the provider's: a named record never keeps it.
    EXPECT_EQ(api.HasEventId(), !c.named && c.hasId);
    // The type and verbosity are set only on accepted records.
    if (c.status != kStatusSuccess) continue;
    EXPECT_EQ(FirstType(api), "access");
    EXPECT_TRUE(api.GetIsVerboseOnly());
    if (c.filter != nullptr) {
      // The filter on the record keeps its capitals; only the summary made from it is lowered.
      EXPECT_EQ(api.GetSearchFilter(), c.filter);
    }
  }
}

}  // namespace
