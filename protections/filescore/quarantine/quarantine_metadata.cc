#include "protections/filescore/quarantine/quarantine_metadata.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "core/logging/logging.h"
#include "document/json/json_deserializer.h"
#include "document/text/text_conversion.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/crypto/crypto_settings.h"
#include "platform/files/folder_walk.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/hash.h"
#include "platform/security/security_descriptor.h"
#include "protections/filescore/quarantine/quarantine_store.h"
#include "rules/common_schema/event_fields.h"
#include "winemu/files/file_api.h"

namespace {

// Attributes that cannot be read count as absence, whatever the reason; a folder counts as
// existing.
bool Exists(const WString& path) {
  return winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
}

// The file name of a drive path.
WString NameOf(const WString& path) {
  // Both separators count, so "C:\dir/bad.exe" gives "bad.exe". A path without one is returned
  // whole, and a path that ends in one gives an empty name.
  const size_t slash = path.find_last_of(u"\\/");
  return slash == WString::npos ? path : path.substr(slash + 1);
}

// Opens the existing `path`, or, with a directory handle, its file name
// inside that directory with no link followed.
winemu::HANDLE OpenIn(winemu::HANDLE directory, const WString& path, winemu::DWORD access) {
  // Both branches fail alike, with INVALID_HANDLE_VALUE and the last error set, so callers need
  // not know which one ran. Share mode 7 is read, write and delete (1 + 2 + 4), so this open does
  // not itself shut out other users of the file.
  if (directory == nullptr) {
    return winemu::CreateFileW(path.c_str(), access, 7, nullptr, winemu::OPEN_EXISTING,
                               winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
  const winemu::NTSTATUS status = winemu::NtCreateFileAt(
      &handle, access, directory, NameOf(path), nullptr, winemu::FILE_ATTRIBUTE_NORMAL, 7,
      winemu::FILE_OPEN, winemu::FILE_NON_DIRECTORY_FILE);
  if (!winemu::NT_SUCCESS(status)) {
    // The native call returns its error as a status; it is turned into the last error to match
    // what CreateFileW leaves behind.
    winemu::SetLastError(winemu::Win32ErrorFromNtStatus(status));
    return winemu::INVALID_HANDLE_VALUE;
  }
  return handle;
}

// The bytes of `in`, from its start, into the new file `destination`
// (inside `folder` when given) and their SHA-256, read back through the
// new file; a failure removes the new file through its handle.
NimboStatus CopyToNewFile(Vantrell::File& in, winemu::HANDLE folder, const WString& destination,
                          std::string& sha256) {
  // The handle may have been read before, so the copy cannot rely on its current position.
  if (in.Seek(0, 0, nullptr) != kStatusSuccess) return TK_FAIL(kStatusIOError);
  Vantrell::File out;
  // Read access is for hashing the copy through this same handle, and DELETE is for removing it by
  // handle on failure; dropping either breaks a later step.
  TK_RETURN_IF_ERROR(PlatformFile::CreateNewInFolder(
      folder, destination, winemu::GENERIC_READ | winemu::GENERIC_WRITE | winemu::DELETE, out));
  NimboStatus status = kStatusSuccess;
  std::vector<uint8_t> block(size_t{1} << 16);
  for (;;) {
    // Copies in blocks of 64 KiB: 100,000 bytes arrive as 65,536, then 34,464, then 0, which ends
    // the loop with the status still good. A negative count is a read error, and a write shorter
    // than the block read is a failure too.
    const int64_t got = in.Read(block.data(), block.size(), true);
    if (got <= 0) {
      if (got < 0) status = TK_FAIL(kStatusIOError);
      break;
    }
    if (out.Write(block.data(), static_cast<size_t>(got)) != got) {
      status = TK_FAIL(kStatusIOError);
      break;
    }
  }
  FileHashes hashes;
  if (status == kStatusSuccess) status = out.Seek(0, 0, nullptr);
  // Hashes what was written and not what was read, so the digest describes the new file itself.
  if (status == kStatusSuccess) status = Hash::HashOpenFile(out, hashes, false, false, true);
  sha256 = hashes.sha256;
  // Deleting through the handle removes the file made here, even if its name has since come to
  // mean another one.
  if (status != kStatusSuccess) (void)winemu::DeleteFileByHandle(out.handle);
  return status;
}

}  // namespace

// The first three groups are printed from their highest byte down: id bytes 33 22 11 00 begin the
// text as "00112233". The 36 characters and the terminator fit in the 40-byte buffer.
std::string ItemIdText(const QuarantineItemId& id) {
  char text[40];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[3],
                id[2], id[1], id[0], id[5], id[4], id[7], id[6], id[8], id[9], id[10], id[11],
                id[12], id[13], id[14], id[15]);
  return text;
}

// Accepts upper-case and lower-case digits, and leaves `id` untouched unless the whole text
// parses.
bool ParseItemIdText(std::string_view text, QuarantineItemId& id) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return false;
  }
  uint8_t bytes[16];
  size_t at = 0;
  // Digits are taken in pairs. The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never
  // straddles one of the four dashes and i + 1 never passes the last character. A dash anywhere
  // else fails as a digit.
  for (size_t i = 0; i < 36 && at < 16; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // "a7" becomes 10 * 16 + 7 = 167. The extra step of `i` below skips the second digit of the
    // pair.
    bytes[at++] = static_cast<uint8_t>(high * 16 + low);
    ++i;
  }
  if (at != 16) return false;
  // The text shows the first three fields big-endian.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // The inverse of the byte order in ItemIdText: the first byte of the text goes to id[3], so
  // "00112233" is stored as 33 22 11 00. A change to one order must be made in the other as well,
  // or stored names no longer match their ids.
  for (size_t i = 0; i < 16; ++i) id[order[i]] = bytes[i];
  return true;
}

