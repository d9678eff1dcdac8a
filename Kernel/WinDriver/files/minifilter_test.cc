// Tier-1: the minifilter's registration, which volumes it attaches to with
// which device facts, the volume list and its change reports, and the
// filter's unload.
#include "Kernel/WinDriver/files/minifilter.h"

#include "Kernel/WinDriver/driver_test_util.h"

namespace {

using namespace kernelemu;
using namespace windriver;
using tktest::DriverFixture;

class MinifilterTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  // The facts the driver keeps of an attached volume.
  struct Kept {
    bool found = false;
    uint8_t device_information_present, no_device_information, external_bus, has_drive_letter,
        writable;
    std::u16string dos, serial, vendor, product;
  };
  static Kept KeptFacts(std::u16string_view device) {
    Kept kept;
    ForEachVolume([&](VolumeInstanceContext* v) {
      if (RealDeviceName(v) != device) return true;
      kept = {true,
              v->device_information_present,
              v->no_device_information,
              v->external_bus,
              v->has_drive_letter,
              v->writable,
              std::u16string(DosName(v)),
              v->serial_number,
              v->vendor_id,
              v->product_id};
      return false;
    });
    return kept;
  }
};

TEST_F(MinifilterTest, RegistrationFollowsTheOperationsInOrder) {
  const FilterRegistration* r = CurrentFilterRegistration();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->version, 0x0203);
  EXPECT_EQ(r->flags, FLTFL_REGISTRATION_SUPPORT_NPFS_MSFS);
  const uint32_t expected[] = {IRP_MJ_CREATE,
                               IRP_MJ_CREATE_NAMED_PIPE,
                               IRP_MJ_CREATE_MAILSLOT,
                               IRP_MJ_WRITE,
                               IRP_MJ_SET_INFORMATION,
                               IRP_MJ_FILE_SYSTEM_CONTROL,
                               IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION,
                               IRP_MJ_CLEANUP,
                               IRP_MJ_QUERY_OPEN};
  size_t i = 0;
  for (const OperationCallbacks* op = r->operations; op->major != IRP_MJ_OPERATION_END; ++op) {
    ASSERT_LT(i, std::size(expected));
    EXPECT_EQ(op->major, expected[i++]);
    EXPECT_EQ(op->flags, 0u);
  }
  EXPECT_EQ(i, std::size(expected));
}

