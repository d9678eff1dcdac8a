// The live feed of volumes and device control. The host's external block
// devices become volumes of the driver: every attached loop device (a
// file-backed virtual disk) and every USB disk of /sys/block, with its
// partitions, mounted or not; each gets a volume device name, a drive
// letter and the storage descriptor strings sysfs gives, and is attached
// through the filter's instance setup (a RAW volume, one that no file
// system of the mount table holds, is not attached, as on Windows). A
// volume that goes away, or whose mount changes, is detached (and
// attached again). The permission group: the mounts of these volumes are
// marked for open permission events; each open by another process runs the
// driver's create path as that process (access from the open flags), and a
// refusal (device control) fails the open with EPERM. The volume table is
// rescanned on every change of the mount table and every event of a block
// device the kernel sends (a loop device attached or detached, a disk
// added, removed or changed), and only once a minute besides; where
// the kernel's device events cannot be had, at least every `rescan_ms`.
// Needs root for the permission group (CAP_SYS_ADMIN); Start says plainly
// why it failed.
// Thread-safety: Start and Stop from one thread; Volumes from any thread.
// One scanning and reading thread (FeedReader) and one worker that runs the creates, so
// the driver's own opens of a file on a marked mount are answered while a
// create waits for the service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/feeds/feed_reader.h"
#include "Kernel/KernelEmu/kernel_filter.h"

namespace driverhost {

struct LiveVolume {
  std::string block_name;    // "loop3", "sdb1"
  std::string backing_file;  // loop devices: the image
  uint32_t major = 0, minor = 0;
  std::u16string device_name;  // \Device\HarddiskVolumeN
  std::u16string dos_name;     // E:
  std::string mount_point;     // empty when not mounted
  std::string filesystem;      // of the mount table ("ext4")
  uint32_t bus_type = 0;
  bool read_only = false;
  std::string vendor_id, product_id, serial_number;
};

// The filter's file-system type of a mount table's type ("vfat" FAT,
// "exfat" exFAT, "iso9660" CDFS, "udf" UDF, "ntfs"/"ntfs3" NTFS, ...); a
// type the filter has no number for (ext4, xfs, btrfs) is unknown (0).
uint32_t FilterFileSystemType(std::string_view mount_type);

// The device name a live block device gets: loop devices from
// HarddiskVolume100 on (by minor number), other disks from 400 on.
std::u16string LiveVolumeDeviceName(uint32_t major, uint32_t minor);

class VolumeFeed {
 public:
  ~VolumeFeed() { Stop(); }
  // `device_control` starts the permission group; with `loop_directories`
  // only loop devices whose image lies in one of them are taken (tests keep
  // to their own), and the directories are claimed for the time the feed
  // runs: a feed without directories of its own leaves loop devices whose
  // image lies in a directory another live host claims.
  bool Start(uint32_t rescan_ms, bool device_control, std::string* error,
             std::vector<std::string> loop_directories = {});
  // Detaches the volumes it attached; opens still waiting are let through.
  void Stop();
  // The volumes attached now.
  std::vector<LiveVolume> Volumes();
  // Scans the tables as a rescan does, without attaching (tests give
  // copies of sysfs and the mount table).
  static std::vector<LiveVolume> ReadTables(const std::string& sysfs_block,
                                            const std::string& mountinfo);
  // The file in a loop-image directory that names the claiming host's pid.
  static constexpr char kClaimFile[] = ".tarnvik-volume-host";
  // True when a directory holding `image` (at any depth) is claimed by a
  // live process other than this one.
  static bool ClaimedElsewhere(const std::string& image);

 private:
  struct Open {
    int fd;
    int pid;
  };
  // One wake of the reader: a rescan on a mount change or a time-out, and
  // the permission events read.
  bool OnWake(const pollfd* sources);
  void Rescan();
  // The socket of the kernel's device events (-1 when it cannot be had).
  static int OpenDeviceEvents();
  // Reads every queued device event; true when one was of a block device
  // (or events were lost).
  bool BlockDeviceChanged();
  void HandlePermission(int fd, int pid);
  void Work();
  kernelemu::NTSTATUS RaiseOpen(int fd, int pid);
  void Respond(int fd, bool allow);

  std::vector<std::string> loop_directories_;
  uint32_t rescan_ms_ = 100;
  int fanotify_fd_ = -1;
  int mountinfo_fd_ = -1;
  int device_events_fd_ = -1;
  FeedReader reader_;
  std::thread worker_;  // started by the first open to raise, under lock_
  std::mutex lock_;     // guards volumes_, queue_, stopping_, the worker's start
  std::condition_variable queued_;
  std::map<std::u16string, LiveVolume> volumes_;  // by device name
  std::deque<Open> queue_;
  bool stopping_ = false;
};

}  // namespace driverhost