NimboStatus NewItemId(QuarantineItemId& id) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  if (crypto == nullptr || crypto->RandomBytes(id.data(), id.size()) != kStatusSuccess) {
    return TK_FAIL(kStatusExternalFailure);
  }
  // Version 4, variant 1 (Data3's high nibble lies in byte 7).
  id[7] = static_cast<uint8_t>((id[7] & 0x0f) | 0x40);
  // Both masks keep the random low bits: 0xAB in byte 7 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF. Byte 7 is printed first in the third group, which therefore starts with "4".
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return kStatusSuccess;
}

NimboStatus QuarantineMetadata::GetMetadataPath(const WString& quarantine_path,
                                                const WString& directory, WString& out) {
  // For example, "D:\store\<id>" with the directory "C:\state" gives "C:\state\<id>.mdata"; a
  // separator is added only when the directory does not end in one.
  if (directory.empty()) {
    out = quarantine_path + u".mdata";
    return kStatusSuccess;
  }
  if (quarantine_path.empty()) return TK_FAIL(kStatusInvalidParameter);
  const size_t slash = quarantine_path.find_last_of(u"\\/");
  const WString name = slash == WString::npos ? quarantine_path : quarantine_path.substr(slash + 1);
  out = directory;
  if (out.back() != u'\\' && out.back() != u'/') out.push_back(u'\\');
  out += name + u".mdata";
  return kStatusSuccess;
}

NimboStatus QuarantineMetadata::Write(const WString& directory) {
  if (quarantinePath.empty()) return TK_FAIL(kStatusInvalidState);
  // The member is set before the document is built, because the path is itself one of the recorded
  // keys. It keeps the new value even when a later step fails.
  TK_RETURN_IF_ERROR(GetMetadataPath(quarantinePath, directory, metadataPath));
  TK_LOG(kLogDebug, "Creating metadata file: %ws", metadataPath.c_str());
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(document.SetStringFromWide("quarantine_path", quarantinePath));
  TK_RETURN_IF_ERROR(document.SetStringFromWide("metadata_path", metadataPath));
  TK_RETURN_IF_ERROR(document.SetS64("obfuscation_version", obfuscationVersion));
  TK_RETURN_IF_ERROR(document.SetU64("file_attributes", savedAttributes));
  TK_RETURN_IF_ERROR(document.SetStringFromWide("file_dacl", savedDacl));
  TK_RETURN_IF_ERROR(document.SetU64("file_mode", savedMode));
  // These four keys are written together or not at all; Read accepts them only as a full set.
  if (savedOwnerAndTimes) {
    TK_RETURN_IF_ERROR(document.SetU64("file_uid", savedUid));
    TK_RETURN_IF_ERROR(document.SetU64("file_gid", savedGid));
    TK_RETURN_IF_ERROR(document.SetS64("file_atime_ns", savedAccessTimeNs));
    TK_RETURN_IF_ERROR(document.SetS64("file_mtime_ns", savedWriteTimeNs));
  }
  Quorvel::QuorvelMap alert;
  // The document takes its map by move, so it is given a copy and the item keeps its own alert for
  // later use.
  TK_RETURN_IF_ERROR(alert.CopyFrom(originalAlert));
  TK_RETURN_IF_ERROR(document.SetMapMoved("original_alert", std::move(alert)));
  std::string text;
  TK_RETURN_IF_ERROR(document.ToJson(text));
  return WriteProtectedMetadataFile(metadataPath, text);
}