TEST_F(MinifilterTest, VolumesAreAttachedWithTheirDeviceFacts) {
  struct Case {
    const char* name;
    VolumeFacts volume;
    NTSTATUS attach;
    bool device_information;
    uint8_t external_bus;
    uint8_t drive_letter;
  };
  auto make = [](const char16_t* device, const char16_t* dos, auto change) {
    VolumeFacts v;
    v.device_name = device;
    v.dos_name = dos;
    change(v);
    return v;
  };
  const Case cases[] = {
      {"raw first disk",
       make(u"\\Device\\Harddisk0\\DR0", u"", [](VolumeFacts& v) { v.filesystem_type = 1; }),
       STATUS_SUCCESS, false, 0, 0},
      {"raw other disk",
       make(u"\\Device\\Harddisk1\\DR1", u"", [](VolumeFacts& v) { v.filesystem_type = 1; }),
       STATUS_FLT_DO_NOT_ATTACH, false, 0, 0},
      {"network", make(u"\\Device\\Mup", u"", [](VolumeFacts& v) { v.filesystem_type = 13; }),
       STATUS_SUCCESS, false, 0, 0},
      {"usb disk",
       make(u"\\Device\\HarddiskVolume9", u"E:",
            [](VolumeFacts& v) {
              v.bus_type = BusTypeUsb;
              v.serial_number = "  #SN-0042 ";
              v.vendor_id = "Acme    ";
              v.product_id = "Stick";
            }),
       STATUS_SUCCESS, true, 1, 1},
      {"snapshot",
       make(u"\\Device\\HarddiskVolumeShadowCopy1", u"X:",
            [](VolumeFacts& v) { v.snapshot = true; }),
       STATUS_SUCCESS, false, 0, 0},
      {"no disk device",
       make(u"\\Device\\HarddiskVolume10", u"F:",
            [](VolumeFacts& v) { v.has_disk_device = false; }),
       STATUS_SUCCESS, false, 0, 0},
      {"file-backed virtual disk",
       make(u"\\Device\\HarddiskVolume11", u"V:", [](VolumeFacts& v) { v.bus_type = 15; }),
       STATUS_SUCCESS, true, 1, 1},
  };
  uint32_t attached = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(AttachVolume(c.volume), c.attach) << c.name;
    const Kept kept = KeptFacts(c.volume.device_name);
    EXPECT_EQ(kept.found, c.attach == STATUS_SUCCESS) << c.name;
    if (!kept.found) continue;
    ++attached;
    EXPECT_EQ(kept.device_information_present != 0, c.device_information) << c.name;
    EXPECT_EQ(kept.no_device_information != 0, !c.device_information) << c.name;
    EXPECT_EQ(kept.external_bus, c.external_bus) << c.name;
    EXPECT_EQ(kept.has_drive_letter, c.drive_letter) << c.name;
  }
  EXPECT_EQ(VolumeCounts().attached, attached);
  EXPECT_EQ(VolumeCounts().with_device_information, 2u);
  const Kept usb = KeptFacts(u"\\Device\\HarddiskVolume9");
  EXPECT_EQ(usb.dos, u"E:");
  EXPECT_EQ(usb.serial, u"SN-0042") << "descriptor strings are trimmed";
  EXPECT_EQ(usb.vendor, u"Acme");
  EXPECT_EQ(usb.product, u"Stick");
  ASSERT_TRUE(DetachVolume(u"\\Device\\HarddiskVolume9"));
  EXPECT_FALSE(KeptFacts(u"\\Device\\HarddiskVolume9").found);
  EXPECT_EQ(VolumeCounts().with_device_information, 1u);
}

TEST_F(MinifilterTest, VolumeChangesAreReportedForVolumesWithDeviceInformation) {
  tktest::ScriptedSink sink;
  wire::PortConnectContext context{};
  context.VolumeDeviceEvents = 1;
  ASSERT_EQ(Connect(&sink, context), STATUS_SUCCESS);
  VolumeFacts usb;
  usb.device_name = u"\\Device\\HarddiskVolume12";
  usb.dos_name = u"G:";
  usb.bus_type = BusTypeUsb;
  usb.serial_number = "S1";
  usb.writable = false;
  VolumeFacts network;
  network.device_name = u"\\Device\\Mup";
  network.filesystem_type = FLT_FSTYPE_MUP;
  ASSERT_EQ(AttachVolume(usb), STATUS_SUCCESS);
  ASSERT_EQ(AttachVolume(network), STATUS_SUCCESS);
  ASSERT_TRUE(DetachVolume(usb.device_name));
  ASSERT_TRUE(DetachVolume(network.device_name));
  ExFlushWorkQueue();
  const auto messages = sink.WaitForMessages(2);
  ASSERT_EQ(messages.size(), 2u) << "the network volume is never reported";
  // The two reports are sent by different work items, in either order.
  uint32_t seen[2] = {0, 0};
  for (uint32_t i = 0; i < 2; ++i) {
    wire::VolumeBody body;
    std::memcpy(&body, messages[i].data(), sizeof body);
    EXPECT_EQ(body.head.type, wire::ASYNC_VOLUME_CHANGE);
    const uint32_t detached = body.detached;
    ASSERT_LT(detached, 2u);
    ++seen[detached];
    EXPECT_EQ(std::u16string(body.dos_name), u"G:");
    EXPECT_EQ(std::u16string(body.real_device_name), usb.device_name);
    EXPECT_EQ(std::u16string(body.serial_number), u"S1");
    EXPECT_EQ(body.device_information_present, 1u);
    EXPECT_EQ(body.external_bus, 1u);
    EXPECT_EQ(body.volume_writable, 0u);
    EXPECT_EQ(body.storage_bus_type, BusTypeUsb);
  }
  EXPECT_EQ(seen[0], 1u) << "one attach";
  EXPECT_EQ(seen[1], 1u) << "one detach";
}

