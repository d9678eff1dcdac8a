#include "winemu/system/services/early_launch.h"

#include <mutex>

#include "winemu/base/api_faults.h"
#include "winemu/files/file_api.h"

namespace winemu {
namespace {

struct Records {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> files;
};

Records& TheRecords() {
  static auto* records = new Records();
  return *records;
}

}  // namespace

bool InstallELAMCertificateInfo(HANDLE file) {
  int64_t fault = 0;
  if (TakeApiFault("InstallELAMCertificateInfo", {}, &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return false;
  }
  if (file == nullptr || file == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!SetFilePointerEx(file, 0, nullptr, FILE_BEGIN)) return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) return false;
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  Records& records = TheRecords();
  std::lock_guard<std::mutex> hold(records.lock);
  records.files.push_back(std::move(bytes));
  return true;
}

std::vector<std::vector<uint8_t>> InstalledElamCertificateFiles() {
  Records& records = TheRecords();
  std::lock_guard<std::mutex> hold(records.lock);
  return records.files;
}

void ResetElamCertificates() {
  Records& records = TheRecords();
  std::lock_guard<std::mutex> hold(records.lock);
  records.files.clear();
}

}  // namespace winemu