NimboStatus QuarantineMetadata::Read(QuarantineMetadata& item, const WString& path) {
  // A missing file is told apart here, before any attempt to open or unprotect it.
  if (!Exists(path)) return kStatusNotFound;
  std::string text;
  TK_RETURN_IF_ERROR(ReadProtectedMetadataFile(path, text));
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(Quorvel::JsonDeserializer::Deserialize(text, document, 0));
  std::string quarantine;
  if (document.GetString("quarantine_path", quarantine) != kStatusSuccess) return kStatusNotFound;
  TK_RETURN_IF_ERROR(StringLib::Utf8ToWide(quarantine, item.quarantinePath));
  const size_t slash = quarantine.find_last_of("\\/");
  // The last component must be an item id, since the stored file is named by it. A path with no
  // separator, or one that ends in a separator, is not parsed and leaves itemId as it was.
  if (slash != std::string::npos && slash + 1 < quarantine.size()) {
    if (!ParseItemIdText(std::string_view(quarantine).substr(slash + 1), item.itemId)) {
      return TK_FAIL(kStatusExternalFailure);
    }
  }
  if (document.GetWideString("metadata_path", item.metadataPath) != kStatusSuccess) {
    return kStatusNotFound;
  }
  if (!document.HasKey("original_alert")) return kStatusNotFound;
  Quorvel::QuorvelMap alert;
  if (document.GetMap("original_alert", alert) != kStatusSuccess) {
    return TK_FAIL(kStatusInvalidType);
  }
  // Merged into whatever alert the item already holds, which is why the item passed in has to be
  // empty.
  TK_RETURN_IF_ERROR(item.originalAlert.Merge(alert));
  int64_t version = 0;
  if (!document.HasKey("obfuscation_version")) return kStatusNotFound;
  // Read as 64 bits and range-checked first, so that the cast to 32 bits cannot turn an oversized
  // value into a valid version.
  if (document.GetS64("obfuscation_version", version) != kStatusSuccess ||
      version < std::numeric_limits<int32_t>::min() ||
      version > std::numeric_limits<int32_t>::max()) {
    return TK_FAIL(kStatusInvalidType);
  }
  item.obfuscationVersion = static_cast<int32_t>(version);
  uint64_t attributes = 0;
  if (!document.HasKey("file_attributes")) return kStatusNotFound;
  if (document.GetU64("file_attributes", attributes) != kStatusSuccess ||
      attributes > std::numeric_limits<uint32_t>::max()) {
    return TK_FAIL(kStatusInvalidType);
  }
  item.savedAttributes = static_cast<uint32_t>(attributes);
  if (document.GetWideString("file_dacl", item.savedDacl) != kStatusSuccess) {
    return kStatusNotFound;
  }
  uint64_t mode = 0;
  // Optional: a missing mode, or one above the twelve mode bits (octal 7777), is ignored and
  // savedMode stays 0, meaning none saved.
  if (document.GetU64("file_mode", mode) == kStatusSuccess && mode <= 07777) {
    item.savedMode = static_cast<uint32_t>(mode);
  }
  uint64_t uid = 0;
  uint64_t gid = 0;
  // One missing or oversized value drops the whole set. The time fields may already have been
  // filled by then, so savedOwnerAndTimes must be checked before any of the four is used.
  if (document.GetU64("file_uid", uid) == kStatusSuccess &&
      document.GetU64("file_gid", gid) == kStatusSuccess &&
      document.GetS64("file_atime_ns", item.savedAccessTimeNs) == kStatusSuccess &&
      document.GetS64("file_mtime_ns", item.savedWriteTimeNs) == kStatusSuccess &&
      uid <= std::numeric_limits<uint32_t>::max() && gid <= std::numeric_limits<uint32_t>::max()) {
    item.savedOwnerAndTimes = true;
    item.savedUid = static_cast<uint32_t>(uid);
    item.savedGid = static_cast<uint32_t>(gid);
  }
  // The digests have no key of their own in the file; they are derived again from the merged
  // alert, so this must follow the merge.
  item.recordedHashes = item.GetRecordedHashes();
  return kStatusSuccess;
}

