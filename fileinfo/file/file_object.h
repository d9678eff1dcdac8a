// FileObject: what the agent knows about one file path (attributes, size
// and times at creation; digests, import hash, code signature, the PE
// information object, version strings and .NET facts on request), handed out
// as FileInformation copies. Computed facts belong to one last-write time:
// when the file's time changes the object drops them and starts again.
// Used by the in-memory file-object cache, the events feature's image facts,
// alerts and malware scoring, always through GetInformation.
// Thread-safety: any thread may use an object; `lock` guards `info` and the
// PE-check fields, and no file access, hashing, parsing or verification runs
// while it is held (two threads may compute the same kind; both store the
// same facts).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/buffer.h"
#include "fileinfo/pe/pe_info.h"
#include "platform/files/file_info_kinds.h"
#include "platform/hashing/file_hashes.h"
#include "platform/security/signature_info.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

struct FileInformation {
  WString path;  // a directory's with one '\' appended
  uint64_t size = 0;
  winemu::FILETIME lastWriteTime;
  winemu::FILETIME lastAccessTime;
  winemu::FILETIME creationTime;
  uint32_t attributes = 0;  // 0: not read yet (every file has some bit)
  std::optional<FileHashes> hashes;
  std::shared_ptr<PeInfoWin32> peInfo;
  bool isDotNet = false;
  bool dotNetKnown = false;
  std::optional<std::vector<NamedHashes>> sectionHashes;
  std::optional<std::vector<NamedHashes>> streamHashes;
  std::optional<std::string> importHash;
  std::optional<std::vector<PeVersionEntry>> versionInfo;
  std::optional<SignatureInfo> signature;

  FileInformation() = default;
  FileInformation(const FileInformation&) = default;
  FileInformation& operator=(const FileInformation&) = default;
  FileInformation(FileInformation&& other) noexcept { *this = std::move(other); }
  // Leaves the source's texts, lists and optionals empty and its peInfo null.
  FileInformation& operator=(FileInformation&& other) noexcept;
  ~FileInformation() = default;
};

// True when both times are the same instant.
inline bool SameFileTime(const winemu::FILETIME& a, const winemu::FILETIME& b) {
  return a.Value() == b.Value();
}

class FileObject {
 public:
  // Reads the attributes, size and times of `path`; never fails (a path that
  // cannot be read leaves attributes 0).
  explicit FileObject(const WString& path);
  virtual ~FileObject() = default;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  // True when the file's last-write time on disk still equals the object's;
  // a changed file resets the object. False also when the file cannot be read.
  virtual bool IsUnchanged();
  // Stores digests obtained elsewhere; kStatusInvalidInput when all three are empty.
  virtual NimboStatus SetHashes(const FileHashes& digests);
  // Makes the requested kinds available. Disk mode: `contents` empty and
  // `contents_write_time` null (`expected_write_time` is a time the caller knows,
  // sparing the disk when everything is known). Buffer mode: the whole file's
  // bytes with the last-write time they belong to.
  virtual NimboStatus Load(FileInfoKinds kinds, const winemu::FILETIME* expected_write_time,
                           std::shared_ptr<Buffer> contents,
                           const winemu::FILETIME* contents_write_time);

  // Loads the kinds and copies them into `out` (the PE object as a copy of
  // the caller's own). A failed load returns its status and leaves `out`
  // alone unless `best_effort`, which copies whatever is known and returns 0.
  NimboStatus GetInformation(FileInfoKinds kinds, FileInformation& out, bool best_effort,
                             const winemu::FILETIME* expected_write_time = nullptr,
                             std::shared_ptr<Buffer> contents = nullptr,
                             const winemu::FILETIME* contents_write_time = nullptr);
  // Makes the SHA-256 available and copies the three digest texts;
  // kStatusNotFound when no digest record exists.
  NimboStatus GetHashes(FileHashes& out);
  // Re-reads the attributes of `path` and resets the object when the
  // last-write time differs (`changed`, when given, tells). The attribute
  // reader's status on failure, the object unchanged.
  NimboStatus Refresh(const WString& path, bool* changed);
  // Replaces the known facts by `fresh` (keeping the path): every computed kind is gone.
  void Reset(const FileInformation& fresh);
  bool HasLastWriteTime(const winemu::FILETIME* time);
  FileInfoKinds AvailableKinds();
  bool AttributesKnown();
  // True once a load found that the file's current version is no PE image
  // (so it has no import hash, version strings or PE object to load).
  bool IsKnownNotImage();

  const WString& FilePath() const { return filePath; }

 protected:
  // A copy of another object's facts and PE-check state, for the disk work
  // of buffer mode; the disk is not touched.
  struct CopyTag {};
  FileObject(CopyTag, FileObject& source);

  NimboStatus ComputeMissing(FileInfoKinds available, FileInfoKinds needed);
  NimboStatus LoadPeFacts(FileInfoKinds needed, FileInfoKinds available,
                          std::shared_ptr<Buffer>& contents);
  void MergeComputed(FileInfoKinds needed, FileObject& computed, const FileInformation& fresh);
  void StoreHashes(FileInfoKinds needed, FileHashes&& digests);
  FileInfoKinds AvailableKindsLocked() const;

  FileInformation info;
  WString filePath;
  Mutex::SrwLock lock;
  uint32_t peCheckResult = 0;
  bool peCheckDone = false;
};

namespace FileObjects {
// The attributes, size and times of `path` into a fresh record; the
// statuses of FileSystem::GetFileAttributes.
NimboStatus ReadAttributes(const WString& path, FileInformation& out);
// True for a volume's change-journal log ("X:\System Volume Information\tracking.log"
// in any letter case), which is never read.
bool IsChangeJournalLog(const WString& path);
}  // namespace FileObjects
