// The storage layer under the quarantine manager: the volume finder (which
// file system root a path lies under), the per-volume store directory (a
// hidden, system directory at that root whose protected DACL admits only
// TrustedInstaller, SYSTEM, Administrators and the creator owner, owned by
// Administrators, checked before every use and never trusted once tampered
// with), and the quarantine state: the list of {key, item id} entries that
// names the newest stored copy of a file taken from a path, mirrored in the
// state file.
//
// The state file: "KIVNRAT_" | u16 version 1 | u16 digest kind 3 (SHA-256) |
// u32 body offset 56 | u32 count (at most 65,535) | u32 body size (count x
// 48) | 32-byte SHA-256 of the body | the body (48-byte entries) in
// standard base64. An empty file is a valid empty state; a file failing any
// check is truncated to 0 with an error line, and the agent goes on with
// an empty state. Every change rewrites it from offset 0.
//
// On Linux a volume root is the mount point of the mount that holds the
// path (Z:\tmp\ when /tmp is a file system of its own, Z:\ for a file of
// the host's root file system; a drive's root when the mount lies above
// it), so that moving a file into its store is a rename and never a copy;
// the store directory is a root-owned 0700 directory on that same mount,
// which ValidateStoreDirectory also checks. Kernel file systems (proc,
// sysfs, ...) and read-only mounts (squashfs, an overlay without an upper
// layer, a volume mounted ro) get no store, with the reason said.
//
// Thread-safety: the state list is guarded by its SRW lock (shared for
// lookups, exclusive for changes); file writes are serialised by the
// manager's operation lock, which every caller of Add/Remove holds.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "platform/files/file.h"
#include "protections/filescore/quarantine/quarantine_metadata.h"
#include "winemu/base/wstring.h"

class VolumeFinder {
 public:
  virtual ~VolumeFinder() = default;
  // The drive roots ("C:\"), then the file-system roots below them
  // ("Z:\tmp\"), each once.
  [[nodiscard]] virtual NimboStatus ListVolumeRoots(std::vector<WString>& roots);
  // The root of the file system holding `path`, within the first drive
  // whose root is a case-insensitive prefix of it. kStatusNotFound without
  // such a drive; the enumeration's failure unchanged. Only tests ask by
  // path: the quarantine asks for the object it opened (below).
  [[nodiscard]] virtual NimboStatus FindVolumeRoot(const WString& path, WString& root);
  // As FindVolumeRoot, for the open object that `path` named (a file, a
  // folder): from the mount the object lies on, not from a path looked up
  // again, so that a folder swapped for a link meanwhile cannot point it at
  // another file system. kStatusExternalFailure when the system cannot say.
  [[nodiscard]] virtual NimboStatus FindVolumeRootOfObject(const Vantrell::File& object,
                                                           const WString& path, WString& root);
};

// "D:P(A;;FA;;;SY)(A;;FA;;;BA)": what a stored item carries.
inline constexpr char16_t kStoredItemSddl[] = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Writes the DACL of an SDDL text to the open file (WRITE_DAC) together
// with the text's protection: "D:P..." stops inheritance, "D:..." lets the
// parent's entries in. kStatusInvalidParameter for an empty text or a closed
// file, kStatusExternalFailure when the system refuses.
[[nodiscard]] NimboStatus SetFileDaclKeepingProtection(const Vantrell::File& file,
                                                       const WString& sddl);

// Opens every folder from the volume root to `directory` (a drive path,
// "Z:\\tmp\\dir"), sharing read and write, not delete, each one by its
// name inside the folder opened before it, with no link followed: none of
// them can be deleted through the file layer while the list lives, and a
// folder a user swapped for a link on the way is refused, never walked.
// The last handle is the folder itself. kStatusFailedToResolveFilePath for
// a link or no folder on the way (`why`, when given, says where);
// kStatusFailureToOpenFile when a folder cannot be opened (the last error
// says why); kStatusInvalidFile for a path without a drive.
[[nodiscard]] NimboStatus PinDirectoryChain(const WString& directory,
                                            std::vector<std::unique_ptr<Vantrell::File>>& pins,
                                            std::string* why = nullptr);

