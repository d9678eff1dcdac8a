// The archive and unit outputs of the bundle (see the header).
#include "install/diagnostics/diagnostics_outputs.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "foundation/compression/compress_lib.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "platform/security/security_descriptor.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"

namespace EndpointDiagnostics {
namespace {

// Carries a bundle's entries either into a zip file in the cache directory or into a vector of
// units in memory. Both collections reset their state, call CollectDiagnostics, which calls back
// into AddText and AddFile, and hand over the result at the end. The archive side clears old
// archives, creates an empty uniquely named file and zips entries into it one at a time, with text
// passing through a temporary file. Collection-wide locks are taken before the short add locks,
// and an add lock is not held across CollectDiagnostics, because the adds take it themselves.
constexpr char16_t kArchivePrefix[] = u"endpoint-diagnostics-";
// Must keep starting with kArchivePrefix: RemoveOldArchives finds earlier archives by that prefix.
constexpr char16_t kArchiveTemplate[] = u"endpoint-diagnostics-XXXXXX.zip";
// Does not start with kArchivePrefix, so removing old archives passes over work directories.
constexpr char16_t kWorkPrefix[] = u"diagnostics-";
constexpr uint64_t kUnitFileLimit = 1073741824;
constexpr int kUniqueNameTries = 1000;

// One archive build at a time in the process.
Mutex::SemaphoreLock& DiagnosticsLock() {
  // Allocated once and never deleted, so no destructor runs at process exit while a build might
  // still hold it. Initialisation of a function-local static is thread-safe.
  static auto* lock = new Mutex::SemaphoreLock();
  return *lock;
}

void LogArchiving(const WString& name, ContentType type, const std::string& description) {
  TK_LOG(kLogInfo, "Archiving file %ws [%s, %s] for diagnostic command", name.c_str(),
         ContentTypeName(type), description.c_str());
}

void LogFailure(const WString& name, ContentType type, const std::string& description) {
  TK_LOG(kLogError, "Failed to archive file %ws [%s, %s] for diagnostic command", name.c_str(),
         ContentTypeName(type), description.c_str());
}

// Replaces the first "XXXXXX" of the template by six random digits and
// creates that file new and empty, up to kUniqueNameTries times.
NimboStatus CreateUniqueFile(const WString& pattern, WString& chosen) {
  const size_t at = pattern.find(u"XXXXXX");
  if (at == WString::npos) return kStatusInvalidParameter;
  for (int attempt = 0; attempt < kUniqueNameTries; ++attempt) {
    char digits[8];
    // The unsigned product wraps modulo 2^32 and the remainder lies in 0 to 999999, padded to six
    // digits so that it fills the placeholder exactly. A rand() of 1 gives 2654435761 % 1000000 =
    // 435761; a rand() of 0 gives "000000".
    std::snprintf(digits, sizeof(digits), "%06d",
                  static_cast<int>((static_cast<uint32_t>(std::rand()) * 2654435761u) % 1000000u));
    WString candidate = pattern;
    candidate.replace(at, 6, winemu::Utf8ToUtf16(digits));
    // CREATE_NEW fails when the name exists, so testing and claiming a name are one step and two
    // processes cannot both get it.
    winemu::HANDLE file =
        winemu::CreateFileW(candidate.c_str(), winemu::GENERIC_WRITE, winemu::FILE_SHARE_READ,
                            nullptr, winemu::CREATE_NEW, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (winemu::IsValidHandleValue(file)) {
      (void)winemu::CloseHandle(file);
      chosen = std::move(candidate);
      return kStatusSuccess;
    }
    // A taken name leads to another try. Any other error, such as a missing directory, would most
    // likely repeat, so the loop ends at once.
    if (winemu::GetLastError() != winemu::ERROR_FILE_EXISTS &&
        winemu::GetLastError() != winemu::ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  return kStatusIOError;
}

}  // namespace

void RemoveOldArchives() {
  const WString cache = InstallLib::GetCacheDirectory();
  if (cache.empty()) return;
  std::vector<WString> files;
  if (PlatformDir::ListDirectory(cache, files) != kStatusSuccess) return;
  for (const WString& file : files) {
    // Compares the bare file name: what follows the last separator of either kind, or the whole
    // string when there is none.
    const size_t slash = file.find_last_of(u"\\/");
    const WString name = slash == WString::npos ? file : file.substr(slash + 1);
    if (name.rfind(kArchivePrefix, 0) == 0) (void)Vantrell::File::DeleteFile(file);
  }
}

NimboStatus CreateArchiveFile(WString& path) {
  path.clear();
  const WString cache = InstallLib::GetCacheDirectory();
  if (cache.empty()) return kStatusInvalidOrUnpermittedStateEncountered;
  if (winemu::GetFileAttributesW(cache.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
    // A failure here is traced but not returned; whether the directory is usable shows when the
    // file is created in it.
    const NimboStatus created = InstallLib::CreateProtectedDirectory(cache);
    if (created != kStatusSuccess) TK_TRACE_CLEANUP(created);
  }
  WString chosen;
  TK_RETURN_IF_ERROR(CreateUniqueFile(PlatformDir::JoinPath(cache, kArchiveTemplate), chosen));
  const NimboStatus granted = PlatformFile::GrantSystemFullAccess(chosen, false);
  // A file without the intended access rights is deleted, and `path` stays empty because it is set
  // only after this check.
  if (granted != kStatusSuccess) {
    (void)Vantrell::File::DeleteFile(chosen);
    return granted;
  }
  path = std::move(chosen);
  return kStatusSuccess;
}

NimboStatus ZipArchiveSink::CollectArchive(WString& archive_path, uint8_t flags) {
  Mutex::LockGuard build(DiagnosticsLock());
  archive_path.clear();
  WString path;
  {
    // Resets what an earlier collection with the same sink left. The lock is released again before
    // the build, since each add takes it.
    Mutex::LockGuard hold(add_lock_);
    archive_path_.clear();
    archive_started_ = false;
  }
  // Has to come before CreateArchiveFile: the new file bears the same prefix and would be deleted
  // too. The process-wide lock held here keeps it from removing an archive that another thread is
  // still building.
  RemoveOldArchives();
  NimboStatus status = CreateArchiveFile(path);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    if (!path.empty()) (void)Vantrell::File::DeleteFile(path);
    return status;
  }
  {
    Mutex::LockGuard hold(add_lock_);
    archive_path_ = path;
  }
  CollectDiagnostics(*this, 0, flags);
  // Granted once more after the last entry is written. If that fails the archive is deleted and
  // `archive_path` stays empty.
  status = PlatformFile::GrantSystemFullAccess(path, false);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    (void)Vantrell::File::DeleteFile(path);
    return status;
  }
  archive_path = std::move(path);
  return kStatusSuccess;
}

namespace {

// True when the file's first block does not shrink by deflate: a compressed
// or encrypted file is stored, not deflated again for nothing.
bool LooksIncompressible(const WString& source) {
  constexpr size_t kProbeBytes = 256 * 1024;
  Vantrell::File file;
  // Sharing everything lets the probe open a file that another handle still has open for writing,
  // such as the current log.
  constexpr uint32_t kShareAll =
      winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE;
  if (file.Open(source, FileAccessKind::ReadNoOplock, false, kShareAll, true) != kStatusSuccess) {
    return false;
  }
  std::string head(kProbeBytes, '\0');
  // A failed read or fewer than 4096 bytes counts as compressible: so little data says little
  // about the file and costs little to deflate.
  const int64_t read = file.Read(head.data(), head.size(), false);
  if (read < 4096) return false;
  head.resize(static_cast<size_t>(read));
  Buffer deflated;
  if (CompressLib::CompressBuffer(Buffer(head), deflated, 1) != kStatusSuccess) return false;
  // True when deflate saves at most 3 percent. For a full probe of 262144 bytes the result must be
  // at least 254280 bytes for the file to be stored.
  return deflated.Size() * 100 >= head.size() * 97;
}

}  // namespace

NimboStatus ZipArchiveSink::AddFileLocked(const WString& source, const WString& name,
                                          ContentType type) {
  // The short-circuit order confines the probe to OctetStream entries. A zip is stored unprobed,
  // and text, XML, CSV and JSON go straight to level 6.
  const bool store = type == ContentType::ApplicationZip ||
                     (type == ContentType::OctetStream && LooksIncompressible(source));
  const int16_t level = store ? 0 : 6;
  // Zip entries name their folders with '/'.
  WString entry = name;
  for (char16_t& c : entry) {
    if (c == u'\\') c = u'/';
  }
  const NimboStatus status =
      CompressLib::ZipFile(nullptr, source, archive_path_, entry, level, archive_started_, nullptr,
                           nullptr, false, nullptr);
  // Set only after a success, so when the first entry fails the next one is again passed to
  // ZipFile as the first.
  if (status == kStatusSuccess) archive_started_ = true;
  return status;
}

NimboStatus ZipArchiveSink::AddFile(const WString& source, const WString& name, ContentType type,
                                    const std::string& description) {
  LogArchiving(name, type, description);
  // Held while the file is compressed: a second thread's add waits for the whole entry, and two
  // entries are never written to the archive at once.
  Mutex::LockGuard hold(add_lock_);
  const NimboStatus status = AddFileLocked(source, name, type);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    LogFailure(name, type, description);
  }
  return status;
}

NimboStatus ZipArchiveSink::AddText(std::string text, const WString& name, ContentType type,
                                    const std::string& description) {
  // The text goes through a file of a work directory of its own, so that
  // neither the log step's copies nor a directory left by an earlier
  // request stand in its way.
  WString work;
  NimboStatus status = MakeWorkDirectory(InstallLib::GetCacheDirectory(), kWorkPrefix, work);
  if (status == kStatusSuccess) {
    const WString file = PlatformDir::JoinPath(work, u"tmp.dat");
    status = Vantrell::File::WriteWholeFile(file, text.data(), text.size());
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    LogArchiving(name, type, description);
    if (status == kStatusSuccess) {
      // Taken only for the zip step. The work directory belongs to this call alone, so writing the
      // temporary file needs no lock.
      Mutex::LockGuard hold(add_lock_);
      status = AddFileLocked(file, name, type);
    }
    (void)PlatformFile::RemovePath(work);
  }
  // Covers all three ways to fail: no work directory, a failed write, or a failed zip step.
  if (status != kStatusSuccess) LogFailure(name, type, description);
  return status;
}

NimboStatus UnitResultSink::CollectUnits(std::vector<DiagnosticUnit>& units, uint8_t flags) {
  // Held for the whole collection, so a second one on the same sink cannot clear or take the units
  // of the first. units_lock_ is taken only briefly, because AddText needs it during the build.
  Mutex::LockGuard collection(collection_lock_);
  {
    Mutex::LockGuard hold(units_lock_);
    units_.clear();
  }
  // The 1 leaves out the log files and the top statistics.
  CollectDiagnostics(*this, 1, flags);
  Mutex::LockGuard hold(units_lock_);
  units = std::move(units_);
  // A moved-from vector is valid but its content is unspecified; clearing makes it surely empty.
  units_.clear();
  return kStatusSuccess;
}

NimboStatus UnitResultSink::AddFile(const WString& source, const WString& name, ContentType type,
                                    const std::string& description) {
  Buffer bytes;
  // The whole file is held in memory, which is why the read is given a limit of 1 GiB.
  NimboStatus status = Vantrell::File::ReadWholeFile(source, bytes, false, kUnitFileLimit);
  if (status == kStatusSuccess) {
    const std::string_view view = bytes.View();
    // Ends in AddText, which takes units_lock_; this method therefore must not hold it.
    status = AddBytes(view.data(), view.size(), name, type, description);
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    LogFailure(name, type, description);
  }
  return status;
}

NimboStatus UnitResultSink::AddText(std::string text, const WString& name, ContentType type,
                                    const std::string& description) {
  Mutex::LockGuard hold(units_lock_);
  LogArchiving(name, type, description);
  DiagnosticUnit unit;
  // Backslashes stay as they are here, while the zip output turns them into '/'.
  unit.name = winemu::Utf16ToUtf8(name);
  unit.description = description;
  unit.contentType = ContentTypeName(type);
  unit.content = std::move(text);
  units_.push_back(std::move(unit));
  return kStatusSuccess;
}

}  // namespace EndpointDiagnostics
