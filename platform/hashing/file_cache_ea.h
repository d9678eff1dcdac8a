// FileCacheEa: facts about a file that are costly to compute (its MD5,
// SHA-1 and SHA-256, its two catalog hashes and the signers of its code
// signature) cached in one kernel extended attribute of the file itself,
// "$KERNEL.PURGE.TARNVIK.FILECACHE". Only kernel mode can set that
// attribute and the file system deletes it as soon as the file's contents
// change, so a cached fact goes away with the contents it describes,
// survives service restarts and needs no index of its own.
//
// The service reaches the attribute through the kernel driver: the driver
// link installs a read and a write function here once it has connected
// (SetStorageFunctions); until then every read and write fails with
// kStatusInvalidOrUnloadableFunction and the hashing operations simply compute. This unit has the
// cache entry and its comparison, the storage functions and their lock, the rule that an unchanged
// entry is never written, the conversion between an entry and the attribute's value
// (file_cache_ea_codec.cc, for the storage functions) and an end-to-end self-test.
//
// Users: the hashing operations (platform/hashing/hash.h), the code-signature
// verification of the file-information library (catalog hashes, signers)
// and the QA configuration section (the self-test).
//
// Thread-safety: any thread may read and write entries; one process-wide
// reader/writer lock guards only the pair of storage functions (held shared
// for each storage call, exclusively to install them). An Entry belongs to
// one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "core/status.h"
#include "platform/files/file.h"
#include "platform/hashing/file_hashes.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace FileCacheEa {

using Bytes = std::vector<uint8_t>;

// One signer of the file.
struct SignerRecord {
  WString name;                     // at most 128 UTF-16 units
  std::optional<Bytes> thumbprint;  // 32 bytes
  uint32_t status = 0;              // HRESULT: 0, or e.g. CERT_E_UNTRUSTEDROOT

  friend bool operator==(const SignerRecord&, const SignerRecord&) = default;
};

// The cached facts; each member is present or absent.
struct EntryData {
  std::optional<Bytes> md5;            // 16 bytes
  std::optional<Bytes> sha1;           // 20
  std::optional<Bytes> sha256;         // 32
  std::optional<Bytes> catalogSha1;    // 20: hash for a catalog lookup, default algorithm
  std::optional<Bytes> catalogSha256;  // 32: hash for a catalog lookup with "SHA256"
  std::optional<std::vector<SignerRecord>> signers;  // at most 32
};

// The working record of one operation: created empty, read (which sets the
// snapshot), given new members, written (which sets the snapshot again),
// destroyed (closing a handle kept open in it).
struct Entry {
  EntryData data;
  // The handle ReadForPath opened when asked to keep it open.
  Vantrell::File file;
  // The path given to ReadForPath.
  WString path;
  // The data as last read from or written to storage.
  EntryData snapshot;
};

// Fills the members of entry.data that the file's attribute holds.
using ReadFunction = NimboStatus (*)(winemu::HANDLE file, Entry& entry);
// Merges the present members of entry.data into the file's attribute.
// Flags: bit 0 clear asks for the protected-writer mark when this process
// runs protected; bit 0 set writes without it.
using WriteFunction = NimboStatus (*)(winemu::HANDLE file, const Entry& entry, uint32_t flags);

// Installs both functions under the exclusive lock. Called once by the
// driver link when it has connected to the driver; never removed. Tests may
// install null functions again to return to the disconnected state.
void SetStorageFunctions(ReadFunction read, WriteFunction write);

// Reads the file's attribute into entry.data under the shared lock.
// kStatusInvalidOrUnloadableFunction without a read function, else the read function's status
// (kStatusNotFound when the attribute is absent, invalid or holds no member; kStatusNotSupported
// for a file off the system volume). On success the snapshot becomes a copy of the data; on failure
// data and snapshot are unchanged. Members already present and absent from storage stay as they
// were.
[[nodiscard]] NimboStatus Read(Entry& entry, winemu::HANDLE file);

// Opens `path` for reading (sharing read, write and delete) and reads its
// attribute with Read. With keep_open the handle goes into entry.file (a
// handle it held before is closed first) and stays open; otherwise it is
// closed on return. An open failure is returned as PlatformFile::Open gives
// it; once opened, entry.path is set to `path` whatever the read gives, and
// the read's status is the result.
[[nodiscard]] NimboStatus ReadForPath(Entry& entry, const WString& path, bool keep_open);

