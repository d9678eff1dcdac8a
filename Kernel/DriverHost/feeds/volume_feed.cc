/*
 * Finds the file-backed loop disks and USB disks under sysfs, matches them with the mount table
 * and attaches each mounted one to the emulated filter layer as a volume. Start takes an inventory
 * through Rescan and then hands OnWake to the reader, which rescans on mount changes, block device
 * events or a time-out. With device control on, opens on the attached mounts arrive as fanotify
 * permission events: the reader queues them, and one worker raises each as an IRP_MJ_CREATE and
 * answers with the result. lock_ guards volumes_, queue_ and stopping_, which the two threads and
 * outside callers share. Stop must end the reader and the worker before it detaches volumes and
 * closes descriptors.
 */
#include "Kernel/DriverHost/feeds/volume_feed.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "Kernel/DriverHost/feeds/permission_groups.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "winemu/files/volumes/volumes.h"

namespace driverhost {

using namespace kernelemu;

namespace {

// The block major of loop devices. LiveVolumeDeviceName uses it to number their volumes apart from
// those of other disks.
constexpr uint32_t kLoopMajor = 7;
constexpr char kSysBlock[] = "/sys/block";
// Read as a table by ReadMounts, and also held open by Start, since poll reports POLLPRI on it
// when the mount table changes.
constexpr char kMountInfo[] = "/proc/self/mountinfo";
// With the kernel's device events, a rescan on a time-out is only a
// backstop for an event that never came (events lost to a full buffer
// rescan at once), so an idle host rarely wakes for it.
constexpr int kBackstopRescanMs = 60 * 1000;
// The system process, which mounts and unmounts volumes.
constexpr uint64_t kSystemProcessId = 4;
constexpr uint32_t FILE_READ_DATA = 0x1;
constexpr uint32_t FILE_WRITE_DATA = 0x2;
constexpr uint32_t FILE_APPEND_DATA = 0x4;
constexpr uint32_t SYNCHRONIZE = 0x100000;
constexpr uint32_t kShareAll = 0x7;
// A create disposition, not an option flag: RaiseOpen shifts it into the top byte of the create
// options.
constexpr uint32_t FILE_OPEN = 1;
constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x40;
constexpr uint64_t FILE_OPENED = 1;

// A file that is missing or unreadable gives an empty string, not an error. Callers rely on that:
// an empty backing_file means a detached loop device, an empty claim means no owner.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The lambda takes unsigned char because isspace is undefined for negative values. The second
// erase turns the reverse iterator back with base(), which points just past the last character
// kept.
std::string Trimmed(std::string text) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), space));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), space).base(), text.end());
  return text;
}

// "8:17" gives 8 and 17. On false, major may already have been written, so the outputs count only
// after true.
bool ParseDev(const std::string& text, uint32_t* major, uint32_t* minor) {
  return std::sscanf(text.c_str(), "%u:%u", major, minor) == 2;
}

// Mount points decode the table's octal escapes ("\040" for a space).
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Three characters must follow the backslash. In "a\040b" the backslash is at 1, "040" is read
    // in base 8 as 32, a space, and i moves to 4, so the loop goes on at "b".
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Mount {
  std::string point;
  std::string filesystem;
};

// major:minor -> the first mount of the whole file system.
std::map<std::pair<uint32_t, uint32_t>, Mount> ReadMounts(const std::string& mountinfo) {
  // emplace keeps the entry already there, so a file system mounted in several places stays tied
  // to the first line that names it.
  std::map<std::pair<uint32_t, uint32_t>, Mount> mounts;
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    std::string field, filesystem;
    // The number of optional fields before the "-" differs from line to line, so they are skipped
    // up to it. The file system type is the field right after.
    while (fields >> field && field != "-") {
    }
    fields >> filesystem;
    uint32_t major = 0, minor = 0;
    // A root other than "/" is a bind mount of a subdirectory. Its paths would not start at the
    // volume's root, so it can't serve as the mount point.
    if (root != "/" || !ParseDev(dev, &major, &minor)) continue;
    mounts.emplace(std::make_pair(major, minor), Mount{Unescape(point), filesystem});
  }
  return mounts;
}

