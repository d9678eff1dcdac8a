// The live volume feed: the tables it reads (a copy of sysfs and the mount
// table made by the test), volumes and raw writes injected over the
// socket, and, as root, a loop device the test attaches and mounts in its
// own directory: it becomes a volume message on the port, device control
// refuses a write to it from another process with EPERM while a read goes
// on, and detaching it is reported.
#include "Kernel/DriverHost/feeds/volume_feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/feeds/loop_volume_test_util.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace {

using namespace kernelemu;
using tktest::ScriptedService;
namespace fs = std::filesystem;

// Parent directories are made on demand, so callers can name deep paths directly. The temporary
// stream closes at the end of the statement, which puts the text in the file before the next line
// runs. An existing file is replaced.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Builds a small sysfs in which the real directories lie under `devices` and `block` holds links
// to them, as the kernel lays it out. The USB serial number therefore sits in a directory above
// the disk's own and is found from the link's target, not beside the link.
TEST(VolumeTables, ExternalDisksAndLoopDevicesBecomeVolumes) {
  char dir[] = "/tmp/tk-volume-tables-XXXXXX";
  // mkdtemp fills in the X's in place, so the name must be a writable array and not a pointer to a
  // literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const fs::path root(dir);
  const fs::path devices = root / "devices";
  const fs::path block = root / "block";
  fs::create_directories(block);
  // An attached loop device, a free one, a USB disk with two partitions
  // (one mounted at a path with a space) and an internal disk.
  WriteFile(devices / "virtual/block/loop3/dev", "7:3\n");
  WriteFile(devices / "virtual/block/loop3/ro", "0\n");
  WriteFile(devices / "virtual/block/loop3/loop/backing_file", "/tmp/x.img\n");
  // loop4 has a device number but no loop/backing_file, which is what marks it as free; it must
  // not show up in the result.
  WriteFile(devices / "virtual/block/loop4/dev", "7:4\n");
  const fs::path usb = devices / "pci0000:00/usb1/1-1";
  // The padding and the newline are deliberate: the expectations below want "SN-42", "Tarnvik" and
  // "Stick" with the blanks trimmed.
  WriteFile(usb / "serial", "  SN-42 \n");
  const fs::path sdb = usb / "1-1:1.0/host2/block/sdb";
  WriteFile(sdb / "dev", "8:16\n");
  // The read-only flag is written for the whole disk and not for its partitions, yet sdb1 is
  // expected to be read-only further down.
  WriteFile(sdb / "ro", "1\n");
  WriteFile(sdb / "device/vendor", "Tarnvik \n");
  WriteFile(sdb / "device/model", "Stick    \n");
  WriteFile(sdb / "sdb1/dev", "8:17\n");
  WriteFile(sdb / "sdb1/partition", "1\n");
  WriteFile(sdb / "sdb2/dev", "8:18\n");
  WriteFile(sdb / "sdb2/partition", "2\n");
  WriteFile(devices / "pci0000:00/virtio1/block/vda/dev", "253:0\n");
  fs::create_directory_symlink(devices / "virtual/block/loop3", block / "loop3");
  fs::create_directory_symlink(devices / "virtual/block/loop4", block / "loop4");
  fs::create_directory_symlink(sdb, block / "sdb");
  fs::create_directory_symlink(devices / "pci0000:00/virtio1/block/vda", block / "vda");
  // The fourth field is the root of the mount within its file system. The two 7:3 lines differ
  // there: "/" is the whole file system and "/sub" a bind mount of a part. The bind mount comes
  // second, so a reader that let the last line win would report /mnt/bind. A blank in a path is
  // written as the octal escape \040.
  WriteFile(root / "mountinfo",
            "22 1 253:0 / / rw - ext4 /dev/vda rw\n"
            "40 22 7:3 / /mnt/loop rw - ext4 /dev/loop3 rw\n"
            "41 22 7:3 /sub /mnt/bind rw - ext4 /dev/loop3 rw\n"
            "42 22 8:17 / /media/my\\040stick rw shared:1 - vfat /dev/sdb1 rw\n");

  auto volumes = driverhost::VolumeFeed::ReadTables(block.string(), (root / "mountinfo").string());
  // The order of a directory listing is not specified, so the volumes are sorted by block name
  // before they are checked by index.
  std::sort(volumes.begin(), volumes.end(),
            [](const auto& a, const auto& b) { return a.block_name < b.block_name; });
  // What remains is loop3, sdb1 and sdb2: loop4 has no image, vda is not external, and sdb stands
  // for its partitions. This is an ASSERT because the lines below index the vector.
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].block_name, "loop3");
  // Loop devices count from 100 by minor number, so 7:3 gives 100 + 3 = 103.
  EXPECT_EQ(volumes[0].device_name, u"\\Device\\HarddiskVolume103");
  EXPECT_EQ(volumes[0].bus_type, BusTypeFileBackedVirtual);
  EXPECT_EQ(volumes[0].mount_point, "/mnt/loop") << "the whole file system's mount";
  EXPECT_EQ(volumes[0].filesystem, "ext4");
  EXPECT_EQ(volumes[1].block_name, "sdb1");
  // Other disks count from 400, so the partition 8:17 gives 400 + 17 = 417. Loop minors and disk
  // minors thus start in separate ranges.
  EXPECT_EQ(volumes[1].device_name, u"\\Device\\HarddiskVolume417");
  EXPECT_EQ(volumes[1].bus_type, BusTypeUsb);
  EXPECT_EQ(volumes[1].mount_point, "/media/my stick");
  EXPECT_EQ(volumes[1].vendor_id, "Tarnvik");
  EXPECT_EQ(volumes[1].product_id, "Stick");
  EXPECT_EQ(volumes[1].serial_number, "SN-42");
  EXPECT_TRUE(volumes[1].read_only);
  EXPECT_EQ(volumes[2].block_name, "sdb2");
  // A partition without a line in the mount table is still listed, with an empty mount point.
  EXPECT_TRUE(volumes[2].mount_point.empty());
  // The error_code overload keeps a failed clean-up from throwing out of the test.
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A loop image is another host's while a live process other than this one
// claims a directory that holds it.
// The mount table's type becomes the filter's number, which the service
// names ("FAT", "exFAT", "CDFS", "UDF"); a Linux file system without one is
// unknown, never NTFS.
TEST(VolumeTables, TheMountTablesFileSystemTypeBecomesTheFiltersNumber) {
  // The match is exact: "VFAT" in capitals and the empty type give 0, the same as a type without a
  // number. A new type in the mapping needs a row here.
  const struct {
    const char* mount_type;
    uint32_t type;
  } cases[] = {
      {"vfat", 3},  {"msdos", 3}, {"exfat", 22},  {"iso9660", 4}, {"udf", 5},
      {"ntfs3", 2}, {"ntfs", 2},  {"cifs", 6},    {"nfs4", 9},    {"ext4", 0},
      {"xfs", 0},   {"btrfs", 0}, {"fuseblk", 0}, {"", 0},        {"VFAT", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driverhost::FilterFileSystemType(c.mount_type), c.type) << c.mount_type;
  }
}

