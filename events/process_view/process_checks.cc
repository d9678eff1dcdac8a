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

constexpr uint64_t kFileMemoMs = 5000;
constexpr uint64_t kVolumeMemoMs = 60000;

// The last answer for one file of a volume, a failure included: several
// process creations and image loads of one image come close together.
struct MftMemo {
  uint64_t expiry = 0;
  std::array<uint8_t, 16> fileId{};
  uint64_t expectedUsn = 0;
  NimboStatus status = kStatusSuccess;
  FileNameTimes times;
};

LruCache<WString, MftMemo>& MftMemoCache() {
  static auto* cache = new LruCache<WString, MftMemo>(1024);
  return *cache;
}

// The volumes whose records cannot be read at all (not NTFS), until when.
LruCache<WString, uint64_t>& UnreadableVolumes() {
  static auto* cache = new LruCache<WString, uint64_t>(64);
  return *cache;
}

WString FileKey(const WString& volume_path, uint64_t record_number) {
  WString key = volume_path;
  key.push_back(u'#');
  do {
    key.push_back(static_cast<char16_t>(u'0' + record_number % 10));
    record_number /= 10;
  } while (record_number != 0);
  return key;
}

}  // namespace

NimboStatus GetMftFileNameTimes(const WString& volume_path, const std::array<uint8_t, 16>& file_id,
                                uint64_t expected_usn, uint64_t record_number, FileNameTimes& out) {
  const uint64_t now = winemu::GetTickCount64();
  uint64_t unreadable_until = 0;
  if (UnreadableVolumes().Get(volume_path, unreadable_until) == kStatusSuccess &&
      unreadable_until > now) {
    return TK_FAIL(kStatusNotSupported);
  }
  const WString key = FileKey(volume_path, record_number);
  MftMemo memo;
  if (MftMemoCache().Get(key, memo) == kStatusSuccess && memo.expiry > now &&
      memo.expectedUsn == expected_usn && memo.fileId == file_id) {
    if (memo.status != kStatusSuccess) return TK_FAIL(memo.status);
    out = memo.times;
    return kStatusSuccess;
  }
  FileNameTimes times;
  const NimboStatus status =
      Ntfs::ReadFileNameTimes(volume_path, file_id, expected_usn, record_number, times);
  const uint64_t later = winemu::GetTickCount64();
  if (status == kStatusNotSupported) {
    (void)UnreadableVolumes().Put(volume_path, later + kVolumeMemoMs);
    return TK_FAIL(status);
  }
  (void)MftMemoCache().Put(key, {later + kFileMemoMs, file_id, expected_usn, status, times});
  if (status != kStatusSuccess) return TK_FAIL(status);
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

void ClearMftMemoForTesting() {
  MftMemoCache().Clear();
  UnreadableVolumes().Clear();
}

}  // namespace EventsUtils