// The first "serial" file among the device's ancestors (USB devices keep
// it a few levels up).
std::string SerialOf(const std::filesystem::path& device) {
  // sysfs entries are symbolic links. Only the resolved path has the real parent devices above it,
  // so the climb starts from there, and it ends after eight levels or at the first error.
  std::error_code ec;
  std::filesystem::path at = std::filesystem::canonical(device, ec);
  for (int i = 0; !ec && i < 8 && at.has_parent_path(); ++i, at = at.parent_path()) {
    if (std::filesystem::exists(at / "serial", ec)) return Trimmed(ReadLine(at / "serial"));
  }
  return {};
}

}  // namespace

// Matches the whole name, case included. An empty type or one not in the table gives
// FLT_FSTYPE_UNKNOWN, and Rescan attaches the volume all the same.
uint32_t FilterFileSystemType(std::string_view mount_type) {
  static constexpr struct {
    std::string_view name;
    uint32_t type;
  } kTypes[] = {
      {"ntfs", FLT_FSTYPE_NTFS},    {"ntfs3", FLT_FSTYPE_NTFS}, {"vfat", FLT_FSTYPE_FAT},
      {"msdos", FLT_FSTYPE_FAT},    {"fat", FLT_FSTYPE_FAT},    {"exfat", FLT_FSTYPE_EXFAT},
      {"iso9660", FLT_FSTYPE_CDFS}, {"udf", FLT_FSTYPE_UDF},    {"cifs", FLT_FSTYPE_LANMAN},
      {"smb3", FLT_FSTYPE_LANMAN},  {"nfs", FLT_FSTYPE_NFS},    {"nfs4", FLT_FSTYPE_NFS},
  };
  for (const auto& known : kTypes) {
    if (known.name == mount_type) return known.type;
  }
  return FLT_FSTYPE_UNKNOWN;
}

// Loop device 7:3 becomes \Device\HarddiskVolume103, and 8:17 becomes \Device\HarddiskVolume417.
// The name depends on the device numbers alone, so it stays the same from one rescan to the next,
// which Rescan needs to match old entries with new ones.
std::u16string LiveVolumeDeviceName(uint32_t major, uint32_t minor) {
  const uint32_t number = major == kLoopMajor ? 100 + minor : 400 + minor;
  const std::string text = "\\Device\\HarddiskVolume" + std::to_string(number);
  return std::u16string(text.begin(), text.end());
}

// Takes both paths as parameters and touches no member state. Unmounted volumes are listed too,
// with an empty mount_point; leaving them out is up to Rescan. A sysfs directory that can't be
// opened gives an empty list.
std::vector<LiveVolume> VolumeFeed::ReadTables(const std::string& sysfs_block,
                                               const std::string& mountinfo) {
  const auto mounts = ReadMounts(mountinfo);
  std::vector<LiveVolume> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sysfs_block, ec)) {
    const std::string name = entry.path().filename().string();
    const std::filesystem::path dir = entry.path();
    LiveVolume disk;
    disk.block_name = name;
    if (name.rfind("loop", 0) == 0) {
      disk.backing_file = Trimmed(ReadLine(dir / "loop" / "backing_file"));
      if (disk.backing_file.empty()) continue;  // not attached
      disk.bus_type = BusTypeFileBackedVirtual;
      disk.vendor_id = "Linux";
      disk.product_id = "Loop Device";
      disk.serial_number = name;
    } else {
      // The resolved path runs through every bus the disk hangs on, so "/usb" in it marks a USB
      // disk. Internal disks are dropped here and never reach Rescan.
      const std::string real = std::filesystem::canonical(dir, ec).string();
      if (ec || real.find("/usb") == std::string::npos) continue;  // not an external disk
      disk.bus_type = BusTypeUsb;
      disk.vendor_id = Trimmed(ReadLine(dir / "device" / "vendor"));
      disk.product_id = Trimmed(ReadLine(dir / "device" / "model"));
      disk.serial_number = SerialOf(dir / "device");
    }
    disk.read_only = ReadLine(dir / "ro") == "1";
    // The partitions are the volumes; a disk without any is one itself.
    std::vector<std::filesystem::path> parts;
    for (const auto& sub : std::filesystem::directory_iterator(dir, ec)) {
      const std::string sub_name = sub.path().filename().string();
      // sysfs nests partitions in the disk's directory: sdb1 lies inside sdb and has a "partition"
      // file. Both tests are needed, as the directory also holds entries that are no partitions.
      if (sub_name.rfind(name, 0) == 0 && std::filesystem::exists(sub.path() / "partition", ec)) {
        parts.push_back(sub.path());
      }
    }
    if (parts.empty()) parts.push_back(dir);
    for (const auto& part : parts) {
      // Each partition starts as a copy of its disk, so bus, vendor, serial, backing file and
      // read-only state are the disk's; the names, device numbers and mount are its own.
      LiveVolume volume = disk;
      volume.block_name = part.filename().string();
      if (!ParseDev(ReadLine(part / "dev"), &volume.major, &volume.minor)) continue;
      volume.device_name = LiveVolumeDeviceName(volume.major, volume.minor);
      if (auto it = mounts.find({volume.major, volume.minor}); it != mounts.end()) {
        volume.mount_point = it->second.point;
        volume.filesystem = it->second.filesystem;
      }
      out.push_back(std::move(volume));
    }
  }
  return out;
}