TEST(VolumeClaims, AnImageInADirectoryAnotherLiveHostClaimsIsLeftToIt) {
  char dir[] = "/tmp/tk-volume-claims-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const fs::path root(dir);
  // A pid that no longer runs: a child reaped at once.
  const pid_t gone = fork();
  // _exit ends the child without running the exit handlers and buffered output it inherited from
  // the test program.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Until it is reaped, an ended child stays as a zombie whose pid still exists; the wait is what
  // makes the pid count as gone.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  struct Case {
    const char* what;
    std::string claim;  // none: no claim file
    bool claimed;
  };
  // The parent process serves as the live other process, so none has to be started for it. The
  // claim "host" is not a number and must count as no claim.
  const Case cases[] = {
      {"no claim", "", false},
      {"claimed by a live other process", std::to_string(getppid()), true},
      {"claimed by this process", std::to_string(getpid()), false},
      {"claimed by a process that is gone", std::to_string(gone), false},
      {"an unreadable claim", "host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path claim = root / driverhost::VolumeFeed::kClaimFile;
    // Removes the previous row's claim, so that a row with an empty claim really runs without a
    // file.
    fs::remove(claim);
    if (!c.claim.empty()) WriteFile(claim, c.claim + "\n");
    EXPECT_EQ(driverhost::VolumeFeed::ClaimedElsewhere((root / "disk.img").string()), c.claimed);
    // Neither the image nor the "sub/deeper" directories are ever made: the answer must come from
    // the path's text and the claim file found on the way up.
    EXPECT_EQ(driverhost::VolumeFeed::ClaimedElsewhere((root / "sub/deeper/disk.img").string()),
              c.claimed);
  }
  EXPECT_FALSE(driverhost::VolumeFeed::ClaimedElsewhere("/elsewhere/disk.img"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A test calls StartHost first and ConnectService next, then reads the service's messages with
// Next or NextVolume. Both consume what they pass over, so expectations must be written in the
// order in which the messages arrive.
class VolumeFeedTest : public tktest::HostFixture {
 protected:
  // Turns off the running-process enumeration and the live registry events, to keep their messages
  // out of the stream. With `live_volumes` false the volumes come from injection alone, which
  // needs no root. `error` may stay null when the caller does not want the text.
  NTSTATUS StartHost(bool live_volumes, std::string* error = nullptr) {
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_registry_events = false;
    options.live_volumes = live_volumes;
    options.volume_rescan_ms = 20;
    // Limits the feed to images in this test's directory, so loop devices of other tests running
    // at the same time are left alone.
    options.loop_image_directories = {root_};
    return host_.Start(options, error);
  }
  // Hides the base method of the same name, hence the qualified call below: an unqualified one
  // would find this version, which takes no argument. The three fields switch on the volume,
  // device control and boot record messages that the tests wait for.
  void ConnectService() {
    wire::PortConnectContext context{};
    context.VolumeDeviceEvents = 1;
    context.DeviceControlMode = 1;
    context.MbrChangeEvents = 1;
    HostFixture::ConnectService(context);
  }
  // The next message of `type` (others passed over), or none.
  std::optional<ScriptedService::Message> Next(uint32_t type) {
    // Ends with the wanted message or when the service has no further one to give; a missing
    // message therefore shows as an empty result, not as an endless loop.
    for (;;) {
      auto message = service_.NextMessage();
      if (!message.has_value()) return std::nullopt;
      uint32_t t = 0;
      // A message body begins with its 32-bit type. It is copied out because the bytes need not be
      // aligned for a direct read.
      std::memcpy(&t, message->body.data(), 4);
      if (t == type) return message;
    }
  }
  // The next volume message of `device` (other tests' loop devices may
  // come and go meanwhile).
  std::optional<wire::VolumeBody> NextVolume(const std::u16string& device) {
    // Attach and detach messages share one type, so both are returned here; the caller tells them
    // apart by the body's `detached` field.
    for (;;) {
      auto message = Next(wire::ASYNC_VOLUME_CHANGE);
      if (!message.has_value()) return std::nullopt;
      wire::VolumeBody body;
      std::memcpy(&body, message->body.data(), sizeof body);
      if (std::u16string(body.real_device_name) == device) return body;
    }
  }
};

TEST_F(VolumeFeedTest, InjectedVolumesAndRawWritesRunTheFilter) {
  ASSERT_EQ(StartHost(false), STATUS_SUCCESS);
  ConnectService();
  tktest::InjectionClient injection;
  ASSERT_TRUE(injection.Connect(host_.InjectionSocketPath()));
  VolumeFacts usb;
  usb.device_name = u"\\Device\\HarddiskVolume77";
  usb.dos_name = u"K:";
  usb.bus_type = BusTypeUsb;
  usb.vendor_id = "Tarnvik";
  usb.product_id = "Stick";
  usb.serial_number = "77";
  auto result = injection.Call(wire::kInjectVolumeAttach, driverhost::EncodeVolume(usb));
  ASSERT_EQ(result.status, STATUS_SUCCESS) << result.text();
  auto attached = NextVolume(usb.device_name);
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(attached->detached, 0u);
  EXPECT_EQ(std::u16string(attached->dos_name), u"K:");
  EXPECT_EQ(std::u16string(attached->vendor_id), u"Tarnvik");
  EXPECT_EQ(std::u16string(attached->serial_number), u"77");
  EXPECT_EQ(attached->external_bus, 1u);
  EXPECT_EQ(attached->storage_bus_type, BusTypeUsb);

  // A second volume, a raw disk without a file system, as the target of the raw write.
  VolumeFacts disk;
  disk.device_name = u"\\Device\\Harddisk0\\DR0";
  disk.filesystem_type = FLT_FSTYPE_RAW;
  result = injection.Call(wire::kInjectVolumeAttach, driverhost::EncodeVolume(disk));
  ASSERT_EQ(result.status, STATUS_SUCCESS) << result.text();
  driverhost::RawVolumeWriteRequest write;
  write.process_id = 4321;
  write.device_name = disk.device_name;
  // One sector of a recognisable byte, looked for again in the sample that reaches the service.
  write.data.assign(512, 0xEB);
  // The call does not return until the service has answered, and the answer comes from this
  // thread, so the write needs a thread of its own. It also uses its own connection, which leaves
  // `injection` free. On an early return the jthread joins by itself.
  std::jthread writer([&] {
    tktest::InjectionClient second;
    ASSERT_TRUE(second.Connect(host_.InjectionSocketPath()));
    const auto refused =
        second.Call(wire::kInjectRawVolumeWrite, driverhost::EncodeRawVolumeWrite(write));
    EXPECT_EQ(refused.status, STATUS_ACCESS_DENIED);
  });
  auto request = Next(wire::SYNC_MBR_CHANGE);
  ASSERT_TRUE(request.has_value());
  wire::MbrChangeBody body;
  std::memcpy(&body, request->body.data(), sizeof body);
  EXPECT_EQ(body.process_id, 4321u);
  EXPECT_EQ(body.sample[0], 0xEB);
  // A reply of 1 refuses the write, which the writer sees as STATUS_ACCESS_DENIED.
  const wire::MbrVerdictReply refuse{1};
  ASSERT_TRUE(service_.Reply(request->id, &refuse, sizeof refuse));
  writer.join();

  result = injection.Call(wire::kInjectVolumeDetach, driverhost::EncodeVolume(usb));
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  auto detached = NextVolume(usb.device_name);
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ(detached->detached, 1u);
  // The volume is gone after the first detach, so repeating the same request finds nothing to
  // detach.
  EXPECT_EQ(injection.Call(wire::kInjectVolumeDetach, driverhost::EncodeVolume(usb)).status,
            STATUS_NOT_FOUND);

  struct Bad {
    const char* reason;
    uint32_t kind;
    std::vector<uint8_t> frame;
  };
  // Each bad frame except the three-byte one starts as a valid encoding with one thing broken, so
  // the reason returned belongs to that one check. Here the stated name length is one above the
  // limit while the bytes stay as they were.
  std::vector<uint8_t> long_name = driverhost::EncodeVolume(usb);
  wire::BodyAs<wire::InjectVolume>(long_name.data(), long_name.size())->device_chars =
      wire::kInjectMaxVolumeChars + 1;
  std::vector<uint8_t> short_texts = driverhost::EncodeVolume(usb);
  // One byte less than the lengths in the record call for: the record itself is whole, but the
  // texts after it are not.
  short_texts.resize(short_texts.size() - 1);
  std::vector<uint8_t> big_write = driverhost::EncodeRawVolumeWrite(write);
  wire::BodyAs<wire::InjectRawVolumeWrite>(big_write.data(), big_write.size())->data_bytes =
      wire::kInjectMaxRawWrite + 1;
  const Bad bad[] = {
      {"short volume", wire::kInjectVolumeAttach, {1, 2, 3}},
      {"volume name length out of range", wire::kInjectVolumeAttach, long_name},
      {"short volume texts", wire::kInjectVolumeAttach, short_texts},
      {"raw write too long", wire::kInjectRawVolumeWrite, big_write},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.reason);
    const auto refused = injection.Call(b.kind, b.frame);
    EXPECT_EQ(refused.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(refused.text(), b.reason);
  }
}

using tktest::LoopVolume;
using tktest::Shell;

// Another host's permission group on the same mount: the opens of other
// processes go at once, those of this process (where the host under test
// runs) are held, and counted, until the group is closed.
class ForeignPermissionGroup {
 public:
  // Permission events need a group of the content class. When any step fails the constructor
  // returns with `marked_` false and no thread running; the test checks marked() and the
  // destructor closes whatever was opened.
  explicit ForeignPermissionGroup(const std::string& mount) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (fd_ < 0 || stop_ < 0 ||
        fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, mount.c_str()) !=
            0) {
      return;
    }
    marked_ = true;
    reader_ = std::thread([this] { Run(); });
  }
  ~ForeignPermissionGroup() { Close(); }
  bool marked() const { return marked_; }
  // The count is atomic because the test reads it while the reader thread is still adding to it;
  // `held_` itself must not be touched before the join.
  int held() const { return held_count_.load(); }
  // The order matters: the reader is stopped and joined first, since `held_` is its own until
  // then, next the held opens are allowed, and last the group is closed. A second call, as from
  // the destructor after an explicit Close, finds no thread, no held opens and descriptors of -1,
  // and does nothing.
  void Close() {
    if (reader_.joinable()) {
      // An eventfd takes writes of eight bytes, hence the 64-bit value.
      const uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      reader_.join();
    }
    for (int fd : held_) Respond(fd);
    held_.clear();
    if (fd_ >= 0) close(fd_);
    if (stop_ >= 0) close(stop_);
    fd_ = stop_ = -1;
  }

 private:
  // The kernel matches an answer to its event by the descriptor's number, so the answer is written
  // before the descriptor is closed. The group owns each event's descriptor and has to close it.
  void Respond(int fd) {
    fanotify_response response{fd, FAN_ALLOW};
    (void)!write(fd_, &response, sizeof response);
    close(fd);
  }
  void Run() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
      // A poll interrupted by a signal leaves both `revents` at zero. The loop then falls through
      // to the read, which does not block and at worst returns nothing, and polls again.
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Stopping goes before reading. Events still queued at that point are let through by the
      // kernel when the group is closed.
      if (fds[0].revents != 0) return;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      ssize_t left = n;
      for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        // An event without a descriptor, such as a queue overflow, has nobody waiting for an
        // answer.
        if (event->fd < 0) continue;
        // The event carries the process id and not a thread id, so an open from any thread of the
        // host under test matches. Such an open gets no answer and blocks its thread until Close,
        // so the test itself must not open files on this mount meanwhile.
        if (event->pid == getpid()) {
          held_.push_back(event->fd);
          ++held_count_;
        } else {
          Respond(event->fd);
        }
      }
    }
  }

  int fd_ = -1;
  int stop_ = -1;
  bool marked_ = false;
  std::thread reader_;
  std::vector<int> held_;  // the reader's until it is joined
  std::atomic<int> held_count_{0};
};

