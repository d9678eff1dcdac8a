// Tier-1: device control on external volumes (kept and fresh verdicts,
// write intent, execute-only opens, block notices and their 2-second
// spacing, the reset commands) and the boot-sector guard (which writes are
// checked, the two modes, unmappable data, failed sends).
#include "Kernel/WinDriver/protection/device_control.h"

#include <chrono>
#include <thread>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/files/minifilter.h"
#include "testing/wait_for.h"

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using tktest::DriverFixture;
using windriver::CheckBootSectorWrite;
using windriver::CheckDeviceOpen;
using windriver::DeviceOpen;
using windriver::RawVolumeWrite;
using windriver::VolumeInstanceContext;

constexpr uint64_t kUser = 701;
constexpr uint64_t kOther = 702;
constexpr uint32_t kReadData = 0x1;
constexpr uint32_t kWriteData = 0x2;
constexpr uint32_t kExecute = 0x20;

// Answers SYNC_LOCAL_FILE with a device verdict and SYNC_MBR_CHANGE with
// a refusal word, or fails every synchronous send; keeps every message.
class VerdictSink : public ClientSink {
 public:
  NTSTATUS Send(const void* message, uint32_t length, void* reply, uint32_t* reply_length,
                uint64_t) override {
    std::lock_guard guard(lock_);
    const auto* bytes = static_cast<const uint8_t*>(message);
    messages_.emplace_back(bytes, bytes + length);
    if (reply == nullptr) return STATUS_SUCCESS;
    if (fail_) return STATUS_TIMEOUT;
    uint32_t type;
    std::memcpy(&type, bytes, 4);
    if (type == wire::SYNC_PROCESS) {
      *reply_length = std::min<uint32_t>(*reply_length, sizeof process_);
      std::memcpy(reply, &process_, *reply_length);
    } else if (type == wire::SYNC_MBR_CHANGE) {
      *reply_length = std::min<uint32_t>(*reply_length, 4);
      std::memcpy(reply, &mbr_refuse_, *reply_length);
    } else {
      *reply_length = std::min<uint32_t>(*reply_length, sizeof file_);
      std::memcpy(reply, &file_, *reply_length);
    }
    return STATUS_SUCCESS;
  }
  void AnswerFile(uint32_t verdict_flags, bool keep) {
    std::lock_guard guard(lock_);
    file_ = {};
    file_.verdict_flags = verdict_flags;
    file_.reply_flags = keep ? 1 : 0;
  }
  void AnswerProcess(wire::VerdictReply verdict) {
    std::lock_guard guard(lock_);
    process_ = verdict;
  }
  void AnswerMbr(uint32_t refuse) {
    std::lock_guard guard(lock_);
    mbr_refuse_ = refuse;
  }
  void Fail(bool fail) {
    std::lock_guard guard(lock_);
    fail_ = fail;
  }
  // The bodies of the given type received so far.
  template <typename Body>
  std::vector<Body> Bodies(uint32_t type) {
    (void)tktest::WaitFor([] { return windriver::g_port.pending.load() == 0; });
    std::lock_guard guard(lock_);
    std::vector<Body> out;
    for (const auto& m : messages_) {
      const uint8_t* body = m.data();
      uint32_t t;
      std::memcpy(&t, body, 4);
      if (t != type) continue;
      out.emplace_back();
      std::memcpy(&out.back(), body, sizeof(Body));
    }
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> messages_;
  wire::FileVerdictReply file_{};
  uint32_t mbr_refuse_ = 0;
  wire::VerdictReply process_{};
  bool fail_ = false;
};

constexpr char16_t kUsbVolume[] = u"\\Device\\HarddiskVolume9";
constexpr char16_t kSecondUsbVolume[] = u"\\Device\\HarddiskVolume10";

class DeviceControlTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    wire::PortConnectContext context{};
    context.DeviceControlMode = 1;
    context.MbrChangeEvents = 1;
    context.ProcessEvents = 1;
    ASSERT_EQ(Connect(&sink_, context), STATUS_SUCCESS);
    ASSERT_EQ(AttachUsb(kUsbVolume, u"E:"), STATUS_SUCCESS);
    VolumeFacts disk;
    disk.device_name = windriver::kFirstPhysicalDisk;
    disk.volume_name = windriver::kFirstPhysicalDisk;
    disk.filesystem_type = FLT_FSTYPE_RAW;
    ASSERT_EQ(AttachVolume(disk), STATUS_SUCCESS);
    volume_ = Volume(kUsbVolume);
    ASSERT_NE(volume_, nullptr);
    ASSERT_EQ(volume_->external_bus, 1);
  }
  void TearDown() override {
    if (volume_ != nullptr) FltReleaseContext(volume_);
    DriverFixture::TearDown();
  }
  NTSTATUS AttachUsb(const char16_t* device, const char16_t* dos) {
    VolumeFacts usb;
    usb.device_name = device;
    usb.dos_name = dos;
    usb.bus_type = BusTypeUsb;
    usb.vendor_id = "Tarnvik";
    usb.product_id = "Stick";
    usb.serial_number = "0001";
    return AttachVolume(usb);
  }
  // The referenced instance context of an attached volume.
  static VolumeInstanceContext* Volume(const std::u16string& device) {
    Instance* instance = FindInstanceForPath(device + u"\\x");
    return instance != nullptr ? windriver::GetVolumeContext(instance) : nullptr;
  }
  static DeviceOpen OpenBy(uint64_t pid, uint32_t access,
                           const char16_t* name = u"\\Device\\HarddiskVolume9\\x.txt") {
    DeviceOpen open;
    open.process_id = pid;
    open.parent_process_id = 4;
    open.desired_access = access;
    open.share_access = 1;
    open.create_options = 0x5000040;
    open.create_disposition = 1;
    open.file_attributes = 0x80;
    open.file_name = name;
    return open;
  }
  size_t Requests() { return sink_.Bodies<wire::FileBody>(wire::SYNC_LOCAL_FILE).size(); }
  size_t Notices() {
    return sink_.Bodies<wire::DeviceControlBlockedBody>(wire::ASYNC_DEVICE_CONTROL_BLOCKED).size();
  }
  NTSTATUS Run(uint32_t code) {
    auto buffer = CommandBuffer(code);
    return Command(buffer);
  }

  VerdictSink sink_;
  VolumeInstanceContext* volume_ = nullptr;
};

