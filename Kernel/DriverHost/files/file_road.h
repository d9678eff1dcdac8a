// The host's side of the driver's file road: it attaches the driver's
// minifilter to the volumes of the volume table, keeps the file objects of
// injected handles (create, write, set-information, cleanup, close with
// the facts a client gives), and runs the live feed: a fanotify group
// with file-id and directory-name reporting on the watched directories
// whose creates, writes, renames, deletes and closes-after-write are
// raised as the operations a Windows process would have made, with the
// real path and process id, read in batches (one wake per interval); an
// open the host's eBPF feed saw truncate an existing file (O_TRUNC) is
// raised as an overwrite.
// Thread-safety: Start and Stop from one thread; Inject from any thread
// (the handle table is locked); the live feed is read on the host's shared
// feed loop (FeedReader, Loop::share), one reader at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kernel/DriverHost/feeds/feed_reader.h"
#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace driverhost {

using kernelemu::NTSTATUS;

struct FileOperationRequest {
  wire::InjectFileOperation op{};
  std::u16string name;    // creates: the NT path
  std::u16string target;  // renames: the destination NT path
};

// False with the reason when the payload is malformed.
bool DecodeFileOperation(const uint8_t* data, size_t size, FileOperationRequest* out,
                         std::string* error);
std::vector<uint8_t> EncodeFileOperation(const FileOperationRequest& request);

// The operations of an image's load as the driver sees one: `process_id`
// opens the image at `nt_path` for execution (on handle `handle_id`), then
// closes it. The open's status is the load's verdict (STATUS_VIRUS_INFECTED
// when refused).
std::vector<FileOperationRequest> ImageLoadOperations(uint64_t process_id,
                                                      const std::u16string& nt_path,
                                                      uint32_t handle_id);
// The operations of `process_id` creating the file at `nt_path` (the
// driver records it as the file's creator): a create that made the file,
// its cleanup and close. A driver file's load by the system while its
// creator runs is attributed to that creator.
std::vector<FileOperationRequest> FileCreationOperations(uint64_t process_id,
                                                         const std::u16string& nt_path,
                                                         uint32_t handle_id);

class FileRoad {
 public:
  ~FileRoad() { Stop(); }

  // Attaches the minifilter to every volume of the volume table (C: as the
  // boot partition); volumes already attached stay as they are.
  static void AttachHostVolumes();

  // Runs one injected operation: STATUS_INVALID_PARAMETER for an unknown
  // handle or a create of a handle id in use, STATUS_INSUFFICIENT_RESOURCES
  // past the handle limit, STATUS_OBJECT_PATH_NOT_FOUND for a name on no
  // attached volume; else the operation's final status.
  NTSTATUS Inject(const FileOperationRequest& request);

  // Starts the live feed on `directories` (the files directly in them)
  // and on the whole file systems that hold `mounts`. False with the
  // reason when fanotify, file-id reporting or a mark is refused (not
  // root, or a file system without file ids). The reader wakes at most
  // once per `batch_ms`, and each wake reads the events queued by then:
  // a host whose jobs write all the time costs one wake per interval, not
  // one per write; an event is raised at most that much later (the file
  // reports are notices, no operation waits for them). A wake reads a
  // bounded number of them, so that the feeds it shares its thread with
  // are not held behind a writer's flood; one that leaves events queued
  // is followed by the next at once, after their turns.
  bool Start(const std::vector<std::string>& directories, const std::vector<std::string>& mounts,
             std::string* error, int batch_ms = kFileBatchMs);
  void Stop();
  // An open of `pid` for writing with O_TRUNC of `path` (relative to the
  // process's `directory_fd`, AT_FDCWD its working directory), as the
  // host's eBPF feed saw it enter: the file it names now (looked up through
  // the process's own links) is noted, and the feed's next open of that
  // process on that file is raised as an overwrite (a Windows open that
  // replaces an existing file's content). Any thread; the notes kept are
  // bounded (kMaxTruncations, the oldest goes first).
  void NoteTruncation(uint32_t pid, int32_t directory_fd, const std::string& path);
  // Hands on, before the feed raises an open, what the eBPF feed saw so far
  // (its truncations); the host's, called on the reader's thread. Set
  // before Start.
  void SetTruncationDrain(std::function<void()> drain) { truncation_drain_ = std::move(drain); }
  static constexpr size_t kMaxTruncations = 256;
  // Live events raised so far.
  uint64_t LiveEvents() const { return live_events_; }
  // Wakes of the reader that found events.
  uint64_t Wakeups() const { return wakeups_; }

  // The interval of the live feed's reads: well inside what a file report
  // may lag behind its operation, and some 50 wakes a second at most.
  static constexpr int kFileBatchMs = 20;

 private:
  struct LiveOpen {
    std::unique_ptr<kernelemu::FileObject> file;
    uint64_t process_id;
  };
  // Reads and raises the events one wake found; false ends the reader.
  bool ReadEvents(const pollfd& source);
  void HandleEvent(const void* metadata);
  std::string DirectoryOf(const void* file_handle);
  void LiveCreate(uint64_t pid, const std::string& path, bool created);
  void LiveWrite(uint64_t pid, const std::string& path);
  void LiveClose(uint64_t pid, const std::string& path);
  void LiveDelete(uint64_t pid, const std::string& path);
  void LiveRename(uint64_t pid, const std::string& from, const std::string& to);
  void CloseOpen(LiveOpen& open);
  // Whether a truncation of the file at `path` by `pid` was noted (its
  // notes are then taken off).
  bool TakeTruncation(uint64_t pid, const std::string& path);

  struct Truncation {
    uint64_t pid;
    dev_t device;
    ino_t inode;
  };
  std::mutex truncations_lock_;
  std::deque<Truncation> truncations_;  // under truncations_lock_, oldest first
  std::function<void()> truncation_drain_;

  std::mutex lock_;  // guards handles_
  std::map<uint32_t, std::shared_ptr<kernelemu::FileObject>> handles_;

  int fanotify_fd_ = -1;
  std::vector<int> mount_fds_;
  FeedReader reader_;
  // Reader thread only:
  bool more_queued_ = false;  // the last wake left events queued
  std::map<std::pair<uint64_t, std::string>, LiveOpen> live_;
  // A folder's path as last resolved from its file handle, with the device
  // and inode it had: a folder renamed since (or swapped for a link) no
  // longer has them at that path and is resolved again.
  struct CachedDirectory {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::map<std::string, CachedDirectory> directories_;  // file handle bytes -> folder
  std::atomic<uint64_t> live_events_{0};
  std::atomic<uint64_t> wakeups_{0};
};

}  // namespace driverhost
