// PlatformFile: the one routine through which the service opens its files,
// PlatformFile::Open, with the access kinds that decide per open which
// rights, sharing and create options are asked for, and the path helpers
// it uses (DOS to NT paths, pipe and global-namespace detection). Every
// open refuses a final component that is a link or another reparse point
// and asks for backup intent.
// Thread-safety: no shared state; any thread may open files, each into its
// own Vantrell::File.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "platform/file.h"
#include "winemu/wstring.h"

// The kind of an open. Default share modes and rights:
//   Attributes        attributes only, share read|write|delete, opens directories
//   Read              read, share read|delete (both required)
//   Write             write, exclusive by default
//   ReadWrite         read and write, exclusive by default
//   ReadWriteDelete   as ReadWrite, and delete
//   WriteTemporary    write, temporary file attribute
//   ReadWriteSecurity read, write and security, opens directories
//   ReadNoOplock      read without an opportunistic lock, share all
//   ReadDiskFile(2)   as ReadNoOplock for disk files only: never create,
//                     refuse pipes, global paths, directories and devices
enum class FileAccessKind : uint32_t {
  Attributes = 0,
  Read = 1,
  Write = 2,
  ReadWrite = 3,
  ReadWriteDelete = 4,
  WriteTemporary = 5,
  ReadWriteSecurity = 6,
  ReadNoOplock = 7,
  ReadDiskFile = 8,
  ReadDiskFile2 = 9,
};

namespace PlatformFile {

// Passed as the share mode, stands for the default share mode of the kind.
// Any other value is a combination of FILE_SHARE_READ (1), FILE_SHARE_WRITE
// (2) and FILE_SHARE_DELETE (4).
inline constexpr uint32_t DefaultShareMode = 0x70000000;

// Opens the file at `path` into `file`, creating it when `create_if_missing`
// is set and it does not exist; with `seek_to_end` the position is the end
// of the file. On success `file` holds the new handle and its previous
// contents were released. Failures:
//   -2  empty path, kind above 9, create with kinds 8 and 9, a share mode
//       without read and delete sharing for kinds 1, 7, 8 and 9, a
//       parameter the system refuses;
//   -7  not found (also a missing directory on the way);
//   -29 access denied;
//   -151 sharing violation (another open does not share with this one);
//   -9  a directory for kinds that refuse them; for kinds 8 and 9 a pipe or
//       global path, a reparse point or a non-disk object;
//   -14 the NTFS tracking log of any volume, unreadable basic information,
//       a reparse point as the last component;
//   -12 the seek to the end failed;
//   -5  any other system failure.
// A failure before the file's basic information was read leaves `file` as
// it was; a later failure leaves it released. Writes only the trace line
// of its failure path.
[[nodiscard]] NimboStatus Open(Vantrell::File& file, bool create_if_missing, const WString& path,
                               FileAccessKind kind, bool seek_to_end, uint32_t share_mode,
                               bool sequential_hint);

// The NT form of a DOS path ("C:\a" -> "\??\C:\a", "\\srv\share" ->
// "\??\UNC\srv\share", "\\?\X" -> "\??\X"), with '/' read as '\', "." and
// ".." components resolved and repeated separators folded. NT paths
// ("\Device\...", "\SystemRoot\...") come back unchanged. A relative path is
// taken from the current directory. `is_network` tells whether the path
// names a network location; it is not written when the result is empty
// (the path cannot be formed; -14 is traced).
WString DosPathToNtPath(WString path, bool& is_network);

// True for NT paths of pipes, mailslots, IPC shares and the global object
// namespace, which the disk-file kinds refuse.
bool IsPipeOrGlobalPath(const WString& nt_path);

}  // namespace PlatformFile