TEST_F(DeviceControlTest, AKeptWriteRefusalRefusesWritesOnlyWithSpacedNotices) {
  sink_.AnswerFile(windriver::kRefuseWriteOpens, true);
  // The first open asks; its kept verdict decides the later ones at once.
  EXPECT_EQ(CheckDeviceOpen(volume_, OpenBy(kUser, kReadData)), STATUS_SUCCESS);
  ASSERT_EQ(Requests(), 1u);
  const wire::FileBody request = sink_.Bodies<wire::FileBody>(wire::SYNC_LOCAL_FILE)[0];
  EXPECT_EQ(request.operation, wire::kFileWatchedOpen);
  EXPECT_EQ(request.extension_class, 32u);
  EXPECT_EQ(request.flags, 0u);
  EXPECT_EQ(request.process_id, kUser);
  EXPECT_EQ(request.parent_process_id, 4u);
  EXPECT_EQ(request.thread_id, 0xFFFFFFFFu);
  EXPECT_EQ(request.session_id, 0xFFFFFFFEu);
  EXPECT_EQ(request.desired_access, kReadData);
  EXPECT_EQ(request.create_options, 0x000040u);
  EXPECT_EQ(request.create_disposition, 1u);
  EXPECT_EQ(request.file_attributes, 0x80u);
  EXPECT_EQ(std::u16string(request.file_name), u"E:\\x.txt") << "reported by its drive";
  EXPECT_EQ(request.user_sid[0], 0);
  EXPECT_EQ(request.call_stack.frame_count, 0);
  EXPECT_EQ(volume_->verdict_cached.load(), 1u);

  EXPECT_EQ(CheckDeviceOpen(volume_, OpenBy(kUser, kReadData)), STATUS_SUCCESS);
  const DeviceOpen write = OpenBy(kUser, kWriteData);
  EXPECT_EQ(CheckDeviceOpen(volume_, write), STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  clock_->Advance(1000);
  EXPECT_EQ(CheckDeviceOpen(volume_, write), STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  EXPECT_EQ(Notices(), 1u) << "two refusals of one process within 2 s give one notice";
  clock_->Advance(1001);
  EXPECT_EQ(CheckDeviceOpen(volume_, write), STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  EXPECT_EQ(Notices(), 2u);
  // Only the last notice is remembered: alternating processes each get one.
  EXPECT_EQ(CheckDeviceOpen(volume_, OpenBy(kOther, kWriteData)),
            STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  EXPECT_EQ(CheckDeviceOpen(volume_, write), STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  EXPECT_EQ(Notices(), 4u);
  // A clock set back lets the notice through.
  clock_->SetSystemTime(KeQuerySystemTimePrecise() - 100000000);
  EXPECT_EQ(CheckDeviceOpen(volume_, write), STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  EXPECT_EQ(Notices(), 5u);
  const auto notice =
      sink_.Bodies<wire::DeviceControlBlockedBody>(wire::ASYNC_DEVICE_CONTROL_BLOCKED)[0];
  EXPECT_EQ(notice.code, 13u);
  EXPECT_EQ(notice.subcode, 2u);
  EXPECT_EQ(std::u16string(notice.file_name), u"E:\\x.txt");
  EXPECT_EQ(Requests(), 1u);
}

TEST_F(DeviceControlTest, OpensThatAreNeverRefused) {
  volume_->cached_verdict_flags = windriver::kRefuseEveryOpen;
  volume_->verdict_cached = 1;
  struct Case {
    const char* name;
    DeviceOpen open;
  };
  DeviceOpen execute = OpenBy(kUser, kExecute);
  execute.execute_only_open = true;
  DeviceOpen network = OpenBy(kUser, kWriteData);
  network.network_volume = true;
  DeviceOpen kernel = OpenBy(kUser, kWriteData);
  kernel.user_mode = false;
  const Case cases[] = {{"execute-only image open", execute},
                        {"network volume", network},
                        {"kernel-mode requestor", kernel}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckDeviceOpen(volume_, c.open), STATUS_SUCCESS);
  }
  EXPECT_EQ(CheckDeviceOpen(volume_, OpenBy(kUser, kReadData)),
            STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(DeviceControlTest, AFreshReplyDecidesItsOpenAndOnlyAKeepableOneIsKept) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool keep;
    bool fail;
    uint32_t access;
    NTSTATUS expected;
    uint32_t cached;
  };
  const Case cases[] = {
      {"refusal not to be kept", windriver::kRefuseEveryOpen, false, false, kReadData,
       STATUS_ACCESS_DISABLED_BY_POLICY_OTHER, 0},
      {"write refusal on a read", windriver::kRefuseWriteOpens, false, false, kReadData,
       STATUS_SUCCESS, 0},
      {"kept refusal", windriver::kRefuseEveryOpen, true, false, kReadData,
       STATUS_ACCESS_DISABLED_BY_POLICY_OTHER, 1},
      {"failed request", windriver::kRefuseEveryOpen, true, true, kWriteData, STATUS_SUCCESS, 0},
  };
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volume_->verdict_cached = 0;
    volume_->cached_verdict_flags = 0;
    sink_.AnswerFile(c.flags, c.keep);
    sink_.Fail(c.fail);
    EXPECT_EQ(CheckDeviceOpen(volume_, OpenBy(kUser, c.access)), c.expected);
    EXPECT_EQ(Requests(), ++asked);
    EXPECT_EQ(volume_->verdict_cached.load(), c.cached);
    EXPECT_EQ(Notices(), 0u) << "a fresh reply's refusal gives no notice";
  }
}

// A reset forgets the kept verdict and its flags: the next open asks the
// service again, and an answer that may not be kept decides by itself, so
// the old refusal never applies again.
TEST_F(DeviceControlTest, ResetCommandsClearEveryKeptVerdict) {
  ASSERT_EQ(AttachUsb(kSecondUsbVolume, u"F:"), STATUS_SUCCESS);
  VolumeInstanceContext* second = Volume(kSecondUsbVolume);
  ASSERT_NE(second, nullptr);
  for (uint32_t code : {0x4eu, 0x4du}) {
    SCOPED_TRACE(code);
    windriver::g_settings.DeviceControlMode = 1;
    for (VolumeInstanceContext* v : {volume_, second}) {
      v->cached_verdict_flags = windriver::kRefuseEveryOpen;
      v->verdict_cached = 1;
    }
    EXPECT_EQ(CheckDeviceOpen(volume_, OpenBy(kUser, kReadData)),
              STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
    ASSERT_EQ(Run(code), STATUS_SUCCESS);
    for (VolumeInstanceContext* v : {volume_, second}) {
      EXPECT_EQ(v->verdict_cached.load(), 0u);
      EXPECT_EQ(v->cached_verdict_flags.load(), 0u);
    }
    EXPECT_EQ(windriver::g_settings.DeviceControlMode.load(), code == 0x4d ? 0u : 1u);
    const size_t before = Requests();
    sink_.AnswerFile(0, false);
    windriver::g_settings.DeviceControlMode = 1;
    EXPECT_EQ(CheckDeviceOpen(volume_, OpenBy(kUser, kReadData)), STATUS_SUCCESS);
    EXPECT_EQ(Requests(), before + 1);
  }
  auto with_payload = CommandBuffer(0x4e, {1, 2, 3, 4});
  EXPECT_EQ(Command(with_payload), STATUS_INVALID_PARAMETER);
  FltReleaseContext(second);
}

// The whole road: a create on the USB volume through the filter is refused
// by its kept verdict, and a volume-open write at the first sector of the
// first disk by the service's answer.
TEST_F(DeviceControlTest, OperationsThroughTheFilterAreRefused) {
  volume_->cached_verdict_flags = windriver::kRefuseWriteOpens;
  volume_->verdict_cached = 1;
  auto create = [&](uint32_t access) {
    auto file = MakeFileObject(u"\\Device\\HarddiskVolume9\\report.docx");
    CallbackData data;
    data.major = IRP_MJ_CREATE;
    data.requestor_process_id = kUser;
    data.file_object = file.get();
    data.create.desired_access = access;
    data.create.share_access = 1;
    data.create.options = 1u << 24;  // open
    const NTSTATUS status = RaiseOperation(data, STATUS_SUCCESS, 1);
    CloseFileObject(file.get());
    return status;
  };
  EXPECT_EQ(create(kReadData), STATUS_SUCCESS);
  EXPECT_EQ(create(kWriteData), STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  const auto notices =
      sink_.Bodies<wire::DeviceControlBlockedBody>(wire::ASYNC_DEVICE_CONTROL_BLOCKED);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::u16string(notices[0].file_name), u"E:\\report.docx");

  sink_.AnswerMbr(1);
  std::vector<uint8_t> sector(512, 0x55);
  CallbackData write;
  write.major = IRP_MJ_WRITE;
  write.requestor_process_id = kUser;
  write.instance = FindInstanceForPath(std::u16string(windriver::kFirstPhysicalDisk) + u"\\");
  ASSERT_NE(write.instance, nullptr);
  write.write.offset = 0;
  write.write.length = 512;
  write.write.data = sector.data();
  EXPECT_EQ(RaiseOperation(write, STATUS_SUCCESS, 512), STATUS_ACCESS_DENIED);
  write.write.offset = 512;
  EXPECT_EQ(RaiseOperation(write, STATUS_SUCCESS, 512), STATUS_SUCCESS);
  EXPECT_EQ(sink_.Bodies<wire::MbrChangeBody>(wire::SYNC_MBR_CHANGE).size(), 1u);
}

TEST_F(DeviceControlTest, BootSectorWritesAreCheckedAndRefusedByMode) {
  VolumeInstanceContext* disk = Volume(windriver::kFirstPhysicalDisk);
  ASSERT_NE(disk, nullptr);
  std::vector<uint8_t> sector(600);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i);
  auto write = [&](int64_t offset) {
    RawVolumeWrite w;
    w.volume_open = true;
    w.volume = disk;
    w.byte_offset = offset;
    w.length = static_cast<uint32_t>(sector.size());
    w.process_id = kUser;
    w.thread_id = 9;
    w.session_id = 1;
    w.data = sector.data();
    return w;
  };
  sink_.AnswerMbr(1);
  RawVolumeWrite named = write(0);
  named.has_file_name = true;
  RawVolumeWrite other_disk = write(0);
  other_disk.volume = volume_;
  RawVolumeWrite file_open = write(0);
  file_open.volume_open = false;
  RawVolumeWrite agent = write(0);
  agent.process_id = PsGetCurrentProcessId();
  struct Case {
    const char* name;
    RawVolumeWrite write;
    uint32_t mode;
    bool fail;
    NTSTATUS expected;
    bool asked;
  };
  const Case cases[] = {
      {"offset 512", write(512), 1, false, STATUS_SUCCESS, false},
      {"offset 0", write(0), 1, false, STATUS_ACCESS_DENIED, true},
      {"end-of-file offset", write(-1), 1, false, STATUS_ACCESS_DENIED, true},
      {"report-only mode", write(0), 2, false, STATUS_SUCCESS, true},
      {"events off", write(0), 0, false, STATUS_SUCCESS, false},
      {"failed send", write(0), 1, true, STATUS_SUCCESS, true},
      {"a named file", named, 1, false, STATUS_SUCCESS, false},
      {"another disk", other_disk, 1, false, STATUS_SUCCESS, false},
      {"not a volume open", file_open, 1, false, STATUS_SUCCESS, false},
      {"the agent", agent, 1, false, STATUS_SUCCESS, false},
  };
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windriver::g_settings.MbrChangeEvents = c.mode;
    sink_.Fail(c.fail);
    EXPECT_EQ(CheckBootSectorWrite(c.write), c.expected);
    if (c.asked) ++asked;
    EXPECT_EQ(sink_.Bodies<wire::MbrChangeBody>(wire::SYNC_MBR_CHANGE).size(), asked);
  }
  const auto bodies = sink_.Bodies<wire::MbrChangeBody>(wire::SYNC_MBR_CHANGE);
  EXPECT_EQ(bodies[0].process_id, kUser);
  EXPECT_EQ(bodies[0].thread_id, 9u);
  EXPECT_EQ(bodies[0].session_id, 1u);
  EXPECT_EQ(bodies[0].byte_offset, 0u);
  EXPECT_EQ(bodies[0].length, 600u);
  EXPECT_EQ(bodies[0].sample_size, 512u);
  EXPECT_EQ(std::memcmp(bodies[0].sample, sector.data(), 512), 0);
  EXPECT_EQ(bodies[1].byte_offset, static_cast<uint64_t>(-1)) << "reported as it is";

  // Data that cannot be mapped: sent with a zero field, and the reply applies.
  windriver::g_settings.MbrChangeEvents = 1;
  sink_.Fail(false);
  RawVolumeWrite unmapped = write(0);
  unmapped.data = nullptr;
  unmapped.length = 4;
  EXPECT_EQ(CheckBootSectorWrite(unmapped), STATUS_ACCESS_DENIED);
  const auto last = sink_.Bodies<wire::MbrChangeBody>(wire::SYNC_MBR_CHANGE).back();
  EXPECT_EQ(last.length, 4u);
  EXPECT_EQ(last.sample[0], 0);
  FltReleaseContext(disk);
}

// A creation verdict with the volume-policy flag keeps its policy bits for
// the volume of the image; bit 2 refuses the creation even when the verdict
// itself allows, and the kept bits then decide the volume's opens.
TEST_F(DeviceControlTest, ACreationVerdictKeepsItsPolicyForTheImageVolume) {
  auto create = [&](uint64_t pid, const std::u16string& image) {
    ProcessFacts facts;
    facts.process_id = pid;
    facts.create_time = 1000 + pid;
    facts.image_path = image;
    InjectProcess(facts);
    CreateNotice notice;
    notice.parent_process_id = 4;
    notice.creating_process_id = 4;
    notice.image_file_name = image;
    CurrentProcessNotifyRoutine()(pid, &notice);
    return notice.creation_status;
  };
  const std::u16string on_usb = u"\\Device\\HarddiskVolume9\\tool.exe";
  sink_.AnswerProcess({wire::kReplyVolumePolicy, wire::kPolicyBlockVolumeExecution, 0});
  EXPECT_EQ(create(901, on_usb), STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  EXPECT_EQ(volume_->verdict_cached.load(), 1u);
  EXPECT_EQ(volume_->cached_verdict_flags.load(), wire::kPolicyBlockVolumeExecution);
  // Without the flag, or with device control off, nothing is kept.
  volume_->verdict_cached = 0;
  sink_.AnswerProcess({0, wire::kPolicyBlockVolumeExecution, 0});
  EXPECT_EQ(create(902, on_usb), STATUS_SUCCESS);
  windriver::g_settings.DeviceControlMode = 0;
  sink_.AnswerProcess({wire::kReplyVolumePolicy, wire::kPolicyBlockVolumeExecution, 0});
  EXPECT_EQ(create(903, on_usb), STATUS_SUCCESS);
  EXPECT_EQ(volume_->verdict_cached.load(), 0u);
  // An image on no attached volume keeps nothing and is allowed.
  windriver::g_settings.DeviceControlMode = 1;
  EXPECT_EQ(create(904, u"\\Device\\Elsewhere\\tool.exe"), STATUS_SUCCESS);
}

}  // namespace
