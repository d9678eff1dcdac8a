#include "events/introspection/process_checks.h"

#include <cstring>

#include "core/caches/lru_cache.h"
#include "core/logging/logging.h"
#include "platform/system/system_facts.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"

namespace EventsUtils {
namespace {

struct MftMemo {
  uint64_t expiry = 0;
  uint64_t recordNumber = 0;
  std::array<uint8_t, 16> fileId{};
  uint64_t expectedUsn = 0;
  FileNameTimes times;
};

LruCache<WString, MftMemo>& MftMemoCache() {
  static auto* cache = new LruCache<WString, MftMemo>(1024);
  return *cache;
}

}  // namespace

NimboStatus GetMftFileNameTimes(const WString& volumePath, const std::array<uint8_t, 16>& fileId,
                                uint64_t expectedUsn, uint64_t recordNumber, FileNameTimes& out) {
  MftMemo memo;
  const uint64_t now = winemu::GetTickCount64();
  if (MftMemoCache().Get(volumePath, memo) == kStatusSuccess && memo.expiry > now &&
      memo.recordNumber == recordNumber && memo.expectedUsn == expectedUsn &&
      memo.fileId == fileId) {
    out = memo.times;
    return kStatusSuccess;
  }
  FileNameTimes times;
  const NimboStatus status =
      Ntfs::ReadFileNameTimes(volumePath, fileId, expectedUsn, recordNumber, times);
  if (status != kStatusSuccess) return TK_FAIL(status);
  (void)MftMemoCache().Put(
      volumePath, {winemu::GetTickCount64() + 5000, recordNumber, fileId, expectedUsn, times});
  out = times;
  return kStatusSuccess;
}

bool IsRunningAsAntimalwarePpl() {
  if (!System::IsNtBuildAtLeast(15063)) {
    (void)TK_FAIL(kStatusNotSupported);
    return false;
  }
  uint8_t buffer[4] = {};
  const winemu::NTSTATUS status = winemu::NtQueryInformationProcess(
      winemu::GetCurrentProcess(), winemu::ProcessProtectionInformation, buffer, sizeof(buffer),
      nullptr);
  if (status == winemu::STATUS_INVALID_INFO_CLASS) {
    buffer[0] = 0;
  } else if (status < 0) {
    (void)TK_FAIL(kStatusExternalFailure);
    return false;
  }
  const uint8_t protection = buffer[0];
  if ((protection & 0x7) == 1 && (protection >> 4) >= 3) return true;
  (void)TK_FAIL(kStatusNotRunningAsPPL);
  return false;
}

void ClearMftMemoForTesting() { MftMemoCache().Clear(); }

}  // namespace EventsUtils
