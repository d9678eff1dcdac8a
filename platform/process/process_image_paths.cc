#include "platform/process/process_image_paths.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/errors.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"

namespace PlatformProcesses {

namespace {

constexpr winemu::DWORD kFirstImagePathSize = 256;
constexpr winemu::DWORD kLargestImagePathSize = 32768;
constexpr winemu::DWORD kMappedNameSize = 32768;

}  // namespace

void ConvertDevicePathInPlace(WString& path) {
  WString converted;
  NimboStatus status;
  if (auto cache = VolumeDeviceInfoCache::Instance()) {
    status = cache->DevicePathToDosPath(path, converted);
  } else {
    status = NativePathToDosPath(path, converted);
  }
  if (status == kStatusSuccess) path = std::move(converted);
}

namespace {

bool EqualsIgnoringAsciiCase(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    WChar x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<WChar>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<WChar>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

NimboStatus GetProcessImagePath(winemu::HANDLE process, WString& out) {
  if (process == nullptr) return TK_FAIL(kStatusInvalidParameter);
  std::vector<char16_t> buffer;
  for (winemu::DWORD size = kFirstImagePathSize;; size *= 2) {
    if (size > kLargestImagePathSize) return TK_FAIL(kStatusExternalFailure);
    buffer.assign(size, 0);
    winemu::DWORD length = size;
    if (winemu::QueryFullProcessImageNameW(process, winemu::PROCESS_NAME_NATIVE, buffer.data(),
                                           &length)) {
      out.assign(buffer.data(), length);
      break;
    }
    const winemu::DWORD error = winemu::GetLastError();
    if (error != winemu::ERROR_INSUFFICIENT_BUFFER) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, error);
      return TK_FAIL(kStatusExternalFailure);
    }
  }
  ConvertDevicePathInPlace(out);
  return kStatusSuccess;
}

NimboStatus GetProcessExecImagePath(winemu::HANDLE process, WString& out) {
  switch (winemu::QueryProcessExecImage(process, winemu::PROCESS_NAME_NATIVE, &out)) {
    case winemu::ProcessExecState::kInExec:
      if (!out.empty()) ConvertDevicePathInPlace(out);
      return kStatusSuccess;
    case winemu::ProcessExecState::kOnProcessor:
      return kStatusResponseOrResultIsPending;
    case winemu::ProcessExecState::kNone:
      break;
  }
  return kStatusNotFound;
}

NimboStatus GetProcessImagePathByPid(uint32_t pid, WString& out) {
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (process == nullptr) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return TK_FAIL(kStatusExternalFailure);
  }
  const NimboStatus status = GetProcessImagePath(process, out);
  winemu::CloseHandle(process);
  if (status != kStatusSuccess) return TK_FAIL(status);
  return kStatusSuccess;
}

NimboStatus GetMappedFileName(winemu::HANDLE process, uint64_t address, WString& out) {
  // Not zeroed: only the characters the call writes are read (the
  // unwinder asks once for every empty stack slot it checks).
  const auto buffer = std::make_unique_for_overwrite<char16_t[]>(kMappedNameSize);
  const winemu::DWORD length =
      winemu::K32GetMappedFileNameW(process, address, buffer.get(), kMappedNameSize);
  if (length == 0) {
    if (winemu::GetLastError() == winemu::ERROR_TRANSACTION_NOT_ACTIVE) {
      return TK_FAIL(kStatusTheRequestedOperationWasMadeInThe);
    }
    return TK_FAIL(kStatusExternalFailure);
  }
  out.assign(buffer.get(), length);
  ConvertDevicePathInPlace(out);
  return kStatusSuccess;
}

namespace {

// The device of a drive as the object manager names it (the first string
// QueryDosDeviceW gives for "X:"); empty for a drive it does not know.
void QueryDriveDevice(char16_t letter, std::vector<char16_t>& buffer, WString& target) {
  if (buffer.empty()) buffer.resize(64);
  const char16_t name[] = {letter, u':', 0};
  winemu::DWORD got = 0;
  for (;;) {
    got = winemu::QueryDosDeviceW(name, buffer.data(), static_cast<winemu::DWORD>(buffer.size()));
    if (got != 0 || winemu::GetLastError() != winemu::ERROR_INSUFFICIENT_BUFFER) break;
    buffer.resize(buffer.size() * 2);
  }
  size_t length = 0;
  while (length < got && buffer[length] != 0) ++length;
  target.assign(buffer.data(), length);
}

// The devices of the drives A: to Z:, as a thread last asked for them.
struct DriveDevices {
  uint64_t generation = 0;
  bool filled = false;
  std::array<WString, 26> targets;
};

// The drives' devices, asked again only once the volume table changed
// (every process and network message names its image by device, and the
// object manager was asked letter by letter for each); null while a fault
// is armed, so that every lookup asks the object manager and meets it.
const DriveDevices* KeptDriveDevices() {
  if (winemu::AnyApiFaults()) return nullptr;
  thread_local DriveDevices kept;
  // Read before the questions: a change while they are asked is seen by
  // the next lookup.
  const uint64_t generation = winemu::VolumeTableGeneration();
  if (!kept.filled || kept.generation != generation) {
    std::vector<char16_t> buffer;
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
      QueryDriveDevice(letter, buffer, kept.targets[letter - u'A']);
    }
    kept.generation = generation;
    kept.filled = true;
  }
  return &kept;
}

}  // namespace

NimboStatus NativePathToDosPath(WString path, WString& out) {
  static constexpr WStringView kSystemRoot = u"\\SystemRoot\\";
  static constexpr WStringView kDevice = u"\\Device\\";
  WString native = std::move(path);
  path.clear();
  if (native.size() >= kSystemRoot.size() &&
      EqualsIgnoringAsciiCase(WStringView(native).substr(0, kSystemRoot.size()), kSystemRoot)) {
    const WString text = u"%SYSTEMROOT%\\" + native.substr(kSystemRoot.size());
    const NimboStatus status = StringLib::ExpandEnvironmentStrings(text, out);
    if (status != kStatusSuccess) return TK_FAIL(status);
    return kStatusSuccess;
  }
  if (native.compare(0, kDevice.size(), kDevice) != 0) return TK_FAIL(kStatusInvalidParameter);
  const DriveDevices* const kept = KeptDriveDevices();
  std::vector<char16_t> buffer;
  WString asked;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    if (kept == nullptr) QueryDriveDevice(letter, buffer, asked);
    const WString& target = kept != nullptr ? kept->targets[letter - u'A'] : asked;
    if (target.empty() || native.compare(0, target.size(), target) != 0) continue;
    // The device name must end at a component boundary: volume 1 is no
    // prefix of volume 10.
    if (native.size() > target.size() && native[target.size()] != u'\\') continue;
    out = WString{letter, u':'} + native.substr(target.size());
    return kStatusSuccess;
  }
  return TK_FAIL(kStatusNotFound);
}

}  // namespace PlatformProcesses
