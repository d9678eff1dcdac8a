// Device control's decision as one table (mode x access x allowlisted x
// filter images x portable device): the flags and mode word, the popup, the
// state file and the device's state in the device tree; the allowlist
// document matched by the user allowlist's filters; a portable device that
// disables only at the third try (on the manual clock); the restore of the
// remembered devices.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "host/containment/device_control/platform_device_control.h"
#include "platform/install_layout.h"
#include "rules/common_schema/agent_state.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/system/devices/device_tree.h"

namespace {

using namespace PlatformDeviceControl;

// This interface path and the instance id below name the same device: drop the leading prefix and
// the braced suffix, turn each "#" into a backslash, and the path becomes the id. Queries carry
// the path while the tree is searched by the id, so the two must change together.
constexpr char16_t kPhonePath[] =
    u"\\\\?\\USB#VID_04E8&PID_6860#R58M#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
constexpr char16_t kPhoneInstance[] = u"USB\\VID_04E8&PID_6860\\R58M";

// A user allowlist of one filter: vendor id "0781".
constexpr char kAllowVendor[] = R"({"entries":[{"type":"simple","id":"f","entries":[
    {"type":"exact","field":"device.vendor.id","operator":"included","value":"0781"}]}]})";

// Holds one phone in an emulated device tree and collects the popups that decisions raise. Device
// control keeps its settings outside the fixture, so whatever a test sets has to be undone in
// TearDown.
class DeviceControlDecisionTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    WString directory = InstallLib::GetStateDirectory();
    // The separator is added only where it is missing; an empty directory leaves the bare file
    // name.
    if (!directory.empty() && directory.back() != u'\\') directory += u'\\';
    SetStatePath(directory + u"device_control_state.json");
    // The sink captures this fixture, so TearDown must unset it before the fixture is destroyed.
    SetPopupSinkForTesting([this](uint32_t type, uint32_t action) {
      std::lock_guard hold(lock_);
      popups_.push_back({type, action});
    });
    // The tree is emptied first, so the phone is its only node.
    winemu::ClearDeviceTreeForTesting();
    winemu::DeviceNode phone;
    phone.instance_id = kPhoneInstance;
    winemu::AddDeviceNode(phone);
  }
  void TearDown() override {
    // Faults go first, so that none is still set during the clean-up. The remembered devices are
    // restored while the tree still holds the phone, and only then is the tree emptied.
    winemu::ClearApiFaults();
    SetPopupSinkForTesting(nullptr);
    SetProtectionFlags(0);
    SetAllowlist({});
    ClearAllowlistDocument();
    SetFilterImages(false);
    SetShuttingDown(false);
    (void)RestoreBlockedDevices();
    winemu::ClearDeviceTreeForTesting();
    SandboxFixture::TearDown();
  }
  size_t Popups() {
    std::lock_guard hold(lock_);
    return popups_.size();
  }
  void ClearPopups() {
    std::lock_guard hold(lock_);
    popups_.clear();
  }
  // A node missing from the tree also gives false, so false means "started or gone", not
  // "enabled".
  static bool PhoneDisabled() {
    const auto node = winemu::FindDeviceNode(kPhoneInstance);
    return node && (node->status & winemu::DN_STARTED) == 0;
  }
  static Quorvel::QuorvelMap Json(const char* text) {
    Quorvel::QuorvelMap map;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a map.
    EXPECT_EQ(map.FromJson(text, 0), kStatusSuccess);
    return map;
  }

  // Guards popups_, which the sink fills and the helpers above read and clear.
  std::mutex lock_;
  std::vector<std::pair<uint32_t, uint32_t>> popups_;
};