bool VolumeFeed::Start(uint32_t rescan_ms, bool device_control, std::string* error,
                       std::vector<std::string> loop_directories) {
  // Makes a second Start begin from nothing: old threads, volumes, descriptors and claims are gone
  // before new ones are made.
  Stop();
  loop_directories_ = std::move(loop_directories);
  for (const std::string& directory : loop_directories_) {
    // The claim holds this process id. ClaimedElsewhere in another host finds it and leaves the
    // images below the directory alone.
    std::ofstream(directory + "/" + kClaimFile, std::ios::trunc) << getpid() << "\n";
  }
  // A zero would make the reader's time-out zero and have it rescan without pause.
  rescan_ms_ = std::max<uint32_t>(rescan_ms, 1);
  if (device_control) {
    // Permission events need a content class group. FAN_REPORT_TID makes event->pid a thread id,
    // which OpenFlagsOf needs to read the system call that very thread is waiting in.
    fanotify_fd_ =
        fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_LARGEFILE);
    if (fanotify_fd_ < 0) {
      *error = std::string("fanotify_init: ") + std::strerror(errno);
      return false;
    }
    // Released before the notification groups when the host dies
    // (permission_groups.h).
    fanotify_fd_ = RaisePermissionGroup(fanotify_fd_, PermissionGroupPlace::kVolume);
  }
  mountinfo_fd_ = open(kMountInfo, O_RDONLY | O_CLOEXEC);
  device_events_fd_ = OpenDeviceEvents();
  if (!reader_.Prepare(error)) {
    Stop();
    return false;
  }
  {
    std::lock_guard guard(lock_);
    stopping_ = false;
  }
  // Runs before the reader starts, so volumes mounted already are attached when Start returns and
  // no other thread is rescanning meanwhile.
  Rescan();
  FeedReader::Loop loop;
  loop.name = "VolumeFeed";
  loop.sources = [this] {
    // Mount changes, the device events, then the permission events.
    std::vector<pollfd> sources = {{mountinfo_fd_, POLLPRI, 0}, {device_events_fd_, POLLIN, 0}};
    // Comes last because it is optional: OnWake finds the mount table at index 0 and the device
    // events at index 1 in either case.
    if (fanotify_fd_ >= 0) sources.push_back({fanotify_fd_, POLLIN, 0});
    return sources;
  };
  loop.handle = [this](const pollfd* sources) { return OnWake(sources); };
  // With rescan_ms at 2000, the time-out is 60000 ms when device events are available. Without
  // them it stays 2000 ms, as polling is then the only way to see a new device.
  loop.timeout_ms = device_events_fd_ >= 0
                        ? std::max(kBackstopRescanMs, static_cast<int>(rescan_ms_))
                        : static_cast<int>(rescan_ms_);
  if (!reader_.Start(std::move(loop), error)) {
    Stop();
    return false;
  }
  return true;
}