TEST_F(MinifilterTest, UnloadIsRefusedWhileAClientIsConnectedUnlessMandatory) {
  tktest::ScriptedSink sink;
  ASSERT_EQ(Connect(&sink), STATUS_SUCCESS);
  VolumeFacts volume;
  volume.device_name = u"\\Device\\HarddiskVolume13";
  volume.dos_name = u"H:";
  ASSERT_EQ(AttachVolume(volume), STATUS_SUCCESS);
  EXPECT_EQ(RequestFilterUnload(0), STATUS_FLT_DO_NOT_DETACH);
  EXPECT_EQ(VolumeCounts().attached, 1u);
  EXPECT_EQ(RequestFilterUnload(FLTFL_FILTER_UNLOAD_MANDATORY), STATUS_SUCCESS);
  EXPECT_TRUE(Facilities().unloading);
  EXPECT_EQ(VolumeCounts().attached, 0u) << "the instances were torn down";
  EXPECT_EQ(LiveContexts(ContextType::kInstance), 0u);
  EXPECT_FALSE(Registrations().filter_registered);
}

}  // namespace

namespace {

using namespace kernelemu;
using namespace windriver;

class VolumeListCommandTest : public tktest::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  NTSTATUS Query(uint32_t capacity, std::vector<uint8_t>* out) {
    const auto payload =
        tktest::PayloadOf(wire::VolumeListHead{capacity}, sizeof(wire::VolumeRecord));
    auto buffer =
        tktest::CommandBuffer(0x32, payload, wire::kVolumeListPayloadSize,
                              wire::kVolumeListMaxRecords * sizeof(wire::VolumeRecord) + 4);
    const NTSTATUS status = Command(buffer);
    const std::span<uint8_t> answer = tktest::CommandPayload(buffer);
    out->assign(answer.begin(), answer.end());
    return status;
  }
  static void Attach(int n, bool device_information = true) {
    VolumeFacts v;
    v.device_name = u"\\Device\\HarddiskVolume" +
                    std::u16string(1, static_cast<char16_t>(u'A' + n / 26)) +
                    std::u16string(1, static_cast<char16_t>(u'a' + n % 26));
    v.dos_name = device_information ? u"Q:" : u"";
    v.bus_type = BusTypeUsb;
    v.serial_number = "S" + std::to_string(n);
    ASSERT_EQ(AttachVolume(v), STATUS_SUCCESS);
  }
};

TEST_F(VolumeListCommandTest, ListsTheVolumesWithDeviceInformation) {
  std::vector<uint8_t> out;
  EXPECT_EQ(Query(25, &out), STATUS_INVALID_PARAMETER);
  Attach(0, false);
  EXPECT_EQ(Query(26, &out), STATUS_INVALID_DEVICE_STATE) << "none has device information";
  Attach(1);
  Attach(2);
  ASSERT_EQ(Query(26, &out), STATUS_SUCCESS);
  ASSERT_EQ(wire::BodyAs<wire::VolumeListHead>(out.data(), out.size())->count, 2u);
  const std::span<const wire::VolumeRecord> records = wire::RecordsAt<wire::VolumeRecord>(
      wire::TailOf<wire::VolumeListHead>(out.data(), out.size()), 2);
  ASSERT_EQ(records.size(), 2u);
  const wire::VolumeRecord& second = records[1];
  EXPECT_EQ(std::u16string(second.serial_number), u"S2") << "in list order";
  EXPECT_EQ(std::u16string(second.dos_name), u"Q:");
  EXPECT_EQ(second.external_bus, 1u);
  EXPECT_EQ(second.device_information_present, 1u);
  for (int n = 3; n <= 27; ++n) Attach(n);
  EXPECT_EQ(Query(26, &out), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(wire::BodyAs<wire::VolumeListHead>(out.data(), out.size())->count, 27u);
}

}  // namespace