TEST_F(DeviceControlDecisionTest, DecisionTable) {
  struct Case {
    const char* name;
    const char* mode;
    uint32_t access;  // 1 read, 2 write, 4 execute, 0 arrival
    bool allowlisted;
    bool filterImages;
    const char16_t* bus;
    const char16_t* type;  // "WPD" for the phone
    // The flags are the denied accesses, in the bits of the access field. Read-only is 6 = 2 | 4:
    // a write (2 & 6 = 2) is denied and shows a popup, a read (1 & 6 = 0) is not. An arrival asks
    // for 0, so a disk shows none, while a phone is disabled on arrival under any non-zero flags
    // and does.
    uint32_t flags;
    // The word follows the flags that result, not the configured mode: an exempted device under
    // deny-all reports 0 and "audit".
    const char* word;
    bool popup;
    bool remembered;  // in the state file, disabled in the tree
  };
  const Case cases[] = {
      {"read-only write", "read_only", 2, false, false, u"Usb", u"Disk", 6, "read_only", true,
       false},
      {"read-only read", "read_only", 1, false, false, u"Usb", u"Disk", 6, "read_only", false,
       false},
      {"no-execute arrival", "no_execute", 0, false, false, u"Usb", u"Disk", 4, "no_execute", false,
       false},
      {"no-execute run", "no_execute", 4, false, false, u"Usb", u"Disk", 4, "no_execute", true,
       false},
      {"deny-all read", "deny_all", 1, false, false, u"Usb", u"Disk", 7, "deny_all", true, false},
      {"audit write", "audit", 2, false, false, u"Usb", u"Disk", 0, "audit", false, false},
      {"allowlisted under deny-all", "deny_all", 1, true, false, u"Usb", u"Disk", 0, "audit", false,
       false},
      {"image with filter images", "deny_all", 1, false, true, u"FileBackedVirtual", u"Disk", 0,
       "audit", false, false},
      {"CD image with filter images", "deny_all", 1, false, true, u"Sata", u"CD-ROM", 0, "audit",
       false, false},
      {"image without filter images", "deny_all", 1, false, false, u"FileBackedVirtual", u"Disk", 7,
       "deny_all", true, false},
      {"USB stick with filter images", "deny_all", 2, false, true, u"Usb", u"Disk", 7, "deny_all",
       true, false},
      {"phone under deny-all", "deny_all", 0, false, false, u"Usb", u"WPD", 7, "deny_all", true,
       true},
      {"phone, lower-case type", "read_only", 0, false, false, u"Usb", u"wpd", 6, "read_only", true,
       true},
      {"phone under audit", "audit", 0, false, false, u"Usb", u"WPD", 0, "audit", false, false},
      {"allowlisted phone", "deny_all", 0, true, false, u"Usb", u"WPD", 0, "audit", false, false},
  };
  // One document serves the whole table; a row is allowlisted only through the vendor id its query
  // carries.
  ASSERT_EQ(SetAllowlistDocument(Json(kAllowVendor)), kStatusSuccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one fixture, so popups and blocked devices left by the row before are cleared;
    // otherwise a phone row would leave the phone disabled for the next one.
    ClearPopups();
    (void)RestoreBlockedDevices();
    uint32_t wanted = 0;
    ASSERT_EQ(FlagsOfMode(c.mode, wanted), kStatusSuccess);
    SetProtectionFlags(wanted);
    SetFilterImages(c.filterImages);
    Events::Sources::DeviceQuery query;
    query.vendorIdentifier = c.allowlisted ? u"0781" : u"1234";
    query.busType = c.bus;
    query.deviceType = c.type;
    query.requestedAccess = c.access;
    // The type's first letter picks the name: "WPD" and "wpd" get the phone's path, "Disk" and
    // "CD-ROM" a file on a drive.
    query.deviceName = c.type[0] == u'W' || c.type[0] == u'w' ? kPhonePath : u"E:\\file";
    // No row expects 99, so a decision that leaves the flags unwritten fails.
    uint32_t flags = 99;
    std::string word;
    ASSERT_EQ(EvaluateDevice(query, flags, word), kStatusSuccess);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(Popups(), c.popup ? 1u : 0u);
    const std::vector<WString> blocked = BlockedDevices();
    // The remembered list and the device tree are checked against the same column, so one changing
    // without the other fails the row.
    EXPECT_EQ(!blocked.empty(), c.remembered);
    EXPECT_EQ(PhoneDisabled(), c.remembered);
  }
}

TEST_F(DeviceControlDecisionTest, AnEmptyAllowlistAllowsNothingAndAnAllowedDeviceIsForgotten) {
  SetProtectionFlags(7);
  Events::Sources::DeviceQuery phone;
  phone.vendorIdentifier = u"0781";
  phone.deviceType = u"WPD";
  phone.deviceName = kPhonePath;
  uint32_t flags = 0;
  std::string word;
  ASSERT_EQ(EvaluateDevice(phone, flags, word), kStatusSuccess);
  EXPECT_EQ(word, "deny_all") << "no allowlist: nothing is allowed";
  EXPECT_TRUE(PhoneDisabled());
  // The phone must be remembered at this point, or the check below that it is forgotten would
  // prove nothing.
  ASSERT_EQ(BlockedDevices().size(), 1u);
  // The allowlist now admits it: enabled again and forgotten.
  ASSERT_EQ(SetAllowlistDocument(Json(kAllowVendor)), kStatusSuccess);
  ASSERT_EQ(EvaluateDevice(phone, flags, word), kStatusSuccess);
  EXPECT_EQ(word, "audit");
  EXPECT_FALSE(PhoneDisabled());
  EXPECT_TRUE(BlockedDevices().empty());
}

