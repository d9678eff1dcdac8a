#include "platform/hashing/hash.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/logging/logging.h"
#include "winemu/files/file_api.h"

namespace Hash {
namespace {

using winemu::HANDLE;

// The contexts of the requested digests in the order MD5, SHA-1, SHA-256;
// false when one cannot be created.
bool CreateRequested(bool md5, bool sha1, bool sha256, Contexts& contexts) {
  const struct {
    bool wanted;
    HashKind kind;
  } rows[] = {{md5, HashKind::Md5}, {sha1, HashKind::Sha1}, {sha256, HashKind::Sha256}};
  for (const auto& row : rows) {
    if (!row.wanted) continue;
    auto ctx = PlatformHash::Create(row.kind);
    if (!ctx) return false;
    contexts.push_back(std::move(ctx));
  }
  return true;
}

// The hex digests of the finished contexts into the requested members of
// `out`, in the order of CreateRequested; the first failure is returned.
NimboStatus WriteRequested(const Contexts& contexts, FileHashes& out, bool md5, bool sha1,
                           bool sha256) {
  std::string* members[3];
  size_t count = 0;
  if (md5) members[count++] = &out.md5;
  if (sha1) members[count++] = &out.sha1;
  if (sha256) members[count++] = &out.sha256;
  for (size_t i = 0; i < count; ++i) {
    const NimboStatus status = PlatformHash::FinishAsHex(*contexts[i], *members[i]);
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

NimboStatus UpdateEach(const Contexts& contexts, const void* data, uint32_t length) {
  for (const auto& ctx : contexts) {
    if (!ctx) continue;
    const NimboStatus status = PlatformHash::Update(*ctx, data, length);
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

NimboStatus FinishEach(const Contexts& contexts) {
  for (const auto& ctx : contexts) {
    if (!ctx) continue;
    const NimboStatus status = PlatformHash::Finish(*ctx, nullptr);
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus UpdateAndFinishAll(const void* data, int32_t length, const Contexts& contexts) {
  // A negative length would be read as a count of about 4 GiB.
  if (data == nullptr || length < 0 || contexts.empty() || !contexts.front()) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  TK_RETURN_IF_ERROR(UpdateEach(contexts, data, static_cast<uint32_t>(length)));
  TK_RETURN_IF_ERROR(FinishEach(contexts));
  return kStatusSuccess;
}

NimboStatus HashBuffer(const void* data, int32_t length, FileHashes* out, bool md5, bool sha1,
                       bool sha256) {
  if (data == nullptr || out == nullptr || length < 0) return TK_FAIL(kStatusInvalidParameter);
  Contexts contexts;
  if (!CreateRequested(md5, sha1, sha256, contexts)) return TK_FAIL(kStatusInvalidParameter);
  TK_RETURN_IF_ERROR(UpdateAndFinishAll(data, length, contexts));
  TK_RETURN_IF_ERROR(WriteRequested(contexts, *out, md5, sha1, sha256));
  return kStatusSuccess;
}

NimboStatus UpdateAndFinishFromFile(const Vantrell::File& file, const Contexts& contexts) {
  if (contexts.empty() || !contexts.front()) return TK_FAIL(kStatusInvalidParameter);
  const HANDLE handle = file.handle;

  winemu::BY_HANDLE_FILE_INFORMATION info;
  if (!winemu::GetFileInformationByHandle(handle, &info)) {
    TK_TRACE_SYSTEM_ERROR(kStatusInvalidFile, winemu::GetLastError());
    TK_LOG(kLogInfo, "Cannot stat open file for hashing");
    return kStatusInvalidFile;
  }
  if ((info.dwFileAttributes & ~kHashableAttributes) != 0) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    TK_LOG(kLogInfo, "Cannot stat open file for hashing");
    return kStatusInvalidFile;
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > kLargestFileHashed) {
    TK_LOG(kLogInfo, "Will not hash file over 1GB");
    return TK_FAIL(kStatusTooBig);
  }
  if (!winemu::IsValidHandleValue(handle)) return TK_FAIL(kStatusInvalidState);
  if (!winemu::SetFilePointerEx(handle, 0, nullptr, winemu::FILE_BEGIN)) {
    TK_TRACE_SYSTEM_ERROR(kStatusIOError, winemu::GetLastError());
    return kStatusIOError;
  }

  // One buffer for the whole file: large blocks keep the number of reads
  // (and handle lookups) small; a small file gets a buffer just past its
  // size so that one read takes it all and the next one sees the end.
  const uint32_t block =
      static_cast<uint32_t>(std::min<uint64_t>(kReadBlock, (size + 1 + 4095) & ~uint64_t{4095}));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[block]);
  uint64_t total = 0;
  for (;;) {
    winemu::DWORD got = 0;
    if (!winemu::ReadFile(handle, buffer.get(), block, &got, nullptr)) {
      TK_TRACE_SYSTEM_ERROR(kStatusIOError, winemu::GetLastError());
      return TK_FAIL(kStatusInvalidFile);
    }
    if (got == 0) break;
    TK_RETURN_IF_ERROR(UpdateEach(contexts, buffer.get(), got));
    total += got;
    if (total > size) return TK_FAIL(kStatusInvalidFile);  // the file grew
  }
  if (total != size) return TK_FAIL(kStatusInvalidFile);  // the file shrank
  TK_RETURN_IF_ERROR(FinishEach(contexts));
  return kStatusSuccess;
}

NimboStatus HashOpenFile(const Vantrell::File& file, FileHashes& out, bool md5, bool sha1,
                         bool sha256) {
  if (!winemu::IsValidHandleValue(file.handle)) return TK_FAIL(kStatusInvalidParameter);
  Contexts contexts;
  if (!CreateRequested(md5, sha1, sha256, contexts)) return TK_FAIL(kStatusInvalidParameter);
  TK_RETURN_IF_ERROR(UpdateAndFinishFromFile(file, contexts));
  TK_RETURN_IF_ERROR(WriteRequested(contexts, out, md5, sha1, sha256));
  return kStatusSuccess;
}

}  // namespace Hash
