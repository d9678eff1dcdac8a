// FileCacheEa::CreateSelfTestFile and FileCacheEa::SelfTest (see
// file_cache_ea.h): an end-to-end check of the cache through the installed
// storage functions, run by the QA configuration section on request.
#include <functional>

#include "core/logging/logging.h"
#include "platform/hashing/file_cache_ea.h"
#include "winemu/files/file_api.h"

namespace FileCacheEa {
namespace {

constexpr uint32_t kCertUntrustedRoot = 0x800B0109;  // CERT_E_UNTRUSTEDROOT
// Read (1), write (2) and delete (4) sharing together.
constexpr uint32_t kShareAll = 7;

// Sample values: fixed, of each member's length.
constexpr const char* kMd5 = "00112233445566778899aabbccddeeff";
constexpr const char* kSha1 = "0102030405060708090a0b0c0d0e0f1011121314";
constexpr const char* kSha256 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
constexpr const char* kCatalogSha1 = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3";
constexpr const char* kCatalogSha256 =
    "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef";
constexpr const char* kFooThumbprint =
    "f00df00df00df00df00df00df00df00df00df00df00df00df00df00df00df00d";
constexpr const char* kBarThumbprint =
    "ba5eba11ba5eba11ba5eba11ba5eba11ba5eba11ba5eba11ba5eba11ba5eba11";

// Fills every member of `all`, stopping at the first text that does not decode; `all` may then be
// partly filled, and Steps gives up without using it.
NimboStatus Samples(EntryData& all) {
  NimboStatus status;
  if ((status = SetDigestFromHex(kMd5, all.md5)) != kStatusSuccess ||
      (status = SetDigestFromHex(kSha1, all.sha1)) != kStatusSuccess ||
      (status = SetDigestFromHex(kSha256, all.sha256)) != kStatusSuccess ||
      (status = SetDigestFromHex(kCatalogSha1, all.catalogSha1)) != kStatusSuccess ||
      (status = SetDigestFromHex(kCatalogSha256, all.catalogSha256)) != kStatusSuccess) {
    return status;
  }
  SignerRecord foo{u"Foo Inc", std::nullopt, 0};
  // Differs from the first signer in name, thumbprint and status, so a read that mixed up the two
  // records would fail the comparison.
  SignerRecord bar{u"Bar Inc", std::nullopt, kCertUntrustedRoot};
  if ((status = SetDigestFromHex(kFooThumbprint, foo.thumbprint)) != kStatusSuccess ||
      (status = SetDigestFromHex(kBarThumbprint, bar.thumbprint)) != kStatusSuccess) {
    return status;
  }
  all.signers = std::vector<SignerRecord>{foo, bar};
  return kStatusSuccess;
}

// Writes one byte to the file, which changes its contents.
void ChangeContents() {
  // Opens the existing file instead of creating it anew, so that the write is what changes the
  // contents: the file grows from 0 bytes to 1. A failure here is only traced; the attribute then
  // survives, the read that follows succeeds, and Steps reports kStatusUnexpectedFailure.
  const winemu::HANDLE file =
      winemu::CreateFileW(kSelfTestPath, winemu::FILE_ALL_ACCESS, kShareAll, nullptr,
                          winemu::OPEN_EXISTING, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == winemu::INVALID_HANDLE_VALUE) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailureToOpenFile, winemu::GetLastError());
    return;
  }
  winemu::DWORD written = 0;
  if (!winemu::WriteFile(file, " ", 1, &written, nullptr) || written != 1) {
    TK_TRACE_SYSTEM_ERROR(kStatusFileWriteFailed, winemu::GetLastError());
  }
  winemu::CloseHandle(file);
}