// The order matters. stopping_ bars new entries in the queue, the reader ends before the join
// because HandlePermission on it can start the worker, and the volumes are detached only once
// neither thread uses them. Start also calls this to undo a partial start.
void VolumeFeed::Stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  queued_.notify_all();
  reader_.Stop();
  if (worker_.joinable()) worker_.join();
  // Swapped out under the lock and dealt with after it, so the answers and DetachVolume run
  // without lock_ held.
  std::map<std::u16string, LiveVolume> volumes;
  std::deque<Open> queue;
  {
    std::lock_guard guard(lock_);
    volumes.swap(volumes_);
    queue.swap(queue_);
  }
  // An open the worker didn't take is allowed, so no process is left waiting on the stopped feed.
  // This must come before fanotify_fd_ is closed, as Respond writes to it.
  for (const Open& open : queue) Respond(open.fd, true);
  ScopedCallerProcess system(kSystemProcessId);
  for (const auto& [device, volume] : volumes) (void)DetachVolume(device);
  // Closing the group lets every open still waiting go on.
  for (int* fd : {&fanotify_fd_, &mountinfo_fd_, &device_events_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  for (const std::string& directory : loop_directories_) {
    const std::string claim = directory + "/" + kClaimFile;
    // The claim is removed only while it still names this process; another host may have written
    // its own id there since.
    if (Trimmed(ReadLine(claim)) == std::to_string(getpid())) (void)unlink(claim.c_str());
  }
  loop_directories_.clear();
}

// Returns copies made under the lock, so the caller's list stays valid while the reader rescans.
std::vector<LiveVolume> VolumeFeed::Volumes() {
  std::lock_guard guard(lock_);
  std::vector<LiveVolume> out;
  for (const auto& [device, volume] : volumes_) out.push_back(volume);
  return out;
}

// Walks up from the image: for "/a/b/disk.img" it tries the claim in "/a/b", then in "/a", and
// gives up before the root directory.
bool VolumeFeed::ClaimedElsewhere(const std::string& image) {
  std::string directory = image;
  for (;;) {
    const size_t slash = directory.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    directory.resize(slash);
    const std::string owner = Trimmed(ReadLine(directory + "/" + kClaimFile));
    if (owner.empty()) continue;
    char* end = nullptr;
    const long pid = std::strtol(owner.c_str(), &end, 10);
    // Text that isn't wholly a positive number is no claim. The check also keeps zero and negative
    // values from kill, which would take them as process groups.
    if (end == owner.c_str() || *end != '\0' || pid <= 0) continue;
    // Signal 0 only tests whether the process exists, and EPERM means it does but belongs to
    // another user. A claim left by a dead process, or this host's own, doesn't count, and the
    // walk goes on upwards.
    if (pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return true;
  }
}

// Compares the tables with volumes_, detaches what is gone or moved, then attaches what is new.
// Start calls it before the reader runs; after that OnWake calls it on the reader's thread.
void VolumeFeed::Rescan() {
  // Mounts and unmounts are the system's doing, not the host's.
  ScopedCallerProcess system(kSystemProcessId);
  std::vector<LiveVolume> seen = ReadTables(kSysBlock, kMountInfo);
  std::map<std::u16string, LiveVolume> wanted;
  for (LiveVolume& v : seen) {
    // With directories given, only images below them are taken. The check for '/' after the prefix
    // keeps "/srv/img" from matching "/srv/img2/a.iso". USB disks have no backing file and pass
    // both filters.
    if (!v.backing_file.empty() && !loop_directories_.empty() &&
        std::none_of(loop_directories_.begin(), loop_directories_.end(), [&](const auto& d) {
          return v.backing_file.size() > d.size() && v.backing_file.compare(0, d.size(), d) == 0 &&
                 v.backing_file[d.size()] == '/';
        })) {
      continue;
    }
    if (!v.backing_file.empty() && loop_directories_.empty() && ClaimedElsewhere(v.backing_file)) {
      continue;
    }
    // The pair builds its key first, so device_name is copied before v is moved from.
    wanted.emplace(v.device_name, std::move(v));
  }
  std::lock_guard guard(lock_);
  // Gone, or mounted elsewhere: detached (and attached again below).
  for (auto it = volumes_.begin(); it != volumes_.end();) {
    auto now = wanted.find(it->first);
    if (now != wanted.end() && now->second.mount_point == it->second.mount_point) {
      // An unchanged volume leaves wanted, so what remains there after the loop is just what has
      // to be attached.
      wanted.erase(now);
      ++it;
      continue;
    }
    if (fanotify_fd_ >= 0 && !it->second.mount_point.empty()) {
      (void)fanotify_mark(fanotify_fd_, FAN_MARK_REMOVE | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                          it->second.mount_point.c_str());
    }
    (void)DetachVolume(it->first);
    it = volumes_.erase(it);
  }
  // Letters in use come from winemu's own volumes and from those this feed attached earlier.
  std::set<char> letters;
  for (const winemu::Volume& v : winemu::ListVolumes()) letters.insert(v.letter);
  for (const auto& [device, v] : volumes_) {
    if (!v.dos_name.empty()) letters.insert(static_cast<char>(v.dos_name[0]));
  }
  for (auto& [device, volume] : wanted) {
    // An unmounted volume holds no file system the driver attaches to.
    if (volume.mount_point.empty()) continue;
    for (char letter = 'D'; letter <= 'Y'; ++letter) {
      // insert tells in one step whether the letter was free, and reserves it for the rest of this
      // pass. If D to Y are all taken, dos_name stays empty and the volume is attached without a
      // letter.
      if (letters.insert(letter).second) {
        volume.dos_name = {static_cast<char16_t>(letter), u':'};
        break;
      }
    }
    VolumeFacts facts;
    facts.device_name = volume.device_name;
    facts.dos_name = volume.dos_name;
    facts.linux_root = volume.mount_point;
    facts.filesystem_type = FilterFileSystemType(volume.filesystem);
    facts.bus_type = volume.bus_type;
    facts.vendor_id = volume.vendor_id;
    facts.product_id = volume.product_id;
    facts.serial_number = volume.serial_number;
    facts.writable = !volume.read_only;
    // A volume that fails to attach isn't recorded, so the next rescan finds it new and tries
    // again.
    if (!NT_SUCCESS(AttachVolume(facts))) continue;
    // The mark follows the attach, so opens are held only once there is a volume to raise them on.
    if (fanotify_fd_ >= 0) {
      (void)fanotify_mark(fanotify_fd_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                          volume.mount_point.c_str());
    }
    volumes_.emplace(device, std::move(volume));
  }
}

// Runs on the reader's thread. A rescan comes before the permission events, so opens read in the
// same wake are matched against the current volumes.
bool VolumeFeed::OnWake(const pollfd* sources) {
  const pollfd& mounts = sources[0];
  const pollfd& devices = sources[1];
  const pollfd* permissions = fanotify_fd_ >= 0 ? &sources[2] : nullptr;
  // No source reporting anything means the wait ran out, which is the backstop rescan's turn.
  const bool timed_out = mounts.revents == 0 && devices.revents == 0 &&
                         (permissions == nullptr || permissions->revents == 0);
  const bool block_changed = devices.revents != 0 && BlockDeviceChanged();
  if (timed_out || mounts.revents != 0 || block_changed) Rescan();
  if (permissions == nullptr || (permissions->revents & POLLIN) == 0) return true;
  // The buffer is read as event structures, so it needs their alignment. One read can bring
  // several events, which the loop below walks by their own lengths.
  alignas(fanotify_event_metadata) char buffer[8192];
  const ssize_t n = read(fanotify_fd_, buffer, sizeof buffer);
  if (n <= 0) return true;
  auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
  ssize_t left = n;
  while (FAN_EVENT_OK(event, left)) {
    // An event without a descriptor, such as a queue overflow, has nothing to answer. For the
    // others, HandlePermission takes over the descriptor.
    if (event->vers == FANOTIFY_METADATA_VERSION && event->fd >= 0) {
      HandlePermission(event->fd, event->pid);
    }
    event = FAN_EVENT_NEXT(event, left);
  }
  return true;
}

// A return of -1 isn't fatal: Start then falls back to rescanning every rescan_ms.
int VolumeFeed::OpenDeviceEvents() {
  const int fd =
      socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's own events
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the socket is empty, even once a block event was found, so that one burst of events
// leads to one rescan and not to one for each message.
bool VolumeFeed::BlockDeviceChanged() {
  // Each message: "action@devpath", then NUL-separated KEY=value fields.
  static constexpr std::string_view kBlock = "SUBSYSTEM=block";
  bool changed = false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = recv(device_events_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      // Events lost to a full buffer may have been of block devices.
      if (errno == ENOBUFS) changed = true;
      if (errno == EINTR || errno == ENOBUFS) continue;
      return changed;
    }
    const std::string_view message(buffer, static_cast<size_t>(n));
    // Once changed is set, further messages are taken off the socket but not parsed. The
    // comparison covers a whole field, so a longer value that begins with "block" doesn't match.
    for (size_t at = 0; at < message.size() && !changed;) {
      size_t end = message.find('\0', at);
      if (end == std::string_view::npos) end = message.size();
      changed = message.substr(at, end - at) == kBlock;
      at = end + 1;
    }
  }
}

// Each descriptor is answered exactly once, here or through the queue; without an answer the
// opening process stays blocked.
void VolumeFeed::HandlePermission(int fd, int tid) {
  // The host's own opens (the driver reading a file) go at once; the
  // others wait for the worker.
  if (ProcessOfThread(tid) == static_cast<uint64_t>(getpid())) {
    Respond(fd, true);
    return;
  }
  {
    std::lock_guard guard(lock_);
    // Tested under the same lock that Stop sets it under, so nothing enters the queue after Stop
    // has emptied it.
    if (!stopping_) {
      // The worker starts with the first open it is to raise.
      if (!worker_.joinable()) {
        try {
          worker_ = std::thread([this] { Work(); });
        } catch (const std::system_error&) {
          Respond(fd, true);  // no worker for now: the open goes on
          return;
        }
      }
      queue_.push_back({fd, tid});
      queued_.notify_one();
      return;
    }
  }
  Respond(fd, true);
}

// Leaves only when the queue is empty, so opens queued before Stop are still put to the driver.
// The lock covers just the pop, and the reader can queue more while an open is being raised.
void VolumeFeed::Work() {
  kernelemu::NameThisThread("VolumeOpens");
  for (;;) {
    Open open{};
    {
      std::unique_lock guard(lock_);
      queued_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      open = queue_.front();
      queue_.pop_front();
    }
    // A failure status from the driver denies the open. Here open.pid is the thread id that
    // HandlePermission queued.
    Respond(open.fd, NT_SUCCESS(RaiseOpen(open.fd, open.pid)));
  }
}

namespace {

// The open flags of the system call the thread waits in (openat, open,
// creat or openat2); false when they cannot be read.
bool OpenFlagsOf(int tid, uint32_t* flags) {
  // The thread is blocked in its open until Respond answers, so its system call and arguments can
  // still be read. The flags are argument 2 of openat but argument 1 of open, which has no
  // directory argument.
  ProcSyscall call;
  if (!ReadProcSyscall(tid, &call)) return false;
  const long number = call.number;
  const uint64_t* args = call.args;
  if (number == SYS_openat) {
    *flags = static_cast<uint32_t>(args[2]);
    return true;
  }
#ifdef SYS_open
  if (number == SYS_open) {
    *flags = static_cast<uint32_t>(args[1]);
    return true;
  }
#endif
#ifdef SYS_creat
  // creat has no flags argument; these are the ones it stands for by definition.
  if (number == SYS_creat) {
    *flags = O_WRONLY | O_CREAT | O_TRUNC;
    return true;
  }
#endif
#ifdef SYS_openat2
  if (number == SYS_openat2) {
    // struct open_how begins with the u64 flags.
    uint64_t how = 0;
    // Argument 2 is an address in the caller's memory, so the flags are copied from there. A short
    // read returns false.
    const bool ok = ProcMemory(tid).Read(args[2], &how, sizeof how) == sizeof how;
    *flags = static_cast<uint32_t>(how);
    return ok;
  }
#endif
  return false;
}

}  // namespace

// Returns the driver's verdict on the open. Whatever can't be put to the driver gives success and
// so goes ahead: a directory, a descriptor without a path, or a file outside the attached volumes.
NTSTATUS VolumeFeed::RaiseOpen(int fd, int tid) {
  const std::string path = DescriptorPath(fd);
  struct stat st {};
  if (path.empty() || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return STATUS_SUCCESS;
  std::u16string nt;
  {
    std::lock_guard guard(lock_);
    for (const auto& [device, volume] : volumes_) {
      const std::string& root = volume.mount_point;
      // With HarddiskVolume417 on "/mnt/usb", the path "/mnt/usb/a/b.txt" leaves "/a/b.txt" and
      // becomes \Device\HarddiskVolume417\a\b.txt. The '/' check keeps "/mnt/usb2" from matching.
      if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
          path[root.size()] == '/') {
        std::string rest = path.substr(root.size());
        std::replace(rest.begin(), rest.end(), '/', '\\');
        nt = device + std::u16string(rest.begin(), rest.end());
        break;
      }
    }
  }
  if (nt.empty()) return STATUS_SUCCESS;
  // Without the open's own flags the open counts as a read.
  uint32_t flags = O_RDONLY;
  (void)OpenFlagsOf(tid, &flags);
  // O_RDWR gives 0x100003, and O_WRONLY with O_APPEND gives 0x100006. The access mode is a two-bit
  // value and not a set of flags, hence the comparisons.
  uint32_t access = SYNCHRONIZE;
  const uint32_t mode = flags & O_ACCMODE;
  if (mode == O_RDONLY || mode == O_RDWR) access |= FILE_READ_DATA;
  if (mode == O_WRONLY || mode == O_RDWR) access |= FILE_WRITE_DATA;
  if (flags & O_APPEND) access |= FILE_APPEND_DATA;
  std::unique_ptr<FileObject> file = MakeFileObject(nt);
  if (file == nullptr) return STATUS_SUCCESS;
  CallbackData data;
  data.major = IRP_MJ_CREATE;
  data.requestor_process_id = ProcessOfThread(tid);
  data.requestor_thread_id = static_cast<uint64_t>(tid);
  data.file_object = file.get();
  data.create.desired_access = access;
  data.create.share_access = kShareAll;
  // The top byte is the disposition and the low 24 bits are the options, here 0x01000040.
  data.create.options = (FILE_OPEN << 24) | FILE_NON_DIRECTORY_FILE;
  // The driver's own reads of the file use the event's descriptor.
  HeldOpenScope held(path, fd);
  const NTSTATUS status = RaiseOperation(data, STATUS_SUCCESS, FILE_OPENED);
  // Only a create that succeeded is paired with a cleanup, raised for the same requestor and file
  // object. It follows at once, so it doesn't mark the moment the process closes its file.
  if (NT_SUCCESS(status)) {
    CallbackData cleanup;
    cleanup.major = IRP_MJ_CLEANUP;
    cleanup.requestor_process_id = data.requestor_process_id;
    cleanup.requestor_thread_id = data.requestor_thread_id;
    cleanup.file_object = file.get();
    (void)RaiseOperation(cleanup, STATUS_SUCCESS, 0);
  }
  CloseFileObject(file.get());
  return status;
}

// Takes ownership of fd and closes it in every case. The answer names the event by its descriptor
// number, so it must be written before the close.
void VolumeFeed::Respond(int fd, bool allow) {
  fanotify_response response{fd, static_cast<uint32_t>(allow ? FAN_ALLOW : FAN_DENY)};
  // Fails only while the group closes, which lets the open go as well.
  if (fanotify_fd_ >= 0) (void)!write(fanotify_fd_, &response, sizeof response);
  close(fd);
}

}  // namespace driverhost