// The threads of this process whose system name is `name`.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

TEST_F(VolumeFeedTest, ALoopDeviceBecomesAVolumeAndDeviceControlRefusesWritesToIt) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices, mounts and fanotify need root";
  if (!tktest::LoopToolsPresent()) {
    GTEST_SKIP() << "losetup or mkfs.ext4 is missing";
  }
  std::string error;
  const NTSTATUS started = StartHost(true, &error);
  // Start errors that begin with "fanotify" mean the system does not offer permission events and
  // skip the test; any other error fails it at the ASSERT below.
  if (started != STATUS_SUCCESS && error.rfind("fanotify", 0) == 0) {
    GTEST_SKIP() << "fanotify permission events are not available here: " << error;
  }
  ASSERT_EQ(started, STATUS_SUCCESS) << error;
  ConnectService();
  // Taken before the mount exists, so that the count of 1 further down shows that an open started
  // the worker, and not Start.
  EXPECT_EQ(ThreadsNamed("VolumeOpens"), 0) << "no worker before an open to raise";
  LoopVolume loop(root_);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached here";
  const std::string file = loop.mount_point() + "/notes.txt";
  ASSERT_TRUE(loop.Mount()) << "mount " << loop.device() << ": " << std::strerror(errno);
  { std::ofstream(file) << "kept\n"; }  // the host's own open goes at once

  // 7 is the major number of loop devices. With the minor number it gives the name the feed will
  // use, by which NextVolume picks out this test's device.
  const std::u16string device = driverhost::LiveVolumeDeviceName(7, loop.device_minor());
  std::ifstream claim(root_ + "/" + driverhost::VolumeFeed::kClaimFile);
  pid_t claimer = 0;
  EXPECT_TRUE(claim >> claimer) << "the host claims its loop-image directory";
  EXPECT_EQ(claimer, getpid());
  auto attached = NextVolume(device);
  ASSERT_TRUE(attached.has_value()) << "no volume message for " << loop.device();
  EXPECT_EQ(attached->detached, 0u);
  EXPECT_EQ(attached->external_bus, 1u);
  EXPECT_EQ(attached->storage_bus_type, BusTypeFileBackedVirtual);
  EXPECT_EQ(attached->device_information_present, 1u);
  EXPECT_EQ(attached->file_system_type, FLT_FSTYPE_UNKNOWN) << "ext4 has no filter number";
  const std::u16string dos(attached->dos_name);
  // A letter and a colon. The file names expected below are built on it, as in "E:" +
  // "\notes.txt".
  ASSERT_EQ(dos.size(), 2u);

  // A write by another process asks the service, whose kept refusal of
  // writes fails it with EPERM.
  std::jthread writer(
      [&] { EXPECT_NE(Shell("sh -c 'echo more >> \"" + file + "\"' 2>/dev/null"), 0); });
  // The shell's open is held in the kernel until the reply below, which is why it runs on a
  // thread. It has to be another process, because opens by the host's own process are not raised.
  auto request = Next(wire::SYNC_LOCAL_FILE);
  ASSERT_TRUE(request.has_value());
  wire::FileBody body;
  std::memcpy(&body, request->body.data(), sizeof body);
  EXPECT_EQ(body.operation, wire::kFileWatchedOpen);
  EXPECT_EQ(body.extension_class, 32u);
  EXPECT_EQ(std::u16string(body.file_name), dos + u"\\notes.txt");
  EXPECT_NE(body.desired_access & 0x2u, 0u) << "the open's write intent";
  // The flag 0x2 is the same bit as the write access checked above and refuses writes alone;
  // `reply_flags` of 1 has the verdict kept, so later opens of the file are decided without asking
  // the service.
  wire::FileVerdictReply refuse_writes{};
  refuse_writes.verdict_flags = 0x2;
  refuse_writes.reply_flags = 1;
  ASSERT_TRUE(service_.Reply(request->id, &refuse_writes, sizeof refuse_writes));
  // Joined before the next commands, so that the first write has failed before the second one and
  // the content are checked.
  writer.join();
  EXPECT_EQ(ThreadsNamed("VolumeOpens"), 1) << "the first open to raise started the worker";
  // A read goes on by the kept verdict; another write is refused at once
  // with a block notice.
  EXPECT_EQ(Shell("cat \"" + file + "\" >/dev/null 2>&1"), 0);
  EXPECT_NE(Shell("sh -c 'echo again >> \"" + file + "\"' 2>/dev/null"), 0);
  auto notice = Next(wire::ASYNC_DEVICE_CONTROL_BLOCKED);
  ASSERT_TRUE(notice.has_value());
  wire::DeviceControlBlockedBody blocked;
  std::memcpy(&blocked, notice->body.data(), sizeof blocked);
  EXPECT_EQ(std::u16string(blocked.file_name), dos + u"\\notes.txt");
  {
    // The stream lives in its own block so that it is closed before Unmount: an open file keeps a
    // mount busy.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "kept\n") << "no refused write reached the file";
  }

  loop.Unmount();
  auto detached = NextVolume(device);
  ASSERT_TRUE(detached.has_value()) << "no detach message";
  EXPECT_EQ(detached->detached, 1u);
}