// Writes the entry's data, unless they equal the snapshot (then 0 with no
// storage call). The handle is `file`, or the entry's own when `file` is
// null or INVALID_HANDLE_VALUE; kStatusInvalidParameter when neither is usable. Under the shared
// lock: kStatusInvalidOrUnloadableFunction without a write function, else its status
// (kStatusInvalidParameter for members of the wrong length, more than 32 signers, a signer name
// over 128 units or a signer without a 32-byte thumbprint; kStatusDenied when the protected-writer
// mark is refused); on success the snapshot becomes a copy of the data, on failure it is unchanged
// so that a later write tries again.
[[nodiscard]] NimboStatus Write(Entry& entry, winemu::HANDLE file, uint32_t flags);

// Opens `path` as ReadForPath does (an open failure is returned), writes
// with Write through that handle and closes it.
[[nodiscard]] NimboStatus WriteForPath(Entry& entry, const WString& path, uint32_t flags);

// True when every member has the same presence and, where present, the same
// bytes, and the signer lists hold equal records in the same order.
bool Equal(const EntryData& a, const EntryData& b);

// Decodes hexadecimal text (either case) into `member` and marks it
// present. The decoding status is returned on failure (kStatusUnexpectedFailure for an odd length
// or a non-hex character) and the member is left unchanged. The decoded
// bytes pass through a buffer that wipes itself.
[[nodiscard]] NimboStatus SetDigestFromHex(const std::string& hex, std::optional<Bytes>& member);

// For md5, sha1 and sha256 in turn: when the request flag is set and the
// entry holds the digest, its lower-case hex goes to the matching member of
// `out` and the flag is cleared. A rendering failure is traced and the
// request stays set.
void TakeCachedDigests(const Entry& entry, FileHashes& out, bool& md5, bool& sha1, bool& sha256);

// The value of a present member; for an absent one, kStatusUnexpectedFailure is traced and null
// returned (the caller must not use a value).
template <typename T>
const T* RequireValue(const std::optional<T>& member) {
  if (!member.has_value()) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return nullptr;
  }
  return &*member;
}

// Seam only tests drive (EncodeValue and DecodeValue): the driver lays out
// the attribute's value for the program, and tests' local storage uses this.
// The attribute's value (version 3, flags, members, signers; 132 + 292 n
// bytes) for entry data, with the flag bits `extra_flags` (bit 0, the
// protected-writer mark) beside the member bits. kStatusInvalidParameter for more than 32
// signers, a present digest member of the wrong length (16, 20, 32, 20,
// 32 bytes), a signer name over 128 UTF-16 units or a signer without a
// 32-byte thumbprint. `value` is replaced on success only.
[[nodiscard]] NimboStatus EncodeValue(const EntryData& data, uint32_t extra_flags, Bytes& value);

// Sets each member whose bit the value has (digests, and with bit 6 the
// signers: the name up to its first zero within 128 units, the thumbprint,
// the status); members without a bit are left as they are. kStatusInvalidParameter for a value
// shorter than its fixed part or its signers, another version or more than
// 32 signers; kStatusNotFound for a value without members.
[[nodiscard]] NimboStatus DecodeValue(const uint8_t* value, size_t length, EntryData& data);

// The self-test file, "C:\Windows\Temp\EndpointEaSelfTest.txt".
inline constexpr const char16_t* kSelfTestPath = u"C:\\Windows\\Temp\\EndpointEaSelfTest.txt";

// Creates (or empties) the self-test file with all access, sharing read,
// write and delete, and closes it at once; a file made this way has no
// cache attribute. kStatusErrorCreatingFile when it cannot be created.
[[nodiscard]] NimboStatus CreateSelfTestFile();

// Writes, reads back, invalidates and merges sample values in the
// self-test file through the installed storage functions (and, when this
// process runs protected, checks that an unmarked entry is not trusted);
// deletes the file at the end in every case. 0 when every step passed; kStatusUnexpectedFailure
// for a failed expectation; the status of a failed step otherwise
// (kStatusInvalidOrUnloadableFunction when the driver is not connected).
[[nodiscard]] NimboStatus SelfTest();

// Whether this process runs as an anti-malware protected process light,
// the condition for the protected-writer mark. Asked afresh on each call
// (tests change the process identity).
bool IsProcessProtected();

}  // namespace FileCacheEa