// Opens the store `directory` ("<volume root>\\<name>") once and checks it
// through the handle, never by its name again: the volume root is reached
// with PinDirectoryChain, the store by its name inside it with no link
// followed, and the checks of ValidateStoreDirectory read the two handles.
// Whatever the checks cannot read fails them. With `create`, a missing
// store is made there (hidden, system, the protected DACL), and what
// another user than root left under the name (a folder, a file or a link:
// only root can make the store) is renamed aside with a warning, so a
// planted name never turns quarantine off for the volume. On success
// `store` holds the checked store, for moves and writes relative to it.
// kStatusNotFound when it (or its root) does not exist and is not made;
// kStatusInvalidFile when it fails the checks; kStatusExternalFailure when
// the system cannot say.
[[nodiscard]] NimboStatus OpenStoreDirectory(const WString& directory, bool create,
                                             Vantrell::File& store, std::string* why = nullptr);

// 0 when the directory is as EnsureStoreDirectory makes it; kStatusNotFound
// when it does not exist; kStatusExternalFailure on a system failure;
// kStatusInvalidFile when it exists but is not hidden and system, is a
// reparse point or a link, has another owner than Administrators, a DACL
// that admits other SIDs or denies any, Linux permissions for others, or
// lies on another file system or mount than its volume root.
[[nodiscard]] NimboStatus ValidateStoreDirectory(const WString& directory);
// Validates and, when missing, creates the directory with the protected
// descriptor, hidden and system. kStatusInvalidParameter for an empty path;
// kStatusFailedToCreateQuarantineDirectory for a directory that fails
// validation (left untouched, with the warning, unless another user than
// root made it: that is set aside and a store made), that may not be made
// (StoreMayBeMadeAt) or cannot be made; `why`, when given, then says which
// and where, for the quarantine's report.
// With `store`, the checked store's handle goes there (OpenStoreDirectory).
[[nodiscard]] NimboStatus EnsureStoreDirectory(const WString& directory, std::string* why = nullptr,
                                               Vantrell::File* store = nullptr);
// True when EnsureStoreDirectory may make the directory: its volume root
// is on a file system of the host that is mounted writable and is not
// one of the kernel's own. False otherwise, with `why` (when given) the
// sentence that says so.
bool StoreMayBeMadeAt(const WString& directory, std::string* why = nullptr);

// One state entry: SHA-256 of (recorded SHA-256 text + UTF-8 original
// path), and the id of the item holding that copy.
struct QuarantineStateEntry {
  std::array<uint8_t, 32> key{};
  QuarantineItemId itemId{};
};
inline constexpr size_t kStateEntryBytes = 48;
inline constexpr size_t kStateEntriesPersisted = 65535;
inline constexpr size_t kStateHeaderBytes = 56;

class QuarantineState {
 public:
  // Loads the state file "<base_directory>\<store_name>\<file_name>",
  // creating the directory (protected) and the file when missing; with an
  // empty or missing base directory nothing is persisted. A corrupted file
  // is reset to size 0. Failures: the directory's or the open's.
  [[nodiscard]] NimboStatus Load(const WString& base_directory, const WString& store_name,
                                 const WString& file_name);
  // Appends {key, id}, dropping every older entry with the key, and
  // rewrites the file. kStatusIOError for a failed seek, kStatusFileWriteFailed
  // for a short write (the list has changed all the same).
  [[nodiscard]] NimboStatus Add(const std::array<uint8_t, 32>& key, const QuarantineItemId& id);
  // Drops every entry of the item and rewrites the file (size 0 when none
  // is left).
  [[nodiscard]] NimboStatus Remove(const QuarantineItemId& id);
  // The id of the first entry with the key.
  bool Find(const std::array<uint8_t, 32>& key, QuarantineItemId& id);
  std::vector<QuarantineStateEntry> Entries();
  const WString& FilePath() const { return path_; }
  void Close();

 private:
  [[nodiscard]] NimboStatus Persist(const std::vector<QuarantineStateEntry>& entries);

  // Held by a change from its edit of the list through its write of the
  // file: the writes of changes on several threads neither interleave on
  // the one handle nor land out of order (the file is the list after the
  // last change). Taken before lock_; readers take only lock_.
  std::mutex persist_lock_;
  Mutex::SrwLock lock_;
  std::deque<QuarantineStateEntry> entries_;
  Vantrell::File file_;
  WString path_;
};

// The key of a state entry; false when no digest can be made.
bool StateKeyOf(const std::string& sha256_text, const WString& original_path,
                std::array<uint8_t, 32>& key);