WString QuarantineMetadata::GetOriginalPath() const {
  WString path;
  (void)originalAlert.GetWideStringByPath("file.path", path);
  return path;
}

NimboStatus QuarantineMetadata::SetOriginalPath(const WString& path) {
  Quorvel::QuorvelMap file;
  // Creates the "file" map when the alert has none, unlike SetRecordedHashes, which refuses such
  // an alert.
  TK_RETURN_IF_ERROR(originalAlert.GetOrAddMap("file", file));
  return file.SetStringFromWide("path", path);
}

FileHashes QuarantineMetadata::GetRecordedHashes() const {
  FileHashes hashes;
  (void)originalAlert.GetStringByPath("file.hash.md5", hashes.md5);
  (void)originalAlert.GetStringByPath("file.hash.sha1", hashes.sha1);
  (void)originalAlert.GetStringByPath("file.hash.sha256", hashes.sha256);
  return hashes;
}

NimboStatus QuarantineMetadata::SetRecordedHashes(const FileHashes& hashes, bool md5, bool sha1) {
  int32_t kind = 0;
  if (!originalAlert.HasKey("file", &kind)) return kStatusNotFound;
  Quorvel::QuorvelMap file;
  if (originalAlert.GetMap("file", file) != kStatusSuccess) return TK_FAIL(kStatusInvalidType);
  TK_RETURN_IF_ERROR(OrxFile::AddHashes(file, hashes, md5, sha1));
  // Updated only once the alert took the digests, so a failure does not leave this field ahead of
  // the alert.
  recordedHashes = hashes;
  return kStatusSuccess;
}

std::string QuarantineMetadata::GetAlertEventId() const {
  std::string id;
  (void)originalAlert.GetStringByPath("event.id", id);
  return id;
}

