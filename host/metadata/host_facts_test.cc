// The host facts: what the refreshes read, what counts as a change, the OS
// texts and the private-address test.
#include "host/metadata/host_facts.h"

#include <gtest/gtest.h>

#include "winemu/system/info/computer_name.h"
#include "winemu/system/info/os_release.h"
#include "winemu/system/network/adapters.h"

namespace {

// Gives each test a fixed machine, with known names, two adapters and an OS release, and an empty
// fact cache, so that the results do not depend on the host running the tests.
class HostFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the cache empty, the first refresh of a test has something to change.
    MetadataThread::TEST_ResetHostFacts();
    winemu::SetComputerNamesForTesting(winemu::ComputerNames{"build-07", "corp.example.com"});
    // The loopback entry has no hardware address, so it adds to the IP list but not to the MAC
    // list.
    winemu::SetAdaptersForTesting(std::vector<winemu::TestAdapter>{
        {"lo", u"lo", {}, {"127.0.0.1", "::1"}},
        {"eth0", u"eth0", {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}, {"10.1.2.3", "fe80::1"}}});
    winemu::HostOsRelease release;
    release.name = "Debian GNU/Linux";
    release.version = "12 (bookworm)";
    release.kernelRelease = "6.1.0-18-arm64";
    winemu::SetHostOsReleaseForTesting(release);
  }
  void TearDown() override {
    // The replacements are withdrawn, so tests that run later do not inherit this machine.
    winemu::SetComputerNamesForTesting(std::nullopt);
    winemu::SetAdaptersForTesting(std::nullopt);
    winemu::SetHostOsReleaseForTesting(std::nullopt);
    MetadataThread::TEST_ResetHostFacts();
  }
};

TEST_F(HostFactsTest, FirstRefreshFillsEveryFactAndPublishesThem) {
  EXPECT_TRUE(MetadataThread::RefreshHostFacts());
  const Agent::HostFacts facts = MetadataThread::CachedHostFacts();
  EXPECT_EQ(facts.hostName, "build-07");
  EXPECT_EQ(facts.fqdn, "build-07.corp.example.com");
  // One entry from two adapters, formatted in lower case although the bytes were given in
  // upper-case hex.
  EXPECT_EQ(facts.macAddresses, std::vector<std::string>{"02-42-ac-11-00-02"});
  EXPECT_EQ(facts.ipAddresses,
            (std::vector<std::string>{"127.0.0.1", "::1", "10.1.2.3", "fe80::1"}));
  EXPECT_EQ(facts.osName, "Debian GNU/Linux");
  // A search from position 0 that must match at 0 is a prefix test. The version numbers in the
  // parentheses come from another source than the release set above, so they are left open.
  EXPECT_EQ(facts.osVersion.rfind("12 (bookworm) (", 0), 0u) << facts.osVersion;
  EXPECT_EQ(facts.osFull, facts.osName + " " + facts.osVersion);
  EXPECT_EQ(facts.osKernel, "6.1.0-18-arm64");
  EXPECT_EQ(facts.osPlatform, "windows");
  // Every document's host group reads what was published.
  EXPECT_EQ(Agent::GetHostFacts()->fqdn, "build-07.corp.example.com");
  EXPECT_EQ(Agent::GetMacAddresses(), facts.macAddresses);
  // The same inputs give equal values for every fact, so no Store call reports a difference.
  EXPECT_FALSE(MetadataThread::RefreshHostFacts()) << "nothing changed";
}