// Runs the phases in order and returns at the first failure, leaving the deletion of the file to
// SelfTest. Each phase recreates the file first, so no attribute from an earlier phase can
// influence its result.
NimboStatus Steps() {
  EntryData all;
  NimboStatus status = Samples(all);
  if (status != kStatusSuccess) return status;

  // Write and read back.
  if ((status = CreateSelfTestFile()) != kStatusSuccess) return status;
  {
    Entry written;
    written.data = all;
    if ((status = WriteForPath(written, kSelfTestPath, 0)) != kStatusSuccess) return status;
    // A new entry, not `written`: it starts without members, so whatever the comparison finds in
    // it must have come from storage.
    Entry read;
    if ((status = ReadForPath(read, kSelfTestPath, false)) != kStatusSuccess) return status;
    if (!Equal(read.data, all)) return kStatusUnexpectedFailure;
  }

  // Invalidation: a change of the contents removes the attribute.
  ChangeContents();
  {
    Entry read;
    // Every failure status counts as a pass here, not just kStatusNotFound.
    if (ReadForPath(read, kSelfTestPath, false) == kStatusSuccess) {
      return kStatusUnexpectedFailure;
    }
  }

  // Merging: each write carries one member, the attribute keeps them all.
  if ((status = CreateSelfTestFile()) != kStatusSuccess) return status;
  // What the attribute should hold so far: after the first round md5 alone, after the second md5
  // and sha1, and after the sixth all members.
  EntryData expected;
  const std::function<void(const EntryData&, EntryData&)> members[] = {
      [](const EntryData& from, EntryData& to) { to.md5 = from.md5; },
      [](const EntryData& from, EntryData& to) { to.sha1 = from.sha1; },
      [](const EntryData& from, EntryData& to) { to.sha256 = from.sha256; },
      [](const EntryData& from, EntryData& to) { to.catalogSha1 = from.catalogSha1; },
      [](const EntryData& from, EntryData& to) { to.catalogSha256 = from.catalogSha256; },
      [](const EntryData& from, EntryData& to) { to.signers = from.signers; },
  };
  for (const auto& copy_member : members) {
    // Holds a single member, so the members of earlier rounds can appear in the read below only if
    // the storage function merged them.
    Entry one;
    copy_member(all, one.data);
    if ((status = WriteForPath(one, kSelfTestPath, 0)) != kStatusSuccess) return status;
    Entry read;
    if ((status = ReadForPath(read, kSelfTestPath, false)) != kStatusSuccess) return status;
    copy_member(all, expected);
    if (!Equal(read.data, expected)) return kStatusUnexpectedFailure;
  }

  // A protected service does not trust an entry written without its mark.
  if (IsProcessProtected()) {
    // Needed because the merging phase left an entry written with flags 0, which asks for the
    // mark; without a new file the read below could find that marked entry.
    if ((status = CreateSelfTestFile()) != kStatusSuccess) return status;
    Entry unmarked;
    if ((status = SetDigestFromHex(kMd5, unmarked.data.md5)) != kStatusSuccess) return status;
    // Flags bit 0 set: written without the mark, although this process could ask for it.
    if ((status = WriteForPath(unmarked, kSelfTestPath, 1)) != kStatusSuccess) return status;
    Entry read;
    if (ReadForPath(read, kSelfTestPath, false) == kStatusSuccess) {
      return kStatusUnexpectedFailure;
    }
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus CreateSelfTestFile() {
  const winemu::HANDLE file =
      winemu::CreateFileW(kSelfTestPath, winemu::FILE_ALL_ACCESS, kShareAll, nullptr,
                          winemu::CREATE_ALWAYS, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == winemu::INVALID_HANDLE_VALUE) {
    TK_TRACE_SYSTEM_ERROR(kStatusErrorCreatingFile, winemu::GetLastError());
    return kStatusErrorCreatingFile;
  }
  winemu::CloseHandle(file);
  return kStatusSuccess;
}

// The deletion follows every outcome, even a failed creation, where it may fail as well. Its own
// failure is traced but does not change the result, so the caller sees the status of the steps
// alone.
NimboStatus SelfTest() {
  const NimboStatus status = Steps();
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  if (!winemu::DeleteFileW(kSelfTestPath)) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToDeleteFile, winemu::GetLastError());
  }
  return status;
}

}  // namespace FileCacheEa
