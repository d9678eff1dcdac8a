#include "protections/ransomware/ransomware_dump.h"

#include <algorithm>
#include <mutex>

#include "core/logging/unit_trace.h"
#include "foundation/compression/compress_lib.h"
#include "platform/files/platform_dir.h"
#include "platform/install_layout.h"
#include "platform/process/process_control.h"
#include "platform/process/process_dump.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"

namespace RansomwareMemoryDump {
namespace {

constexpr const char* kUnit = "RansomwareMemoryDump";
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr uint64_t kFileTimePerSecond = 10000000ULL;

std::mutex g_directory_lock;
WString g_directory_override;

WString FileNameOf(const WString& path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == WString::npos ? path : path.substr(at + 1);
}

// The seconds in "Ransomware-ProcessDump-<seconds>-<pid>.<ext>"; names of
// another form count as oldest.
uint64_t SecondsOf(const WString& path) {
  static const WString prefix = u"Ransomware-ProcessDump-";
  const WString name = FileNameOf(path);
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  uint64_t seconds = 0;
  for (size_t i = prefix.size(); i < name.size() && name[i] >= u'0' && name[i] <= u'9'; ++i) {
    seconds = seconds * 10 + static_cast<uint64_t>(name[i] - u'0');
  }
  return seconds;
}

uint64_t NowSeconds() {
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  return now > kFileTimeUnixEpoch ? (now - kFileTimeUnixEpoch) / kFileTimePerSecond : 0;
}

bool IsDirectory(const WString& path) {
  const winemu::DWORD attributes = winemu::GetFileAttributesW(path.c_str());
  return attributes != winemu::INVALID_FILE_ATTRIBUTES;
}

}  // namespace

WString DumpDirectory() {
  {
    std::lock_guard<std::mutex> hold(g_directory_lock);
    if (!g_directory_override.empty()) return g_directory_override;
  }
  WString cache = InstallLib::GetCacheDirectory();
  if (cache.empty()) return cache;
  if (cache.back() != u'\\') cache.push_back(u'\\');
  return cache + kDumpDirectoryName;
}

void SetDumpDirectoryForTesting(const WString& directory) {
  std::lock_guard<std::mutex> hold(g_directory_lock);
  g_directory_override = directory;
}

std::vector<WString> EntriesToDelete(std::vector<WString> paths) {
  // Newest first: by the time in the name, then by name.
  std::sort(paths.begin(), paths.end(), [](const WString& a, const WString& b) {
    const uint64_t sa = SecondsOf(a);
    const uint64_t sb = SecondsOf(b);
    return sa != sb ? sa > sb : a > b;
  });
  // Room for the dump about to be written.
  const size_t keep = kKeptEntries - 1;
  if (paths.size() <= keep) return {};
  return std::vector<WString>(paths.begin() + static_cast<std::ptrdiff_t>(keep), paths.end());
}

NimboStatus DumpProcess(uint32_t pid, WString& path) {
  const WString directory = DumpDirectory();
  if (directory.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (!IsDirectory(directory) && !winemu::CreateDirectoryW(directory.c_str(), nullptr)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  if (!IsDirectory(directory)) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  const bool suspended = PlatformProcesses::SuspendProcess(pid, 0) == kStatusSuccess;
  NimboStatus status = kStatusSuccess;
  std::vector<WString> entries;
  status = PlatformDir::ListDirectory(directory, entries);
  if (status == kStatusSuccess) {
    for (const WString& old : EntriesToDelete(entries)) {
      if (!winemu::DeleteFileW(old.c_str())) {
        TK_UNIT_LOG(kUnit, kLogWarning, "Failed to delete %S", old.c_str());
      }
    }
    const WString target = directory + u"\\Ransomware-ProcessDump-" +
                           winemu::Utf8ToUtf16(std::to_string(NowSeconds())) + u"-" +
                           winemu::Utf8ToUtf16(std::to_string(pid)) + u".dmp";
    status = PlatformProcesses::DumpProcessByPid(pid, target, nullptr);
    if (status == kStatusSuccess) {
      path = target;
      TK_UNIT_LOG(kUnit, kLogDebug, "Dumped ransomware process memory in '%S'", target.c_str());
    }
  }
  if (suspended) (void)PlatformProcesses::ResumeProcess(pid, 0);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogWarning, "Failed to generate process dump for PID=%lu",
                static_cast<unsigned long>(pid));
    return TK_UNIT_FAIL(kUnit, status);
  }
  return kStatusSuccess;
}

NimboStatus CompressDump(WString& path) {
  const WString name = FileNameOf(path);
  const size_t dot = path.find_last_of(u'.');
  const size_t slash = path.find_last_of(u"\\/");
  const WString stem =
      dot != WString::npos && (slash == WString::npos || dot > slash) ? path.substr(0, dot) : path;
  const WString archive = stem + u".zip";
  TK_UNIT_RETURN_IF_ERROR(kUnit, CompressLib::ZipFile(nullptr, path, archive, name, kZipLevel,
                                                      false, nullptr, nullptr, false, nullptr));
  if (!winemu::DeleteFileW(path.c_str())) {
    TK_UNIT_LOG(kUnit, kLogWarning, "Failed to delete dump file '%S'", path.c_str());
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "Generated compressed process dump in %S", archive.c_str());
  path = archive;
  return kStatusSuccess;
}

}  // namespace RansomwareMemoryDump
