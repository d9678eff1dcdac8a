// QuarantineMetadata: one item of the quarantine store: the stored file
// (named by the item's GUID in its volume's store directory), the alert that
// convicted it and what the file was before it was stored (attributes, DACL,
// digests), with its metadata file "<GUID>.mdata" in the state directory.
// The metadata file holds the JSON document {"quarantine_path",
// "metadata_path", "obfuscation_version", "file_attributes", "file_dacl",
// "file_mode", "file_uid", "file_gid", "file_atime_ns", "file_mtime_ns",
// "original_alert"} (the keys from "file_mode" to "file_mtime_ns" may be
// missing: items stored before they were kept) as [u32 length][zlib
// stream, or the text when that is not shorter], protected with DPAPI in
// the service account's scope.
//
// The stored form (obfuscation version 2) is the file's bytes XOR-ed with
// the fixed 7-byte quarantine scramble key of CryptoSettings, repeated from
// offset 0; it only keeps the stored file from being run or scanned as it is,
// and every build that reads a store must use the same key. Scrambled and
// unscrambled copies are always written to new files, so that a failure part
// way never leaves an item half scrambled: ScrambleToNewFile makes the
// stored file from the clear one, UnscrambleToNewFile gives a clear copy
// checked against the recorded SHA-256, and the stored item stays as it was.
//
// Callers: the quarantine manager (quarantine, restore, listing, samples).
// Thread-safety: an item is filled by one thread and then read; the store's
// operation lock serialises the changes of its files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "platform/files/file.h"
#include "platform/hashing/file_hashes.h"
#include "winemu/base/wstring.h"

using QuarantineItemId = std::array<uint8_t, 16>;

// The lower-case 36-character text of an id (8-4-4-4-12; the first three
// groups little-endian in the id's bytes, as a Windows GUID is laid out).
std::string ItemIdText(const QuarantineItemId& id);
// Parses that text (no braces). false for anything else.
bool ParseItemIdText(std::string_view text, QuarantineItemId& id);
// A new random (version 4) id. kStatusExternalFailure when no random bytes.
[[nodiscard]] NimboStatus NewItemId(QuarantineItemId& id);

class QuarantineMetadata {
 public:
  WString quarantinePath;
  QuarantineItemId itemId{};
  WString metadataPath;
  FileHashes recordedHashes;
  Quorvel::QuorvelMap originalAlert;
  uint32_t savedAttributes = 0;
  WString savedDacl;
  // The file's permission bits on the host file system, which its DACL
  // does not carry in full (execute bits); 0 when none were saved.
  uint32_t savedMode = 0;
  // The file's Linux owner, group and access and change times (nanoseconds
  // since 1970), which neither its DACL nor its mode carries: a restore
  // writes a new file, which would otherwise be root's and new. Items
  // stored before these were kept have none (savedOwnerAndTimes false).
  bool savedOwnerAndTimes = false;
  uint32_t savedUid = 0;
  uint32_t savedGid = 0;
  int64_t savedAccessTimeNs = 0;
  int64_t savedWriteTimeNs = 0;
  int32_t obfuscationVersion = 0;
  // Why the last quarantine of the item failed, when its status alone
  // does not say (a volume that can hold no store); for its report only,
  // never written to the metadata file.
  std::string quarantineFailure;
  // Why the last restore of the item failed, when its status alone does not
  // say (a destination folder that became a link); for its report only.
  std::string restoreFailure;

  // `directory` joined with the file name of `quarantine_path` and ".mdata";
  // with an empty directory, `quarantine_path` + ".mdata".
  // kStatusInvalidParameter for a directory with an empty quarantine path.
  [[nodiscard]] static NimboStatus GetMetadataPath(const WString& quarantine_path,
                                                   const WString& directory, WString& out);
  // Sets the metadata path and writes the metadata file (replacing an older
  // one). kStatusInvalidState for an empty quarantine path; kStatusFileWriteFailed
  // for a short write; the protection's and the file layer's failures.
  [[nodiscard]] NimboStatus Write(const WString& directory);
  // Fills an empty item from a metadata file. kStatusNotFound for a missing
  // file or key; kStatusExternalFailure for a quarantine path whose last
  // component is not an id; kStatusInvalidType for an "original_alert" that
  // is not an object or a number out of range; the unprotection's failures.
  [[nodiscard]] static NimboStatus Read(QuarantineMetadata& item, const WString& path);

  // The original alert's file.path (empty when absent).
  WString GetOriginalPath() const;
  [[nodiscard]] NimboStatus SetOriginalPath(const WString& path);
  // file.hash.{md5,sha1,sha256} of the original alert.
  FileHashes GetRecordedHashes() const;
  // Sets the alert's file.hash from `hashes` (MD5 and SHA-1 as asked).
  // kStatusNotFound without a "file" map, kStatusInvalidType when it is not one.
  [[nodiscard]] NimboStatus SetRecordedHashes(const FileHashes& hashes, bool md5, bool sha1);
  // The original alert's event.id.
  std::string GetAlertEventId() const;

  // Writes the stored form of the open file `clear` (read from its start
  // through its handle) to the new file `stored_path`, which gets the stored
  // item's DACL before any byte is written, and sets version 2.
  // kStatusFailedToEncrypt when the crypto service is missing or the scramble
  // fails (a partial `stored_path` is removed); `clear` is never changed.
  // With `store` (the open store), the new file is made by its name inside
  // that folder, with no link followed.
  [[nodiscard]] NimboStatus ScrambleToNewFile(Vantrell::File& clear, const WString& stored_path,
                                              winemu::HANDLE store = nullptr);
  // Writes the original bytes of the stored file to the new file
  // `destination` and checks their SHA-256 against the recorded one.
  // kStatusAlreadyExists for an existing destination; kStatusInvalidConfiguration
  // when the crypto service is missing or the copy fails; kStatusUnexpectedFailure
  // for an unknown version; kStatusHashMismatch for other bytes. A failure
  // leaves no destination; the stored file is never changed. The callers
  // say what failed (an extraction and a restore in their own words).
  // With `store` (the open store holding the item), the item is read by
  // its name inside that folder, and with `destination_folder` the
  // destination is made by its name inside that one (the store again, for
  // a restore), both with no link followed; a null handle stands for the
  // path.
  [[nodiscard]] NimboStatus UnscrambleToNewFile(const WString& destination,
                                                winemu::HANDLE store = nullptr,
                                                winemu::HANDLE destination_folder = nullptr) const;
};

// The metadata file in its protected form: [u32 LE length][zlib level 6, or
// the text itself when compression does not make it smaller], then DPAPI in
// the service account's scope. Writing replaces an existing file;
// kStatusFileWriteFailed for a short write. Reading refuses a length above 1
// GiB (kStatusTooBig) and a payload that does not unwrap
// (kStatusDecryptionFailed, kStatusFailureDecompressingPayload).
// kStatusAnExpectedGoodPointerWasInvalid without the crypto service.
[[nodiscard]] NimboStatus WriteProtectedMetadataFile(const WString& path, const std::string& text);
[[nodiscard]] NimboStatus ReadProtectedMetadataFile(const WString& path, std::string& text);