// The allowlist sees the host as every document shows it: a filter on
// "host.hostname" allows the devices of that host.
TEST_F(DeviceControlDecisionTest, AnAllowlistOnTheHostsNameAllowsItsDevices) {
  // A copy, not a reference, so the old facts are still there to put back after SetHostFacts
  // replaces them.
  const Agent::HostFacts before = *Agent::GetHostFacts();
  Agent::HostFacts facts = before;
  facts.hostName = "Desk-42";
  Agent::SetHostFacts(facts);
  const std::string list = R"({"entries":[{"type":"simple","id":"h","entries":[
      {"type":"exact","field":"host.hostname","operator":"included","value":"Desk-42"}]}]})";
  ASSERT_EQ(SetAllowlistDocument(Json(list.c_str())), kStatusSuccess);
  SetProtectionFlags(7);
  Events::Sources::DeviceQuery query;
  // The list has no vendor filter, so only the host name can admit this device.
  query.vendorIdentifier = u"1234";
  query.busType = u"Usb";
  query.deviceType = u"Disk";
  query.requestedAccess = 1;
  query.deviceName = u"E:\\file";
  uint32_t flags = 7;
  std::string word;
  const NimboStatus evaluated = EvaluateDevice(query, flags, word);
  // Put back before the status is asserted, since a failing ASSERT leaves the test at once and the
  // changed host name would stay for later tests.
  Agent::SetHostFacts(before);
  ASSERT_EQ(evaluated, kStatusSuccess);
  EXPECT_EQ(word, "audit");
  EXPECT_EQ(flags, 0u);
}

TEST_F(DeviceControlDecisionTest, APhoneThatDisablesAtTheThirdTryIsRememberedOnce) {
  winemu::ScopedManualClock clock;
  SetProtectionFlags(7);
  // The last argument is the number of failures: tries one and two fail, the third goes through.
  winemu::SetApiFault("CM_Disable_DevNode", winemu::Utf16ToUtf8(kPhoneInstance),
                      0x17 /* CR_FAILURE */, 2);
  Events::Sources::DeviceQuery phone;
  phone.deviceType = u"WPD";
  phone.deviceName = kPhonePath;
  uint32_t flags = 0;
  std::string word;
  {
    // The retry waits run on the manual clock, which the pump moves on while EvaluateDevice is
    // busy. The inner scope ends the pump before the results are read.
    tktest::ClockPump pump(clock.clock(), 100);
    ASSERT_EQ(EvaluateDevice(phone, flags, word), kStatusSuccess);
  }
  EXPECT_TRUE(PhoneDisabled());
  EXPECT_EQ(Popups(), 1u);
  // Comparing the whole list also catches a path remembered once per try.
  EXPECT_EQ(BlockedDevices(), std::vector<WString>{kPhonePath});
  // Three tries have two waits between them, hence twice the retry time as the lower bound.
  EXPECT_GE(winemu::GetTickCount64(), uint64_t{2 * kDisableRetryMs});
}

TEST_F(DeviceControlDecisionTest, RestoreEnablesPresentDevicesAndForgetsAbsentOnes) {
  SetProtectionFlags(7);
  Events::Sources::DeviceQuery phone;
  phone.deviceType = u"WPD";
  phone.deviceName = kPhonePath;
  uint32_t flags = 0;
  std::string word;
  ASSERT_EQ(EvaluateDevice(phone, flags, word), kStatusSuccess);
  ASSERT_TRUE(PhoneDisabled());
  ASSERT_EQ(RestoreBlockedDevices(), kStatusSuccess);
  EXPECT_FALSE(PhoneDisabled());
  EXPECT_TRUE(BlockedDevices().empty());

  // The same query blocks the phone again, giving the second half a remembered device to lose.
  ASSERT_EQ(EvaluateDevice(phone, flags, word), kStatusSuccess);
  winemu::ClearDeviceTreeForTesting();  // unplugged
  ASSERT_EQ(RestoreBlockedDevices(), kStatusSuccess);
  // Only the list is checked here: with the node gone, PhoneDisabled would be false whatever the
  // restore did.
  EXPECT_TRUE(BlockedDevices().empty());
}

}  // namespace
