// Quarantining one file and restoring one item: the operations of
// QuarantineManager that move files in and out of the store.
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "platform/files/folder_walk.h"
#include "platform/hashing/hash.h"
#include "platform/security/security_descriptor.h"
#include "protections/filescore/quarantine/exclusive_file.h"
#include "protections/filescore/quarantine/quarantine_manager.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_set_information.h"

namespace {

bool Exists(const WString& path) {
  return winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
}

WString JoinPath(const WString& directory, const WString& name) {
  WString out = directory;
  if (!out.empty() && out.back() != u'\\') out.push_back(u'\\');
  return out + name;
}

// The folder a file lies in; a file at a volume root lies in the root
// ("C:\x" -> "C:\").
WString ParentFolder(const WString& path) {
  const size_t slash = path.find_last_of(u'\\');
  if (slash == WString::npos) return WString();
  if (slash == 2 && path.size() > 1 && path[1] == u':') return path.substr(0, 3);
  return path.substr(0, slash);
}

// The attribute bits through the handle; 0 passes "normal" so that the
// call changes them.
bool WriteAttributes(winemu::HANDLE handle, uint32_t attributes) {
  winemu::FILE_BASIC_INFO basic;
  basic.FileAttributes = attributes == 0 ? winemu::FILE_ATTRIBUTE_NORMAL : attributes;
  return winemu::SetFileInformationByHandle(handle, winemu::FileBasicInfo, &basic, sizeof(basic));
}

// The owner, group and times the file has as found, before anything of
// the quarantine reads it (a read may move its access time).
void SaveOwnerAndTimes(Vantrell::File& file, QuarantineMetadata& item) {
  struct stat st {};
  const int fd = static_cast<int>(winemu::KernelFileHandle(file.handle));
  if (fd <= 0 || fstat(fd, &st) != 0) return;
  item.savedOwnerAndTimes = true;
  item.savedUid = st.st_uid;
  item.savedGid = st.st_gid;
  item.savedAccessTimeNs =
      static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
  item.savedWriteTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

timespec TimeOfNs(int64_t ns) {
  timespec out{};
  out.tv_sec = static_cast<time_t>(ns / 1000000000);
  out.tv_nsec = static_cast<long>(ns % 1000000000);
  if (out.tv_nsec < 0) {
    out.tv_nsec += 1000000000;
    out.tv_sec -= 1;
  }
  return out;
}

NimboStatus SaveFileProtection(Vantrell::File& file, QuarantineMetadata& item) {
  winemu::FILE_BASIC_INFO basic;
  if (!winemu::GetFileInformationByHandleEx(file.handle, winemu::FileBasicInfo, &basic,
                                            sizeof(basic))) {
    return TK_FAIL(kStatusExternalFailure);
  }
  item.savedAttributes = basic.FileAttributes;
  struct stat st {};
  const int fd = static_cast<int>(winemu::KernelFileHandle(file.handle));
  if (fd > 0 && fstat(fd, &st) == 0) item.savedMode = st.st_mode & 07777;
  if (!WriteAttributes(file.handle, basic.FileAttributes & ~winemu::FILE_ATTRIBUTE_READONLY)) {
    return TK_FAIL(kStatusExternalFailure);
  }
  return PlatformFile::GetFileDaclSddl(file, item.savedDacl);
}

// The saved DACL, then the saved attributes (read-only last), through an
// open handle with WRITE_DAC and FILE_WRITE_ATTRIBUTES.
NimboStatus RestoreFileProtection(const QuarantineMetadata& item, Vantrell::File& file) {
  if (item.savedDacl.empty()) return TK_FAIL(kStatusFailedToSetFilePermissions);
  if (SetFileDaclKeepingProtection(file, item.savedDacl) != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to restore quarantine file's DACL permissions");
    return TK_FAIL(kStatusFailedToSetFilePermissions);
  }
  const int fd = static_cast<int>(winemu::KernelFileHandle(file.handle));
  // The owner before the mode: a change of owner clears set-id bits.
  if (item.savedOwnerAndTimes && (fd <= 0 || fchown(fd, item.savedUid, item.savedGid) != 0)) {
    TK_LOG(kLogInfo, "Failed to restore quarantine file's owner");
    return TK_FAIL(kStatusFailedToSetFilePermissions);
  }
  if (item.savedMode != 0 && (fd <= 0 || fchmod(fd, item.savedMode) != 0)) {
    TK_LOG(kLogInfo, "Failed to restore quarantine file's permissions");
    return TK_FAIL(kStatusFailedToSetFilePermissions);
  }
  if (!WriteAttributes(file.handle, item.savedAttributes)) {
    TK_LOG(kLogInfo, "Failed to restore quarantine file's permissions");
    return TK_FAIL(kStatusFailedToSetFilePermissions);
  }
  // The times last: nothing after them writes to the file.
  if (item.savedOwnerAndTimes) {
    const timespec times[2] = {TimeOfNs(item.savedAccessTimeNs), TimeOfNs(item.savedWriteTimeNs)};
    if (fd <= 0 || futimens(fd, times) != 0) {
      TK_LOG(kLogInfo, "Failed to restore quarantine file's times");
      return TK_FAIL(kStatusFailedToSetFilePermissions);
    }
  }
  return kStatusSuccess;
}

// Deletes the file `path` names inside the open store, by that name
// inside the folder the handle holds.
bool DeleteInStore(const Vantrell::File& store, const WString& path) {
  const size_t slash = path.find_last_of(u'\\');
  winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
  if (!winemu::NT_SUCCESS(
          winemu::NtCreateFileAt(&handle, winemu::DELETE, store.handle,
                                 slash == WString::npos ? path : path.substr(slash + 1), nullptr, 0,
                                 7, winemu::FILE_OPEN, winemu::FILE_NON_DIRECTORY_FILE))) {
    return false;
  }
  const bool deleted = winemu::DeleteFileByHandle(handle);
  (void)winemu::CloseHandle(handle);
  return deleted;
}

NimboStatus OpenStatusOf(winemu::DWORD error) {
  if (error == winemu::ERROR_FILE_NOT_FOUND || error == winemu::ERROR_PATH_NOT_FOUND) {
    return kStatusNotFound;
  }
  if (error == winemu::ERROR_SHARING_VIOLATION) return kStatusSharingViolationEncountered;
  return kStatusFailureToOpenFile;
}

}  // namespace

NimboStatus QuarantineManager::QuarantineFile(const std::shared_ptr<QuarantineMetadata>& item) {
  Mutex::LockGuard hold(operationLock_);
  if (!WorkerRunning() || Get() == nullptr) return TK_FAIL(kStatusInvalidState);
  if (item == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const WString original = item->GetOriginalPath();
  if (original.empty()) return TK_FAIL(kStatusInvalidParameter);
  item->quarantineFailure.clear();
  TK_LOG(kLogDebug, "Attempting to quarantine file: %ws", original.c_str());
  {
    // A file whose volume can hold no store fails now: waiting for another
    // open of it to end (a sharing violation is tried again for 20 s)
    // could change nothing but the time its alert comes.
    // The volume is the one of the file's folder reached with no link
    // followed: a folder swapped for a link to a read-only mount must not
    // make the file unquarantinable.
    WString directory;
    std::string why;
    const size_t slash = original.find_last_of(u'\\');
    std::vector<std::unique_ptr<Vantrell::File>> folder;
    const NimboStatus walked =
        slash == WString::npos
            ? TK_FAIL(kStatusInvalidFile)
            : PlatformFile::WalkWithoutLinks(original.substr(0, slash),
                                             PlatformFile::FoldersOnly(false), folder);
    if (walked == kStatusFailedToResolveFilePath) return walked;
    if (walked == kStatusSuccess &&
        GetQuarantineDirectoryForPath(*folder.back(), original, directory) == kStatusSuccess &&
        ValidateStoreDirectory(directory) == kStatusNotFound &&
        !StoreMayBeMadeAt(directory, &why)) {
      TK_LOG(kLogWarning, "%ws is not quarantined. %s", original.c_str(), why.c_str());
      item->quarantineFailure = why;
      return TK_FAIL(kStatusFailedToCreateQuarantineDirectory);
    }
  }

  // Held without sharing from here until the file is in the store: rights
  // to read, to clear read-only, to read and replace the DACL and to move it.
  // Reached from the drive's root with no link followed, and opened inside
  // the folder it lies in: a folder a user swapped for a link leads the
  // open nowhere (kStatusFailedToResolveFilePath, tried again later), and
  // the move into the store works relative to that folder.
  NimboStatus status = Fault("open");
  Vantrell::File opened;
  if (status == kStatusSuccess) {
    status = PlatformFile::OpenInFolderWithoutLinks(
        original,
        winemu::GENERIC_READ | winemu::FILE_WRITE_ATTRIBUTES | winemu::DELETE |
            winemu::READ_CONTROL | winemu::WRITE_DAC,
        0, winemu::FILE_NON_DIRECTORY_FILE, opened);
    if (status != kStatusSuccess) {
      const winemu::DWORD error = winemu::GetLastError();
      TK_LOG(kLogTrace, "Failed to open file: [%ws], system status (%d/%s), file exists: %d",
             original.c_str(), static_cast<int>(error), Logging::SystemStatusText(error),
             Exists(original) ? 1 : 0);
      return status;
    }
  } else {
    return status;
  }
  ExclusiveFile held;
  const winemu::HANDLE handle = opened.handle;
  opened.handle = winemu::INVALID_HANDLE_VALUE;
  if (held.Adopt(handle) != kStatusSuccess) {
    (void)winemu::CloseHandle(handle);
    return TK_FAIL(kStatusInvalidFile);
  }
  SaveOwnerAndTimes(held.file(), *item);

  FileHashes hashes;
  status = Fault("hash");
  if (status == kStatusSuccess) status = Hash::HashOpenFile(held.file(), hashes, true, true, true);
  if (status != kStatusSuccess) return status;
  const FileHashes alerted = item->GetRecordedHashes();
  const std::string scored = alerted.sha256;
  if (hashes.sha256 != scored) {
    TK_LOG(kLogInfo, "%ws changed after it was scored, it is not quarantined", original.c_str());
    return TK_FAIL(kStatusHashMismatch);
  }
  // The alert keeps the digests malware protection chose to report.
  TK_RETURN_IF_ERROR(item->SetRecordedHashes(hashes, settings_.alertMd5 || !alerted.md5.empty(),
                                             settings_.alertSha1 || !alerted.sha1.empty()));
  item->recordedHashes = hashes;

  TK_RETURN_IF_ERROR(Fault("protect"));
  status = SaveFileProtection(held.file(), *item);
  if (status != kStatusSuccess) {
    // Read-only may have been cleared before the DACL could not be read.
    if (item->savedAttributes != 0)
      (void)WriteAttributes(held.file().handle, item->savedAttributes);
    return status;
  }

  // Until the move, a failure puts the protection back through the handle.
  WString directory;
  WString clear_path;
  status = Fault("reopen");
  if (status == kStatusSuccess) status = Fault("directory");
  if (status == kStatusSuccess) {
    status = GetQuarantineDirectoryForPath(held.file(), original, directory);
  }
  // The store is opened and checked once; the move and the stored copy go
  // into the folder that handle holds.
  Vantrell::File store;
  if (status == kStatusSuccess) {
    status = EnsureStoreDirectory(directory, &item->quarantineFailure, &store);
  }
  if (status == kStatusSuccess) status = Fault("adopt");
  WString current;
  if (status == kStatusSuccess) status = held.GetPath(current);
  if (status == kStatusSuccess) status = item->SetOriginalPath(current);
  if (status == kStatusSuccess) status = Fault("name");
  if (status == kStatusSuccess) {
    QuarantineItemId id;
    status = NewItemId(id);
    if (status == kStatusSuccess) {
      item->itemId = id;
      WString text;
      for (char c : ItemIdText(id)) text.push_back(static_cast<char16_t>(c));
      item->quarantinePath = JoinPath(directory, text);
      clear_path = item->quarantinePath + u".clear";
      status = QuarantineMetadata::GetMetadataPath(
          item->quarantinePath, settings_.stateBaseDirectory, item->metadataPath);
    }
  }
  if (status == kStatusSuccess) status = Fault("move");
  if (status == kStatusSuccess) status = held.MoveTo(clear_path, store.handle);
  if (status != kStatusSuccess) {
    item->quarantinePath.clear();
    (void)RestoreFileProtection(*item, held.file());
    return status;
  }

  // In the store (a root-only folder) under a name of its own, still held.
  bool stored_written = false;
  bool metadata_written = false;
  status = Fault("lock");
  if (status == kStatusSuccess) status = SetFileDaclKeepingProtection(held.file(), kStoredItemSddl);
  if (status == kStatusSuccess) status = Fault("scramble");
  if (status == kStatusSuccess) {
    status = item->ScrambleToNewFile(held.file(), item->quarantinePath, store.handle);
    stored_written = status == kStatusSuccess;
  }
  if (status == kStatusSuccess) status = Fault("metadata");
  if (status == kStatusSuccess) {
    status = item->Write(settings_.stateBaseDirectory);
    metadata_written = status == kStatusSuccess;
  }
  if (status != kStatusSuccess) {
    // Nothing convicted is destroyed by a failed quarantine: the file goes
    // back, as it was.
    if (stored_written) (void)DeleteInStore(store, item->quarantinePath);
    if (metadata_written || Exists(item->metadataPath)) {
      (void)PlatformFile::DeleteWithoutLinks(item->metadataPath);
    }
    const NimboStatus back = held.MoveTo(original);
    (void)RestoreFileProtection(*item, held.file());
    if (back != kStatusSuccess) {
      TK_LOG(kLogError, "Quarantine of %ws failed and the file could not be put back, it is at %ws",
             original.c_str(), clear_path.c_str());
    } else {
      TK_LOG(kLogInfo, "Quarantine of %ws failed after the move, the file was put back: %s",
             original.c_str(), NimboStatusToString(status));
      item->quarantinePath.clear();
    }
    item->obfuscationVersion = 0;
    return status;
  }
  winemu::FILE_DISPOSITION_INFO gone;
  gone.DeleteFile = true;
  if (!winemu::SetFileInformationByHandle(held.file().handle, winemu::FileDispositionInfo, &gone,
                                          sizeof(gone))) {
    TK_LOG(kLogWarning, "Failed to remove the clear copy %ws", clear_path.c_str());
  }
  held.CloseFile();
  TK_LOG(kLogInfo, "Successfully quarantined file: %ws", current.c_str());
  bool found = false;
  (void)RemoveRedundantItem(item, directory, found);
  return kStatusSuccess;
}

NimboStatus QuarantineManager::RemoveRedundantItem(const std::shared_ptr<QuarantineMetadata>& item,
                                                   const WString& directory, bool& found) {
  found = false;
  std::array<uint8_t, 32> key{};
  if (!StateKeyOf(item->recordedHashes.sha256, item->GetOriginalPath(), key)) return kStatusSuccess;
  QuarantineItemId older{};
  if (state_.Find(key, older) && older != item->itemId) {
    found = true;
    WString text;
    for (char c : ItemIdText(older)) text.push_back(static_cast<char16_t>(c));
    const WString stored = JoinPath(directory, text);
    if (Exists(stored)) {
      TK_LOG(kLogWarning, "File quarantined previously, removing redundant quarantined file: %ws",
             item->GetOriginalPath().c_str());
      (void)PlatformFile::DeleteWithoutLinks(stored);
    }
    WString metadata;
    if (QuarantineMetadata::GetMetadataPath(stored, settings_.stateBaseDirectory, metadata) ==
            kStatusSuccess &&
        Exists(metadata)) {
      (void)PlatformFile::DeleteWithoutLinks(metadata);
    }
  }
  return state_.Add(key, item->itemId);
}

NimboStatus QuarantineManager::RestoreFile(const std::shared_ptr<QuarantineMetadata>& item) {
  Mutex::LockGuard hold(operationLock_);
  if (item == nullptr || item->quarantinePath.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (!Exists(item->quarantinePath)) return TK_FAIL(kStatusNotFound);
  item->restoreFailure.clear();
  const WString original = item->GetOriginalPath();
  TK_LOG(kLogInfo, "Attempting to restore quarantined file: %ws", original.c_str());
  const WString folder = ParentFolder(original);
  if (folder.empty() || !Exists(folder)) {
    TK_LOG(kLogInfo, "Could not restore %ws because destination folder no longer exists",
           folder.c_str());
    return TK_FAIL(kStatusFailedToResolveFilePath);
  }
  if (Exists(original)) {
    TK_LOG(kLogInfo, "Could not restore %ws because destination path already exists",
           original.c_str());
    return TK_FAIL(kStatusAlreadyExists);
  }
  std::vector<std::unique_ptr<Vantrell::File>> pins;
  NimboStatus status = Fault("restore.pin");
  if (status == kStatusSuccess) status = PinDirectoryChain(folder, pins, &item->restoreFailure);
  if (status != kStatusSuccess) return status;

  // The original bytes go to a new file beside the item, in the store
  // opened and checked once; the item itself stays scrambled and whole
  // until the file is back.
  Vantrell::File store;
  status = OpenStoreDirectory(ParentFolder(item->quarantinePath), false, store);
  if (status != kStatusSuccess) {
    TK_LOG(kLogWarning, "Could not restore %ws because its quarantine store failed validation",
           original.c_str());
    return status == kStatusNotFound ? TK_FAIL(status) : status;
  }
  const WString clear_path = item->quarantinePath + u".restore";
  (void)DeleteInStore(store, clear_path);
  status = Fault("restore.unscramble");
  if (status == kStatusSuccess)
    status = item->UnscrambleToNewFile(clear_path, store.handle, store.handle);
  if (status == kStatusUnexpectedFailure) {
    TK_LOG(kLogError, "Unknown obfuscation version %d", item->obfuscationVersion);
  }
  if (status == kStatusHashMismatch) {
    TK_LOG(kLogError, "Could not decrypt %ws because file was corrupted and could not be restored.",
           original.c_str());
    (void)DeleteInStore(store, item->quarantinePath);
    (void)PlatformFile::DeleteWithoutLinks(item->metadataPath);
    (void)state_.Remove(item->itemId);
    return status;
  }
  if (status != kStatusSuccess) return status;

  ExclusiveFile held;
  status = Fault("restore.open");
  if (status == kStatusSuccess) {
    winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
    const winemu::NTSTATUS opened = winemu::NtCreateFileAt(
        &handle,
        winemu::GENERIC_READ | winemu::GENERIC_WRITE | winemu::DELETE | winemu::READ_CONTROL |
            winemu::WRITE_DAC | winemu::FILE_WRITE_ATTRIBUTES,
        store.handle, clear_path.substr(clear_path.find_last_of(u'\\') + 1), nullptr, 0, 0,
        winemu::FILE_OPEN, winemu::FILE_NON_DIRECTORY_FILE);
    status = winemu::NT_SUCCESS(opened) ? held.Adopt(handle)
                                        : OpenStatusOf(winemu::Win32ErrorFromNtStatus(opened));
  }
  auto discard_clear = [&] {
    if (held.IsOpen()) {
      winemu::FILE_DISPOSITION_INFO gone;
      gone.DeleteFile = true;
      (void)winemu::SetFileInformationByHandle(held.file().handle, winemu::FileDispositionInfo,
                                               &gone, sizeof(gone));
      held.CloseFile();
    } else {
      (void)DeleteInStore(store, clear_path);
    }
  };
  if (status == kStatusSuccess) status = Fault("restore.move");
  if (status == kStatusSuccess) status = held.MoveTo(original, pins.back()->handle);
  if (status != kStatusSuccess) {
    discard_clear();
    return status;
  }
  // Where it landed must be the recorded path (no folder on the way was a
  // link or replaced meanwhile).
  WString landed;
  status = Fault("restore.path");
  if (status == kStatusSuccess) status = held.GetPath(landed);
  if (status == kStatusSuccess && landed != original) {
    item->restoreFailure = "The destination folder was moved during the restore, the file is kept";
    status = TK_FAIL(kStatusFailedToResolveFilePath);
  }
  if (status == kStatusSuccess) status = Fault("restore.protect");
  if (status == kStatusSuccess) status = RestoreFileProtection(*item, held.file());
  if (status != kStatusSuccess) {
    if (held.MoveTo(clear_path) != kStatusSuccess) {
      TK_LOG(kLogError, "Restored copy of %ws could not be taken back from %ws", original.c_str(),
             landed.c_str());
      held.CloseFile();
      return status == kStatusFailedToSetFilePermissions ? status
                                                         : TK_FAIL(kStatusFailedToResolveFilePath);
    }
    discard_clear();
    return status == kStatusFailedToSetFilePermissions ? status
                                                       : TK_FAIL(kStatusFailedToResolveFilePath);
  }
  held.CloseFile();

  NimboStatus kept = Fault("restore.cleanup");
  if (kept == kStatusSuccess && Exists(item->metadataPath) &&
      PlatformFile::DeleteWithoutLinks(item->metadataPath) != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to remove quarantine metadata file: %ws", item->metadataPath.c_str());
    kept = TK_FAIL(kStatusFailedToDeleteFile);
  }
  if (Exists(item->quarantinePath) && !DeleteInStore(store, item->quarantinePath)) {
    TK_LOG(kLogError, "Failed to remove quarantine file: %ws", item->quarantinePath.c_str());
    kept = TK_FAIL(kStatusFailedToDeleteFile);
  }
  status = Fault("restore.state");
  if (status == kStatusSuccess) status = state_.Remove(item->itemId);
  if (status != kStatusSuccess) return status;
  if (kept == kStatusSuccess) {
    TK_LOG(kLogInfo, "Successfully Restored quarantined file: %ws", original.c_str());
  }
  return kept;
}
