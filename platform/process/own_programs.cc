#include "platform/process/own_programs.h"

#include <string>
#include <vector>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "platform/process/process_image_paths.h"
#include "winemu/base/string_compare.h"
#include "winemu/processes/modules/modules.h"

namespace OwnPrograms {
namespace {

Mutex::SrwLock g_lock;
std::vector<WString> g_added TK_GUARDED_BY(g_lock);

constexpr winemu::DWORD kLongestPath = 32768;

// The drive form of a path (a device path is converted).
WString DrivePath(const WString& path) {
  WString converted = path;
  if (!converted.empty() && converted[0] == u'\\') {
    PlatformProcesses::ConvertDevicePathInPlace(converted);
  }
  return converted;
}

bool SamePath(const WString& a, const WString& b) {
  return !a.empty() && winemu::CompareStringOrdinal(a, b, true) == winemu::CSTR_EQUAL;
}

}  // namespace

void Add(const WString& image_path) {
  if (image_path.empty()) return;
  const WString path = DrivePath(image_path);
  Mutex::SrwLockGuard hold(g_lock, Mutex::SrwMode::kExclusive);
  for (const WString& known : g_added) {
    if (SamePath(known, path)) return;
  }
  g_added.push_back(path);
}

bool AddProcess(uint32_t pid) {
  WString image;
  if (PlatformProcesses::GetProcessImagePathByPid(pid, image) != kStatusSuccess || image.empty()) {
    return false;
  }
  Add(image);
  return true;
}

bool AddDriverHost(uint32_t pid) {
  static constexpr const char16_t* kInjectionTools[] = {
      u"tarnvik-inject-process", u"tarnvik-inject-thread", u"tarnvik-inject-mbr-write"};
  WString image;
  if (PlatformProcesses::GetProcessImagePathByPid(pid, image) != kStatusSuccess || image.empty()) {
    return false;
  }
  const WString host = DrivePath(image);
  Add(host);
  const size_t slash = host.find_last_of(u'\\');
  if (slash == WString::npos) return true;
  for (const char16_t* tool : kInjectionTools) Add(host.substr(0, slash + 1) + tool);
  return true;
}

bool AddSelf() {
  std::vector<char16_t> buffer(kLongestPath);
  const winemu::DWORD length = winemu::GetModuleFileNameW(nullptr, buffer.data(), kLongestPath);
  if (length == 0 || length >= kLongestPath) return false;
  Add(WString(buffer.data(), length));
  return true;
}

bool Contains(const WString& image_path) {
  if (image_path.empty()) return false;
  // Every event of a process asks: a drive path is compared as it comes,
  // only a device path is converted (into a copy).
  const bool device = image_path[0] == u'\\';
  WString converted;
  if (device) converted = DrivePath(image_path);
  const WString& path = device ? converted : image_path;
  Mutex::SrwSharedGuard hold(g_lock);
  for (const WString& known : g_added) {
    if (SamePath(known, path)) return true;
  }
  return false;
}

void ResetForTesting() {
  Mutex::SrwLockGuard hold(g_lock, Mutex::SrwMode::kExclusive);
  g_added.clear();
}

}  // namespace OwnPrograms
