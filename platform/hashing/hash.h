// Hash: the digest operations the rest of the service calls. It hashes
// memory buffers and open files (streamed once for every requested digest,
// with a size cap and a refusal of files whose data would first have to be
// recalled from remote storage), and has three variants that first consult
// the digests cached in the file's own extended attribute
// (platform/hashing/file_cache_ea.h) and store newly computed digests there
// afterwards. Digests come back as lower-case hexadecimal in FileHashes.
// Callers: the file objects of the file-information library, process
// information, quarantine, the response actions, the YARA scan and every
// unit that hashes a buffer.
// Thread-safety: no shared state; any thread may call. Access to the
// extended-attribute cache is serialised by that unit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/status.h"
#include "platform/files/file.h"
#include "platform/hashing/file_hashes.h"
#include "platform/hashing/platform_hash.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

namespace Hash {

using Contexts = std::vector<std::shared_ptr<HashContext>>;

// The largest file that is hashed: 1 GiB (a file of exactly this size is).
inline constexpr uint64_t kLargestFileHashed = uint64_t{1} << 30;
// The file attributes a hashed file may carry: read-only, hidden, system,
// archive, normal, temporary, sparse, reparse point, compressed, not
// content-indexed, encrypted and integrity stream. Any other bit (0x8,
// directory, device, offline, and every bit from 0x10000 up such as the
// recall-on-open and recall-on-data-access marks) refuses the file.
inline constexpr uint32_t kHashableAttributes = 0xEFA7;
// Files are read in blocks of up to this many bytes into one buffer. Larger
// than the 8192-byte blocks a file could be read in: hash_bench (1 GiB file,
// page cache warm) hashed SHA-256 alone at 1.91 GB/s with 1 MiB blocks and
// 1.57 GB/s with 8192-byte ones, the three digests together at 481 and
// 456 MB/s; the buffer is freed when the file is done.
inline constexpr uint32_t kReadBlock = 1u << 20;

// Feeds the bytes to every non-empty context in order, then finishes each
// of them; the first failure is returned. kStatusInvalidParameter for null data, a negative
// length, an empty vector or an empty first element.
[[nodiscard]] NimboStatus UpdateAndFinishAll(const void* data, int32_t length,
                                             const Contexts& contexts);

// The requested digests of a buffer into the matching members of *out, in
// the order MD5, SHA-1, SHA-256, stopping at the first failure (the members
// not yet reached stay as they were). kStatusInvalidParameter for null data or out, a negative
// length, no digest requested, or a context that cannot be created.
[[nodiscard]] NimboStatus HashBuffer(const void* data, int32_t length, FileHashes* out, bool md5,
                                     bool sha1, bool sha256);

// Streams the open file from its start into every non-empty context and
// finishes them. kStatusInvalidParameter for an empty vector or empty first element;
// kStatusInvalidFile (after the level-6 line "Cannot stat open file for hashing") when the file's
// information cannot be read or its attributes leave kHashableAttributes;
// kStatusTooBig (after "Will not hash file over 1GB") above kLargestFileHashed; kStatusInvalidState
// for a null or invalid handle; kStatusIOError when the file cannot be rewound; kStatusInvalidFile
// for a read failure and when the file grew or shrank while it was read;
// a context failure unchanged.
[[nodiscard]] NimboStatus UpdateAndFinishFromFile(const Vantrell::File& file,
                                                  const Contexts& contexts);

// The requested digests of an open file into `out` (order and partial
// results as HashBuffer). kStatusInvalidParameter for a null or invalid handle, no digest
// requested or a context that cannot be created; otherwise the status of
// UpdateAndFinishFromFile.
[[nodiscard]] NimboStatus HashOpenFile(const Vantrell::File& file, FileHashes& out, bool md5,
                                       bool sha1, bool sha256);

// The requested digests of the file at `path` into `out`, served from the
// file's extended-attribute cache where it holds them (then the file's data
// is not read). The digests still missing are computed from the file opened
// for reading (sharing read, write and delete) and added to the cache
// through the handle the cache read kept open; the outcome of that write
// does not change the result. kStatusInvalidParameter for an empty path; otherwise the failure
// of the open or of HashOpenFile. Cache failures (no driver, no attribute,
// a file off the system volume) only make it compute.
[[nodiscard]] NimboStatus HashFileWithEaCache(const WString& path, FileHashes& out, bool md5,
                                              bool sha1, bool sha256);

// What a file was when it was read: its size, last-write time and file id
// (volume serial number and file index). A file that changed, or another
// file put in its place under the same name, has another identity.
struct FileIdentity {
  uint64_t size = 0;
  uint64_t lastWriteTime = 0;
  uint32_t volumeSerial = 0;
  uint64_t fileIndex = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of an open file; false (traced) when it cannot be read.
bool ReadFileIdentity(winemu::HANDLE file, FileIdentity* identity);

// The SHA-256 of a buffer the caller read from the file at `path` while
// the file had the identity `read_from`, into out->sha256. The file's cache
// is used only while the file still has that identity: then a cached
// digest is served, else the digest is computed and stored there when the
// identity is still the same after hashing, so that a digest is cached (and
// served) only for the contents it was computed from. Otherwise (the file
// changed or was replaced since the buffer was read, or cannot be opened)
// the digest is computed and the cache left alone. kStatusInvalidParameter for null data or
// out, or a negative length; a failure of hashing the buffer is returned.
[[nodiscard]] NimboStatus HashBufferSha256WithEaCache(const WString& path,
                                                      const FileIdentity& read_from,
                                                      const void* data, int32_t length,
                                                      FileHashes* out);

// The requested digests of a buffer the caller read from the file at
// `path` when its last-write time was `last_write`. The file's cache is
// consulted only while the file still has that last-write time (a null
// `last_write` never matches), and, with `update`, the digests computed
// here are stored there only when the time is still the same after they
// were computed, so that a digest is cached only for the contents it was
// computed from. A failure to open the file skips the cache. Errors as
// HashBuffer (traced with "Return status").
[[nodiscard]] NimboStatus HashBufferWithEaCache(const WString& path,
                                                const winemu::FILETIME* last_write,
                                                const void* data, int32_t length, FileHashes* out,
                                                bool md5, bool sha1, bool sha256, bool update);

}  // namespace Hash