TEST_F(HostFactsTest, EachKindOfChangeIsReported) {
  ASSERT_TRUE(MetadataThread::RefreshHostFacts());
  // Only the domain part differs: the host name compares equal and the fully qualified name alone
  // makes the refresh answer true.
  winemu::SetComputerNamesForTesting(winemu::ComputerNames{"build-07", "other.example.com"});
  EXPECT_TRUE(MetadataThread::RefreshHostName());
  EXPECT_FALSE(MetadataThread::RefreshHostName());
  // A new IPv6 address, then the same adapters in another order.
  winemu::SetAdaptersForTesting(std::vector<winemu::TestAdapter>{
      {"lo", u"lo", {}, {"127.0.0.1", "::1"}},
      {"eth0", u"eth0", {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}, {"10.1.2.3", "fe80::1", "fe80::2"}}});
  EXPECT_TRUE(MetadataThread::RefreshInterfaces());
  winemu::SetAdaptersForTesting(std::vector<winemu::TestAdapter>{
      {"eth0", u"eth0", {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}, {"10.1.2.3", "fe80::1", "fe80::2"}},
      {"lo", u"lo", {}, {"127.0.0.1", "::1"}}});
  EXPECT_TRUE(MetadataThread::RefreshInterfaces());
  EXPECT_FALSE(MetadataThread::RefreshInterfaces());
  winemu::HostOsRelease release;
  release.name = "Debian GNU/Linux";
  release.version = "13 (trixie)";
  release.kernelRelease = "6.12.0";
  winemu::SetHostOsReleaseForTesting(release);
  EXPECT_TRUE(MetadataThread::RefreshOperatingSystem());
}

TEST_F(HostFactsTest, AdapterWithoutANameIsSkipped) {
  // The first adapter has a valid MAC and address but an empty name; the second has a name but an
  // 8-byte hardware address. GetInterfaces skips only null names, so this also relies on the
  // adapter layer reporting an empty name as null.
  winemu::SetAdaptersForTesting(std::vector<winemu::TestAdapter>{
      {"x", u"", {1, 2, 3, 4, 5, 6}, {"10.9.9.9"}}, {"y", u"y", {1, 2, 3, 4, 5, 6, 7, 8}, {}}});
  std::vector<NetworkInterface> interfaces;
  ASSERT_EQ(PlatformInterfaces::GetInterfaces(&interfaces), kStatusSuccess);
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].friendlyName, "y");
  EXPECT_FALSE(interfaces[0].hasMac) << "only a 6-byte address is a MAC";
  EXPECT_EQ(PlatformInterfaces::GetInterfaces(nullptr), kStatusInvalidParameter);
}

// Runs DescribeOs on hand-made records, without the release data that RefreshOperatingSystem would
// lay over them.
TEST(DescribeOs, VersionTextsFollowWhatTheRecordHolds) {
  // Each row holds four inputs followed by the expected name and version.
  const struct {
    const char* product;
    const char* display;
    const char* servicePack;
    bool patch;
    const char* name;
    const char* version;
  } rows[] = {
      {"Windows 11 Pro", "24H2", "", true, "Windows 11 Pro", "24H2 (10.0.26100.4061)"},
      {"", "", "Service Pack 1", false, "Unknown Windows Product", "Service Pack 1 (10.0.26100)"},
      {"Server", "", "", false, "Server", "10.0.26100"},
      {"Server", "", "", true, "Server", "10.0.26100.4061"},
  };
  for (const auto& row : rows) {
    // Names the row by its expected version when a check in the loop fails.
    SCOPED_TRACE(row.version);
    OsVersionInfo info;
    info.majorVersion = 10;
    // The minor version is never set, and the expected texts rely on it being 0.
    info.buildNumber = 26100;
    info.productName = row.product;
    info.displayVersion = row.display;
    info.servicePack = row.servicePack;
    info.hasUpdateBuildRevision = row.patch;
    // Set in every row, also where the flag is false, which shows that the flag and not the number
    // decides about the fourth part.
    info.updateBuildRevision = 4061;
    std::string name;
    std::string version;
    std::string kernel;
    SystemInfo::DescribeOs(info, name, version, kernel);
    EXPECT_EQ(name, row.name);
    EXPECT_EQ(version, row.version);
    EXPECT_EQ(kernel, version);
  }
}

}  // namespace