NimboStatus QuarantineMetadata::ScrambleToNewFile(Vantrell::File& clear, const WString& stored_path,
                                                  winemu::HANDLE store) {
  // Handed to the scrambler to run on the new file, so that the restrictive DACL is in place
  // before content arrives.
  const auto lock_down = [](Vantrell::File& stored) {
    return SetFileDaclKeepingProtection(stored, kStoredItemSddl);
  };
  if (CryptoLib::ScrambleFileForQuarantine(clear, store, stored_path, lock_down) !=
      kStatusSuccess) {
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  // Set only after success, so a failed scramble leaves the item's earlier version in place.
  obfuscationVersion = 2;
  return kStatusSuccess;
}

NimboStatus QuarantineMetadata::UnscrambleToNewFile(const WString& destination,
                                                    winemu::HANDLE store,
                                                    winemu::HANDLE destination_folder) const {
  // Checked up front only when the destination is reached by path. With a folder handle, an
  // existing name is reported by the copy step and passed on below.
  if (destination_folder == nullptr && Exists(destination)) return TK_FAIL(kStatusAlreadyExists);
  if (obfuscationVersion != 1 && obfuscationVersion != 2) {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  Vantrell::File in;
  winemu::HANDLE source = OpenIn(store, quarantinePath, winemu::GENERIC_READ);
  if (!winemu::IsValidHandleValue(source) || in.Attach(source) != kStatusSuccess) {
    return TK_FAIL(kStatusInvalidConfiguration);
  }
  std::string sha256;
  NimboStatus status = kStatusSuccess;
  // Version 1 content is copied as it is. Version 2 goes through the scrambler again: XOR with the
  // same key undoes itself, as (b ^ k) ^ k = b. No DACL callback is passed here, because this is
  // the clear copy. Both ways yield the SHA-256 compared below.
  if (obfuscationVersion == 1) {
    status = CopyToNewFile(in, destination_folder, destination, sha256);
  } else {
    status =
        CryptoLib::ScrambleFileForQuarantine(in, destination_folder, destination, nullptr, &sha256);
  }
  if (status == kStatusAlreadyExists) return TK_FAIL(kStatusAlreadyExists);
  if (status != kStatusSuccess) return TK_FAIL(kStatusInvalidConfiguration);
  const std::string expected = GetRecordedHashes().sha256;
  // An alert without a recorded SHA-256 is treated as a mismatch, so unverified bytes are never
  // handed out. The comparison is of text, so the case of the hex digits matters.
  if (expected.empty() || sha256 != expected) {
    status = TK_FAIL(kStatusHashMismatch);
    // The copy step has finished and left no handle here, so the file is opened again, by name in
    // the same folder, just to delete it.
    winemu::HANDLE made = OpenIn(destination_folder, destination, winemu::DELETE);
    if (winemu::IsValidHandleValue(made)) {
      (void)winemu::DeleteFileByHandle(made);
      (void)winemu::CloseHandle(made);
    }
  }
  return status;
}

NimboStatus WriteProtectedMetadataFile(const WString& path, const std::string& text) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  if (crypto == nullptr) return TK_FAIL(kStatusAnExpectedGoodPointerWasInvalid);
  // The upper limit of 1 GiB matches the one used when reading, so a text too large to be read
  // back is not written.
  if (text.empty() || text.size() > (uint64_t{1} << 30)) return TK_FAIL(kStatusInvalidParameter);
  std::vector<uint8_t> plain(text.begin(), text.end());
  CryptoLib::ByteBlock in{plain.data(), plain.size()};
  CryptoLib::ByteBlock out;
  TK_RETURN_IF_ERROR(crypto->DpapiCompressAndProtect(&in, nullptr, &out, false));
  Buffer bytes;
  // The protected bytes are copied first, because the block returned by the crypto service belongs
  // to this function, which wipes and frees it.
  bytes.Assign(out.data, out.length);
  std::memset(out.data, 0, out.length);
  std::free(out.data);
  // Replaced and written by its name inside its folder, reached with no
  // link followed: a folder on the way swapped for a link takes no write.
  const size_t slash = path.find_last_of(u'\\');
  // The path needs a backslash to split off its folder. This is tested before the deletion, so a
  // bad path, like a failed protection above, leaves an existing file alone.
  if (slash == WString::npos) return TK_FAIL(kStatusInvalidParameter);
  const NimboStatus removed = PlatformFile::DeleteWithoutLinks(path);
  // Having no older file is the normal case for a new item; any other failure stops before
  // something is created.
  if (removed != kStatusSuccess && removed != kStatusNotFound) return removed;
  Vantrell::File folder;
  {
    std::vector<std::unique_ptr<Vantrell::File>> opened;
    TK_RETURN_IF_ERROR(PlatformFile::WalkWithoutLinks(path.substr(0, slash),
                                                      PlatformFile::FoldersOnly(false), opened));
    // The last folder opened is the one that will hold the file. Its handle is taken out of the
    // list so that it outlives this block, while the list itself goes away at the end of it.
    const winemu::HANDLE held = opened.back()->handle;
    opened.back()->handle = winemu::INVALID_HANDLE_VALUE;
    (void)folder.Attach(held);
  }
  Vantrell::File made;
  TK_RETURN_IF_ERROR(PlatformFile::CreateNewInFolder(
      folder.handle, path, winemu::GENERIC_READ | winemu::GENERIC_WRITE | winemu::DELETE, made));
  // A partial file is removed through its handle, so that a later Read does not find a truncated
  // record.
  if (bytes.Size() != 0 &&
      made.Write(bytes.Data(), bytes.Size()) != static_cast<int64_t>(bytes.Size())) {
    (void)winemu::DeleteFileByHandle(made.handle);
    return TK_FAIL(kStatusFileWriteFailed);
  }
  return kStatusSuccess;
}

NimboStatus ReadProtectedMetadataFile(const WString& path, std::string& text) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  if (crypto == nullptr) return TK_FAIL(kStatusAnExpectedGoodPointerWasInvalid);
  Buffer bytes;
  {
    Vantrell::File file;
    TK_RETURN_IF_ERROR(PlatformFile::OpenInFolderWithoutLinks(
        path, winemu::GENERIC_READ, 7, winemu::FILE_NON_DIRECTORY_FILE, file));
    TK_RETURN_IF_ERROR(PlatformFile::ReadAll(file, bytes, false, uint64_t{1} << 30));
  }
  // An empty file is refused here, before there is anything to unprotect.
  if (bytes.Size() == 0) return TK_FAIL(kStatusInvalidFile);
  CryptoLib::ByteBlock in{bytes.Data(), bytes.Size()};
  CryptoLib::ByteBlock out;
  TK_RETURN_IF_ERROR(crypto->DpapiUnprotectAndDecompress(&in, nullptr, &out, 1u << 30));
  // Copied by length, since the block is not assumed to end in a zero byte. It holds the clear
  // text, so it is wiped before being freed.
  text.assign(reinterpret_cast<const char*>(out.data), out.length);
  std::memset(out.data, 0, out.length);
  std::free(out.data);
  return kStatusSuccess;
}
