// The multi-path road of get-file: counting the starts of an acquisition
// across restarts, the walk under the policy's limits, and the store of
// every walked entry into "upload.zip" with the streamed manifest and the
// response contents.
#include <sys/vfs.h>

#include <chrono>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "foundation/compression/compress_lib.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/platform_hash.h"
#include "platform/paths/entry_opener.h"
#include "platform/paths/handle_info.h"
#include "platform/paths/path_text.h"
#include "policy/sections/operation/qa_section.h"
#include "responseactions/feature_state.h"
#include "responseactions/getfile/getfile_transaction.h"
#include "responseactions/getfile/manifest.h"
#include "responseactions/getfile/snapshot_read.h"
#include "responseactions/getfile/zip_names.h"
#include "rules/common_schema/common_schema_fields.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volumes.h"

namespace ResponseActions::GetFile {
namespace {

constexpr uint32_t kMaxUncleanStarts = 3;
constexpr uint64_t kDefaultMaxFiles = 10000;
constexpr uint64_t kDefaultMaxBytes = 21474836480ull;
constexpr uint32_t kDefaultMaxDepth = 32;
constexpr int64_t kProgressSeconds = 60;

WString InDirectory(const WString& directory, const char16_t* name) {
  WString out = directory;
  if (!out.empty() && out.back() != u'\\') out.push_back(u'\\');
  out += name;
  return out;
}

timespec Now() {
  const uint64_t ft = winemu::GetSystemTimeAsFileTime();
  timespec out{};
  if (ft < winemu::kFileTimeUnixEpoch) return out;
  const uint64_t since = ft - winemu::kFileTimeUnixEpoch;
  out.tv_sec = static_cast<time_t>(since / 10000000ull);
  out.tv_nsec = static_cast<long>((since % 10000000ull) * 100);
  return out;
}

const char* RequestKindText(FileEnum::RequestKind kind) {
  switch (kind) {
    case FileEnum::RequestKind::File:
      return "file";
    case FileEnum::RequestKind::Directory:
      return "directory";
    case FileEnum::RequestKind::Pattern:
      return "pattern";
    default:
      return "not_found";
  }
}

const char* LimitText(FileEnum::LimitReason reason) {
  switch (reason) {
    case FileEnum::LimitReason::MaxFiles:
      return "max_files";
    case FileEnum::LimitReason::MaxTotalBytes:
      return "max_total_bytes";
    case FileEnum::LimitReason::MaxDepth:
      return "max_depth";
    default:
      return "none";
  }
}

FileRecord MakeRecord(const FileEnum::Entry& entry) {
  FileRecord record;
  record.path = entry.path;
  record.reason = entry.reason;
  record.systemError = entry.win32Error;
  record.linkTarget = entry.target;
  record.factsPresent = entry.stat.valid;
  if (entry.stat.valid) {
    record.typeBits = entry.stat.mode;
    record.linkCount = entry.stat.linkCount;
    record.modifyTime = entry.stat.modifyTime;
    record.changeTime = entry.stat.changeTime;
    record.accessTime = entry.stat.accessTime;
    record.attributes = entry.stat.attributes;
    record.creationPresent = entry.stat.creationTime.tv_sec != 0;
    record.creationTime = entry.stat.creationTime;
  }
  record.attributesPresent = entry.stat.valid;
  record.identityPresent = entry.volumeSerial != 0 || entry.fileId != 0;
  record.device = entry.volumeSerial;
  record.inode = entry.fileId;
  switch (entry.status) {
    case FileEnum::EntryStatus::Readable:
      record.followedLink = !entry.target.empty();
      break;
    case FileEnum::EntryStatus::Symlink:
      record.status = EntryStatus::SkippedSymlink;
      break;
    case FileEnum::EntryStatus::Mount:
      record.status = EntryStatus::SkippedMount;
      break;
    case FileEnum::EntryStatus::UnsupportedType:
      record.status = EntryStatus::SkippedType;
      break;
    case FileEnum::EntryStatus::PermissionDenied:
      record.status = EntryStatus::SkippedPermission;
      break;
    default:
      record.status = EntryStatus::SkippedError;
      break;
  }
  return record;
}

void ApplyFacts(const OpenFacts& facts, bool identity, FileRecord& record) {
  record.factsPresent = true;
  record.typeBits = facts.mode;
  record.linkCount = facts.linkCount;
  record.modifyTime = facts.modifyTime;
  record.changeTime = facts.changeTime;
  record.accessTime = facts.accessTime;
  record.attributes = facts.attributes;
  record.attributesPresent = true;
  record.creationPresent = facts.creationTime.tv_sec != 0;
  record.creationTime = facts.creationTime;
  if (identity && facts.hasIdentity) {
    record.identityPresent = true;
    record.device = facts.volumeSerial;
    record.inode = facts.fileId;
  }
}

// Whether the volume of a file lies on a network or FUSE file system.
bool IsRemoteFileSystem(const std::string& drive_path) {
  WString wide;
  std::string linux_path;
  if (EntryOpener::WidenPath(drive_path, wide) != kStatusSuccess) return false;
  if (!winemu::DosPathToLinux(wide, &linux_path)) return false;
  struct statfs info {};
  if (statfs(linux_path.c_str(), &info) != 0) return false;
  switch (static_cast<uint64_t>(info.f_type)) {
    case 0x6969:      // NFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
    case 0x65735546:  // FUSE
      return true;
    default:
      return false;
  }
}

std::string MountPointOf(const std::string& drive_path) {
  WString wide;
  if (EntryOpener::WidenPath(drive_path, wide) != kStatusSuccess) return "";
  std::vector<char16_t> root(32768, u'\0');
  if (!winemu::GetVolumePathNameW(wide.c_str(), root.data(),
                                  static_cast<winemu::DWORD>(root.size()))) {
    return "";
  }
  std::string out =
      EntryOpener::Utf16ToUtf8(root.data(), std::char_traits<char16_t>::length(root.data()));
  if (out.compare(0, 4, "\\\\?\\") == 0) out.erase(0, 4);
  return out;
}

// The running digest of one stored member.
struct Digest {
  std::shared_ptr<HashContext> context;
  NimboStatus Reset() {
    context = PlatformHash::Create(HashKind::Sha256);
    return context ? kStatusSuccess : TK_FAIL(kStatusExternalFailure);
  }
};

}  // namespace

std::string Transaction::MultiPathCommandLine() const {
  std::string line = "get-file";
  if (multiRequest) {
    for (const std::string& one : multiRequest->paths) line += " --path " + QuoteArgument(one);
  }
  if (force) line += " --force";
  line += " --comment " + QuoteArgument(comment);
  return line;
}

NimboStatus Transaction::BuildManifestHeader(const FileEnum::Result& walk,
                                             const FileEnum::Limits& limits,
                                             Quorvel::QuorvelMap& document) const {
  Quorvel::QuorvelMap action;
  TK_RETURN_IF_ERROR(action.SetString("command_line", MultiPathCommandLine()));
  TK_RETURN_IF_ERROR(action.SetString("comment", comment));
  TK_RETURN_IF_ERROR(action.SetString("id", actionId));
  TK_RETURN_IF_ERROR(action.SetString("received_at", receivedAt));
  TK_RETURN_IF_ERROR(action.SetString("started_at", startedAt));
  TK_RETURN_IF_ERROR(document.SetMapMoved("action", std::move(action)));
  TK_RETURN_IF_ERROR(Agent::AddAgentId(document));
  TK_RETURN_IF_ERROR(Agent::AddAgentVersion(document));
  TK_RETURN_IF_ERROR(Orx::SetHostId(document));
  TK_RETURN_IF_ERROR(Orx::SetHostName(document));
  TK_RETURN_IF_ERROR(Orx::SetHostOsName(document));
  TK_RETURN_IF_ERROR(Orx::SetHostOsFull(document));
  TK_RETURN_IF_ERROR(Orx::SetHostOsVersion(document));
  TK_RETURN_IF_ERROR(document.SetU64("manifest_version", 2));
  Quorvel::QuorvelMap request;
  Quorvel::QuorvelMap limit_map;
  TK_RETURN_IF_ERROR(AddLimits(limits, limit_map));
  TK_RETURN_IF_ERROR(request.SetMapMoved("limits", std::move(limit_map)));
  if (multiRequest && multiRequest->hasPaths) {
    TK_RETURN_IF_ERROR(request.SetStringList("paths", multiRequest->paths));
  } else if (multiRequest && !multiRequest->paths.empty()) {
    TK_RETURN_IF_ERROR(request.SetString("path", multiRequest->paths.front()));
  }
  TK_RETURN_IF_ERROR(request.EnsureVector("resolved"));
  for (const FileEnum::Request& one : walk.requests) {
    Quorvel::QuorvelMap resolved;
    TK_RETURN_IF_ERROR(resolved.SetU64("files", one.entryCount));
    TK_RETURN_IF_ERROR(resolved.SetString("kind", RequestKindText(one.kind)));
    TK_RETURN_IF_ERROR(resolved.SetString("path", one.pattern));
    TK_RETURN_IF_ERROR(request.AppendMap("resolved", resolved));
  }
  return document.SetMapMoved("request", std::move(request));
}

NimboStatus Transaction::AcquireWithAttempts(AcquisitionObserver* observer) {
  if (!multiRequest) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (prepareStarts >= prepareCleanStops &&
      prepareStarts - prepareCleanStops >= kMaxUncleanStarts) {
    TK_LOG(kLogError, "%s acquisition did not finish in %u starts, giving up", LogPrefix().c_str(),
           prepareStarts);
    return kStatusProcessingFailed;
  }
  ++prepareStarts;
  state = 2;
  TK_RETURN_IF_ERROR(SaveState());
  state = 3;
  RemoveUploadArtefacts(directory);
  NimboStatus status = AcquireMultiFile(observer);
  if (status == kStatusSuccess) return status;
  RemoveUploadArtefacts(directory);
  if (status != kStatusTooBig) responseContents.reset();
  zipSize = 0;
  zipSha256.clear();
  if (status == kStatusShuttingDown) {
    if (IsCanceled()) {
      status = kStatusCanceled;
    } else {
      ++prepareCleanStops;
      state = 2;
      (void)SaveState();
    }
  }
  TK_LOG(kLogInfo, "%s acquisition failed: %s", LogPrefix().c_str(), NimboStatusToString(status));
  return status;
}

NimboStatus Transaction::AcquireMultiFile(AcquisitionObserver* observer) {
  if (!PlatformHash::Create(HashKind::Sha256)) {
    TK_LOG(kLogError, "Cannot acquire files for get-file: SHA-256 is unavailable");
    return TK_FAIL(kStatusExternalFailure);
  }
  const Settings settings = CopySettings();
  FileEnum::Limits limits;
  limits.maxFiles = settings.getFileCountLimit == 0 ? kDefaultMaxFiles : settings.getFileCountLimit;
  limits.maxTotalBytes =
      settings.getFileTotalBytesLimit == 0 ? kDefaultMaxBytes : settings.getFileTotalBytesLimit;
  limits.maxDepth = settings.getFileDepthLimit == 0 ? kDefaultMaxDepth : settings.getFileDepthLimit;
  if (limits.maxDepth > FileEnum::kMaxDepthCap) limits.maxDepth = FileEnum::kMaxDepthCap;
  const timespec walk_start = Now();
  TK_LOG(kLogInfo, "%s walking %zu path(s), limits: %llu files, %llu bytes, depth %u",
         LogPrefix().c_str(), multiRequest->paths.size(),
         static_cast<unsigned long long>(limits.maxFiles),
         static_cast<unsigned long long>(limits.maxTotalBytes), limits.maxDepth);
  FileEnum::Result walk;
  const NimboStatus walked = FileEnum::EnumeratePaths(
      multiRequest->paths, limits, [this] { return CheckInterruption(*this, true); }, walk);
  TK_LOG(kLogInfo, "%s walk found %zu entries, %llu files to read, %llu bytes: %s",
         LogPrefix().c_str(), walk.entries.size(), static_cast<unsigned long long>(walk.fileCount),
         static_cast<unsigned long long>(walk.totalBytes), NimboStatusToString(walked));
  if (walked == kStatusTooBig) {
    Quorvel::QuorvelMap contents;
    TK_RETURN_IF_ERROR(contents.EnsureVector("contents"));
    TK_RETURN_IF_ERROR(contents.SetBool("contents_truncated", false));
    Quorvel::QuorvelMap enumerated;
    TK_RETURN_IF_ERROR(enumerated.SetU64("bytes", walk.totalBytes));
    TK_RETURN_IF_ERROR(enumerated.SetU64("files", walk.entries.size()));
    TK_RETURN_IF_ERROR(contents.SetMapMoved("enumerated", std::move(enumerated)));
    TK_RETURN_IF_ERROR(contents.SetString("limit_exceeded", LimitText(walk.limitReason)));
    Quorvel::QuorvelMap limit_map;
    TK_RETURN_IF_ERROR(AddLimits(limits, limit_map));
    TK_RETURN_IF_ERROR(contents.SetMapMoved("limits", std::move(limit_map)));
    std::string json;
    TK_RETURN_IF_ERROR(contents.ToJson(json));
    responseContents = std::make_shared<std::string>(std::move(json));
    return kStatusTooBig;
  }
  if (walked != kStatusSuccess) return walked;
  const NimboStatus stored = StoreMultiFile(observer, walk, limits, walk_start);
  if (stored == kStatusTooBig || stored == kStatusNotFound || stored == kStatusInvalidInput) {
    return kStatusProcessingFailed;
  }
  return stored;
}

NimboStatus Transaction::StoreMultiFile(AcquisitionObserver* observer, const FileEnum::Result& walk,
                                        const FileEnum::Limits& limits,
                                        const timespec& walk_start) {
  // Space for the archive, the manifest and the response contents.
  uint64_t needed = 1048576;
  for (const FileEnum::Entry& entry : walk.entries) {
    if (entry.status == FileEnum::EntryStatus::Readable) {
      needed += entry.size + entry.size / 1024 + 7 * entry.path.size() + 2322;
    } else {
      needed += 4 * entry.path.size() + 2048;
    }
  }
  if (IsDiskSpaceLow(needed)) return kStatusNotEnoughDiskSpace;

  const WString archive_path = InDirectory(directory, u"upload.zip");
  const WString part_path = InDirectory(directory, u"manifest.json.part");
  CompressLib::ZipWriter writer;
  TK_RETURN_IF_ERROR(writer.Open(archive_path));
  Quorvel::QuorvelMap header;
  TK_RETURN_IF_ERROR(BuildManifestHeader(walk, limits, header));
  ManifestWriter manifest;
  TK_RETURN_IF_ERROR(manifest.Begin(part_path, header));

  ZipNameAllocator names;
  ManifestTotals totals;
  ResponseContentsLists lists;
  std::map<std::pair<size_t, uint64_t>, std::string> mount_points;
  std::unordered_map<uint64_t, bool> remote_volumes;
  SnapshotContext snapshots;
  snapshots.transaction = this;
  const std::string denied_prefix = QA::GetGetFileSimulatePermissionDeniedPrefix();
  int64_t last_progress = Now().tv_sec;
  uint64_t remaining = walk.totalBytes;
  uint64_t stored = 0;
  uint64_t acquired_count = 0;
  bool rewrite_needed = false;
  const auto check = [this] { return CheckInterruption(*this, true); };
  const auto write = [&](const FileRecord& record) {
    if (IsAcquired(record.status)) ++acquired_count;
    return manifest.AddEntry(record, lists, totals);
  };

  size_t index = 0;
  for (size_t r = 0; r < walk.requests.size(); ++r) {
    const FileEnum::Request& request = walk.requests[r];
    for (uint64_t n = 0; n < request.entryCount; ++n, ++index) {
      if (index >= walk.entries.size()) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
      const FileEnum::Entry& entry = walk.entries[index];
      FileRecord record = MakeRecord(entry);
      TK_RETURN_IF_ERROR(check());
      const int64_t now = Now().tv_sec;
      if (now - last_progress >= kProgressSeconds) {
        last_progress = now;
        TK_LOG(kLogInfo, "%s read %zu of %zu entries, %llu bytes", LogPrefix().c_str(), index,
               walk.entries.size(), static_cast<unsigned long long>(stored));
      }
      if (entry.status != FileEnum::EntryStatus::Readable) {
        if (record.status == EntryStatus::SkippedPermission) {
          record.reason = EntryOpener::GetWin32ErrorText(record.systemError);
        }
        TK_RETURN_IF_ERROR(write(record));
        continue;
      }
      remaining -= std::min(remaining, entry.size);
      TK_RETURN_IF_ERROR(QaOpenDelay(entry.path));
      if (observer != nullptr) observer->BeforeOpen(entry.path);

      Vantrell::File file;
      bool from_snapshot = false;
      if (!denied_prefix.empty() &&
          entry.path.compare(0, denied_prefix.size(), denied_prefix) == 0) {
        SetEntryCheckResult(CheckKind::PermissionDenied, winemu::ERROR_ACCESS_DENIED, record);
        TK_RETURN_IF_ERROR(write(record));
        continue;
      }
      EntryOpener::OpenOutcome outcome = EntryOpener::OpenOutcome::Error;
      uint32_t open_error = 0;
      TK_RETURN_IF_ERROR(EntryOpener::Open(request, entry, file, outcome, open_error));
      if (outcome == EntryOpener::OpenOutcome::Locked && force) {
        TK_LOG(kLogInfo, "%s the file is locked, reading it from a snapshot: %s",
               LogPrefix().c_str(), entry.path.c_str());
        WString snapshot_path;
        bool opened = false;
        TK_RETURN_IF_ERROR(OpenFromSnapshot(snapshots, request, entry, open_error, file,
                                            snapshot_path, record, opened));
        if (!opened) {
          TK_RETURN_IF_ERROR(write(record));
          continue;
        }
        from_snapshot = true;
      } else if (outcome != EntryOpener::OpenOutcome::Opened) {
        SetEntryCheckResult(static_cast<CheckKind>(outcome), open_error, record);
        TK_RETURN_IF_ERROR(write(record));
        continue;
      }

      OpenFacts before;
      if (ReadOpenFacts(file, before) == kStatusSuccess) {
        ApplyFacts(before, !from_snapshot, record);
      }
      if (EntryOpener::GetOwnerSid(file.handle, record.ownerSid) != kStatusSuccess) {
        record.ownerSid.clear();
      }
      if (before.valid && before.size > entry.size &&
          (before.size + remaining + stored > limits.maxTotalBytes ||
           IsDiskSpaceLow(before.size + remaining))) {
        record.status = EntryStatus::SkippedChanged;
        record.reason = "grew past the byte limit after enumeration";
        TK_RETURN_IF_ERROR(write(record));
        continue;
      }
      std::string member;
      NimboStatus named = ZipPathFromFilePath(entry.path, member);
      if (named == kStatusSuccess) named = names.Allocate(member);
      if (named != kStatusSuccess) {
        record.status = EntryStatus::SkippedError;
        record.reason = named == kStatusTooBig ? "zip name too long" : "unsafe zip name";
        TK_RETURN_IF_ERROR(write(record));
        continue;
      }

      // Stores from `source`, hashing every byte; the second pass reads the
      // snapshot's copy after a lock met during the first.
      bool opened_for_writing = false;
      NimboStatus sink_failure = kStatusSuccess;
      Digest digest;
      size_t added = 0;
      const auto store = [&](Vantrell::File& source, bool snapshot_copy, uint64_t byte_count) {
        opened_for_writing = false;
        sink_failure = kStatusSuccess;
        TK_RETURN_IF_ERROR(digest.Reset());
        uint64_t so_far = 0;
        const CompressLib::ChunkObserver on_chunk = [&](const uint8_t* data, size_t length) {
          const NimboStatus go_on = check();
          if (go_on != kStatusSuccess) {
            sink_failure = go_on;
            return go_on;
          }
          so_far += length;
          if (observer != nullptr) observer->AfterChunk(entry.path, so_far);
          if (!snapshot_copy && source.IsOplockBroken()) {
            opened_for_writing = true;
            return kStatusSharingViolationEncountered;
          }
          static const uint8_t kNothing = 0;
          const NimboStatus hashed =
              length == 0
                  ? PlatformHash::Update(*digest.context, &kNothing, 0)
                  : PlatformHash::Update(*digest.context, data, static_cast<uint32_t>(length));
          if (hashed != kStatusSuccess) sink_failure = hashed;
          return hashed;
        };
        winemu::SetLastError(0);
        return writer.AddFile(source, WString(), member, cancelFlag.get(), on_chunk,
                              static_cast<size_t>(byte_count), &added);
      };
      const uint64_t byte_count = before.valid ? before.size : entry.size;
      NimboStatus result = store(file, from_snapshot, byte_count);
      uint32_t thread_error = winemu::GetLastError();

      if (result != kStatusSuccess && !from_snapshot && force && !writer.Failed() &&
          result == kStatusIOError &&
          (thread_error == winemu::ERROR_SHARING_VIOLATION ||
           thread_error == winemu::ERROR_LOCK_VIOLATION)) {
        TK_LOG(kLogInfo, "%s the file is locked, reading it from a snapshot: %s",
               LogPrefix().c_str(), entry.path.c_str());
        file.Close();
        rewrite_needed = true;
        WString snapshot_path;
        bool opened = false;
        TK_RETURN_IF_ERROR(OpenFromSnapshot(snapshots, request, entry, thread_error, file,
                                            snapshot_path, record, opened));
        if (!opened) {
          TK_RETURN_IF_ERROR(write(record));
          continue;
        }
        from_snapshot = true;
        OpenFacts snap;
        if (ReadOpenFacts(file, snap) == kStatusSuccess) ApplyFacts(snap, false, record);
        before = snap;
        if (EntryOpener::GetOwnerSid(file.handle, record.ownerSid) != kStatusSuccess) {
          record.ownerSid.clear();
        }
        if (snap.valid && snap.size > entry.size &&
            (snap.size + remaining + stored > limits.maxTotalBytes ||
             IsDiskSpaceLow(snap.size + remaining))) {
          record.status = EntryStatus::SkippedChanged;
          record.reason = "grew past the byte limit after enumeration";
          TK_RETURN_IF_ERROR(write(record));
          continue;
        }
        result = store(file, true, snap.valid ? snap.size : entry.size);
        thread_error = winemu::GetLastError();
      }

      if (result != kStatusSuccess) {
        file.Close();
        if (opened_for_writing) {
          if (writer.Failed()) return TK_FAIL(kStatusFailureCompressingPayload);
          record.status = EntryStatus::SkippedChanged;
          record.reason = "opened for writing by another process during read";
          rewrite_needed = true;
          TK_RETURN_IF_ERROR(write(record));
          continue;
        }
        if (writer.Failed()) return TK_FAIL(kStatusFailureCompressingPayload);
        if (result == kStatusCanceled || result == kStatusShuttingDown) return result;
        if (sink_failure != kStatusSuccess) return sink_failure;
        rewrite_needed = true;
        if (result == kStatusDataSizeIsIncorrect) {
          record.status = EntryStatus::SkippedChanged;
          record.reason = "shrank during read";
        } else if (result == kStatusInvalidFile || result == kStatusInvalidType) {
          record.status = EntryStatus::SkippedChanged;
          record.reason = "replaced after enumeration";
        } else if (result == kStatusIOError) {
          record.systemError = thread_error;
          const std::string text = EntryOpener::GetWin32ErrorText(thread_error);
          if (thread_error == winemu::ERROR_SHARING_VIOLATION ||
              thread_error == winemu::ERROR_LOCK_VIOLATION) {
            record.status = EntryStatus::SkippedLocked;
            record.reason = "locked by another process: " + text;
          } else {
            record.status = EntryStatus::SkippedError;
            record.reason = "read error: " + text;
          }
        } else if (result == kStatusInvalidParameter) {
          record.status = EntryStatus::SkippedError;
          record.reason = "unsafe zip name";
        } else {
          record.systemError = thread_error;
          record.status = EntryStatus::SkippedError;
          record.reason = std::string("could not be stored: ") + NimboStatusToString(result);
        }
        TK_RETURN_IF_ERROR(write(record));
        continue;
      }

      std::string sha256;
      TK_RETURN_IF_ERROR(PlatformHash::FinishAsHex(*digest.context, sha256));
      for (char& c : sha256) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c + ('a' - 'A'));
      }
      std::string reason;
      OpenFacts after;
      if (from_snapshot) {
        record.status = EntryStatus::AcquiredAltMethod;
        record.readMethod = "vss";
      } else {
        (void)ReadOpenFacts(file, after);
        bool remote = false;
        if (before.valid) {
          const auto known = remote_volumes.find(before.volumeSerial);
          if (known == remote_volumes.end()) {
            remote = IsRemoteFileSystem(entry.path);
            remote_volumes.emplace(before.volumeSerial, remote);
          } else {
            remote = known->second;
          }
        }
        reason = CompareOpenFacts(before, after, added, remote);
        if (reason.empty() && file.IsOplockBroken()) {
          reason = "opened for writing by another process during read";
        }
        record.status = reason.empty() ? EntryStatus::Acquired : EntryStatus::AcquiredChanged;
        record.readMethod = "read";
      }
      file.Close();
      record.systemError = 0;
      record.reason = reason;
      record.zipPath = member;
      record.size = added;
      record.sha256 = sha256;
      const auto key = std::make_pair(r, before.valid ? before.volumeSerial : 0);
      auto mount = mount_points.find(key);
      if (mount == mount_points.end()) {
        mount = mount_points.emplace(key, MountPointOf(entry.path)).first;
      }
      record.mountPoint = mount->second;
      if (!reason.empty() && after.valid) {
        record.afterPresent = true;
        record.sizeAfter = after.size;
        record.modifyTimeAfter = after.modifyTime;
        record.changeTimeAfter = after.changeTime;
      }
      stored += added;
      TK_RETURN_IF_ERROR(write(record));
    }
  }

  Vss::ReleaseSnapshots(snapshots.set.get());
  snapshots.set.reset();
  Quorvel::QuorvelMap collection;
  TK_RETURN_IF_ERROR(collection.SetU64("attempt", prepareStarts));
  TK_RETURN_IF_ERROR(collection.SetString("completed_at", FormatTimespecIso(Now())));
  TK_RETURN_IF_ERROR(collection.SetString("started_at", FormatTimespecIso(walk_start)));
  TK_RETURN_IF_ERROR(manifest.Finish(collection, totals));

  const std::string info = "action.id: " + actionId + "\n" + MultiPathCommandLine();
  TK_RETURN_IF_ERROR(writer.AddBuffer(info.data(), info.size(), "upload.info"));
  {
    Vantrell::File part;
    TK_RETURN_IF_ERROR(PlatformFile::Open(part, false, part_path, FileAccessKind::ReadNoOplock,
                                          false, PlatformFile::DefaultShareMode, true));
    uint64_t part_size = 0;
    TK_RETURN_IF_ERROR(part.GetSize(part_size));
    size_t part_added = 0;
    TK_RETURN_IF_ERROR(writer.AddFile(part, WString(), "manifest.json", nullptr, {},
                                      static_cast<size_t>(part_size), &part_added));
  }
  if (rewrite_needed) {
    uint64_t archive_size = 0;
    winemu::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!winemu::GetFileAttributesExW(archive_path.c_str(), winemu::GetFileExInfoStandard, &data)) {
      return TK_FAIL(kStatusExternalFailure);
    }
    archive_size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (IsDiskSpaceLow(archive_size)) return kStatusNotEnoughDiskSpace;
  }
  if (writer.Failed()) return TK_FAIL(kStatusFailureCompressingPayload);
  TK_RETURN_IF_ERROR(writer.Close(check));
  (void)winemu::DeleteFileW(part_path.c_str());

  Quorvel::QuorvelMap contents;
  TK_RETURN_IF_ERROR(AddResponseContents(lists, totals.entries, contents));
  Quorvel::QuorvelMap totals_document;
  TK_RETURN_IF_ERROR(BuildTotals(totals, totals_document));
  TK_RETURN_IF_ERROR(contents.SetMapMoved("totals", std::move(totals_document)));
  std::string json;
  TK_RETURN_IF_ERROR(contents.ToJson(json));
  {
    const WString staging = InDirectory(directory, u"output.json.1");
    (void)winemu::DeleteFileW(staging.c_str());
    Buffer bytes;
    bytes.Assign(json.data(), json.size());
    TK_RETURN_IF_ERROR(Vantrell::File::WriteWholeFile(staging, bytes));
    if (!winemu::MoveFileExW(staging.c_str(), OutputDocumentPath(directory).c_str(),
                             winemu::MOVEFILE_REPLACE_EXISTING)) {
      return TK_FAIL(kStatusIOError);
    }
  }
  responseContents = std::make_shared<std::string>(json);

  std::string archive_sha;
  uint64_t archive_size = 0;
  const NimboStatus hashed = HashFileSha256(
      archive_path, [this] { return IsCanceled(); }, archive_sha, archive_size,
      [] { return GlobalStop.IsStopRequested(); });
  if (hashed == kStatusShuttingDown) {
    TK_LOG(kLogInfo, "%s shutdown while hashing the archive", LogPrefix().c_str());
    archive_sha.clear();
    winemu::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!winemu::GetFileAttributesExW(archive_path.c_str(), winemu::GetFileExInfoStandard, &data)) {
      return TK_FAIL(kStatusExternalFailure);
    }
    archive_size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  } else if (hashed != kStatusSuccess) {
    return hashed;
  }
  std::string timestamp;
  TK_RETURN_IF_ERROR(ZipChunks::ModifiedText(archive_path, timestamp));
  TK_LOG(kLogInfo, "%s stored %llu of %llu entries, %llu bytes, archive %llu bytes",
         LogPrefix().c_str(), static_cast<unsigned long long>(acquired_count),
         static_cast<unsigned long long>(totals.entries), static_cast<unsigned long long>(stored),
         static_cast<unsigned long long>(archive_size));
  if (IsCanceled()) return kStatusCanceled;
  return SetArchive(archive_size, timestamp, archive_sha);
}

NimboStatus Transaction::QaOpenDelay(const std::string& entry_path) const {
  const uint32_t delay = QA::Published().getFileEntryOpenDelayMs.load();
  if (delay == 0) return kStatusSuccess;
  const std::string filter = QA::GetGetFileDelayPathFilter();
  if (!filter.empty() && entry_path.find(filter) == std::string::npos) return kStatusSuccess;
  TK_LOG(kLogInfo, "QA get-file open delay %u ms: %s", delay, entry_path.c_str());
  for (uint32_t spent = 0; spent < delay; spent += 100) {
    TK_RETURN_IF_ERROR(CheckInterruption(*this, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return CheckInterruption(*this, true);
}

}  // namespace ResponseActions::GetFile