// The driver reads an opened file through the permission event's own
// descriptor: another host's group on the same mount, which would hold an
// open of the host's own until the group closes, never sees one.
TEST_F(VolumeFeedTest, AnotherHostsGroupOnTheMountDoesNotHoldTheDriversReads) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices, mounts and fanotify need root";
  if (Shell("command -v losetup >/dev/null && command -v mkfs.ext4 >/dev/null") != 0) {
    GTEST_SKIP() << "losetup or mkfs.ext4 is missing";
  }
  std::string error;
  const NTSTATUS started = StartHost(true, &error);
  if (started != STATUS_SUCCESS && error.rfind("fanotify", 0) == 0) {
    GTEST_SKIP() << "fanotify permission events are not available here: " << error;
  }
  ASSERT_EQ(started, STATUS_SUCCESS) << error;
  ConnectService();
  LoopVolume loop(root_);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached here";
  const std::string file = loop.mount_point() + "/notes.txt";
  ASSERT_TRUE(loop.Mount()) << "mount " << loop.device() << ": " << std::strerror(errno);
  { std::ofstream(file) << "kept\n"; }
  const std::u16string device = driverhost::LiveVolumeDeviceName(7, loop.device_minor());
  // Waits until the host has attached the volume, so that the read below is one it will raise.
  ASSERT_TRUE(NextVolume(device).has_value()) << "no volume message for " << loop.device();

  // The reader is joined after the foreign group closes, whatever happens.
  std::mutex lock;
  std::condition_variable done_cv;
  // -2 stands for a read that has not ended; `lock` guards the value, which the reader thread sets
  // and the wait below tests.
  int reader_status = -2;
  // Locals are destroyed in reverse order, so declaring the reader before `foreign` makes the
  // group close first and let go of any held open. The other way round, an early return could wait
  // forever for a command whose open is never answered. The optional lets the thread start later,
  // at the emplace.
  std::optional<std::jthread> reader;
  ForeignPermissionGroup foreign(loop.mount_point());
  ASSERT_TRUE(foreign.marked()) << std::strerror(errno);
  // The count is taken before the read starts, so that any growth comes after this point.
  const uint64_t lower_before = LowerOpenCount();
  reader.emplace([&] {
    // cat is a process of its own: the foreign group lets its open through at once, while the host
    // under test raises it to the service.
    const int status = Shell("cat \"" + file + "\" >/dev/null 2>&1");
    std::lock_guard guard(lock);
    reader_status = status;
    done_cv.notify_all();
  });
  auto request = Next(wire::SYNC_LOCAL_FILE);
  ASSERT_TRUE(request.has_value()) << "the read was not asked about";
  wire::FileVerdictReply allow{};
  allow.reply_flags = 1;
  ASSERT_TRUE(service_.Reply(request->id, &allow, sizeof allow));
  {
    std::unique_lock guard(lock);
    // The limit turns a held read into a failed check instead of a hanging test. The predicate
    // also covers a read that ended before the wait began.
    EXPECT_TRUE(done_cv.wait_for(guard, std::chrono::seconds(30), [&] {
      return reader_status != -2;
    })) << "the read waits";
    EXPECT_EQ(reader_status, 0);
  }
  EXPECT_EQ(foreign.held(), 0) << "the host opened the file again";
  // Gives the zero above its meaning: the driver did open the file for reading, and the other
  // group saw nothing of it.
  EXPECT_GT(LowerOpenCount(), lower_before) << "the driver read the file below the filter";
  // Close comes before the join, because a held open would keep the reader waiting, and both come
  // before the unmount, because they may have files of the mount open.
  foreign.Close();
  reader.reset();
  loop.Unmount();
}

}  // namespace
