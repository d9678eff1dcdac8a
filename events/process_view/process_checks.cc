#include "events/process_view/process_checks.h"

#include <cstring>

#include "core/caches/lru_cache.h"
#include "core/logging/logging.h"
#include "platform/process/process_control.h"
#include "platform/system/system_facts.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"
#include "winemu/security/process_trust.h"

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

NimboStatus GetMftFileNameTimes(const WString& volume_path, const std::array<uint8_t, 16>& file_id,
                                uint64_t expected_usn, uint64_t record_number, FileNameTimes& out) {
  MftMemo memo;
  const uint64_t now = winemu::GetTickCount64();
  if (MftMemoCache().Get(volume_path, memo) == kStatusSuccess && memo.expiry > now &&
      memo.recordNumber == record_number && memo.expectedUsn == expected_usn &&
      memo.fileId == file_id) {
    out = memo.times;
    return kStatusSuccess;
  }
  FileNameTimes times;
  const NimboStatus status =
      Ntfs::ReadFileNameTimes(volume_path, file_id, expected_usn, record_number, times);
  if (status != kStatusSuccess) return TK_FAIL(status);
  (void)MftMemoCache().Put(
      volume_path, {winemu::GetTickCount64() + 5000, record_number, file_id, expected_usn, times});
  out = times;
  return kStatusSuccess;
}

NimboStatus GetNameChangeTime(const WString& path, const std::array<uint8_t, 16>& file_id,
                              uint64_t usn, uint64_t file_reference, uint64_t& time) {
  constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\' || file_reference == 0) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  FileNameTimes times;
  TK_RETURN_IF_ERROR(GetMftFileNameTimes(path.substr(0, 3), file_id, usn,
                                         file_reference & kRecordNumberMask, times));
  time = times.mftChangeTime;
  return kStatusSuccess;
}

bool IsRunningAsAntimalwarePpl() {
  if (!System::IsNtBuildAtLeast(15063)) {
    (void)TK_FAIL(kStatusNotSupported);
    return false;
  }
  PlatformProcesses::ProtectionLevel level;
  if (PlatformProcesses::ReadProtectionLevel(winemu::GetCurrentProcess(), level) !=
      kStatusSuccess) {
    return false;
  }
  if (level.type == 1 && level.signer >= winemu::PsProtectedSignerAntimalware) return true;
  (void)TK_FAIL(kStatusNotRunningAsPPL);
  return false;
}

void ClearMftMemoForTesting() { MftMemoCache().Clear(); }

}  // namespace EventsUtils
